/*
 * Trims a conversation to a token budget by dropping its oldest turns after the system turn. A
 * binary search finds how many to drop, so measure runs about log2 of the turn count times rather
 * than once per turn.
 */
#include "backend/fit_turns.hpp"

#include <algorithm>

namespace quelvio::service {

std::optional<Turns> fit_turns(const Turns& turns, std::size_t budget,
                               const std::function<std::size_t(const Turns&)>& measure, std::size_t step) {
    if (turns.empty()) return turns;
    const bool has_system = turns.front().role == "system";
    const std::size_t first = has_system ? 1 : 0;
    // Binary search for the fewest dropped turns: measuring is tokenising, which is not free.
    auto with_dropped = [&](std::size_t dropped) {
        Turns kept;
        if (has_system) kept.push_back(turns.front());
        kept.insert(kept.end(), turns.begin() + static_cast<std::ptrdiff_t>(first + dropped), turns.end());
        return kept;
    };
    // Every turn after the system turn may go except the newest; for example, a system turn plus
    // five turns gives droppable 4.
    const std::size_t droppable = turns.size() - first > 0 ? turns.size() - first - 1 : 0;
    if (measure(turns) <= budget) return turns;
    // When droppable is 0 this measures the same list that just failed, so a single turn that is
    // too long gives nullopt.
    if (measure(with_dropped(droppable)) > budget) return std::nullopt;
    // The search starts at 1 because dropping none was already measured as too long.
    std::size_t low = 1, high = droppable;  // `high` fits, `low - 1` does not
    while (low < high) {
        const std::size_t mid = (low + high) / 2;
        if (measure(with_dropped(mid)) <= budget)
            high = mid;
        else
            low = mid + 1;
    }
    // Rounds the count up to a multiple of step, capped at droppable; for example, high 5 with
    // step 4 drops 8, or 7 when only 7 may go.
    if (step > 1) high = std::min(droppable, (high + step - 1) / step * step);
    return with_dropped(high);
}

}  // namespace quelvio::service
