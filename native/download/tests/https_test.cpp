// Transfers over TLS from a loopback server whose certificate authority is made
// here, so that trusting it, and refusing everything else, can be shown.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/testing/recording_app.hpp"
#include "download/download.hpp"
#include "download/tests/loopback_server.hpp"

// posix_spawn takes the environment explicitly; passing environ lets the fixture inherit this
// process's variables.
extern char** environ;

namespace quelvio {
namespace {

namespace fs = std::filesystem;

using testing::RecordingApp;

void run(const std::string& command) {
    // Output is discarded; any non-zero status throws, which stops the suite's setup.
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0) throw std::runtime_error("failed (" + std::to_string(status) + "): " + command);
}

std::string read_file(const fs::path& path) {
    // A missing file reads as empty.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes a certificate authority `name`.pem / `name`.key in `dir`.
void make_authority(const fs::path& dir, const std::string& name) {
    // Makes a self-signed P-256 authority valid for two days, with CA basic constraints and
    // certificate-signing usage; -nodes leaves the key unencrypted.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
        name +
        "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout "
        "'" +
        (dir / (name + ".key")).string() + "' -out '" + (dir / (name + ".pem")).string() + "'");
}

// Certificates, the served file and the HTTPS fixture process are made once in SetUpTestSuite and
// shared by every test through static members.
class HttpsDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "quelvio-https-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        s_dir = pattern;
        make_authority(s_dir, "trusted");
        make_authority(s_dir, "stranger");
        std::ofstream(s_dir / "server.ext") << "subjectAltName=IP:127.0.0.1\n"
                                               "basicConstraints=CA:FALSE\n"
                                               "keyUsage=digitalSignature\n"
                                               "extendedKeyUsage=serverAuth\n";
        std::string d = s_dir.string();
        // The server's key and signing request, which the trusted authority signs next; "stranger"
        // never signs anything.
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout "
            "'" +
            d + "/server.key' -out '" + d + "/server.csr'");
        run("openssl x509 -req -days 2 -in '" + d + "/server.csr' -CA '" + d + "/trusted.pem' -CAkey '" + d +
            "/trusted.key' -CAcreateserial -extfile '" + d + "/server.ext' -out '" + d + "/server.pem'");

        fs::create_directory(s_dir / "site");
        s_body = std::string(1'234'567, '\0');
        // A deterministic body without randomness, where byte i is (i * 131) >> 3 cut to a char,
        // so bytes 1 and 2 are 16 and 32.
        for (std::size_t i = 0; i < s_body.size(); ++i) s_body[i] = static_cast<char>((i * 131) >> 3);
        std::ofstream(s_dir / "site" / "ggml-base.bin", std::ios::binary) << s_body;

        start_server();
    }

    static void start_server() {
        // The server's standard input stays open as long as this process lives,
        // so the server ends with the tests even when they crash.
        int in[2], out[2];
        // O_CLOEXEC keeps these ends out of other children; dup2 in the spawned process gives it
        // copies without that flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string d = s_dir.string();
        std::string cert = d + "/server.pem", key = d + "/server.key", site = d + "/site";
        // The fixture script, named by a build-time macro, receives the certificate, the key and
        // the folder to serve.
        const char* argv[] = {"/usr/bin/python3", QUELVIO_HTTPS_FIXTURE, cert.c_str(),
                              key.c_str(),        site.c_str(),          nullptr};
        int spawned = posix_spawn(&s_server, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        s_server_input = in[1];
        if (spawned != 0) throw std::runtime_error("cannot start the HTTPS fixture");

        std::string line;
        pollfd wait_for{out[0], POLLIN, 0};
        char c;
        // Reads one byte at a time, waiting up to 10 s for each, until the fixture's first line,
        // which holds its port.
        while (line.find('\n') == std::string::npos) {
            if (::poll(&wait_for, 1, 10'000) <= 0 || ::read(out[0], &c, 1) != 1) break;
            line += c;
        }
        ::close(out[0]);
        // atoi stops at the newline; a missing or non-numeric line gives 0, which is refused.
        s_port = std::atoi(line.c_str());
        if (s_port <= 0) throw std::runtime_error("the HTTPS fixture did not report its port");
    }

    static void TearDownTestSuite() {
        // SIGTERM, then waitpid to reap the fixture so it does not remain as a zombie.
        if (s_server > 0) {
            ::kill(s_server, SIGTERM);
            ::waitpid(s_server, nullptr, 0);
        }
        if (s_server_input >= 0) ::close(s_server_input);
        fs::remove_all(s_dir);
    }

    void SetUp() override {
        ::unsetenv("QUELVIO_CA_FILE");
        // Each test works in its own folder named after the test.
        m_work = s_dir / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_work);
    }
    void TearDown() override { ::unsetenv("QUELVIO_CA_FILE"); }

    // The host can be swapped for a name that the certificate does not list.
    static std::string url(const std::string& host = "127.0.0.1") {
        return "https://" + host + ":" + std::to_string(s_port) + "/ggml-base.bin";
    }
    static std::string redirect_to(const std::string& target) {
        // The fixture's /redirect path sends the client to the target given in the query, which is
        // passed without encoding.
        return "https://127.0.0.1:" + std::to_string(s_port) + "/redirect?to=" + target;
    }

    static inline fs::path s_dir;
    static inline std::string s_body;
    static inline pid_t s_server = 0;
    static inline int s_server_input = -1;
    static inline int s_port = 0;
    fs::path m_work;
};

TEST_F(HttpsDownload, TrustsTheGivenAuthorityFromSettingsOrEnvironment) {
    TransferSettings from_settings;
    // Trust comes from the settings first, then from QUELVIO_CA_FILE with default settings.
    from_settings.ca_file = s_dir / "trusted.pem";
    RecordingApp app;
    ASSERT_EQ(download_with_progress(app, url(), m_work / "a.bin", "speech model", from_settings),
              std::nullopt);
    EXPECT_TRUE(read_file(m_work / "a.bin") == s_body);
    ASSERT_FALSE(app.events().empty());
    EXPECT_EQ(app.events().back().payload, R"({"label":"speech model","received":1234567,"total":1234567})");

    ::setenv("QUELVIO_CA_FILE", (s_dir / "trusted.pem").c_str(), 1);
    RecordingApp env_app;
    ASSERT_EQ(download_with_progress(env_app, url(), m_work / "b.bin", "speech model"), std::nullopt);
    EXPECT_TRUE(read_file(m_work / "b.bin") == s_body);
}

TEST_F(HttpsDownload, RefusesAnUntrustedPeer) {
    struct Case {
        std::string name;
        std::string url;
        fs::path ca_file;
    };
    // Without the made authority, with the wrong authority, or with a host name not in the
    // certificate, the error must mention the certificate and nothing must be written or emitted.
    const Case cases[] = {
        {"system store only", url(), {}},
        {"another authority", url(), s_dir / "stranger.pem"},
        {"name not in the certificate", url("localhost"), s_dir / "trusted.pem"},
    };
    for (const auto& c : cases) {
        TransferSettings settings;
        settings.ca_file = c.ca_file;
        RecordingApp app;
        fs::path destination = m_work / "ggml-base.bin";

        DownloadError error = download_with_progress(app, c.url, destination, "speech model", settings);

        ASSERT_TRUE(error) << c.name;
        EXPECT_NE(error->find("certificate"), std::string::npos) << c.name << ": " << *error;
        EXPECT_FALSE(fs::exists(m_work / "ggml-base.part")) << c.name;
        EXPECT_FALSE(fs::exists(destination)) << c.name;
        EXPECT_TRUE(app.events().empty()) << c.name;
    }
}

TEST_F(HttpsDownload, NeverFollowsARedirectFromHttpsToPlainHttp) {
    testing::LoopbackServer plain;
    plain.route("/ggml-base.bin", testing::serve(s_body));
    TransferSettings settings;
    settings.ca_file = s_dir / "trusted.pem";

    RecordingApp app;
    fs::path destination = m_work / "ggml-base.bin";
    // The HTTPS fixture redirects to the plain server, which must never be contacted.
    DownloadError error = download_with_progress(app, redirect_to(plain.url("/ggml-base.bin")), destination,
                                                 "speech model", settings);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "refused a redirect from HTTPS to an address that is not HTTPS");
    EXPECT_EQ(plain.requests("/ggml-base.bin"), 0);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(m_work / "ggml-base.part"));
    EXPECT_TRUE(app.events().empty());

    // Redirects that stay on HTTPS, or move up to it, are followed.
    ASSERT_EQ(download_with_progress(app, redirect_to(url()), destination, "speech model", settings),
              std::nullopt);
    EXPECT_TRUE(read_file(destination) == s_body);
    plain.route("/up", [](testing::Connection& connection) {
        // A plain-HTTP redirect up to the HTTPS address, with an empty body.
        connection.send(
            testing::response("302 Found", "Location: " + url() + "\r\nContent-Length: 0\r\n", ""));
    });
    fs::path upgraded = m_work / "upgraded.bin";
    ASSERT_EQ(download_with_progress(app, plain.url("/up"), upgraded, "speech model", settings),
              std::nullopt);
    EXPECT_TRUE(read_file(upgraded) == s_body);
}

}  // namespace
}  // namespace quelvio
