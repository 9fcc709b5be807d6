// Download throughput of download_with_progress compared with `curl -o` of the
// same URL, both from a loopback server that sends a large sparse file with
// sendfile(2). Prints MB/s for each and the ratio (goal: 0.95 or more).
//
//   quelvio_download_bench [megabytes = 300] [rounds = 5]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "download/download.hpp"

// Passed to posix_spawnp so that curl runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only counts emit calls, so the benchmark can report how many progress events one download
// produced.
class CountingApp : public quelvio::AppHandle {
public:
    fs::path data_dir() const override { return {}; }
    void emit(std::string_view, std::string) override { ++events; }
    std::atomic<int> events{0};
};

// Answers every GET with the whole file, one connection at a time.
class FileServer {
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free loopback port, which
    // getsockname reads back. The serving thread starts last, once m_port is set.
    explicit FileServer(const fs::path& file) : m_file(file), m_size(fs::file_size(file)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 8) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // shutdown on the listening socket makes the blocked accept4 fail, so serve() returns and join
    // can finish. The socket is closed only after the join.
    ~FileServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/model.bin"; }

private:
    // Reads until the blank line that ends the headers, or until the peer stops sending. The
    // request itself is never parsed: every connection gets the whole file.
    void serve() {
        for (;;) {
            int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char chunk[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                request.append(chunk, static_cast<std::size_t>(got));
            }
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_size) +
                               "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
            ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
            int file = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
            off_t offset = 0;
            // sendfile advances `offset` itself, and the loop keeps going until all m_size bytes
            // have gone out. It stops early on an error or a zero return.
            while (offset < static_cast<off_t>(m_size)) {
                ssize_t sent = ::sendfile(client, file, &offset, m_size - static_cast<std::size_t>(offset));
                if (sent <= 0) break;
            }
            ::close(file);
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }

    fs::path m_file;
    std::uintmax_t m_size;
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The timing includes starting the curl process. -s hides progress, -S still shows errors, and any
// nonzero exit throws.
double run_curl(const std::string& url, const fs::path& out) {
    std::string target = out.string();
    const char* argv[] = {"curl", "-s", "-S", "-o", target.c_str(), url.c_str(), nullptr};
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("cannot start curl");
    int status = 0;
    ::waitpid(pid, &status, 0);
    double elapsed = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return elapsed;
}

// `events` receives the count from this download only, so main prints the count from the last
// download_with_progress call.
double run_ours(const std::string& url, const fs::path& out, int& events) {
    CountingApp app;
    auto start = Clock::now();
    auto error = quelvio::download_with_progress(app, url, out, "speech model");
    double elapsed = seconds_since(start);
    if (error) throw std::runtime_error("download failed: " + *error);
    events = app.events;
    return elapsed;
}

// With 5 rounds, this returns the third smallest time (index 2).
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Megabytes are decimal: the default of 300 becomes 300,000,000 bytes on the next lines.
    std::uintmax_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string pattern = (fs::temp_directory_path() / "quelvio-download-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    fs::path dir = pattern;

    try {
        fs::path source = dir / "source.bin";
        std::uintmax_t bytes = megabytes * 1'000'000;
        {
            // ftruncate gives the file its full length without writing any data, so it reads as
            // zeros and takes almost no disk space.
            int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0)
                throw std::runtime_error("no source file");
            ::close(fd);
        }
        FileServer server(source);
        std::vector<double> ours, curl;
        int events = 0;
        for (int round = 0; round < rounds; ++round) {
            // Alternate the order so that neither side always finds a warmer cache.
            bool ours_first = round % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                fs::path out = dir / "out.bin";
                // Round 0 runs ours and then curl; round 1 runs curl and then ours, and so on.
                if ((turn == 0) == ours_first) {
                    ours.push_back(run_ours(server.url(), out, events));
                } else {
                    curl.push_back(run_curl(server.url(), out));
                }
                // Both sides write to the same out.bin. Each result must have exactly `bytes`
                // bytes and is removed before the next turn.
                if (fs::file_size(out) != bytes) throw std::runtime_error("incomplete file");
                fs::remove(out);
            }
        }
        double mb = static_cast<double>(bytes) / 1e6;
        // MB/s from the median seconds; for example, 300 MB in 0.5 s is 600 MB/s.
        double ours_mbs = mb / median(ours);
        double curl_mbs = mb / median(curl);
        std::printf("file: %ju MB over loopback, %d rounds, medians\n", megabytes, rounds);
        std::printf("download_with_progress: %8.1f MB/s  (%d progress events)\n", ours_mbs, events);
        std::printf("curl -o:                %8.1f MB/s\n", curl_mbs);
        std::printf("ratio (ours / curl):    %8.3f  (goal >= 0.95)\n", ours_mbs / curl_mbs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        // The temporary directory is removed on failure too, before returning 1.
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
