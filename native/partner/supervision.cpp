#include "partner/supervision.hpp"

#include <algorithm>
#include <fstream>

#include "common/utf8.hpp"

namespace quelvio {

bool RestartBudget::take(Clock::time_point now) {
    while (!m_spent.empty() && now - m_spent.front() >= m_window) m_spent.pop_front();
    if (m_spent.size() >= m_most) return false;
    m_spent.push_back(now);
    return true;
}

namespace {

// Only the end of a log is read: it may be megabytes.
constexpr std::streamoff kTail = 8192;

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// The application's own lines in the service's log (service_log.hpp).
bool own_line(std::string_view line) { return line.starts_with("--- "); }

// `text` with each ill-formed byte as U+FFFD and cut to whole characters within `max_bytes`.
std::string readable(std::string_view text, std::size_t max_bytes) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = utf8::decode(text.substr(at));
        const std::string_view piece =
            decoded ? text.substr(at, decoded->length) : std::string_view("\xEF\xBF\xBD");
        if (out.size() + piece.size() > max_bytes) break;
        out += piece;
        at += decoded ? decoded->length : 1;
    }
    return out;
}

}  // namespace

std::string last_log_line(const std::filesystem::path& log, std::size_t max_bytes) {
    std::ifstream in(log, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    const std::streamoff start = std::max<std::streamoff>(0, size - kTail);
    in.seekg(start);
    std::string tail(static_cast<std::size_t>(size - start), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    tail.resize(static_cast<std::size_t>(in.gcount()));

    std::string_view rest(tail);
    while (!rest.empty()) {
        const auto end = rest.find_last_not_of('\n');
        if (end == std::string_view::npos) break;
        rest = rest.substr(0, end + 1);
        const auto newline = rest.rfind('\n');
        const std::string_view line = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
        // A line cut by the tail's start is not a line that was written.
        const bool whole = newline != std::string_view::npos || start == 0;
        if (whole && !blank(line) && !own_line(line)) return readable(line, max_bytes);
        if (newline == std::string_view::npos) break;
        rest = rest.substr(0, newline);
    }
    return {};
}

}  // namespace quelvio
