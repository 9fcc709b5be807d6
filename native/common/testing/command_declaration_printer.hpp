#pragma once
// How a failed expectation on a command's declaration shows it:
// `transcribe on 0 (samples:0 id:1?)` (the thread and argument types as numbers).

#include <ostream>

#include "bridge/command.hpp"

namespace quelvio {

inline void PrintTo(const CommandDeclaration& declared, std::ostream* out) {
    *out << declared.name << " on " << static_cast<int>(declared.run_on) << " (";
    for (std::size_t i = 0; i < declared.args.size(); ++i) {
        const ArgSpec& arg = declared.args[i];
        *out << (i ? " " : "") << arg.name << ':' << static_cast<int>(arg.type) << (arg.optional ? "?" : "");
    }
    *out << ')';
}

}  // namespace quelvio
