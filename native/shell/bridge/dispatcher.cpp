#include "dispatcher.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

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

    ~OnceAnswer() {
        send(Reply::error("command `" + m_command + "` was cancelled before it finished"));
    }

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

struct Job {
    std::shared_ptr<const Command> command;
    Args args;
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

}  // namespace

std::optional<CallText> split_call(std::string_view message) {
    const auto newline = message.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    return CallText{message.substr(0, newline), message.substr(newline + 1)};
}

struct Dispatcher::Impl {
    Impl(AppHandle& app, WorkerPool& pool, AccessRule rule)
        : app(app), pool(pool), rule(std::move(rule)), command_thread([this] { run_queue(); }) {}

    // Synchronous commands run here, one at a time and in arrival order, off the main
    // thread so the window keeps drawing and progress events reach the page meanwhile.
    void run_queue() {
        std::unique_lock lock(queue_mutex);
        for (;;) {
            queue_ready.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) return;  // stopping, and everything queued has run
            Job job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            job.answer->send(run_guarded(*job.command, job.args, app));
            job = {};  // release the arguments before waiting again
            lock.lock();
        }
    }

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

    std::mutex queue_mutex;
    std::condition_variable queue_ready;
    std::deque<Job> queue;
    bool stopping = false;

    std::thread command_thread;  // last: starts once everything above exists
};

Dispatcher::Dispatcher(AppHandle& app, WorkerPool& pool, AccessRule rule)
    : m_impl(std::make_unique<Impl>(app, pool, std::move(rule))) {}

Dispatcher::~Dispatcher() {
    {
        std::lock_guard lock(m_impl->queue_mutex);
        m_impl->stopping = true;
    }
    m_impl->queue_ready.notify_one();
    m_impl->command_thread.join();
}

void Dispatcher::add(Command command) {
    std::lock_guard lock(m_impl->table_mutex);
    std::string name = command.name;
    const bool added = m_impl->commands.emplace(name, std::make_shared<const Command>(std::move(command))).second;
    if (!added) throw std::logic_error("command `" + name + "` is registered twice");
}

void Dispatcher::dispatch(const Caller& caller, std::string_view name, std::string_view args_json,
                          Answer answer) {
    auto once = std::make_shared<OnceAnswer>(std::string(name), std::move(answer));

    // Checked before the name, so a foreign page learns nothing about the command table.
    if (caller.window_label != m_impl->rule.window_label || caller.origin != m_impl->rule.origin) {
        once->send(Reply::error("not allowed: command `" + std::string(name) + "` cannot be called from window `" +
                                caller.window_label + "` at `" + caller.origin + "`"));
        return;
    }

    std::shared_ptr<const Command> command = m_impl->find(name);
    if (!command) {
        once->send(Reply::error("command not found: " + std::string(name)));
        return;
    }

    ParsedArgs parsed = parse_args(command->name, command->args, args_json);
    if (!parsed.ok) {
        once->send(Reply::error(std::move(parsed.error)));
        return;
    }

    if (command->run_on == RunOn::command_thread) {
        {
            std::lock_guard lock(m_impl->queue_mutex);
            m_impl->queue.push_back(Job{std::move(command), std::move(parsed.args), once});
        }
        m_impl->queue_ready.notify_one();
        return;
    }

    auto job = std::make_shared<Job>(Job{std::move(command), std::move(parsed.args), once});
    AppHandle& app = m_impl->app;
    try {
        m_impl->pool.run([job, &app] {
            job->answer->send(run_guarded(*job->command, job->args, app));
            job->args = {};
        });
    } catch (const std::exception& e) {
        once->send(Reply::error("command `" + job->command->name + "` could not be started: " + e.what()));
    } catch (...) {
        once->send(Reply::error("command `" + job->command->name + "` could not be started"));
    }
}

void Dispatcher::dispatch_message(const Caller& caller, std::string_view message, Answer answer) {
    const auto call = split_call(message);
    if (!call) {
        OnceAnswer(std::string(), std::move(answer))
            .send(Reply::error("malformed call: expected a command name, a line feed and the arguments"));
        return;
    }
    dispatch(caller, call->name, call->args, std::move(answer));
}

}  // namespace quelvio
