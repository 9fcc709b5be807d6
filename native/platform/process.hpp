#pragma once
// Child processes of the application (the practice service it starts itself), and the
// two small facts about the running program that starting one needs: where its own
// executable lies and a source of secrets.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelvio::platform {

struct ChildSpec {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program name
    // Added to (or replacing) the application's own environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // Inherited variables whose names start with this are not passed on, so that
    // nothing in the application's environment changes the child's options unseen.
    std::string drop_environment_prefix;
    // The child's error output is appended here; the file is created private to the user.
    std::filesystem::path error_log;
};

// A running (or ended) child. Its standard output is read by the application; its
// standard input stays open until the child is dropped.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    // The next line the child wrote to its standard output, without the line end;
    // nullopt when the output ended or `limit` passed first.
    virtual std::optional<std::string> read_line(std::chrono::milliseconds limit) = 0;

    virtual bool running() = 0;

    // How the child ended ("exit status 1", "signal 9"); empty while it runs.
    virtual std::string exit_text() = 0;

    // Asks the child to end, kills it after `grace`, and waits until it has ended.
    virtual void stop(std::chrono::milliseconds grace) = 0;

    virtual int id() const = 0;
};

struct StartedChild {
    std::unique_ptr<ChildProcess> child;  // null when it could not be started
    std::string error;
};

// Starts the child. Dropping the returned object stops it (with a short grace) first.
StartedChild start_child(const ChildSpec& spec);

// The running program's own executable file.
std::optional<std::filesystem::path> executable_path();

// `count` bytes from the operating system's random source as lower-case hex digits;
// nullopt when the source fails.
std::optional<std::string> random_hex(std::size_t count);

}  // namespace quelvio::platform
