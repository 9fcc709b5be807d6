#pragma once
// The partner's log, <data>/logs/service.log: the service's error output and the
// application's own lines about the partner, each of the latter marked with the time.

#include <filesystem>
#include <string>
#include <string_view>

namespace quelvio {

// "2026-12-15 01:20:00", local time.
std::string log_stamp();

// Appends "--- <stamp> <text>" as a line, creating the private log folder; a log that
// cannot be written is no failure of the caller.
void append_log_line(const std::filesystem::path& log, std::string_view text);

}  // namespace quelvio
