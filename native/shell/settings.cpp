#include "settings.hpp"

namespace quelvio {

std::string setting(const char* environment_value, std::string_view built_in) {
    if (environment_value && *environment_value) return environment_value;
    return std::string(built_in);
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
