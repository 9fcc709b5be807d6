#pragma once
// One dispatcher with a table of commands. Every call gets exactly one answer.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "command.hpp"

namespace quelvio {

// Runs blocking work off the main thread (GLib's thread pool on Linux).
class WorkerPool {
public:
    virtual ~WorkerPool() = default;
    virtual void run(std::function<void()> work) = 0;
};

// Which callers may use the commands: the window `main` showing a page of the
// application's own origin.
struct AccessRule {
    std::string window_label;
    std::string origin;
};

class Dispatcher {
public:
    using Answer = std::function<void(Reply)>;

    Dispatcher(AppHandle& app, WorkerPool& pool, AccessRule rule);
    // Finishes the queued synchronous, own-queue and ordered commands, then joins their threads.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Throws std::logic_error when a command of that name is already registered.
    void add(Command command);

    // Runs `hook` on the thread that ran a call whose message was 1 MiB or more (a
    // recording), once the call has been answered and its text and arguments are gone:
    // the moment to give the freed memory back to the system. Set before the first call.
    void after_large_call(std::function<void()> hook);

    // Checks the caller (window label and origin must both match the rule) and the
    // name, then hands the call to where its RunOn says; the arguments are parsed there,
    // so a large message never holds the calling (main) thread. `answer` is called
    // exactly once: before dispatch returns for a refused caller or name, later from the
    // command thread, a pool worker or the own queue otherwise (argument errors
    // included); the platform layer carries it to the page. A command that throws is
    // answered with an error text describing the exception.
    void dispatch(const Caller& caller, std::string_view name, std::string_view args_json, Answer answer);

    // The same for one message as the page sends it: the name, a line feed, the
    // arguments' JSON text. The text is kept, not copied, until the arguments are read.
    // A message without the line feed is answered with an error.
    void dispatch_message(const Caller& caller, std::string message, Answer answer);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Parses a JSON object text against a command's ArgSpec list. On failure returns the
// bridge's argument error text naming the argument and the command. Exposed for tests
// and the fuzz target. The parser's buffers are kept per thread between calls, except
// after a large text, whose buffers are given back at once.
struct ParsedArgs {
    bool ok = false;
    Args args;
    std::string error;
};
ParsedArgs parse_args(std::string_view command, const std::vector<ArgSpec>& specs,
                      std::string_view args_json);

// Splits a page message at its first line feed into the command name and the
// arguments' JSON text; nullopt when there is no line feed.
struct CallText {
    std::string_view name;
    std::string_view args;
};
std::optional<CallText> split_call(std::string_view message);

}  // namespace quelvio
