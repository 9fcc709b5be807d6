#pragma once
// The one line the practice service prints once it listens.

#include <optional>
#include <string>
#include <string_view>

namespace quelvio {

// "listening http://127.0.0.1:PORT" → "http://127.0.0.1:PORT". Anything else, any
// other host (the service must be reachable from this computer only) or a port out of
// range gives nullopt.
std::optional<std::string> parse_listening_line(std::string_view line);

}  // namespace quelvio
