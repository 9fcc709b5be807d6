#pragma once
// The values that live for the whole run and that commands borrow (the speech
// engines, the practice service on this computer). Created empty at start-up, before
// any command is registered, and dropped when the process ends.

#include "partner/partner.hpp"
#include "recogniser/stt.hpp"
#include "store/store.hpp"
#include "synthesiser/tts.hpp"

namespace quelvio {

struct ManagedState {
    Stt stt;
    Tts tts;
    // Starts nothing until the page asks: a second start that only forwards its links
    // to the running instance never starts a service.
    Partner partner{system_partner_machine(), application_partner_settings()};
    // The page's stored data; the file is opened by the page's first load.
    Store store;
};

}  // namespace quelvio
