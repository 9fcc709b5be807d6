#include "settings.hpp"

#include <charconv>

namespace quelvio {

std::string setting(const char* environment_value, std::string_view built_in) {
    if (environment_value && *environment_value) return environment_value;
    return std::string(built_in);
}

std::optional<std::int64_t> milliseconds_setting(const char* environment_value) {
    constexpr std::int64_t kOneDay = 86'400'000;
    if (!environment_value) return std::nullopt;
    std::string_view text(environment_value);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > kOneDay)
        return std::nullopt;
    return value;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i] ? argv[i] : "";
        if (arg == "--automation")
            line.automation = true;
        else
            line.rest.emplace_back(arg);
    }
    return line;
}

}  // namespace quelvio
