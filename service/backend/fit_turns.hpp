#pragma once
#include <cstddef>
#include <functional>
#include <optional>

#include "backend/backend.hpp"

namespace quelvio::service {

// Drops the oldest turns after a leading system turn until `measure` of the whole list
// is within `budget`. The system turn and the newest turn are always kept; when even
// those two do not fit, there is no answer. With `step` > 1 turns go `step` at a time
// (fewer only where the newest turn would go too): what is kept then begins at the same
// turn for several requests of a growing conversation, so a server that keeps the start
// of a prompt cached reads only what is new.
std::optional<Turns> fit_turns(const Turns& turns, std::size_t budget,
                               const std::function<std::size_t(const Turns&)>& measure, std::size_t step = 1);

}  // namespace quelvio::service
