/*
 * Tests the speech-to-text layer: `prepare_stt`, `transcribe`, `clear_model`, `model_path` and the
 * bridge commands from `stt_commands`. They run against a `RecordingApp`, which keeps every event
 * sent, and a loopback HTTP server that serves the generated tiny model. The `Stt` value holds the
 * loaded model in a locked slot that `transcribe` fills and `clear_model` empties. Between calls
 * the tests read the slot, the files in the data folder, the recorded events and the server's
 * request counts. They cover downloading, fetching again over files that are not models, checksum
 * refusal, a busy or poisoned lock and an unusable data folder.
 */
#include "recogniser/stt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/testing/command_declaration_printer.hpp"
#include "common/testing/recording_app.hpp"
#include "download/download.hpp"
#include "download/tests/loopback_server.hpp"
#include "tiny_model.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;

using testing::RecordingApp;

// The slot is read through its lock: a non-null pointer means a model is loaded.
bool is_loaded(Stt& stt) { return *stt.model.lock() != nullptr; }

class SttTest : public ::testing::Test {
protected:
    SttTest() {
        // The 404 route's `Content-Length` of 9 matches its body "not found". Only requests for
        // the model's route are counted by `downloads()`.
        m_server.route("/ggml-base.bin", testing::serve(testing::read_file(testing::tiny_model())));
        m_server.route("/missing.bin", [](testing::Connection& c) {
            c.send(testing::response("404 Not Found", "Content-Length: 9\r\n", "not found"));
        });
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path model_file() const { return m_data / "ggml-base.bin"; }
    std::string url() const { return m_server.url("/ggml-base.bin"); }
    int downloads() const { return m_server.requests("/ggml-base.bin"); }

    // The progress events' payloads, checking that every event is one of the two
    // download events.
    std::vector<DownloadProgress> progress() const {
        // Events with other names are skipped. `json.at` throws if a field is missing, which fails
        // the test.
        std::vector<DownloadProgress> seen;
        for (const auto& event : m_app.events()) {
            if (event.name != model_progress_event) continue;
            auto json = nlohmann::json::parse(event.payload);
            seen.push_back({json.at("label"), json.at("received"), json.at("total")});
        }
        return seen;
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& event : m_app.events()) names.push_back(event.name);
        return names;
    }

    fs::path m_root = testing::scratch_folder();
    // The data folder does not exist at the start, so the code under test must create it and its
    // parents.
    fs::path m_data = m_root / "data" / "com.quelvio.app";  // parents missing on purpose
    RecordingApp m_app{m_data};
    testing::LoopbackServer m_server;
    // Starts empty: nothing is loaded until `transcribe` runs.
    Stt m_stt;
};

TEST_F(SttTest, PrepareWithTheModelMissingDownloadsItAndAnnouncesTheEndOnce) {
    // No value means success, and a text means failure.
    ASSERT_EQ(prepare_stt(m_app, url()), std::nullopt);

    const auto size = fs::file_size(testing::tiny_model());
    ASSERT_TRUE(fs::exists(model_file()));
    EXPECT_EQ(fs::file_size(model_file()), size);
    auto events = event_names();
    // Every event but the last must be progress, and the last must be the one end event, with a
    // JSON `null` payload.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), model_download_finished_event);
    events.pop_back();
    for (const auto& name : events) EXPECT_EQ(name, model_progress_event);
    auto reports = progress();
    // The final report has received and total both equal to the file's size.
    EXPECT_EQ(reports.back(), (DownloadProgress{"speech model", size, size}));
    EXPECT_EQ(m_app.events().back().payload, "null");
    // Preparing only fetches the file; loading waits for `transcribe`.
    EXPECT_FALSE(is_loaded(m_stt));
}

TEST_F(SttTest, PrepareWithTheModelPresentFetchesAndSendsNothing) {
    fs::create_directories(m_data);
    fs::copy_file(testing::tiny_model(), model_file());

    ASSERT_EQ(prepare_stt(m_app, url()), std::nullopt);
    EXPECT_EQ(downloads(), 0);
    EXPECT_TRUE(m_app.events().empty());
}

// What may stand at the model's place instead of a model.
std::vector<std::pair<const char*, std::string>> not_models() {
    // The "cut short" entry keeps the first half of a real model, so it starts like a valid file.
    const std::string model = testing::read_file(testing::tiny_model());
    return {
        {"an HTML page", "<html><body>Sign in to continue</body></html>"},
        {"empty", ""},
        {"magic then garbage", "lmgg" + std::string(100000, '\x7f')},
        {"cut short", model.substr(0, model.size() / 2)},
    };
}

// Each bad file costs exactly one new request, and the counter goes up once per case.
TEST_F(SttTest, PrepareFetchesAgainOverAFileThatIsNotAModel) {
    fs::create_directories(m_data);
    int expected_downloads = 0;
    for (const auto& [what, bytes] : not_models()) {
        SCOPED_TRACE(what);
        testing::write_file(model_file(), bytes);

        ASSERT_EQ(prepare_stt(m_app, url()), std::nullopt);
        EXPECT_EQ(downloads(), ++expected_downloads);
        EXPECT_TRUE(testing::read_file(model_file()) == testing::read_file(testing::tiny_model()));
        EXPECT_EQ(event_names().back(), model_download_finished_event);
    }
}

// Each body gets its own route, named after the case with spaces turned to dashes.
TEST_F(SttTest, ABadBodyFailsWithAClearTextLeavesNothingAndARetryWorks) {
    const auto bodies = not_models();
    for (const auto& [what, bytes] : bodies) {
        std::string path = std::string("/bad/") + what;
        for (char& c : path)
            if (c == ' ') c = '-';
        // Sent without a declared length, so a cut-short body looks complete to the client.
        m_server.route(
            path, [body = bytes](testing::Connection& c) { c.send(testing::response("200 OK", "", body)); });
        SCOPED_TRACE(what);

        // `rfind(prefix, 0) == 0` is a starts-with test.
        auto failure = prepare_stt(m_app, m_server.url(path));
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->rfind("the downloaded file is not usable: not a valid speech model file: ", 0), 0u)
            << *failure;
        // Neither the final file nor the `.part` file may remain after a refused download.
        EXPECT_FALSE(fs::exists(model_file()));
        EXPECT_FALSE(fs::exists(m_data / "ggml-base.part"));

        // `transcribe` fetches through the same path, so it fails with the same text.
        auto text = transcribe(m_app, m_stt, testing::tone(1), m_server.url(path));
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error(), *failure);
        EXPECT_FALSE(fs::exists(model_file()));
    }
    for (const auto& name : event_names()) EXPECT_NE(name, model_download_finished_event);

    // A real model with another checksum than the one expected.
    const std::string other = std::string(64, 'a');
    auto failure = prepare_stt(m_app, url(), other);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->rfind("the downloaded file is not the expected one: its SHA-256 is ", 0), 0u)
        << *failure;
    EXPECT_NE(failure->find("expected " + other), std::string::npos) << *failure;
    EXPECT_FALSE(fs::exists(model_file()));
    EXPECT_FALSE(fs::exists(m_data / "ggml-base.part"));

    // With the right checksum the same server's file is accepted. The decoded " Hello world."
    // arrives trimmed.
    ASSERT_EQ(prepare_stt(m_app, url(), testing::tiny_model_sha256()), std::nullopt);
    EXPECT_TRUE(fs::exists(model_file()));
    auto text = transcribe(m_app, m_stt, testing::tone(1), url());
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text.get(), "Hello world.");
}

TEST_F(SttTest, PrepareReportsAFailedDownloadWithoutTheEndEvent) {
    auto failure = prepare_stt(m_app, m_server.url("/missing.bin"));
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("404"), std::string::npos) << *failure;
    EXPECT_FALSE(fs::exists(model_file()));
    for (const auto& name : event_names()) EXPECT_NE(name, model_download_finished_event);
}

// Empty samples are refused before the data folder is even created.
TEST_F(SttTest, EmptyAudioFailsBeforeAnythingIsLoadedOrFetched) {
    auto text = transcribe(m_app, m_stt, {}, url());
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "no audio captured");
    EXPECT_EQ(downloads(), 0);
    EXPECT_FALSE(fs::exists(m_data));
    EXPECT_FALSE(is_loaded(m_stt));
    EXPECT_TRUE(m_app.events().empty());
}

// `transcribe` sends progress events but no end event. The second call reuses the loaded model, so
// there is still one download.
TEST_F(SttTest, TranscribeBeforePrepareDownloadsLoadsAndRecognises) {
    auto text = transcribe(m_app, m_stt, testing::tone(5), url());
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text.get(), "Hello world.");
    EXPECT_TRUE(is_loaded(m_stt));
    EXPECT_EQ(downloads(), 1);
    // Progress, but the end of a download is announced only by the download commands.
    ASSERT_FALSE(progress().empty());
    EXPECT_EQ(progress().back().label, "speech model");
    for (const auto& name : event_names()) EXPECT_EQ(name, model_progress_event);

    // Loaded once, then kept.
    auto again = transcribe(m_app, m_stt, testing::tone(1), url());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.get(), "Hello world.");
    EXPECT_EQ(downloads(), 1);
}

TEST_F(SttTest, SegmentsAreTrimmedAndJoinedIntoOneText) {
    // At 16000 samples a second, 0.05 s is 800 samples, which gives no segment. 31 s is 496000
    // samples, which spans two 30-second windows whose segments are joined with one space.
    const std::pair<double, const char*> cases[] = {
        {0.05, ""},                           // too short for any segment: empty, and a success
        {3.0, "Hello world."},                // one window, one segment
        {31.0, "Hello world. Hello world."},  // two windows, two segments
    };
    for (const auto& [seconds, expected] : cases) {
        SCOPED_TRACE(seconds);
        auto text = transcribe(m_app, m_stt, testing::tone(seconds), url());
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(text.get(), expected);
    }
}

// Only this model's file and its `.part` file are deleted, and files of other models stay. The
// next `transcribe` must download again, giving 2 downloads.
TEST_F(SttTest, ClearModelUnloadsAndDeletesThenTheNextTranscribeStartsAfresh) {
    ASSERT_TRUE(transcribe(m_app, m_stt, testing::tone(2), url()).ok());
    testing::write_file(m_data / "ggml-base.part", "left over from a failed download");
    testing::write_file(m_data / "kokoro.tar.bz2", "another model's file");

    ASSERT_EQ(clear_model(m_app, m_stt), std::nullopt);
    EXPECT_FALSE(is_loaded(m_stt));
    EXPECT_FALSE(fs::exists(model_file()));
    EXPECT_FALSE(fs::exists(m_data / "ggml-base.part"));
    EXPECT_TRUE(fs::exists(m_data / "kokoro.tar.bz2"));

    auto text = transcribe(m_app, m_stt, testing::tone(2), url());
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text.get(), "Hello world.");
    EXPECT_EQ(downloads(), 2);
}

TEST_F(SttTest, ClearModelWithNothingLoadedAndNoFilesSucceeds) {
    EXPECT_EQ(clear_model(m_app, m_stt), std::nullopt);
    // The folder exists afterwards though the fixture never created it, so `clear_model` makes it
    // on the way.
    EXPECT_TRUE(fs::is_directory(m_data));
}

// The model is unloaded after each case. Otherwise the loaded model would be reused and the next
// bad file never looked at.
TEST_F(SttTest, TranscribeFetchesAgainOverAFileThatIsNotAModel) {
    fs::create_directories(m_data);
    int expected_downloads = 0;
    for (const auto& [what, bytes] : not_models()) {
        SCOPED_TRACE(what);
        testing::write_file(model_file(), bytes);

        auto text = transcribe(m_app, m_stt, testing::tone(1), url());
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(text.get(), "Hello world.");
        EXPECT_EQ(downloads(), ++expected_downloads);
        // Unloaded again, so the next case's file is looked at.
        *m_stt.model.lock() = nullptr;
    }
}

// The 404 text is passed through unchanged. The busy case is not counted in `downloads()`, so the
// total stays 0.
TEST_F(SttTest, DownloadFailuresInsideTranscribeArePassedOnUnchanged) {
    auto not_found = transcribe(m_app, m_stt, testing::tone(1), m_server.url("/missing.bin"));
    ASSERT_FALSE(not_found.ok());
    EXPECT_NE(not_found.error().find("404"), std::string::npos) << not_found.error();

    {
        // Holding the download lock for this scope makes `transcribe` find a download in progress.
        // It gives up at once rather than waiting.
        auto running = download_lock().try_lock();
        ASSERT_TRUE(running.has_value());
        auto busy = transcribe(m_app, m_stt, testing::tone(1), url());
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error(), "download already in progress");
    }
    EXPECT_FALSE(is_loaded(m_stt));
    EXPECT_EQ(downloads(), 0);
}

// Once the slot's lock is marked failed, `transcribe` refuses. `clear_model` still deletes the
// file and succeeds, but leaves the loaded model in place.
TEST_F(SttTest, AMarkedLockFailsTranscribeAndClearModelLeavesTheStateAlone) {
    ASSERT_TRUE(transcribe(m_app, m_stt, testing::tone(1), url()).ok());
    m_stt.model.lock().mark_failed();

    auto text = transcribe(m_app, m_stt, testing::tone(1), url());
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "poisoned lock: another task failed inside");

    ASSERT_EQ(clear_model(m_app, m_stt), std::nullopt);
    EXPECT_TRUE(is_loaded(m_stt));
    EXPECT_FALSE(fs::exists(model_file()));
}

// The data folder is set beneath a regular file, so it can never be created. Every entry point
// must return `model_path`'s own text and request nothing.
TEST_F(SttTest, AnUnusableDataFolderIsReportedByEveryUser) {
    fs::create_directories(m_root);
    testing::write_file(m_root / "a-file", "not a folder");
    m_app.set_data_dir(m_root / "a-file" / "com.quelvio.app");

    auto path = model_path(m_app);
    ASSERT_FALSE(path.ok());
    EXPECT_FALSE(path.error().empty());
    EXPECT_EQ(prepare_stt(m_app, url()), path.error());
    EXPECT_EQ(clear_model(m_app, m_stt), path.error());
    auto text = transcribe(m_app, m_stt, testing::tone(1), url());
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), path.error());
    EXPECT_EQ(downloads(), 0);
}

TEST_F(SttTest, TheCommandsAnswerInTheBridgeForm) {
    // The commands take the model URL from this variable.
    ASSERT_EQ(setenv("QUELVIO_STT_MODEL_URL", url().c_str(), 1), 0);
    auto commands = stt_commands(m_stt);
    ASSERT_EQ(commands.size(), 3u);
    const Command& prepare = commands[0];
    const Command& recognise = commands[1];
    const Command& cancel = commands[2];
    EXPECT_EQ(declaration_of(prepare), (CommandDeclaration{"prepare_stt", RunOn::worker_pool, {}}));
    EXPECT_EQ(declaration_of(recognise), (CommandDeclaration{"transcribe",
                                                             RunOn::command_thread,
                                                             {{"samples", ArgType::float_array},
                                                              {"id", ArgType::string, /*optional=*/true}}}));
    EXPECT_EQ(declaration_of(cancel),
              (CommandDeclaration{"cancel_transcribe", RunOn::worker_pool, {{"id", ArgType::string}}}));

    // A successful reply body is JSON, so `null` for prepare and a quoted string for text. An
    // error body is plain text.
    auto prepared = prepare.run(Args{}, m_app);
    EXPECT_FALSE(prepared.is_error);
    EXPECT_EQ(prepared.body, "null");

    auto text = recognise.run(Args({{"samples", testing::tone(1)}}), m_app);
    EXPECT_FALSE(text.is_error) << text.body;
    EXPECT_EQ(text.body, "\"Hello world.\"");

    auto empty = recognise.run(Args({{"samples", std::vector<float>{}}}), m_app);
    EXPECT_TRUE(empty.is_error);
    EXPECT_EQ(empty.body, "no audio captured");
    EXPECT_EQ(downloads(), 1);

    // The expected checksum comes from the environment when set there.
    ASSERT_EQ(clear_model(m_app, m_stt), std::nullopt);
    // A wrong expected checksum makes prepare fetch again and refuse, giving 2 downloads. The
    // right one fetches and keeps the file, giving 3.
    ASSERT_EQ(setenv("QUELVIO_STT_MODEL_SHA256", std::string(64, 'b').c_str(), 1), 0);
    auto refused = prepare.run(Args{}, m_app);
    EXPECT_TRUE(refused.is_error);
    EXPECT_NE(refused.body.find("SHA-256"), std::string::npos) << refused.body;
    ASSERT_EQ(setenv("QUELVIO_STT_MODEL_SHA256", testing::tiny_model_sha256().c_str(), 1), 0);
    EXPECT_EQ(prepare.run(Args{}, m_app).body, "null");
    EXPECT_EQ(downloads(), 3);
    // Unset so later tests in the same process use the default URL and no checksum.
    unsetenv("QUELVIO_STT_MODEL_SHA256");
    unsetenv("QUELVIO_STT_MODEL_URL");
}

}  // namespace
}  // namespace quelvio
