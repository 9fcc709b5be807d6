#pragma once
// The values that live for the whole run and that commands borrow (the speech
// engines). Created empty at start-up, before any command is registered, and dropped
// when the process ends.

#include "recogniser/stt.hpp"

namespace quelvio {

struct ManagedState {
    Stt stt;
};

}  // namespace quelvio
