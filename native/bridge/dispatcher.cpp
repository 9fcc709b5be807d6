#include "dispatcher.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quelvio {
namespace {

// Carries the one answer of a call. If the work holding it is dropped without
// answering (a worker pool that discards queued work on shutdown), the page still
// hears about it instead of waiting forever.
class OnceAnswer {
public:
    OnceAnswer(std::string command, Dispatcher::Answer answer)
        : m_command(std::move(command)), m_answer(std::move(answer)) {}
    OnceAnswer(const OnceAnswer&) = delete;
    OnceAnswer& operator=(const OnceAnswer&) = delete;

    ~OnceAnswer() { send(Reply::error("command `" + m_command + "` was cancelled before it finished")); }

    void send(Reply reply) noexcept {
        if (m_sent.exchange(true)) return;
        try {
            m_answer(std::move(reply));
        } catch (...) {
            // The platform layer's answer failed; nothing is left to tell, and the thread
            // that runs commands must survive it.
        }
    }

private:
    std::string m_command;
    Dispatcher::Answer m_answer;
    std::atomic<bool> m_sent{false};
};

// One accepted call on its way to where it runs. The arguments are still text: they
// are read there, off the thread that delivered the call.
struct Job {
    std::shared_ptr<const Command> command;
    std::string text;         // the page's message, or the arguments' JSON text
    std::size_t args_at = 0;  // where the arguments begin in `text`
    std::shared_ptr<OnceAnswer> answer;
};

Reply run_guarded(const Command& command, const Args& args, AppHandle& app) {
    try {
        return command.run(args, app);
    } catch (const std::exception& e) {
        return Reply::error("command `" + command.name + "` failed: " + e.what());
    } catch (...) {
        return Reply::error("command `" + command.name + "` failed with an unknown error");
    }
}

// A message at least this long (a recording) leaves large freed blocks behind.
constexpr std::size_t kLargeMessage = 1 << 20;

// Called after a large call, on the thread that ran it.
using AfterLarge = std::function<void()>;

void run_job(Job& job, AppHandle& app, const AfterLarge& after_large) {
    const bool large = job.text.size() >= kLargeMessage;
    struct AfterCall {
        const AfterLarge& hook;
        bool due;
        ~AfterCall() {
            if (!due || !hook) return;
            try {
                hook();
            } catch (...) {
                // Only a courtesy to the system; the thread goes on.
            }
        }
    } after{after_large, large};

    ParsedArgs parsed;
    try {
        parsed =
            parse_args(job.command->name, job.command->args, std::string_view(job.text).substr(job.args_at));
    } catch (const std::exception& e) {
        parsed.error = "invalid args for command `" + job.command->name + "`: " + e.what();
    }
    // The text may be megabytes (a recording); it is not kept while the command runs.
    std::string().swap(job.text);
    if (!parsed.ok) {
        job.answer->send(Reply::error(std::move(parsed.error)));
        return;
    }
    job.answer->send(run_guarded(*job.command, parsed.args, app));
}

// Threads of the dispatcher's own that take jobs in arrival order. Destruction
// finishes everything queued, then joins.
class JobQueue {
public:
    JobQueue(AppHandle& app, const AfterLarge& after_large, std::size_t threads)
        : m_app(app), m_after_large(after_large) {
        for (std::size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
    }
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    ~JobQueue() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_ready.notify_all();
        for (auto& thread : m_threads) thread.join();
    }

    void push(Job job) {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_ready.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) return;  // stopping, and everything queued has run
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            run_job(job, m_app, m_after_large);
            job = {};  // release the arguments before waiting again
            lock.lock();
        }
    }

    AppHandle& m_app;
    const AfterLarge& m_after_large;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;  // last: started once everything above exists
};

}  // namespace

std::optional<CallText> split_call(std::string_view message) {
    const auto newline = message.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    return CallText{message.substr(0, newline), message.substr(newline + 1)};
}

struct Dispatcher::Impl {
    Impl(AppHandle& app, WorkerPool& pool, AccessRule rule) : app(app), pool(pool), rule(std::move(rule)) {}

    // Where dispatch and dispatch_message meet: `text` holds the arguments from `args_at`.
    void dispatch(const Caller& caller, std::string_view name, std::string text, std::size_t args_at,
                  Answer answer);

    std::shared_ptr<const Command> find(std::string_view name) {
        std::lock_guard lock(table_mutex);
        const auto it = commands.find(std::string(name));
        return it == commands.end() ? nullptr : it->second;
    }

    AppHandle& app;
    WorkerPool& pool;
    const AccessRule rule;

    std::mutex table_mutex;
    std::unordered_map<std::string, std::shared_ptr<const Command>> commands;

    // Synchronous commands run here, one at a time and in arrival order, off the main
    // thread so the window keeps drawing and progress events reach the page meanwhile.
    AfterLarge after_large;  // set before the first call
    std::optional<JobQueue> command_thread{std::in_place, app, after_large, 1};
    // Two threads: one call that hangs until its time limit leaves room for another.
    std::optional<JobQueue> own_queue{std::in_place, app, after_large, 2};
    std::optional<JobQueue> ordered{std::in_place, app, after_large, 1};
};

Dispatcher::Dispatcher(AppHandle& app, WorkerPool& pool, AccessRule rule)
    : m_impl(std::make_unique<Impl>(app, pool, std::move(rule))) {}

Dispatcher::~Dispatcher() {
    m_impl->command_thread.reset();
    m_impl->own_queue.reset();
    m_impl->ordered.reset();
}

void Dispatcher::after_large_call(std::function<void()> hook) { m_impl->after_large = std::move(hook); }

void Dispatcher::add(Command command) {
    std::lock_guard lock(m_impl->table_mutex);
    std::string name = command.name;
    const bool added =
        m_impl->commands.emplace(name, std::make_shared<const Command>(std::move(command))).second;
    if (!added) throw std::logic_error("command `" + name + "` is registered twice");
}

void Dispatcher::Impl::dispatch(const Caller& caller, std::string_view name, std::string text,
                                std::size_t args_at, Answer answer) {
    auto once = std::make_shared<OnceAnswer>(std::string(name), std::move(answer));

    // Checked before the name, so a foreign page learns nothing about the command table.
    if (caller.window_label != rule.window_label || caller.origin != rule.origin) {
        once->send(Reply::error("not allowed: command `" + std::string(name) +
                                "` cannot be called from window `" + caller.window_label + "` at `" +
                                caller.origin + "`"));
        return;
    }

    std::shared_ptr<const Command> command = find(name);
    if (!command) {
        once->send(Reply::error("command not found: " + std::string(name)));
        return;
    }

    Job job{std::move(command), std::move(text), args_at, once};
    switch (job.command->run_on) {
        case RunOn::command_thread:
            command_thread->push(std::move(job));
            return;
        case RunOn::own_queue:
            own_queue->push(std::move(job));
            return;
        case RunOn::ordered:
            ordered->push(std::move(job));
            return;
        case RunOn::worker_pool:
            break;
    }

    auto shared = std::make_shared<Job>(std::move(job));
    try {
        pool.run([shared, &app = app, after_large = after_large] {
            run_job(*shared, app, after_large);
            *shared = {};
        });
    } catch (const std::exception& e) {
        once->send(Reply::error("command `" + shared->command->name + "` could not be started: " + e.what()));
    } catch (...) {
        once->send(Reply::error("command `" + shared->command->name + "` could not be started"));
    }
}

void Dispatcher::dispatch(const Caller& caller, std::string_view name, std::string_view args_json,
                          Answer answer) {
    m_impl->dispatch(caller, name, std::string(args_json), 0, std::move(answer));
}

void Dispatcher::dispatch_message(const Caller& caller, std::string message, Answer answer) {
    const auto call = split_call(message);
    if (!call) {
        OnceAnswer(std::string(), std::move(answer))
            .send(Reply::error("malformed call: expected a command name, a line feed and the arguments"));
        return;
    }
    const std::string name(call->name);
    const std::size_t args_at = name.size() + 1;
    m_impl->dispatch(caller, name, std::move(message), args_at, std::move(answer));
}

}  // namespace quelvio
