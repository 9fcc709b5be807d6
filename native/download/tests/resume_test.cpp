// Transfers that break off and are taken up again: the partial file is continued with
// Range and If-Range when the server named its version, every other answer starts it
// again from the first byte, and a body shorter than announced never takes the
// destination's name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>

#include "common/testing/recording_app.hpp"
#include "download/content_range.hpp"
#include "download/download.hpp"
#include "loopback_server.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;
using testing::Connection;
using testing::LoopbackServer;
using testing::RecordingApp;
using testing::response;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(engine() & 0xff);
    return bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_of(const std::string& bytes) {
    fs::path file = fs::temp_directory_path() / ("quelvio-resume-sha-" + std::to_string(::getpid()));
    {
        std::ofstream out(file, std::ios::binary);
        out << bytes;
    }
    std::string command = "sha256sum '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char hex[65] = {};
    if (!pipe || std::fread(hex, 1, 64, pipe.get()) != 64) ADD_FAILURE() << "sha256sum failed";
    fs::remove(file);
    return hex;
}

// Where a ranged request asks to start: "bytes=600-" -> 600.
std::optional<std::uint64_t> range_start(const Connection& connection) {
    const std::string range = connection.header("Range");
    if (!range.starts_with("bytes=") || !range.ends_with("-")) return std::nullopt;
    return std::stoull(range.substr(6, range.size() - 7));
}

// Serves `body` as a file with the version header `version` ("ETag: …" or
// "Last-Modified: …"): a plain request gets the first `drop_at` bytes of a 200 answer
// and then a dropped connection; a ranged request whose If-Range matches gets the rest
// as 206.
testing::Handler drops_then_resumes(const std::string& body, std::size_t drop_at, std::string version) {
    return [&body, drop_at, version](Connection& connection) {
        const std::string validator = version.substr(version.find(':') + 2);
        const auto start = range_start(connection);
        if (start && connection.header("If-Range") == validator && *start < body.size()) {
            const std::string rest = body.substr(*start);
            connection.send(response("206 Partial Content",
                                     "Content-Length: " + std::to_string(rest.size()) +
                                         "\r\nContent-Range: bytes " + std::to_string(*start) + "-" +
                                         std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                                         "\r\n" + version + "\r\n",
                                     rest));
            return;
        }
        connection.send(response("200 OK",
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n" + version + "\r\n",
                                 body.substr(0, drop_at)));
    };
}

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "quelvio-resume-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir();
        quick.resume_pause = std::chrono::milliseconds(0);
    }
    void TearDown() override { fs::remove_all(dir); }

    DownloadError download(std::string_view path, TransferSettings settings, const BodyCheck& check = {}) {
        return download_with_progress(app, server.url(path), destination, "conversation model", settings,
                                      check);
    }

    fs::path dir;
    fs::path destination;
    TransferSettings quick;
    RecordingApp app{""};
    LoopbackServer server;
};

TEST(ContentRange, ReadsOnlyWholeByteRanges) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> first, last, whole;
    };
    const Case cases[] = {
        {"bytes 600-999/1000", 600, 999, 1000}, {" bytes 0-9/* \r\n", 0, 9, 0},
        {"bytes 600-999/999", {}, {}, {}},  // ends past the whole
        {"bytes 9-3/100", {}, {}, {}},          {"bytes */1000", {}, {}, {}},
        {"items 0-9/10", {}, {}, {}},           {"bytes -1-9/10", {}, {}, {}},
        {"bytes 0-9/1e3", {}, {}, {}},          {"bytes 0-9", {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto range = parse_content_range(c.text);
        ASSERT_EQ(range.has_value(), c.first.has_value()) << c.text;
        if (!range) continue;
        EXPECT_EQ(range->first, *c.first) << c.text;
        EXPECT_EQ(range->last, *c.last) << c.text;
        EXPECT_EQ(range->whole, *c.whole) << c.text;
    }
}

// The server drops the connection at 60 %; the rest is asked for by Range, with the
// version in If-Range, within the same call or by the next one, and the file ends whole.
TEST_F(ResumeTest, DroppedAtSixtyPercentIsContinuedFromThereAndEndsWhole) {
    const std::string body = random_bytes(3'000'000, 11);
    const std::size_t drop_at = body.size() * 6 / 10;
    struct Case {
        std::string name;
        std::string version;
        bool within_the_call;
    };
    const Case cases[] = {
        {"etag-same-call", "ETag: \"v1-3000000\"", true},
        {"date-same-call", "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT", true},
        {"etag-next-call", "ETag: \"v1-3000000\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/" + c.name;
        server.route(path, drops_then_resumes(body, drop_at, c.version));
        destination = dir / (c.name + ".gguf");
        BodyCheck check;
        check.sha256 = sha256_of(body);  // over both attempts' bytes
        TransferSettings settings = quick;
        if (!c.within_the_call) {
            settings.resume_attempts = 0;
            DownloadError first = download(path, settings, check);
            ASSERT_TRUE(first);
            EXPECT_NE(first->find("transfer closed with"), std::string::npos) << *first;
            EXPECT_FALSE(fs::exists(destination));
            EXPECT_EQ(fs::file_size(dir / (c.name + ".part")), drop_at);
        }

        ASSERT_EQ(download(path, settings, check), std::nullopt);

        EXPECT_TRUE(read_file(destination) == body);
        EXPECT_FALSE(fs::exists(dir / (c.name + ".part")));
        const auto heads = server.request_heads(path);
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_EQ(heads[0].find("Range:"), std::string::npos);
        const std::string validator = c.version.substr(c.version.find(':') + 2);
        EXPECT_NE(heads[1].find("Range: bytes=" + std::to_string(drop_at) + "-\r\n"), std::string::npos)
            << heads[1];
        EXPECT_NE(heads[1].find("If-Range: " + validator + "\r\n"), std::string::npos) << heads[1];
    }
    // The bar goes on from where the file stood; the last report is the whole body.
    ASSERT_FALSE(app.events().empty());
    EXPECT_EQ(app.events().back().payload, to_json({"conversation model", body.size(), body.size()}));
}

// Answers to a ranged request that do not continue the file: each starts it again from
// the first byte, so the file is the server's current one, never a mix.
TEST_F(ResumeTest, AnswersThatDoNotContinueTheFileStartItAgain) {
    const std::string old_version = random_bytes(1'000'000, 21);
    const std::string body = random_bytes(1'000'000, 22);
    const std::string plain = response("200 OK", "Content-Length: 1000000\r\nETag: \"v2\"\r\n", body);
    const std::string wrong_range = response(
        "206 Partial Content", "Content-Length: 10\r\nContent-Range: bytes 0-9/1000000\r\nETag: \"v2\"\r\n",
        body.substr(0, 10));
    const std::string not_satisfiable =
        response("416 Range Not Satisfiable", "Content-Range: bytes */1000000\r\nContent-Length: 0\r\n", "");
    struct Case {
        std::string name;
        std::string first_answer;  // to the ranged request; a plain request gets `plain`
    };
    const Case cases[] = {
        {"changed-file", plain},       // If-Range no longer matches: 200 and the whole file
        {"other-range", wrong_range},  // 206 for bytes the file already has
        {"not-satisfiable", not_satisfiable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/" + c.name;
        // First an older version of the file, cut off after 400,000 bytes; then the
        // ranged request gets the case's answer, and a plain one the whole current file.
        auto served = std::make_shared<int>(0);
        server.route(path, [&, served, answer = c.first_answer](Connection& connection) {
            if ((*served)++ == 0) {
                connection.send(response("200 OK", "Content-Length: 1000000\r\nETag: \"v1\"\r\n",
                                         old_version.substr(0, 400'000)));
                return;
            }
            connection.send(range_start(connection) ? answer : plain);
        });
        destination = dir / (c.name + ".gguf");
        TransferSettings once = quick;
        once.resume_attempts = 0;
        ASSERT_TRUE(download(path, once));

        ASSERT_EQ(download(path, quick), std::nullopt);

        EXPECT_TRUE(read_file(destination) == body);
        const auto heads = server.request_heads(path);
        ASSERT_GE(heads.size(), 2u);
        EXPECT_NE(heads[1].find("Range: bytes=400000-\r\n"), std::string::npos) << heads[1];
        EXPECT_NE(heads[1].find("If-Range: \"v1\"\r\n"), std::string::npos) << heads[1];
        // Started again at most once, from the first byte.
        EXPECT_LE(heads.size(), 3u);
        if (heads.size() == 3) {
            EXPECT_EQ(heads[2].find("Range:"), std::string::npos) << heads[2];
        }
    }
}

// A server that names no strong version cannot be asked for the rest: the broken-off
// transfer fails at once, and the next one starts from the first byte.
TEST_F(ResumeTest, WithoutAStrongVersionNothingIsAskedForByRange) {
    const std::string body = random_bytes(800'000, 31);
    for (const std::string& version : {std::string("ETag: W/\"weak\""), std::string("X-Version: none")}) {
        SCOPED_TRACE(version);
        const std::string path = version.starts_with("ETag") ? "/weak" : "/none";
        server.route(path, [&, version](Connection& connection) {
            connection.send(
                response("200 OK", "Content-Length: 800000\r\n" + version + "\r\n", body.substr(0, 500'000)));
        });
        destination = dir / (path.substr(1) + ".gguf");
        for (int call = 0; call < 2; ++call) {
            DownloadError error = download(path, quick);
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, "transfer closed with 300000 bytes remaining to read");
        }
        const auto heads = server.request_heads(path);
        ASSERT_EQ(heads.size(), 2u);  // one per call: no attempt within a call
        for (const auto& head : heads) EXPECT_EQ(head.find("Range:"), std::string::npos) << head;
        EXPECT_FALSE(fs::exists(destination));
    }
}

// The announced length is the whole file's: a 206 that claims to carry the rest but ends
// early, closing cleanly, is asked for again; a server that never sends it all leaves
// no destination.
TEST_F(ResumeTest, BodyShorterThanAnnouncedNeverTakesTheDestination) {
    const std::string body = random_bytes(1'000'000, 41);
    server.route("/short", [&](Connection& connection) {
        const auto start = range_start(connection);
        if (!start) {
            connection.send(
                response("200 OK", "Content-Length: 1000000\r\nETag: \"v1\"\r\n", body.substr(0, 600'000)));
            return;
        }
        // Claims bytes start..end of the whole file but carries (and announces) 1,000 of them.
        connection.send(response("206 Partial Content",
                                 "Content-Length: 1000\r\nETag: \"v1\"\r\nContent-Range: bytes " +
                                     std::to_string(*start) + "-999999/1000000\r\n",
                                 body.substr(*start, 1000)));
    });
    destination = dir / "model.gguf";

    DownloadError error = download("/short", quick);

    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "the body ended after 604000 of 1000000 bytes");
    EXPECT_FALSE(fs::exists(destination));
    // The bytes that did arrive are kept for the next call, and are the file's.
    EXPECT_TRUE(read_file(dir / "model.part") == body.substr(0, 604'000));
    EXPECT_EQ(server.requests("/short"), 1 + quick.resume_attempts);
}

}  // namespace
}  // namespace quelvio
