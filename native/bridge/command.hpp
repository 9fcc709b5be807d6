#pragma once
// The contract between the page's commands and the native code that answers them.
// Nothing here knows about GTK or WebKit: the platform layer hands calls to the
// Dispatcher and carries its replies back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quelvio {

// A command's outcome: JSON text on success, a plain error text otherwise.
struct Reply {
    bool is_error = false;
    std::string body;

    static Reply ok(std::string json) { return {false, std::move(json)}; }
    static Reply null() { return {false, "null"}; }
    static Reply error(std::string text) { return {true, std::move(text)}; }
};

enum class ArgType {
    float_array,
    string,
    int32,
    json,  // any JSON value, handed over as its (minified) JSON text for the command to read
};

// The JSON text of an ArgType::json argument.
struct JsonText {
    std::string text;
};

struct ArgSpec {
    std::string name;
    ArgType type;
    bool optional = false;  // may be left out; Args::has tells

    bool operator==(const ArgSpec&) const = default;
};

using ArgValue = std::variant<std::vector<float>, std::string, std::int32_t, JsonText>;

// A declared argument: its name and type written once, in a command's declaration, and
// read back through the same object (`args[samples]`), so the two cannot drift apart.
template <ArgType Type>
struct Arg {
    std::string_view name;
    bool optional = false;

    operator ArgSpec() const { return {std::string(name), Type, optional}; }
};
using FloatsArg = Arg<ArgType::float_array>;
using TextArg = Arg<ArgType::string>;
using Int32Arg = Arg<ArgType::int32>;
using JsonArg = Arg<ArgType::json>;

// Arguments already checked against the command's ArgSpec list, in its order.
class Args {
public:
    Args() = default;
    explicit Args(std::vector<std::pair<std::string, ArgValue>> values) : m_values(std::move(values)) {}

    // These throw std::logic_error when the name was not declared with that type:
    // a programming fault, never bad input (input is checked before a command runs).
    const std::vector<float>& floats(std::string_view name) const;
    const std::string& text(std::string_view name) const;
    std::int32_t int32(std::string_view name) const;
    const std::string& json(std::string_view name) const;
    // Whether an argument was given (false only for an optional one left out).
    bool has(std::string_view name) const;

    const std::vector<float>& operator[](FloatsArg arg) const { return floats(arg.name); }
    const std::string& operator[](TextArg arg) const { return text(arg.name); }
    std::int32_t operator[](Int32Arg arg) const { return int32(arg.name); }
    const std::string& operator[](JsonArg arg) const { return json(arg.name); }
    template <ArgType Type>
    bool has(Arg<Type> arg) const {
        return has(arg.name);
    }

private:
    const ArgValue& find(std::string_view name) const;
    std::vector<std::pair<std::string, ArgValue>> m_values;
};

// What a running command may use of the application.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual std::filesystem::path data_dir() const = 0;
    // Safe from any thread; delivery to the page happens on the main thread.
    // A failed delivery is ignored.
    virtual void emit(std::string_view event, std::string json_payload) = 0;
};

enum class RunOn {
    command_thread,  // "synchronous": one at a time, in arrival order, on the command thread
    worker_pool,     // "asynchronous": returns at once, the work runs on the worker pool
    // Asynchronous too, on a small queue of the dispatcher's own: for calls to a system
    // service that may not answer for a long time (the keyring), so that they never
    // hold the workers other commands need.
    own_queue,
    // Asynchronous too, on one thread of the dispatcher's own: one call at a time in
    // arrival order, apart from the synchronous commands, so a short call whose order
    // matters (stored data) never waits behind a recognition.
    ordered,
};

struct Command {
    std::string name;
    RunOn run_on = RunOn::command_thread;
    std::vector<ArgSpec> args;
    std::function<Reply(const Args&, AppHandle&)> run;
};

// A command as the page calls it, without its work. A module whose work needs an engine
// declares its commands in a header of their own, so that code built without the engine
// (the fuzz target) dispatches to the very declarations the application registers.
struct CommandDeclaration {
    std::string name;
    RunOn run_on = RunOn::command_thread;
    std::vector<ArgSpec> args;

    bool operator==(const CommandDeclaration&) const = default;
};

// What the page sees of a command.
inline CommandDeclaration declaration_of(const Command& command) {
    return {command.name, command.run_on, command.args};
}

inline Command with_work(CommandDeclaration declared, std::function<Reply(const Args&, AppHandle&)> run) {
    return {std::move(declared.name), declared.run_on, std::move(declared.args), std::move(run)};
}

// Who is calling: the window label and the origin of the calling page.
struct Caller {
    std::string window_label;
    std::string origin;
};

}  // namespace quelvio
