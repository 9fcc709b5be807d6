// Small system services: the data directory, the default URL handler, the worker pool.

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <malloc.h>

#include "glib_ptr.hpp"
#include "platform/platform.hpp"

namespace quelvio::platform {

using namespace linux_impl;

std::filesystem::path application_data_dir(std::string_view identifier) {
    std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / std::string(identifier);
    g_mkdir_with_parents(dir.c_str(), 0700);
    return dir;
}

std::optional<std::string> open_with_default_handler(const std::string& url) {
    GErrorOut error;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) return error.message();
    return std::nullopt;
}

namespace {

// GLib's thread pool; each job is a std::function moved onto the heap.
class GlibWorkerPool final : public WorkerPool {
public:
    GlibWorkerPool() {
        GErrorOut error;
        m_pool = g_thread_pool_new(
            +[](gpointer job, gpointer) {
                std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(job));
                (*owned)();
            },
            nullptr, kMaxThreads, FALSE, error.out());
        if (!m_pool) g_error("creating the worker pool failed: %s", error.message().c_str());
    }

    // Waits for the queued jobs: they hold references into the shell's state.
    ~GlibWorkerPool() override { g_thread_pool_free(m_pool, FALSE, TRUE); }

    void run(std::function<void()> work) override {
        auto* job = new std::function<void()>(std::move(work));
        GErrorOut error;
        if (!g_thread_pool_push(m_pool, job, error.out())) {
            // No new thread could be started; running the job here still answers its call.
            std::unique_ptr<std::function<void()>> owned(job);
            (*owned)();
        }
    }

private:
    static constexpr gint kMaxThreads = 8;
    GThreadPool* m_pool = nullptr;
};

}  // namespace

std::unique_ptr<WorkerPool> make_worker_pool() { return std::make_unique<GlibWorkerPool>(); }

void give_back_free_memory() { malloc_trim(0); }

}  // namespace quelvio::platform
