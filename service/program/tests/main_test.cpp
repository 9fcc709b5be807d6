// The quelvio-service program itself: its command line, start, log and stop. The openai
// backend pointed at a closed port is ready at once and needs no model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bad_command_lines.hpp"
#include "raw_http.hpp"

namespace quelvio::service::testing {
namespace {

using namespace std::chrono_literals;

// QUELVIO_SERVICE_BINARY comes from the build as the path of the program under test. execve uses
// it as given, with no PATH search.
constexpr const char* binary = QUELVIO_SERVICE_BINARY;
// Given to the program as QUELVIO_SERVICE_TOKEN and sent as a bearer token. The SIGTERM test also
// checks that it never appears in the log.
constexpr const char* token = "main-test-token-0123456789";

// Port 0 asks the system for any free port, which the tests then read back from the printed
// "listening" address.
const std::vector<std::string> openai_args = {
    "--port",         "0",         "--backend", "openai", "--openai-url", "http://127.0.0.1:9/v1",
    "--openai-model", "test-model"};

// A started program with its output on pipes; killed if a test leaves it running.
class Program {
public:
    // Forks, then execs the binary with stdout and stderr on two pipes. The environment holds PATH
    // plus `env` and nothing else, so the runner's own QUELVIO_ variables cannot reach the
    // program. The pipes are O_CLOEXEC, but dup2 clears that flag on the copies made as 1 and 2,
    // while the originals close at exec.
    Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
        for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            std::vector<char*> argv{const_cast<char*>(binary)};
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& entry : environment) envp.push_back(entry.data());
            envp.push_back(nullptr);
            execve(binary, argv.data(), envp.data());
            // Reached only when execve fails. 127 is the shell's status for a command that cannot
            // run, and _exit keeps the child from running the test process's destructors and
            // atexit handlers.
            _exit(127);
        }
        // The parent closes its write ends, so a read sees end-of-file once the program and
        // everything it started have closed theirs.
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }

    // A program that wait() never reaped is killed and then reaped here. A failed assertion
    // therefore leaves no server running and no zombie behind.
    ~Program() {
        if (!m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
        close(m_err);
    }

    pid_t pid() const { return m_pid; }

    // The address from "listening http://HOST:PORT", once it is printed.
    std::optional<std::string> address(std::chrono::milliseconds limit = 20s) {
        // The multiline flag lets ^ match after any newline, so the line is found even when other
        // output comes first. The trailing \n keeps a half-read line from matching.
        const std::regex line("^listening (http://\\S+)\n", std::regex::multiline);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::smatch match;
        // Each pass reads at most one chunk, then searches all of m_stdout again, so a line split
        // across reads still matches. Text read past the address stays in m_stdout, where
        // stdout_text returns it.
        while (!std::regex_search(m_stdout, match, line)) {
            if (!read_more(m_out, m_stdout, deadline)) return std::nullopt;
        }
        return match[1];
    }

    // The exit status, or nothing when the program still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!m_status) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // A death by signal is reported as 128 plus the signal number, as shells do:
                // SIGKILL gives 137. No test expects such a value, so an unclean end fails the
                // check.
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            // Polls every 10 ms rather than blocking, so a program that never ends costs the test
            // only `limit`.
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return m_status;
    }

    // Everything written so far (after the program ended: everything).
    std::string stdout_text() {
        // Reads until the pipe stays quiet for 200 ms or reaches end-of-file. After the program
        // has exited and closed the pipe, end-of-file ends the loop at once.
        drain(m_out, m_stdout);
        return m_stdout;
    }
    std::string stderr_text() {
        drain(m_err, m_stderr);
        return m_stderr;
    }

private:
    // Polls for at most the time left before `deadline`, then does a single read of up to 4096
    // bytes. A deadline already past returns before poll, because a negative timeout would make
    // poll wait forever. Timeout, poll error, end-of-file and read error all return false, and
    // callers stop their loops on any of them.
    static bool read_more(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const auto n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    static void drain(int fd, std::string& into) {
        const auto deadline = std::chrono::steady_clock::now() + 200ms;
        while (read_more(fd, into, deadline)) {
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_stdout;
    std::string m_stderr;
    // Set only once the child is reaped. The destructor signals only a child still unreaped, whose
    // pid cannot yet belong to another process.
    std::optional<int> m_status;
};

int port_of(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// The version text must match exactly, trailing newline included. Help must list each option and
// both secret variables. It must leave out --access-token-seconds and --greedy-sampling, which the
// options test shows are still read from the command line.
TEST(ServiceProgram, VersionAndHelp) {
    Program version({"--version"}, {});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.stdout_text(), "quelvio-service 0.1.0\n");

    Program help({"--help"}, {});
    EXPECT_EQ(help.wait(), 0);
    const std::string text = help.stdout_text();
    for (const auto* option : {"--host",
                               "--port",
                               "--backend",
                               "--model",
                               "--threads",
                               "--context",
                               "--parallel",
                               "--prompt-cache",
                               "--reply-first",
                               "--state-dir",
                               "--state-max-mb",
                               "--openai-url",
                               "--openai-model",
                               "--openai-json-schema",
                               "--upstream-timeout",
                               "--upstream-total-timeout",
                               "--trusted-proxy",
                               "--request-timeout",
                               "--connections-per-client",
                               "--auth",
                               "--tokens-file",
                               "--public-url",
                               "--data-dir",
                               "--oauth-apple-client-id",
                               "--oauth-google-token-url",
                               "--oauth-yandex-userinfo-url",
                               "--exit-with-parent",
                               "--version",
                               "QUELVIO_SERVICE_TOKEN",
                               "QUELVIO_OPENAI_KEY"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(text.find("--access-token-seconds"), std::string::npos);
    EXPECT_EQ(text.find("--greedy-sampling"), std::string::npos);
}

TEST(ServiceProgram, BadOptionsEndWithOneLineAndStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* names;  // what the message must mention
    };
    const std::map<std::string, std::string> with_token = {{"QUELVIO_SERVICE_TOKEN", token}};
    // Those the sign-in refuses as it starts; before them, those refused as they are read.
    std::vector<Case> cases = {
        {openai_args, {}, "QUELVIO_SERVICE_TOKEN"},
        {{"--host", "0.0.0.0", "--port", "0", "--backend", "openai", "--openai-url", "http://127.0.0.1:9/v1",
          "--openai-model", "m"},
         with_token,
         "--auth none"},
    };
    for (const auto& bad : bad_command_lines()) cases.push_back({bad.args, bad.env, bad.names});
    for (const auto& c : cases) {
        Program program(c.args, c.env);
        // A label for failure messages only.
        const std::string what = c.args.empty() ? "" : c.args.front();
        EXPECT_EQ(program.wait(), 2) << what;
        const std::string error = program.stderr_text();
        EXPECT_TRUE(error.starts_with("quelvio-service: ")) << error;
        // Counting newlines checks that the refusal is a single line and that nothing else, such
        // as a start-up log line, reached stderr before it.
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_NE(error.find(c.names), std::string::npos) << error;
        // An empty stdout means no "listening" line was printed, so no client could have been told
        // of an address.
        EXPECT_EQ(program.stdout_text(), "") << what;
    }
}

TEST(ServiceProgram, ServesAnnouncesItsAddressLogsAndStopsOnSigterm) {
    Program program(openai_args, {{"QUELVIO_SERVICE_TOKEN", token}});
    const auto address = program.address();
    ASSERT_TRUE(address) << program.stderr_text();
    // With no --host, the program listens on loopback only.
    EXPECT_TRUE(address->starts_with("http://127.0.0.1:"));
    const int port = port_of(*address);

    auto health = fetch(port, "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(nlohmann::json::parse(health.body)["model"], "test-model");
    // The message text is a marker: like the token, it must never show up in the log.
    const std::string chat = R"({"messages":[{"role":"user","content":"private words"}]})";
    EXPECT_EQ(fetch(port, "POST", "/chat", chat, {{"Authorization", std::string("Bearer ") + token}}).status,
              200);
    EXPECT_EQ(fetch(port, "POST", "/chat", chat, {{"Authorization", "Bearer nope"}}).status, 401);

    // SIGTERM is blocked in every thread and taken by the watcher thread's sigtimedwait, which
    // stops the server. run then returns 0, rather than the process dying with 128+15=143.
    kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    const std::string log = program.stderr_text();
    // Each logged request shows method, path and status, followed by more text; the trailing space
    // keeps "200" from matching a longer number.
    EXPECT_NE(log.find("GET /health 200 "), std::string::npos) << log;
    EXPECT_NE(log.find("POST /chat 200 "), std::string::npos) << log;
    EXPECT_NE(log.find("POST /chat 401 "), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    EXPECT_EQ(log.find("private words"), std::string::npos) << log;
}

TEST(ServiceProgram, ConnectionLimitsComeFromTheCommandLine) {
    auto args = openai_args;
    args.insert(args.end(), {"--connections-per-client", "1", "--request-timeout", "1"});
    Program program(args, {{"QUELVIO_SERVICE_TOKEN", token}});
    const auto address = program.address();
    ASSERT_TRUE(address) << program.stderr_text();
    const int port = port_of(*address);

    // One connection begins a request and holds the address's one slot; another is then
    // refused. (Both are taken up by threads at once: retried until the slow one came first.)
    std::unique_ptr<Connection> slow;
    int status = 0;
    // Up to 20 tries. Each opens a connection that sends the request line and one header, but
    // never the blank line that ends the headers. It waits 20 ms, then makes a full request. A 429
    // means the unfinished connection holds the address's single slot. Assigning to `slow`
    // destroys the previous attempt's connection.
    for (int attempt = 0; attempt < 20 && status != 429; ++attempt) {
        slow = std::make_unique<Connection>(port);
        slow->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        std::this_thread::sleep_for(20ms);
        status = fetch(port, "GET", "/health").status;
    }
    EXPECT_EQ(status, 429);
    // With --request-timeout 1, the unfinished request gets a 408 with a JSON error body. read_all
    // waits up to 5 s for it.
    const auto timed_out = parse_reply(slow->read_all(5s));
    EXPECT_EQ(timed_out.status, 408);
    EXPECT_EQ(nlohmann::json::parse(timed_out.body, nullptr, false).value("error", ""), "request_timeout");
}

// The environment names the backend, URL, model and port, and the command line gives the model and
// port again. The address can only be read when --port 0 beats QUELVIO_PORT=1. /health then shows
// which model won.
TEST(ServiceProgram, OptionsComeFromTheEnvironmentAndTheCommandLineWins) {
    Program program({"--port", "0", "--openai-model", "from-command-line"},
                    {{"QUELVIO_SERVICE_TOKEN", token},
                     {"QUELVIO_BACKEND", "openai"},
                     {"QUELVIO_OPENAI_URL", "http://127.0.0.1:9/v1"},
                     {"QUELVIO_OPENAI_MODEL", "from-environment"},
                     {"QUELVIO_PORT", "1"}});
    const auto address = program.address();
    ASSERT_TRUE(address) << program.stderr_text();
    const auto health = nlohmann::json::parse(fetch(port_of(*address), "GET", "/health").body);
    EXPECT_EQ(health["backend"], "openai");
    EXPECT_EQ(health["model"], "from-command-line");
    // SIGINT is blocked and watched like SIGTERM, so it also ends in a clean stop with status 0.
    kill(program.pid(), SIGINT);
    EXPECT_EQ(program.wait(), 0);
}

TEST(ServiceProgram, EndsWithItsParent) {
    // Orphans come to this process instead of init, so it can wait for the service.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pid_pipe[2];
    int go_pipe[2];
    ASSERT_EQ(pipe2(pid_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go_pipe, O_CLOEXEC), 0);
    // The forked child plays the service's parent. It sends the service pid back over pid_pipe, or
    // -1 when no address appeared. It then waits on go_pipe, so the test can confirm the service
    // is alive before the parent ends.
    const pid_t parent = fork();
    if (parent == 0) {
        // The parent: starts the service, then ends when told to.
        auto args = openai_args;
        args.push_back("--exit-with-parent");
        // Made on the heap, so no destructor can kill the service when the child's scope ends.
        Program* service = new Program(args, {{"QUELVIO_SERVICE_TOKEN", token}});
        const bool listening = service->address().has_value();
        const pid_t pid = listening ? service->pid() : -1;
        (void)!write(pid_pipe[1], &pid, sizeof pid);
        char go = 0;
        (void)!read(go_pipe[0], &go, 1);
        _exit(0);  // without destructors: the service must notice by itself
    }
    close(pid_pipe[1]);
    close(go_pipe[0]);
    pid_t service = -1;
    ASSERT_EQ(read(pid_pipe[0], &service, sizeof service), static_cast<ssize_t>(sizeof service));
    ASSERT_GT(service, 0);
    // Signal 0 only checks that the process exists, while its parent is still alive.
    EXPECT_EQ(kill(service, 0), 0);

    ASSERT_EQ(write(go_pipe[1], "x", 1), 1);
    // Once the parent is reaped, the service is reparented to this subreaper, so this process can
    // wait on its pid. run set PR_SET_PDEATHSIG to SIGTERM, and its watcher also compares getppid
    // with the pid it saved at start; either way, the server stops.
    waitpid(parent, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    pid_t ended = 0;
    // Polls for up to 10 s; WNOHANG makes waitpid return 0 while the service still runs.
    while ((ended = waitpid(service, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // A service still running at the deadline is killed and reaped, so it outlives neither the
    // test nor the runner.
    if (ended == 0) {
        kill(service, SIGKILL);
        waitpid(service, nullptr, 0);
    }
    ASSERT_EQ(ended, service) << "the service outlived its parent";
    // Status 0 shows that the parent's end led to a clean stop, not to death by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(pid_pipe[0]);
    close(go_pipe[1]);
}

}  // namespace
}  // namespace quelvio::service::testing
