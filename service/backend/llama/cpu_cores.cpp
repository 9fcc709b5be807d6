/*
 * Counts physical cores on Linux by reading each logical CPU's package and core ids from sysfs and
 * counting the distinct pairs. Elsewhere, or when any id cannot be read, it returns the logical
 * count.
 */
#include "backend/llama/cpu_cores.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace quelvio::service {

int physical_cores() {
    // hardware_concurrency may return 0, so the count is at least 1.
    const int logical = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
#if defined(__linux__)
    // Core ids repeat across packages, so a core is only identified by the pair.
    std::set<std::pair<std::string, std::string>> cores;  // (package, core) pairs
    for (int cpu = 0; cpu < logical; ++cpu) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::ifstream package(base + "physical_package_id"), core(base + "core_id");
        std::string package_id, core_id;
        // A single unreadable CPU abandons the topology count for the logical one.
        if (!(package >> package_id) || !(core >> core_id)) return logical;
        cores.emplace(package_id, core_id);
    }
    return cores.empty() ? logical : static_cast<int>(cores.size());
#else
    return logical;
#endif
}

}  // namespace quelvio::service
