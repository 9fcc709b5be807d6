#pragma once
// A damaged store file is never written again: it is renamed aside, byte for byte as it
// was, and what can still be read from it goes into a new file in its place.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/database.hpp"

namespace quelvio::store {

// Every row of `entries` that can still be read, skipping what sits on damaged pages.
struct Salvage {
    std::vector<Entry> entries;  // in the table's own order
    bool complete = true;        // false when some rows could not be read
};
Salvage salvage_entries(sqlite3* db);

struct Recovery {
    std::filesystem::path damaged_copy;  // the file as it was, renamed aside
    std::vector<Entry> entries;          // what was read from it, now in the new file
    bool complete = true;
};

// Renames `file` (and its journal) to `store.damaged-<time>.sqlite3` beside it, reads
// what it can from it and writes that into a new `file`, marked as imported. On failure
// the damaged file is put back where it was and the text says why.
std::variant<Recovery, std::string> recover_store(const std::filesystem::path& file);

}  // namespace quelvio::store
