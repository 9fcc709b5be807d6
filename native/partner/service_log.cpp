/*
 * Formats local-time stamps and appends the application's own "--- "-marked lines to the service
 * log, creating its owner-only folder first.
 */
#include "partner/service_log.hpp"

#include <ctime>
#include <fstream>
#include <system_error>

namespace quelvio {

std::string log_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own struct, so the watchdog and preparations do not share a
    // static buffer.
    localtime_r(&now, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return stamp;
}

void append_log_line(const std::filesystem::path& log, std::string_view text) {
    std::error_code error;
    std::filesystem::create_directories(log.parent_path(), error);
    // Errors from creating or restricting the folder are ignored; if the file cannot be opened,
    // nothing is written.
    std::filesystem::permissions(log.parent_path(), std::filesystem::perms::owner_all, error);
    std::ofstream out(log, std::ios::app);
    out << "--- " << log_stamp() << ' ' << text << '\n';
}

}  // namespace quelvio
