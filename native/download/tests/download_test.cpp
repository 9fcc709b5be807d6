/*
 * Runs download_with_progress from start to finish against a LoopbackServer on the loopback
 * address. Each DownloadTest case gets a fresh temporary folder and a RecordingApp that captures
 * the events it emits. Handlers given to server.route script each response, and connection.hold
 * with server.release lets a test act while a transfer is mid-body. The tests check the bytes at
 * the destination, whether the ".part" file beside it remains, the error text and the recorded
 * events; a few run a transfer on another thread to observe the shared guard and cancel_downloads.
 */
#include "download/download.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/testing/recording_app.hpp"
#include "loopback_server.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;
using testing::Connection;
using testing::LoopbackServer;
using testing::response;
using testing::serve;

using testing::RecordedEvent;
using testing::RecordingApp;

// Every event must be `model-progress` with exactly label, received, total.
std::vector<DownloadProgress> progress(const RecordingApp& app) {
    std::vector<DownloadProgress> result;
    // Each recorded event is checked without stopping the loop, but a missing key makes json.at
    // throw, which fails the whole test.
    for (const auto& [event, payload] : app.events()) {
        EXPECT_EQ(event, "model-progress");
        auto json = nlohmann::json::parse(payload);
        EXPECT_EQ(json.size(), 3u) << payload;
        // Fields are read in label, received, total order to fill the DownloadProgress aggregate.
        result.push_back({json.at("label").get<std::string>(), json.at("received").get<std::uint64_t>(),
                          json.at("total").get<std::uint64_t>()});
    }
    return result;
}

// The engine is seeded, so the same size and seed always give the same bytes; tests pass different
// seeds where two bodies must differ, such as /good and /other.
std::string random_bytes(std::size_t size, unsigned seed = 7) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    // Only the low 8 bits of each 32-bit draw are kept.
    for (auto& byte : bytes) byte = static_cast<char>(engine() & 0xff);
    return bytes;
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so a check against a missing file
    // fails instead of throwing.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
    // Truncation makes this replace any earlier content, which tests use to plant stale partial
    // files.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "quelvio-download-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so the edited buffer is the created folder's
    // path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Tests compare errors against exactly this system text for an errno value.
std::string error_text(int error_number) { return std::strerror(error_number); }

class DownloadTest : public ::testing::Test {
protected:
    // A new folder per test keeps ".part" files from one test away from the next.
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { fs::remove_all(dir); }

    // Sends the fixture's app and server into the transfer; path is relative to the server, and
    // the default label is the one most expected events carry.
    DownloadError download(std::string_view path, const fs::path& destination,
                           std::string_view label = "speech model", TransferSettings settings = {},
                           const BodyCheck& check = {}) {
        return download_with_progress(app, server.url(path), destination, label, settings, check);
    }

    fs::path dir;
    RecordingApp app{""};
    LoopbackServer server;
};

// Only the last extension is swapped: "kokoro.tar.bz2" becomes "kokoro.tar.part", a name with no
// extension gains ".part", and a dot in a folder name is left alone.
TEST(PartialPath, ReplacesTheLastExtensionInTheSameFolder) {
    const std::pair<fs::path, fs::path> cases[] = {
        {"/data/ggml-base.bin", "/data/ggml-base.part"},
        {"/data/kokoro.tar.bz2", "/data/kokoro.tar.part"},
        {"/data/model", "/data/model.part"},
        {"relative/dir.v2/file.bin", "relative/dir.v2/file.part"},
    };
    for (const auto& [destination, partial] : cases)
        EXPECT_EQ(partial_path(destination), partial) << destination;
}

// A result of 0 stands both for a declared zero and for a value that is refused. Surrounding
// whitespace and one leading plus are accepted, the largest 64-bit value parses, one past it gives
// 0 instead of wrapping, and anything else gives 0.
TEST(DeclaredTotal, AcceptsOnlyPlainUnsignedDecimals) {
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"148000000", 148000000},
        {" 42\r\n", 42},
        {"+7", 7},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"99999999999999999999999", 0},
        {"", 0},
        {"   ", 0},
        {"abc", 0},
        {"-5", 0},
        {"12abc", 0},
        {"1 2", 0},
        {"1,000", 0},
        {"0x10", 0},
        {"++1", 0},
        {"+", 0},
        {"+-1", 0},
        {"12\x7f", 0},
        {"\xd9\xa1\xd9\xa2", 0},
    };
    for (const auto& [value, total] : cases) EXPECT_EQ(declared_total(value), total) << '"' << value << '"';
}

TEST(ProgressJson, HasExactlyLabelReceivedTotalInOrder) {
    // Field order is fixed; the second call shows quotes and newlines in the label being escaped.
    EXPECT_EQ(to_json({"speech model", 62400000, 148000000}),
              R"({"label":"speech model","received":62400000,"total":148000000})");
    EXPECT_EQ(to_json({"say \"hi\"\n", 0, 0}), R"({"label":"say \"hi\"\n","received":0,"total":0})");
}

TEST_F(DownloadTest, SmallBodyGivesOneEventAndTheWholeFile) {
    // 999,999 bytes never reaches the million-byte step, so the only event is the final one, with
    // received equal to total.
    std::string body = random_bytes(999'999);
    server.route("/ggml-base.bin", serve(body));
    fs::path destination = dir / "ggml-base.bin";

    ASSERT_EQ(download("/ggml-base.bin", destination), std::nullopt);

    EXPECT_EQ(app.events(),
              (std::vector<RecordedEvent>{
                  {"model-progress", R"({"label":"speech model","received":999999,"total":999999})"}}));
    EXPECT_TRUE(read_file(destination) == body);
    // The partial file is gone because it became the destination.
    EXPECT_FALSE(fs::exists(dir / "ggml-base.part"));
}

TEST_F(DownloadTest, EmptyBodyGivesOneEventAndAnEmptyFile) {
    server.route("/empty", serve(""));
    fs::path destination = dir / "kokoro.tar.bz2";

    ASSERT_EQ(download("/empty", destination, "voice model"), std::nullopt);

    // An empty body still gives one final event, with both counts zero, and creates an empty file.
    EXPECT_EQ(progress(app), (std::vector<DownloadProgress>{{"voice model", 0, 0}}));
    ASSERT_TRUE(fs::exists(destination));
    EXPECT_EQ(fs::file_size(destination), 0u);
    EXPECT_FALSE(fs::exists(dir / "kokoro.tar.part"));
}

TEST_F(DownloadTest, LargeBodyReportsOncePerMillionBytesThenTheFinalCount) {
    // 5,300,000 bytes crosses at least five steps before the final event.
    std::string body = random_bytes(5'300'000);
    server.route("/big", serve(body));
    fs::path destination = dir / "ggml-base.bin";

    ASSERT_EQ(download("/big", destination), std::nullopt);

    auto events = progress(app);
    ASSERT_GE(events.size(), 5u);
    std::uint64_t last = 0;
    // Every event except the last is a step report; each gap from the previous report is at least
    // progress_step and less than progress_step plus one read's buffer, because a report fires on
    // the first read that crosses the step.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].label, "speech model");
        EXPECT_EQ(events[i].total, body.size());
        // Reported as soon as a read takes the count a million past the last report.
        EXPECT_GE(events[i].received - last, progress_step) << i;
        EXPECT_LT(events[i].received - last, progress_step + transfer_buffer_size) << i;
        last = events[i].received;
    }
    // The last event is always the exact final count, even though it is less than a step after the
    // previous report.
    EXPECT_EQ(events.back(), (DownloadProgress{"speech model", body.size(), body.size()}));
    EXPECT_LT(events.back().received - last, progress_step + transfer_buffer_size);
    EXPECT_TRUE(read_file(destination) == body);
}

TEST_F(DownloadTest, ReportsWhenTheCountReachesExactlyOneMillion) {
    std::string body = random_bytes(1'000'001);
    server.route("/model", [&](Connection& connection) {
        // Exactly 1,000,000 bytes arrive, then the handler holds back the last byte until release.
        connection.send(response("200 OK", "Content-Length: 1000001\r\n", body.substr(0, 1'000'000)));
        connection.hold();
        connection.send(body.substr(1'000'000));
    });

    // Runs on another thread so this one can wait for the first event while the transfer is
    // blocked.
    auto transfer = std::async(std::launch::async, [&] { return download("/model", dir / "ggml-base.bin"); });
    // The result is taken before release, so true shows that reaching exactly one million, not
    // passing it, triggers a report.
    bool reported_before_the_last_byte = app.wait_for_events(1);
    server.release();

    EXPECT_TRUE(reported_before_the_last_byte);
    EXPECT_EQ(transfer.get(), std::nullopt);
    EXPECT_EQ(progress(app), (std::vector<DownloadProgress>{{"speech model", 1'000'000, 1'000'001},
                                                            {"speech model", 1'000'001, 1'000'001}}));
}

TEST_F(DownloadTest, TotalIsZeroWithoutAPlainDeclaredLength) {
    std::string body = random_bytes(1'500'000);
    struct Case {
        std::string path;
        std::string length_header;
        std::uint64_t total;
    };
    const Case cases[] = {
        {"/no-length", "", 0},
        {"/overflowing-length", "Content-Length: 99999999999999999999999\r\n", 0},
        {"/plus-length", "Content-Length: +1500000\r\n", 1'500'000},
    };
    for (const auto& c : cases) {
        // The header is copied per case, while body is shared by reference across the cases.
        server.route(c.path, [&, header = c.length_header](Connection& connection) {
            connection.send(response("200 OK", header, body));
        });
        // A separate RecordingApp per case keeps each case's events apart.
        RecordingApp case_app(dir);
        fs::path destination = dir / (c.path.substr(1) + ".bin");

        ASSERT_EQ(download_with_progress(case_app, server.url(c.path), destination, "speech model"),
                  std::nullopt)
            << c.path;

        auto events = progress(case_app);
        ASSERT_FALSE(events.empty()) << c.path;
        // Every event, the final one included, carries the same total.
        for (const auto& event : events) EXPECT_EQ(event.total, c.total) << c.path;
        EXPECT_EQ(events.back().received, body.size()) << c.path;
        EXPECT_TRUE(read_file(destination) == body) << c.path;
    }
}

TEST_F(DownloadTest, ReplacesAnEarlierPartialFileAndAnExistingDestination) {
    std::string body = random_bytes(1000);
    server.route("/model", serve(body));
    fs::path destination = dir / "ggml-base.bin";
    // A 3000-byte stale partial file, larger than the 1000-byte body, shows the old content is
    // truncated, not appended to.
    write_file(dir / "ggml-base.part", std::string(3000, 'x'));
    write_file(destination, "an older model");

    ASSERT_EQ(download("/model", destination), std::nullopt);

    EXPECT_TRUE(read_file(destination) == body);
    EXPECT_FALSE(fs::exists(dir / "ggml-base.part"));
}

TEST_F(DownloadTest, FollowsUpToTenRedirects) {
    std::string body = random_bytes(4000);
    // /hop/N redirects to /hop/N-1, so starting at /hop/k takes k redirects before reaching the
    // body at /hop/0.
    for (int hop = 1; hop <= 11; ++hop) {
        server.route("/hop/" + std::to_string(hop), [hop](Connection& connection) {
            connection.send(
                response("302 Found",
                         "Location: /hop/" + std::to_string(hop - 1) + "\r\nContent-Length: 5\r\n", "moved"));
        });
    }
    server.route("/hop/0", serve(body));

    // One hop and ten hops both succeed; /hop/11 below needs eleven and must fail.
    for (int hops : {1, 10}) {
        RecordingApp case_app(dir);
        fs::path destination = dir / ("after-" + std::to_string(hops) + ".bin");
        ASSERT_EQ(download_with_progress(case_app, server.url("/hop/" + std::to_string(hops)), destination,
                                         "voice model"),
                  std::nullopt)
            << hops;
        EXPECT_TRUE(read_file(destination) == body) << hops;
        // The length is the final response's, not a redirect's.
        EXPECT_EQ(progress(case_app),
                  (std::vector<DownloadProgress>{{"voice model", body.size(), body.size()}}));
    }

    fs::path destination = dir / "too-far.bin";
    DownloadError error = download("/hop/11", destination);
    ASSERT_TRUE(error);
    // The error names the limit of 10.
    EXPECT_NE(error->find("10"), std::string::npos) << *error;
    EXPECT_FALSE(fs::exists(dir / "too-far.part"));
    // The fixture's app saw only the failing chain, which ended before any body, so nothing was
    // emitted.
    EXPECT_TRUE(app.events().empty());
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back; the
// socket is closed at once, so nothing listens there.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// HTTP error statuses and a refused connection must leave an existing partial file untouched and
// create no destination.
TEST_F(DownloadTest, RefusedResponseTouchesNoFile) {
    server.route("/gone", [](Connection& connection) {
        connection.send(response("410 Gone", "Content-Length: 4\r\n", "gone"));
    });
    server.route("/broken", [](Connection& connection) {
        connection.send(response("500 Internal Server Error", "Content-Length: 4\r\n", "oops"));
    });
    struct Case {
        std::string url;
        std::string in_error;
    };
    const Case cases[] = {
        {server.url("/missing"), "404"},
        {server.url("/gone"), "410"},
        {server.url("/broken"), "500"},
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/model", "onnect"},
    };
    fs::path destination = dir / "ggml-base.bin";
    for (const auto& c : cases) {
        // The stale partial file is rewritten before each case, so each case is checked on its
        // own.
        write_file(dir / "ggml-base.part", "kept from before");

        DownloadError error = download_with_progress(app, c.url, destination, "speech model");

        ASSERT_TRUE(error) << c.url;
        EXPECT_NE(error->find(c.in_error), std::string::npos) << *error;
        EXPECT_EQ(read_file(dir / "ggml-base.part"), "kept from before") << c.url;
        EXPECT_FALSE(fs::exists(destination)) << c.url;
    }
    // With no stale partial file, a 404 gives exactly this text and creates no ".part".
    fs::remove(dir / "ggml-base.part");
    EXPECT_EQ(download("/missing", destination), DownloadError("The requested URL returned error: 404"));
    EXPECT_FALSE(fs::exists(dir / "ggml-base.part"));
    EXPECT_TRUE(app.events().empty());
}

TEST_F(DownloadTest, StalledOrBrokenTransferEndsAndFreesTheGuard) {
    // /silent never answers, /stalls sends 300,000 of a declared 600,000 bytes and then waits, and
    // /cut-short closes after those 300,000 bytes.
    std::string head = random_bytes(300'000, 1);
    server.route("/silent", [](Connection& connection) { connection.hold(); });
    server.route("/stalls", [&](Connection& connection) {
        connection.send(response("200 OK", "Content-Length: 600000\r\n", head));
        connection.hold();
    });
    server.route("/cut-short", [&](Connection& connection) {
        connection.send(response("200 OK", "Content-Length: 600000\r\n", head));
    });
    std::string body = random_bytes(2000, 2);
    server.route("/model", serve(body));
    TransferSettings quick;
    // Only slow_period is set, so the 1024 bytes per second in the expected text comes from the
    // default min_rate.
    quick.slow_period = std::chrono::milliseconds(700);
    const std::string timed_out =
        "the transfer was too slow: less than 1024 bytes per second over 0.7 seconds";
    struct Case {
        std::string name;
        std::string error;
        std::optional<std::string> partial;  // what the failed transfer leaves behind
    };
    const Case cases[] = {
        {"silent", timed_out, std::nullopt},
        {"stalls", timed_out, head},
        {"cut-short", "transfer closed with 300000 bytes remaining to read", head},
    };

    for (const auto& c : cases) {
        fs::path destination = dir / (c.name + ".bin");

        EXPECT_EQ(download("/" + c.name, destination, "speech model", quick), DownloadError(c.error))
            << c.name;

        fs::path partial = dir / (c.name + ".part");
        // A server that never sent headers leaves no partial file; one that sent part of a body
        // leaves exactly those bytes.
        EXPECT_EQ(fs::exists(partial), c.partial.has_value()) << c.name;
        if (c.partial) {
            EXPECT_TRUE(read_file(partial) == *c.partial) << c.name;
        }
        EXPECT_FALSE(fs::exists(destination)) << c.name;

        fs::path next = dir / "ggml-base.bin";
        // A normal download right after each failure shows that the failure released the guard.
        EXPECT_EQ(download("/model", next, "speech model", quick), std::nullopt) << "after " << c.name;
        EXPECT_TRUE(read_file(next) == body);
        fs::remove(next);
    }
}

// A server that sends `piece` bytes every `every`, without declaring a length.
testing::Handler trickle(std::string body, std::size_t piece, std::chrono::milliseconds every) {
    // A bare status line with no length is sent first, so the body ends only when the connection
    // closes; each piece is sent after a pause, and sending stops once a send fails.
    return [body = std::move(body), piece, every](Connection& connection) {
        if (!connection.send(response("200 OK", "", ""))) return;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            std::this_thread::sleep_for(every);
            if (!connection.send(std::string_view(body).substr(at, piece))) return;
        }
    };
}

TEST_F(DownloadTest, TransferSlowerThanTheMinimumRateFailsAndFreesTheGuard) {
    TransferSettings settings;
    settings.min_rate = 1024;
    settings.slow_period = std::chrono::milliseconds(1000);
    // About 670 bytes per second: never enough in any one period.
    server.route("/trickle", trickle(random_bytes(20'000, 3), 100, std::chrono::milliseconds(150)));
    // About 2,000 bytes per second for 1.5 s: slow, but fast enough in every period.
    std::string steady = random_bytes(3000, 4);
    // 100 bytes every 50 ms is 2000 bytes per second, and 3000 bytes take 30 pieces, about 1.5 s.
    server.route("/steady", trickle(steady, 100, std::chrono::milliseconds(50)));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(download("/trickle", dir / "slow.bin", "speech model", settings),
              DownloadError("the transfer was too slow: less than 1024 bytes per second over 1 seconds"));
    const auto took = std::chrono::steady_clock::now() - started;
    // At its rate the trickle body would take about 30 s (200 pieces of 150 ms), so ending within
    // 5 s shows that the rate check stops it.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(dir / "slow.bin"));

    ASSERT_EQ(download("/steady", dir / "steady.bin", "speech model", settings), std::nullopt);
    EXPECT_TRUE(read_file(dir / "steady.bin") == steady);
}

std::string sha256_of(const std::string& bytes) {
    // Small and independent of the code under test: the system's sha256sum.
    fs::path file = fs::temp_directory_path() / ("quelvio-sha-" + std::to_string(::getpid()));
    write_file(file, bytes);
    // sha256sum prints the 64 hex digits first, so the first 64 bytes read are the digest.
    std::string command = "sha256sum '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    // 65 zeroed bytes keep the result terminated after 64 characters are read.
    char hex[65] = {};
    // On failure the test is marked failed and whatever was read is still returned.
    if (!pipe || std::fread(hex, 1, 64, pipe.get()) != 64) ADD_FAILURE() << "sha256sum failed";
    fs::remove(file);
    return hex;
}

TEST_F(DownloadTest, BodyThatFailsItsCheckIsDeletedAndTheNextTransferWorks) {
    const std::string good = random_bytes(1'200'000, 5);
    const std::string good_sha = sha256_of(good);
    server.route("/good", serve(good));
    server.route("/html", serve("<!doctype html><title>Sign in</title><p>Please sign in to continue"));
    server.route("/empty", serve(""));
    server.route("/other", serve(random_bytes(1'200'000, 6)));
    // Cut short without a declared length: the connection closes as if the body had ended.
    server.route("/cut", [&](Connection& connection) {
        connection.send(response("200 OK", "", good.substr(0, 700'000)));
    });

    BodyCheck check;
    check.sha256 = good_sha;
    fs::path destination = dir / "ggml-base.bin";
    for (const char* path : {"/html", "/empty", "/other", "/cut"}) {
        // Wrong content, an empty body, another body and a cut body all fail the same checksum,
        // and both the partial file and the destination are removed.
        DownloadError error = download(path, destination, "speech model", {}, check);
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(error->rfind("the downloaded file is not the expected one: its SHA-256 is ", 0), 0u)
            << *error;
        EXPECT_NE(error->find(", expected " + good_sha), std::string::npos) << *error;
        EXPECT_FALSE(fs::exists(destination)) << path;
        EXPECT_FALSE(fs::exists(dir / "ggml-base.part")) << path;
    }

    // The caller's own look at the file runs on the complete partial file, after the checksum.
    std::vector<std::string> inspected;
    // Records what it sees and rejects anything that starts like an HTML page.
    check.inspect = [&](const fs::path& file) -> std::optional<std::string> {
        inspected.push_back(read_file(file));
        if (read_file(file).starts_with("<!doctype")) return std::string("not a model");
        return std::nullopt;
    };
    // With sha256 cleared, the /html body reaches inspect, whose message is wrapped in the fixed
    // "not usable" prefix.
    check.sha256.clear();
    EXPECT_EQ(download("/html", destination, "speech model", {}, check),
              DownloadError("the downloaded file is not usable: not a model"));
    EXPECT_FALSE(fs::exists(dir / "ggml-base.part"));
    EXPECT_FALSE(fs::exists(destination));

    // An upper-case checksum is the same checksum.
    std::string upper = good_sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    check.sha256 = upper;
    // The upper-case digest is accepted against the body's own digest.
    ASSERT_EQ(download("/good", destination, "speech model", {}, check), std::nullopt);
    EXPECT_TRUE(read_file(destination) == good);
    // Exactly two inspections: the /html body and then the good body, each read from the complete
    // partial file.
    ASSERT_EQ(inspected.size(), 2u);
    EXPECT_TRUE(inspected[1] == good);
}

TEST_F(DownloadTest, ExpectedChecksumThatIsNotOneFailsBeforeAnyRequest) {
    server.route("/model", serve("model"));
    // Too short, a non-hex letter and one digit too few are each refused.
    for (const std::string& bad : {std::string("abc"), std::string(64, 'g'), std::string(63, 'a')}) {
        BodyCheck check;
        check.sha256 = bad;
        DownloadError error = download("/model", dir / "ggml-base.bin", "speech model", {}, check);
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->rfind("the expected checksum is not a SHA-256 in hexadecimal", 0), 0u) << *error;
    }
    // No request reached the server, so the checksum is checked before connecting.
    EXPECT_EQ(server.requests("/model"), 0);
    EXPECT_FALSE(fs::exists(dir / "ggml-base.bin"));
}

TEST_F(DownloadTest, FileSystemFailuresReportTheSystemText) {
    std::string body = random_bytes(5000);
    server.route("/model", serve(body));

    // No folder for the destination: the callers must create it.
    EXPECT_EQ(download("/model", dir / "absent" / "ggml-base.bin"), DownloadError(error_text(ENOENT)));

    // A write that finds no space (a device that is always full: the disk's own count
    // says there is room, so the next call may try again) is named as such, and gives
    // back what it wrote.
    fs::create_symlink("/dev/full", dir / "full.part");
    DownloadError full = download("/model", dir / "full.bin");
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->starts_with("not enough disk space for the speech model (50 MB needed, ")) << *full;
    EXPECT_FALSE(fs::exists(dir / "full.bin"));
    EXPECT_FALSE(fs::exists(dir / "full.part"));
    // The failed attempt removed the symlink, so a retry writes a real file and succeeds.
    EXPECT_EQ(download("/model", dir / "full.bin"), std::nullopt);

    // The destination cannot be replaced: the complete partial file stays.
    fs::create_directories(dir / "taken.bin" / "inside");
    EXPECT_EQ(download("/model", dir / "taken.bin"), DownloadError(error_text(EISDIR)));
    EXPECT_TRUE(read_file(dir / "taken.part") == body);
}

TEST_F(DownloadTest, SecondTransferFailsAtOnceWhileTheFirstRuns) {
    std::string first_half(700'000, 'a');
    std::string second_half(700'000, 'b');
    server.route("/slow", [&](Connection& connection) {
        connection.send(response("200 OK", "Content-Length: 1400000\r\n", first_half));
        connection.hold();
        connection.send(second_half);
    });
    server.route("/voice", serve("voice"));
    // This leftover must survive the refused transfer untouched.
    write_file(dir / "kokoro.tar.part", "left over");
    RecordingApp other_app(dir);

    // The first transfer receives 700,000 bytes and then stays blocked until release.
    auto first = std::async(std::launch::async, [&] { return download("/slow", dir / "ggml-base.bin"); });
    // Waiting for its request means the first transfer already holds the guard.
    ASSERT_TRUE(server.wait_for_requests("/slow", 1));

    DownloadError second =
        download_with_progress(other_app, server.url("/voice"), dir / "kokoro.tar.bz2", "voice model");
    // Released only after the second call has returned, so the refusal happened while the first
    // was still running.
    server.release();

    EXPECT_EQ(second, DownloadError("download already in progress"));
    // The refusal comes before any request, any file change or any event.
    EXPECT_EQ(server.requests("/voice"), 0);
    EXPECT_EQ(read_file(dir / "kokoro.tar.part"), "left over");
    EXPECT_FALSE(fs::exists(dir / "kokoro.tar.bz2"));
    EXPECT_TRUE(other_app.events().empty());

    EXPECT_EQ(first.get(), std::nullopt);
    EXPECT_TRUE(read_file(dir / "ggml-base.bin") == first_half + second_half);
    EXPECT_EQ(progress(app).back(), (DownloadProgress{"speech model", 1'400'000, 1'400'000}));
}

TEST_F(DownloadTest, FailingEventDeliveryDoesNotStopTheTransfer) {
    std::string body = random_bytes(2'500'000);
    server.route("/model", serve(body));
    // Every emit now throws; the transfer must still complete.
    app.throw_on_emit = true;

    ASSERT_EQ(download("/model", dir / "ggml-base.bin"), std::nullopt);

    EXPECT_TRUE(read_file(dir / "ggml-base.bin") == body);
    // The last recorded event still shows the full count.
    EXPECT_EQ(progress(app).back().received, body.size());
}

TEST_F(DownloadTest, AFailureAfterShownProgressTakesTheBarAwayAndOneBeforeItSaysNothing) {
    const std::string head = random_bytes(2'500'000, 3);
    server.route("/cut", [&](Connection& connection) {
        // 2,500,000 of a declared 4,000,000 bytes, then the connection closes, after at least two
        // step reports have been shown.
        connection.send(response("200 OK", "Content-Length: 4000000\r\n", head));
    });
    TransferSettings once;
    // No resume attempts, so the first cut ends the transfer.
    once.resume_attempts = 0;
    const auto failure = download("/cut", dir / "cut.bin", "conversation model", once);
    ASSERT_TRUE(failure.has_value());
    const auto events = app.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].name, "model-progress");
    EXPECT_EQ(events.back().name, "model-download-failed");
    // The failure event carries the label and the same error text the call returned.
    EXPECT_EQ(nlohmann::json::parse(events.back().payload),
              (nlohmann::json{{"label", "conversation model"}, {"error", *failure}}));
}

TEST_F(DownloadTest, CancelledTransfersEndAtOnceAndLaterOnesRun) {
    server.route("/held", [](Connection& connection) {
        connection.send(response("200 OK", "Content-Length: 4000000\r\n", std::string(100'000, 'x')));
        connection.hold();
    });
    auto running = std::async(std::launch::async, [&] { return download("/held", dir / "held.bin"); });
    ASSERT_TRUE(server.wait_for_requests("/held", 1));
    // The pause gives the transfer time to reach the held body before it is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel_downloads();
    // Five seconds is far shorter than any stall limit, so finishing in time shows that
    // cancelling, not a timeout, ended it.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the transfer still runs";
    EXPECT_EQ(running.get(), DownloadError(std::string(download_stopped_error)));
    server.release();
    EXPECT_FALSE(fs::exists(dir / "held.bin"));

    const std::string body = random_bytes(5000, 4);
    server.route("/later", serve(body));
    // A download after the cancel succeeds, so cancelling affects only transfers already running.
    EXPECT_EQ(download("/later", dir / "later.bin"), std::nullopt);
    EXPECT_TRUE(read_file(dir / "later.bin") == body);
}

TEST_F(DownloadTest, FinishedEventCarriesNull) {
    emit_download_finished(app);
    app.throw_on_emit = true;
    emit_download_finished(app);  // a failure to emit is ignored

    EXPECT_EQ(app.events(), (std::vector<RecordedEvent>{{"model-download-finished", "null"},
                                                        {"model-download-finished", "null"}}));
}

TEST_F(DownloadTest, MarkedGuardRefusesEveryTransfer) {
    // The marked guard would stay marked for the rest of the process, so the body runs in a
    // death-test child; the threadsafe style re-runs the test binary to create that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server.route("/model", serve("model"));
    // The child removes its own folder because TearDown does not run there, and _Exit reports
    // whether all three refusal checks held.
    EXPECT_EXIT(
        {
            download_lock().lock().mark_failed();
            DownloadError error = download("/model", dir / "ggml-base.bin");
            bool refused = error == DownloadError("download already in progress") &&
                           server.requests("/model") == 0 && !fs::exists(dir / "ggml-base.part");
            fs::remove_all(dir);
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quelvio
