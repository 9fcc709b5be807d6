#pragma once
// What the native benchmarks share: wall-clock times, medians, and one call through the
// real Dispatcher, as the page makes it, waited for.

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatcher.hpp"

namespace quelvio::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline Reply dispatch_and_wait(Dispatcher& dispatcher, const Caller& caller, std::string_view command,
                               const std::string& args) {
    std::promise<Reply> answered;
    auto reply = answered.get_future();
    dispatcher.dispatch(caller, command, args, [&answered](Reply r) { answered.set_value(std::move(r)); });
    return reply.get();
}

}  // namespace quelvio::bench
