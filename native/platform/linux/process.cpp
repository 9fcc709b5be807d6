// Child processes over GSubprocess: output read by a thread of the child's own, the end
// watched by another, so that nothing here needs a running main loop.

#include "platform/process.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "glib_ptr.hpp"

namespace quelvio::platform {

namespace {

using namespace linux_impl;
using namespace std::chrono_literals;

constexpr auto kDropGrace = 3s;
constexpr auto kKillWait = 10s;
constexpr auto kReapWait = 2s;
constexpr std::size_t kMaxQueuedLines = 32;
constexpr std::size_t kMaxLineLength = 64 * 1024;

// Starts children from one thread that lives as long as the process. A child may ask
// to end together with its parent, and Linux takes "parent" to mean the thread that
// started it: a pool worker that retires after a while would take the child with it.
class SpawnerThread {
public:
    static SpawnerThread& instance() {
        // Never destroyed: the thread waits on these members until the process ends.
        static auto* spawner = new SpawnerThread();
        return *spawner;
    }

    void run(const std::function<void()>& job) {
        std::packaged_task<void()> task(job);
        auto done = task.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(task));
        }
        m_wake.notify_one();
        done.get();
    }

private:
    SpawnerThread() {
        std::thread([this] {
            for (;;) {
                std::packaged_task<void()> task;
                {
                    std::unique_lock lock(m_mutex);
                    m_wake.wait(lock, [this] { return !m_jobs.empty(); });
                    task = std::move(m_jobs.front());
                    m_jobs.pop_front();
                }
                task();
            }
        }).detach();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::packaged_task<void()>> m_jobs;
};

// Whether the process exists and has not ended (a zombie has ended).
bool process_alive(int pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
    const char state = text[name_end + 2];
    return state != 'Z' && state != 'X';
}

class GlibChild final : public ChildProcess {
public:
    explicit GlibChild(GObjectPtr<GSubprocess> process) : m_process(std::move(process)) {
        const gchar* identifier = g_subprocess_get_identifier(m_process.get());
        m_id = identifier ? std::atoi(identifier) : 0;
        GInputStream* output = g_subprocess_get_stdout_pipe(m_process.get());
        m_output_fd = g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(output));
        m_reader = std::thread([this] { read_output(); });
        m_waiter = std::thread([this] { wait_for_end(); });
    }

    ~GlibChild() override {
        stop(kDropGrace);
        m_closing = true;
        m_reader.join();
        m_waiter.join();
    }

    std::optional<std::string> read_line(std::chrono::milliseconds limit) override {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [this] { return !m_lines.empty() || m_output_ended; });
        if (m_lines.empty()) return std::nullopt;
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        return line;
    }

    bool running() override {
        {
            std::lock_guard lock(m_mutex);
            if (m_ended) return false;
        }
        // GLib learns of the end a moment later; the process table knows at once.
        return process_alive(m_id);
    }

    std::string exit_text() override {
        std::unique_lock lock(m_mutex);
        // Ended but not yet reaped: the status follows in a moment.
        if (!m_ended && !process_alive(m_id)) m_changed.wait_for(lock, kReapWait, [this] { return m_ended; });
        return m_exit_text;
    }

    void stop(std::chrono::milliseconds grace) override {
        if (!running()) return;
        g_subprocess_send_signal(m_process.get(), SIGTERM);
        if (wait_for_end_within(grace)) return;
        g_subprocess_force_exit(m_process.get());
        wait_for_end_within(kKillWait);
    }

    int id() const override { return m_id; }

private:
    bool wait_for_end_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_ended; });
    }

    void wait_for_end() {
        GErrorOut error;
        g_subprocess_wait(m_process.get(), nullptr, error.out());
        std::string text;
        if (g_subprocess_get_if_exited(m_process.get())) {
            text = "exit status " + std::to_string(g_subprocess_get_exit_status(m_process.get()));
        } else if (g_subprocess_get_if_signaled(m_process.get())) {
            text = "signal " + std::to_string(g_subprocess_get_term_sig(m_process.get()));
        } else {
            text = "ended";
        }
        {
            std::lock_guard lock(m_mutex);
            m_exit_text = std::move(text);
            m_ended = true;
        }
        m_changed.notify_all();
    }

    void push_line(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
            std::lock_guard lock(m_mutex);
            // Only the first lines matter (the listening line); a chatty child must not grow this.
            if (m_lines.size() >= kMaxQueuedLines) return;
            m_lines.push_back(std::move(line));
        }
        m_changed.notify_all();
    }

    // Reads until the output ends; polls so that dropping the child never waits on a
    // pipe that someone else may still hold open.
    void read_output() {
        std::string pending;
        char buffer[4096];
        while (!m_closing) {
            pollfd watched{m_output_fd, POLLIN, 0};
            const int ready = ::poll(&watched, 1, 100);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            const ssize_t count = ::read(m_output_fd, buffer, sizeof buffer);
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            if (count == 0) break;
            pending.append(buffer, static_cast<std::size_t>(count));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                push_line(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            if (pending.size() > kMaxLineLength) {
                push_line(std::move(pending));
                pending.clear();
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_output_ended = true;
        }
        m_changed.notify_all();
    }

    GObjectPtr<GSubprocess> m_process;
    int m_id = 0;
    int m_output_fd = -1;
    std::atomic<bool> m_closing{false};

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_output_ended = false;
    bool m_ended = false;
    std::string m_exit_text;

    std::thread m_reader;
    std::thread m_waiter;
};

std::string errno_text(int number) { return std::system_category().message(number); }

}  // namespace

StartedChild start_child(const ChildSpec& spec) {
    StartedChild started;
    const int log_fd = ::open(spec.error_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
        started.error = "cannot open " + spec.error_log.string() + ": " + errno_text(errno);
        return started;
    }
    // A log made earlier by someone else's hands becomes private as well.
    ::fchmod(log_fd, 0600);

    GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE)));
    // The launcher owns the descriptor from here on, also when the start fails.
    g_subprocess_launcher_take_stderr_fd(launcher.get(), log_fd);
    if (!spec.drop_environment_prefix.empty()) {
        gchar** inherited = g_get_environ();
        for (gchar** entry = inherited; *entry; ++entry) {
            std::string_view text(*entry);
            const auto equals = text.find('=');
            const std::string name(text.substr(0, equals));
            if (name.starts_with(spec.drop_environment_prefix))
                g_subprocess_launcher_unsetenv(launcher.get(), name.c_str());
        }
        g_strfreev(inherited);
    }
    for (const auto& [name, value] : spec.environment)
        g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value.c_str(), TRUE);

    std::vector<const gchar*> argv;
    argv.push_back(spec.program.c_str());
    for (const auto& arg : spec.args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    GSubprocess* process = nullptr;
    GErrorOut error;
    SpawnerThread::instance().run(
        [&] { process = g_subprocess_launcher_spawnv(launcher.get(), argv.data(), error.out()); });
    if (!process) {
        started.error = error.message();
        return started;
    }
    started.child = std::make_unique<GlibChild>(GObjectPtr<GSubprocess>(process));
    return started;
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return path;
}

std::optional<std::string> random_hex(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    // The raw bytes were a secret too.
    explicit_bzero(bytes.data(), bytes.size());
    return hex;
}

}  // namespace quelvio::platform
