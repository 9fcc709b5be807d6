#pragma once
#include <cstddef>
#include <functional>
#include <optional>

#include "backend/backend.hpp"

namespace quelvio::service {

// Drops the oldest turns after a leading system turn until `measure` of the whole list
// is within `budget`. The system turn and the newest turn are always kept; when even
// those two do not fit, there is no answer.
std::optional<Turns> fit_turns(const Turns& turns, std::size_t budget,
                               const std::function<std::size_t(const Turns&)>& measure);

}  // namespace quelvio::service
