#include "program/start.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#ifndef QUELVIO_SERVICE_VERSION
#define QUELVIO_SERVICE_VERSION "0.0.0"
#endif

namespace quelvio::service::program {

namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A listening address as the host of a URL: an IPv6 literal in brackets.
std::string host_in_url(const std::string& host) {
    return host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
}

// Once the last generation of a busy spell ends, hands the memory that its threads freed
// back to the system: each HTTP thread keeps an allocator arena of its own, which would
// otherwise hold a burst's peak for the rest of the run.
void give_back_memory_when_idle(const Backend& backend, bool& was_busy) {
    const bool busy = backend.health().active > 0;
#ifdef __GLIBC__
    if (was_busy && !busy) malloc_trim(0);
#endif
    was_busy = busy;
}

// Waits for SIGTERM or SIGINT (blocked in every thread, so they queue for this one) and,
// with `parent`, for the parent process to end; then stops the server.
void watch_for_the_end(std::stop_token stop, http::ServiceServer& server, const Backend& backend,
                       sigset_t signals, std::optional<pid_t> parent) {
    const timespec tick{0, 200'000'000};
    bool was_busy = false;
    while (!stop.stop_requested()) {
        siginfo_t info{};
        const int received = sigtimedwait(&signals, &info, &tick);
        std::string why;
        if (received > 0) {
            why = received == SIGINT ? "SIGINT" : "SIGTERM";
        } else if (parent && getppid() != *parent) {
            why = "the parent process ended";
        } else {
            give_back_memory_when_idle(backend, was_busy);
            continue;
        }
        log_line(std::string(program_name) + ": stopping (" + why + ")");
        server.stop();
        // A second signal ends the process at once.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return;
    }
}

std::unique_ptr<Backend> make_backend(const Config& config) {
    if (config.backend == "llama") return make_llama_backend(config.llama);
    return make_openai_backend(config.openai);
}

}  // namespace

int run(const Config& config) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Before any thread starts, so that every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::optional<pid_t> parent;
    if (config.exit_with_parent) {
        parent = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have ended before the line above took effect.
        if (getppid() != *parent) return 0;
    }

    std::unique_ptr<auth::Authenticator> authenticator;
    try {
        authenticator = auth::make_authenticator(config.auth);
    } catch (const std::exception& error) {
        log_line(std::string(program_name) + ": " + error.what());
        return 2;
    }
    auto backend = make_backend(config);

    http::ServerOptions server_options = config.server;
    server_options.log = log_line;
    http::ServiceServer server(*backend, *authenticator, server_options);
    if (const auto error = server.bind()) {
        log_line(std::string(program_name) + ": " + *error);
        return 1;
    }
    const std::string address =
        "http://" + host_in_url(config.server.host) + ":" + std::to_string(server.port());
    std::printf("listening %s\n", address.c_str());
    std::fflush(stdout);
    log_line(std::string(program_name) + " " + QUELVIO_SERVICE_VERSION + " at " + address + " (backend " +
             config.backend + ")");

    {
        std::jthread watcher(watch_for_the_end, std::ref(server), std::cref(*backend), stop_signals, parent);
        server.run();
    }
    log_line(std::string(program_name) + ": stopped");
    return 0;
}

}  // namespace quelvio::service::program
