#pragma once
// Whether the tests run in CI (CI=true): there a test that cannot set up what it checks
// fails instead of skipping, since a skipped test would pass unseen.

#include <cstdlib>
#include <string_view>

namespace quelvio::testing {

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace quelvio::testing
