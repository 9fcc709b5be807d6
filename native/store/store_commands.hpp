#pragma once
// `store_load`, `store_write` and `store_import`: the page's stored data over the bridge.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/command.hpp"
#include "store/store.hpp"

namespace quelvio {

// Keys are the page's own ("quelvio." and more); a call's ops or entries are at most this
// much JSON text.
inline constexpr std::string_view store_key_prefix = "quelvio.";
inline constexpr std::size_t store_max_key_bytes = 1024;
inline constexpr std::size_t store_max_call_bytes = 64u << 20;

// The page's `ops` (a JSON list of {"key", "value"} or {"key", "remove": true}) or why
// they are refused.
std::variant<std::vector<store::Op>, std::string> read_store_ops(std::string_view ops_json);

// The page's `entries` (a JSON object of texts) or why they are refused.
std::variant<std::vector<store::Entry>, std::string> read_store_entries(std::string_view entries_json);

// {"entries":{…},"imported":…,"writable":…,"error":"…"} (no "error" when there is none).
std::string to_json(const StoreSnapshot& snapshot);

// The three commands over `store`, which must outlive them. They run one at a time in
// the order the page sent them.
std::vector<Command> store_commands(Store& store);

}  // namespace quelvio
