#include "bounded_call.hpp"

#include <memory>

namespace quelvio::platform::linux_impl {

namespace {

struct Pending {
    GObjectPtr<GAsyncResult> result;
};

}  // namespace

GObjectPtr<GAsyncResult> run_bounded(const StartCall& start, std::chrono::milliseconds limit,
                                     std::chrono::milliseconds cancel_grace) {
    GMainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());

    // Shared with the callback, which in the worst case comes after this call returned
    // (or never: then the small record is leaked rather than freed under its feet).
    auto* pending = new std::shared_ptr<Pending>(std::make_shared<Pending>());
    std::shared_ptr<Pending> mine = *pending;
    start(
        cancellable.get(),
        +[](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Pending>> owner(static_cast<std::shared_ptr<Pending>*>(data));
            (*owner)->result = ref_object(result);
        },
        pending);

    auto wait_for = [&](std::chrono::milliseconds span) {
        const gint64 deadline = g_get_monotonic_time() + gint64{span.count()} * 1000;
        while (!mine->result) {
            const gint64 left_us = deadline - g_get_monotonic_time();
            if (left_us <= 0) break;
            // Rounded up: rounded down, the last part of a millisecond ended the wait early.
            const gint64 left_ms = (left_us + 999) / 1000;
            // Wakes the blocking iteration at the deadline at the latest.
            GSourcePtr wake(g_timeout_source_new(static_cast<guint>(left_ms)));
            g_source_set_callback(
                wake.get(), +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(wake.get(), context.get());
            g_main_context_iteration(context.get(), TRUE);
        }
    };

    wait_for(limit);
    GObjectPtr<GAsyncResult> result = std::move(mine->result);
    if (!result) {
        g_cancellable_cancel(cancellable.get());
        wait_for(cancel_grace);
        mine->result.reset();
    }
    g_main_context_pop_thread_default(context.get());
    return result;
}

}  // namespace quelvio::platform::linux_impl
