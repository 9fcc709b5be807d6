#pragma once
// Readable failure messages for the store's values.

#include <ostream>

#include "store/database.hpp"

namespace quelvio::store {

inline void PrintTo(const Entry& entry, std::ostream* out) {
    *out << '{' << entry.key << " = " << entry.value << '}';
}

}  // namespace quelvio::store
