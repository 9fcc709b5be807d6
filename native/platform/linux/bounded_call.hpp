#pragma once
// One asynchronous GIO-style call, run to completion on the calling thread with a
// time limit: used where a service may never answer (a keyring waiting on a prompt
// nobody sees).

#include <gio/gio.h>

#include <chrono>
#include <functional>

#include "glib_ptr.hpp"

namespace quelvio::platform::linux_impl {

// Starts the call with a cancellable, a callback and the callback's data.
using StartCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// Runs `start` on a private main context pushed as this thread's default (so the
// call's callback comes back here, not to the main loop) and iterates it until the
// call finishes or `limit` passes. On time-out the call is cancelled and given
// `cancel_grace` to finish; its result is dropped either way and nullptr returned.
GObjectPtr<GAsyncResult> run_bounded(const StartCall& start, std::chrono::milliseconds limit,
                                     std::chrono::milliseconds cancel_grace);

}  // namespace quelvio::platform::linux_impl
