// The installer and the synthesiser end to end: a tiny voice model served as an archive
// from a loopback server, unpacked by the system's tar, spoken by the real library.

#include "synthesiser/tts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/testing/command_declaration_printer.hpp"
#include "common/testing/recording_app.hpp"
#include "download/download.hpp"
#include "download/tests/loopback_server.hpp"
#include "synthesiser/onnx_file.hpp"
#include "synthesiser/sherpa_api.hpp"
#include "tiny_kokoro.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;
using testing::RecordingApp;

const VoiceEngine* loaded(Tts& tts) { return tts.engine.lock()->get(); }

class TtsTest : public ::testing::Test {
protected:
    TtsTest() {
        m_server.route("/kokoro.tar.bz2", testing::serve(testing::read_file(testing::tiny_kokoro().archive)));
        m_server.route("/short.tar.bz2",
                       testing::serve(testing::read_file(testing::short_chunk_kokoro().archive)));
        m_server.route("/corrupt.tar.bz2", testing::serve("BZh91AY&SY this is not a real archive"));
        m_server.route("/broken.tar.bz2",
                       testing::serve(testing::read_file(testing::broken_kokoro_archive())));
        m_server.route("/missing.tar.bz2", [](testing::Connection& c) {
            c.send(testing::response("404 Not Found", "Content-Length: 9\r\n", "not found"));
        });
    }
    void TearDown() override { fs::remove_all(m_root); }

    std::string url(const char* path = "/kokoro.tar.bz2") const { return m_server.url(path); }
    int downloads(const char* path = "/kokoro.tar.bz2") const { return m_server.requests(path); }
    fs::path model_folder() const { return m_data / "kokoro-en-v0_19"; }
    fs::path archive() const { return m_data / "kokoro.tar.bz2"; }
    void install_directly(const fs::path& from = testing::tiny_kokoro().folder) {
        fs::create_directories(m_data);
        fs::copy(from, model_folder(), fs::copy_options::recursive);
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& event : m_app.events()) names.push_back(event.name);
        return names;
    }
    int finished_events() const {
        int count = 0;
        for (const auto& name : event_names()) count += name == model_download_finished_event;
        return count;
    }
    Result<SynthesizedAudio> say(const std::string& text, std::int32_t sid = 1,
                                 const char* path = "/kokoro.tar.bz2") {
        return synthesize(m_app, m_tts, text, sid, url(path));
    }

    fs::path m_root = testing::scratch_folder();
    fs::path m_data = m_root / "data" / "com.quelvio.app";  // parents missing on purpose
    RecordingApp m_app{m_data};
    testing::LoopbackServer m_server;
    Tts m_tts;
};

TEST_F(TtsTest, PrepareOnAFreshFolderDownloadsUnpacksDeletesTheArchiveAndAnnouncesOnce) {
    ASSERT_EQ(prepare_tts(m_app, url()), std::nullopt);

    EXPECT_TRUE(fs::is_regular_file(model_folder() / "model.onnx"));
    EXPECT_TRUE(fs::is_regular_file(model_folder() / "voices.bin"));
    EXPECT_TRUE(fs::is_directory(model_folder() / "espeak-ng-data"));
    EXPECT_FALSE(fs::exists(archive()));
    EXPECT_FALSE(fs::exists(m_data / "kokoro.tar.part"));
    EXPECT_EQ(downloads(), 1);

    const auto events = m_app.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), (testing::RecordedEvent{"model-download-finished", "null"}));
    const auto size = fs::file_size(testing::tiny_kokoro().archive);
    auto last_progress = nlohmann::json::parse(events[events.size() - 2].payload);
    EXPECT_EQ(last_progress, (nlohmann::json{{"label", "voice model"}, {"received", size}, {"total", size}}));
    EXPECT_EQ(finished_events(), 1);
    EXPECT_EQ(loaded(m_tts), nullptr);  // preparing never creates the engine
}

TEST_F(TtsTest, WithTheMarkerPresentNothingHappens) {
    fs::create_directories(model_folder());
    testing::write_file(model_folder() / "model.onnx", "only the marker");

    ASSERT_EQ(prepare_tts(m_app, url()), std::nullopt);
    auto folder = ensure_model(m_app, url());
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(folder.get(), model_folder());
    EXPECT_EQ(downloads(), 0);
    EXPECT_TRUE(m_app.events().empty());
    EXPECT_FALSE(fs::exists(model_folder() / "voices.bin"));  // installed means the marker alone
}

TEST_F(TtsTest, AnArchiveTarCannotReadLeavesNothingAndTheNextPrepareDownloadsAgain) {
    for (const char* path : {"/corrupt.tar.bz2", "/broken.tar.bz2"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(prepare_tts(m_app, url(path)), "failed to extract the voice model");
        EXPECT_FALSE(fs::exists(archive()));
        // The broken archive did unpack model.onnx before it failed: no folder counts as installed.
        EXPECT_FALSE(fs::exists(model_folder()));
        EXPECT_EQ(prepare_tts(m_app, url(path)), "failed to extract the voice model");
        EXPECT_EQ(downloads(path), 2);
    }
    EXPECT_EQ(finished_events(), 0);

    ASSERT_EQ(prepare_tts(m_app, url()), std::nullopt);
    EXPECT_TRUE(fs::exists(model_folder() / "model.onnx"));
    EXPECT_EQ(finished_events(), 1);
}

TEST_F(TtsTest, AnInterruptedUnpackingIsNotTakenForAnInstalledModel) {
    // What a process that died while tar ran leaves: the archive and a half-filled folder.
    fs::create_directories(model_folder());
    testing::write_file(model_folder() / "model.onnx", "half");
    testing::write_file(archive(), "left over");

    ASSERT_EQ(prepare_tts(m_app, url()), std::nullopt);
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(testing::read_file(model_folder() / "model.onnx"),
              testing::read_file(testing::tiny_kokoro().folder / "model.onnx"));
    EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(TtsTest, DownloadFailuresArePassedOnAndAnnounceNothing) {
    auto not_found = prepare_tts(m_app, url("/missing.tar.bz2"));
    ASSERT_TRUE(not_found.has_value());
    EXPECT_NE(not_found->find("404"), std::string::npos) << *not_found;
    {
        auto running = download_lock().try_lock();
        ASSERT_TRUE(running.has_value());
        EXPECT_EQ(prepare_tts(m_app, url()), "download already in progress");
        auto spoken = say("Hello.");
        ASSERT_FALSE(spoken.ok());
        EXPECT_EQ(spoken.error(), "download already in progress");
    }
    EXPECT_FALSE(fs::exists(model_folder()));
    EXPECT_EQ(finished_events(), 0);
    EXPECT_EQ(downloads(), 0);
}

TEST_F(TtsTest, SynthesizeBeforePrepareInstallsCreatesTheEngineOnceAndKeepsIt) {
    auto first = say("Hello world.");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.get().sample_rate, 24000);
    EXPECT_FALSE(first.get().samples.empty());
    EXPECT_EQ(downloads(), 1);
    // Progress, but the end of a download is announced only by the download commands.
    ASSERT_FALSE(m_app.events().empty());
    for (const auto& event : m_app.events()) {
        EXPECT_EQ(event.name, model_progress_event);
        EXPECT_NE(event.payload.find("\"voice model\""), std::string::npos);
    }
    const VoiceEngine* engine = loaded(m_tts);
    ASSERT_NE(engine, nullptr);

    auto second = say("Hello world.");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(loaded(m_tts), engine);
    EXPECT_EQ(second.get().samples, first.get().samples);
    EXPECT_EQ(downloads(), 1);
}

TEST_F(TtsTest, VoicesShareOneEngineAndSoundDifferent) {
    install_directly();
    auto one = say("Good morning.", 1);
    ASSERT_TRUE(one.ok()) << one.error();
    const VoiceEngine* engine = loaded(m_tts);
    auto seven = say("Good morning.", 7);
    ASSERT_TRUE(seven.ok()) << seven.error();
    EXPECT_EQ(loaded(m_tts), engine);
    ASSERT_EQ(one.get().samples.size(), seven.get().samples.size());
    EXPECT_NE(one.get().samples, seven.get().samples);
    EXPECT_EQ(downloads(), 0);
}

TEST_F(TtsTest, ALongTextIsSpokenPieceByPieceAsTheLibraryWouldSpeakIt) {
    install_directly();
    // A long text is spoken in pieces cut at sentence ends; the library speaks sentence by
    // sentence anyway, so the audio is the same as each sentence's, one after another.
    const std::string sentence = "This is one sentence of a long reply! ";
    auto once = say(sentence);
    ASSERT_TRUE(once.ok()) << once.error();
    std::string text;
    std::vector<float> expected;
    while (text.size() < 2500) {
        text += sentence;
        expected.insert(expected.end(), once.get().samples.begin(), once.get().samples.end());
    }
    auto all = say(text);
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(all.get().samples, expected);
}

TEST_F(TtsTest, BlankTextOrANulIsRefusedBeforeAnythingElse) {
    for (const std::string& text : {std::string("   "), std::string(""), std::string("\n\t \xe3\x80\x80")}) {
        auto spoken = say(text);
        ASSERT_FALSE(spoken.ok());
        EXPECT_EQ(spoken.error(), "empty text");
    }
    auto nul = say(std::string("Hello\0world", 11));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), "text must not contain a NUL character");
    EXPECT_EQ(downloads(), 0);
    EXPECT_FALSE(fs::exists(m_data));
    EXPECT_EQ(loaded(m_tts), nullptr);
}

TEST_F(TtsTest, ASentenceAtTheChunkLimitIsSpokenAndTheProcessLivesOn) {
    install_directly(testing::short_chunk_kokoro().folder);
    // Unguarded, the library ends the process on this text (chunk_guard_test proves it).
    auto spoken = say("a a a a a a a a a a a a a a a a a a.");
    ASSERT_TRUE(spoken.ok()) << spoken.error();
    EXPECT_FALSE(spoken.get().samples.empty());
    auto next = say("Still here.");
    EXPECT_TRUE(next.ok()) << next.error();
}

TEST_F(TtsTest, AVoicesFileOfTheWrongSizeIsReportedAndTheModelInstalledAgain) {
    install_directly();
    const std::string voices = testing::read_file(model_folder() / "voices.bin");
    testing::write_file(model_folder() / "voices.bin", voices.substr(0, voices.size() - 4));

    auto refused = say("Hello.");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "the voice model is damaged: voices.bin has 179868 bytes where the model needs 179872");
    EXPECT_EQ(loaded(m_tts), nullptr);
    EXPECT_FALSE(m_tts.engine.failed());
    EXPECT_FALSE(fs::exists(model_folder()));  // it could never work: the next call installs afresh

    auto spoken = say("Hello.");
    ASSERT_TRUE(spoken.ok()) << spoken.error();
    EXPECT_EQ(downloads(), 1);
}

TEST_F(TtsTest, ACorruptModelFileIsReportedAndTheProcessLivesOn) {
    install_directly();
    testing::write_file(model_folder() / "model.onnx", std::string(100000, '\x55'));
    auto garbage = say("Hello.");
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error(), "the voice model is damaged: the model file is not a well-formed ONNX model");
    EXPECT_FALSE(m_tts.engine.failed());
}

TEST_F(TtsTest, AModelTheLibraryThrowsOnIsAnErrorTextAndMarksTheLock) {
    install_directly();
    // Well framed, with the metadata the check wants, but a graph ONNX Runtime rejects.
    const onnx::Metadata metadata = {{"sample_rate", "24000"}, {"n_speakers", "11"},
                                     {"has_espeak", "1"},      {"version", "1"},
                                     {"voice", "en-us"},       {"style_dim", "511,1,8"}};
    std::string model = onnx::counting_model(metadata, 0.0f);
    const std::string op = "Gather";
    model.replace(model.find(op), op.size(), "Gathxr");
    testing::write_file(model_folder() / "model.onnx", model);

    auto thrown = say("Hello.");
    ASSERT_FALSE(thrown.ok());
    EXPECT_FALSE(thrown.error().empty());
    EXPECT_TRUE(m_tts.engine.failed());
    EXPECT_EQ(loaded(m_tts), nullptr);

    auto after = say("Hello.");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), "poisoned lock: another task failed inside");
}

TEST_F(TtsTest, ClearModelDropsTheEngineDeletesTheFilesAndTheNextCallStartsAfresh) {
    ASSERT_TRUE(say("Hello.").ok());
    ASSERT_NE(loaded(m_tts), nullptr);
    testing::write_file(m_data / "kokoro.tar.part", "left over from a failed download");
    testing::write_file(m_data / "ggml-base.bin", "another model's file");

    ASSERT_EQ(clear_model(m_app, m_tts), std::nullopt);
    EXPECT_EQ(loaded(m_tts), nullptr);
    EXPECT_FALSE(fs::exists(model_folder()));
    EXPECT_FALSE(fs::exists(m_data / "kokoro.tar.part"));
    EXPECT_TRUE(fs::exists(m_data / "ggml-base.bin"));

    auto again = say("Hello.");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(downloads(), 2);
    EXPECT_NE(loaded(m_tts), nullptr);

    // Nothing installed, nothing loaded: still a success.
    Tts fresh;
    ASSERT_EQ(clear_model(m_app, fresh), std::nullopt);
    ASSERT_EQ(clear_model(m_app, fresh), std::nullopt);
}

TEST_F(TtsTest, AMarkedLockFailsSynthesizeAndClearModelLeavesTheEngine) {
    ASSERT_TRUE(say("Hello.").ok());
    m_tts.engine.lock().mark_failed();

    auto spoken = say("Hello.");
    ASSERT_FALSE(spoken.ok());
    EXPECT_EQ(spoken.error(), "poisoned lock: another task failed inside");
    ASSERT_EQ(clear_model(m_app, m_tts), std::nullopt);
    EXPECT_NE(loaded(m_tts), nullptr);
    EXPECT_FALSE(fs::exists(model_folder()));
}

TEST_F(TtsTest, AnUnusableDataFolderIsReportedByEveryUser) {
    fs::create_directories(m_root);
    testing::write_file(m_root / "a-file", "not a folder");
    m_app.set_data_dir(m_root / "a-file" / "com.quelvio.app");

    auto failure = prepare_tts(m_app, url());
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->empty());
    auto spoken = say("Hello.");
    ASSERT_FALSE(spoken.ok());
    EXPECT_EQ(spoken.error(), *failure);
    EXPECT_EQ(downloads(), 0);
}

TEST_F(TtsTest, TheCommandsAnswerInTheBridgeForm) {
    ASSERT_EQ(setenv("QUELVIO_TTS_MODEL_URL", url().c_str(), 1), 0);
    auto commands = tts_commands(m_tts);
    ASSERT_EQ(commands.size(), 2u);
    const Command& prepare = commands[0];
    const Command& speak = commands[1];
    EXPECT_EQ(declaration_of(prepare), (CommandDeclaration{"prepare_tts", RunOn::worker_pool, {}}));
    EXPECT_EQ(
        declaration_of(speak),
        (CommandDeclaration{
            "synthesize", RunOn::command_thread, {{"text", ArgType::string}, {"sid", ArgType::int32}}}));

    auto prepared = prepare.run(Args{}, m_app);
    EXPECT_FALSE(prepared.is_error);
    EXPECT_EQ(prepared.body, "null");

    auto reply = speak.run(Args({{"text", std::string("Hi.")}, {"sid", std::int32_t{3}}}), m_app);
    ASSERT_FALSE(reply.is_error) << reply.body;
    EXPECT_EQ(reply.body.rfind("{\"samples\":[", 0), 0u);
    auto json = nlohmann::ordered_json::parse(reply.body);
    EXPECT_EQ(json.begin().key(), "samples");
    EXPECT_EQ(json.at("sample_rate"), 24000);
    auto direct = synthesize(m_app, m_tts, "Hi.", 3, url());
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(json.at("samples").get<std::vector<float>>(), direct.get().samples);

    auto empty = speak.run(Args({{"text", std::string(" ")}, {"sid", std::int32_t{1}}}), m_app);
    EXPECT_TRUE(empty.is_error);
    EXPECT_EQ(empty.body, "empty text");
    unsetenv("QUELVIO_TTS_MODEL_URL");
}

TEST(SherpaApi, TheLibraryIsTheVersionItsDeclarationsAreWrittenFor) {
    EXPECT_STREQ(SherpaOnnxGetVersionStr(), sherpa_api_version)
        << "the package's library changed version: read its header and update sherpa_api.hpp";
}

TEST(SynthesizedAudioJson, SamplesComeFirstThenTheRate) {
    EXPECT_EQ(to_json(SynthesizedAudio{{}, 24000}), R"({"samples":[],"sample_rate":24000})");
    EXPECT_EQ(to_json(SynthesizedAudio{{0.5f, -0.25f}, 22050}),
              R"({"samples":[0.5,-0.25],"sample_rate":22050})");
}

TEST(EngineConfiguration, HoldsTheValuesTheSynthesiserIsSpecifiedWith) {
    EngineConfiguration configuration("/models/kokoro-en-v0_19");
    const auto& c = configuration.get();
    EXPECT_STREQ(c.model.kokoro.model, "/models/kokoro-en-v0_19/model.onnx");
    EXPECT_STREQ(c.model.kokoro.voices, "/models/kokoro-en-v0_19/voices.bin");
    EXPECT_STREQ(c.model.kokoro.tokens, "/models/kokoro-en-v0_19/tokens.txt");
    EXPECT_STREQ(c.model.kokoro.data_dir, "/models/kokoro-en-v0_19/espeak-ng-data");
    EXPECT_EQ(c.model.kokoro.length_scale, 1.0f);
    ASSERT_NE(c.model.kokoro.dict_dir, nullptr);
    ASSERT_NE(c.model.kokoro.lexicon, nullptr);
    ASSERT_NE(c.model.kokoro.lang, nullptr);
    EXPECT_STREQ(c.model.kokoro.dict_dir, "");
    EXPECT_STREQ(c.model.kokoro.lexicon, "");
    EXPECT_STREQ(c.model.kokoro.lang, "");
    EXPECT_EQ(c.model.num_threads, 2);
    EXPECT_EQ(c.model.debug, 0);
    EXPECT_STREQ(c.model.provider, "cpu");
    EXPECT_EQ(c.model.vits.model, nullptr);
    EXPECT_EQ(c.model.matcha.acoustic_model, nullptr);
    EXPECT_EQ(c.model.kitten.model, nullptr);
    EXPECT_EQ(c.rule_fsts, nullptr);
    EXPECT_EQ(c.rule_fars, nullptr);
    EXPECT_EQ(c.max_num_sentences, 0);
    EXPECT_EQ(c.silence_scale, 0.0f);

    // A path that is not UTF-8 reaches the library with the replacement character.
    EngineConfiguration odd("/models/caf\xe9");
    EXPECT_STREQ(odd.get().model.kokoro.model, "/models/caf\xef\xbf\xbd/model.onnx");
}

}  // namespace
}  // namespace quelvio
