// download_models and clear_models over the real modules: a tiny speech model, a tiny
// voice model and a stand-in conversation model from a loopback server; the partner's
// machine is a fake, so no service ever starts.

#include "models/models.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bridge/dispatcher.hpp"
#include "common/testing/recording_app.hpp"
#include "download/download.hpp"
#include "download/tests/loopback_server.hpp"
#include "partner/tests/fake_machine.hpp"
#include "partner/tests/tiny_gguf.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;

const std::string kConversationModel = testing::tiny_gguf({.trailing = 5000});

fs::path scratch_folder() {
    static std::atomic<int> counter{0};
    auto folder =
        fs::path(QUELVIO_TEST_SCRATCH) / (std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The tiny models, generated once per process.
struct Fixtures {
    std::string speech_model;
    std::string voice_archive;
};

const Fixtures& fixtures() {
    static const Fixtures made = [] {
        const auto out = scratch_folder();
        const std::string python = QUELVIO_PYTHON;
        const std::string whisper =
            python + " " + QUELVIO_TINY_WHISPER_SCRIPT + " " + (out / "ggml.bin").string();
        const std::string kokoro = python + " " + QUELVIO_TINY_KOKORO_SCRIPT + " " + out.string() +
                                   " --archive " + (out / "kokoro.tar.bz2").string();
        for (const auto& command : {whisper, kokoro}) {
            if (std::system(command.c_str()) != 0)
                ADD_FAILURE() << "could not generate a tiny model: " << command;
        }
        Fixtures read{read_file(out / "ggml.bin"), read_file(out / "kokoro.tar.bz2")};
        fs::remove_all(out);  // served from memory
        return read;
    }();
    return made;
}

std::vector<float> tone(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.17f * static_cast<float>(i));
    return samples;
}

class ModelsTest : public ::testing::Test {
protected:
    ModelsTest() {
        m_server.route("/ggml-base.bin", testing::serve(fixtures().speech_model));
        m_server.route("/kokoro.tar.bz2", testing::serve(fixtures().voice_archive));
        m_server.route("/model.gguf", testing::serve(kConversationModel));
        m_server.route("/missing", [](testing::Connection& c) {
            c.send(testing::response("404 Not Found", "Content-Length: 9\r\n", "not found"));
        });
    }
    void TearDown() override { fs::remove_all(m_root); }

    PartnerSettings partner_settings() const {
        PartnerSettings settings;
        settings.model_url = m_server.url("/model.gguf");
        settings.service_program = m_root / "no-service";
        return settings;
    }
    ModelSources sources(const char* speech = "/ggml-base.bin", const char* voice = "/kokoro.tar.bz2") const {
        return {m_server.url(speech), "", m_server.url(voice)};
    }
    int requests(const char* path) const { return m_server.requests(path); }
    int finished_events() const {
        int count = 0;
        for (const auto& event : m_app.events()) count += event.name == model_download_finished_event;
        return count;
    }
    // The labels of the progress events in the order they came, each once.
    std::vector<std::string> labels_in_order() const {
        std::vector<std::string> labels;
        for (const auto& event : m_app.events()) {
            if (event.name != model_progress_event) continue;
            const std::string label = nlohmann::json::parse(event.payload).at("label");
            if (labels.empty() || labels.back() != label) labels.push_back(label);
        }
        return labels;
    }
    fs::path speech_file() const { return m_data / "ggml-base.bin"; }
    fs::path voice_marker() const { return m_data / "kokoro-en-v0_19" / "model.onnx"; }
    fs::path conversation_file() const { return m_data / "conversation-model.gguf"; }

    fs::path m_root = scratch_folder();
    fs::path m_data = m_root / "data" / "com.quelvio.app";
    testing::RecordingApp m_app{m_data};
    testing::LoopbackServer m_server;
    testing::FakeMachine m_machine;
    Partner m_partner{m_machine.machine(), partner_settings()};
    Stt m_stt;
    Tts m_tts;
};

TEST_F(ModelsTest, DownloadFetchesSpeechThenVoiceThenConversationAndAnnouncesTheEndOnce) {
    ASSERT_EQ(download_models(m_app, m_partner, true, sources()), std::nullopt);

    EXPECT_EQ(read_file(speech_file()), fixtures().speech_model);
    EXPECT_TRUE(fs::exists(voice_marker()));
    EXPECT_EQ(read_file(conversation_file()), kConversationModel);
    EXPECT_EQ(labels_in_order(),
              (std::vector<std::string>{"speech model", "voice model", "conversation model"}));
    EXPECT_EQ(finished_events(), 1);
    EXPECT_EQ(m_app.events().back().name, model_download_finished_event);
    // Nothing is loaded or started.
    EXPECT_EQ(*m_stt.model.lock(), nullptr);
    EXPECT_EQ(*m_tts.engine.lock(), nullptr);
    EXPECT_TRUE(m_machine.specs().empty());
}

TEST_F(ModelsTest, WithEverythingPresentNothingIsFetchedButTheEndIsStillAnnounced) {
    ASSERT_EQ(download_models(m_app, m_partner, true, sources()), std::nullopt);
    const auto before = m_app.events().size();

    ASSERT_EQ(download_models(m_app, m_partner, true, sources()), std::nullopt);
    EXPECT_EQ(requests("/ggml-base.bin"), 1);
    EXPECT_EQ(requests("/kokoro.tar.bz2"), 1);
    EXPECT_EQ(requests("/model.gguf"), 1);
    ASSERT_EQ(m_app.events().size(), before + 1);
    EXPECT_EQ(m_app.events().back(), (testing::RecordedEvent{"model-download-finished", "null"}));
}

TEST_F(ModelsTest, TheConversationModelIsFetchedOnlyWhenAskedFor) {
    ASSERT_EQ(download_models(m_app, m_partner, false, sources()), std::nullopt);
    EXPECT_EQ(requests("/model.gguf"), 0);
    EXPECT_FALSE(fs::exists(conversation_file()));
    EXPECT_EQ(finished_events(), 1);
}

TEST_F(ModelsTest, AFailingStepStopsTheRestAndAnnouncesNothing) {
    auto speech = download_models(m_app, m_partner, true, sources("/missing"));
    ASSERT_TRUE(speech.has_value());
    EXPECT_NE(speech->find("404"), std::string::npos) << *speech;
    EXPECT_EQ(requests("/kokoro.tar.bz2"), 0);
    EXPECT_EQ(requests("/model.gguf"), 0);

    auto voice = download_models(m_app, m_partner, true, sources("/ggml-base.bin", "/missing"));
    ASSERT_TRUE(voice.has_value());
    EXPECT_NE(voice->find("404"), std::string::npos) << *voice;
    EXPECT_TRUE(fs::exists(speech_file()));  // what was fetched stays
    EXPECT_EQ(requests("/model.gguf"), 0);
    EXPECT_EQ(finished_events(), 0);

    // Another transfer holding the guard when a step must fetch.
    auto running = download_lock().try_lock();
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(download_models(m_app, m_partner, true, sources()), "download already in progress");
    EXPECT_EQ(finished_events(), 0);
}

TEST_F(ModelsTest, ClearingWithNothingPresentSucceedsAndEmitsNothing) {
    EXPECT_EQ(clear_models(m_app, m_stt, m_tts, m_partner), std::nullopt);
    EXPECT_TRUE(m_app.events().empty());
}

TEST_F(ModelsTest, ClearingUnloadsAndDeletesEverythingAndTheNextUseFetchesAgain) {
    ASSERT_EQ(download_models(m_app, m_partner, true, sources()), std::nullopt);
    auto text = transcribe(m_app, m_stt, tone(1), m_server.url("/ggml-base.bin"));
    ASSERT_TRUE(text.ok()) << text.error();
    auto audio = synthesize(m_app, m_tts, "Hello.", 1, m_server.url("/kokoro.tar.bz2"));
    ASSERT_TRUE(audio.ok()) << audio.error();
    ASSERT_NE(*m_tts.engine.lock(), nullptr);
    const auto events_before = m_app.events().size();

    ASSERT_EQ(clear_models(m_app, m_stt, m_tts, m_partner), std::nullopt);
    EXPECT_EQ(*m_stt.model.lock(), nullptr);
    EXPECT_EQ(*m_tts.engine.lock(), nullptr);
    EXPECT_FALSE(fs::exists(speech_file()));
    EXPECT_FALSE(fs::exists(m_data / "kokoro-en-v0_19"));
    EXPECT_FALSE(fs::exists(conversation_file()));
    EXPECT_EQ(m_app.events().size(), events_before);

    auto again = synthesize(m_app, m_tts, "Hello.", 1, m_server.url("/kokoro.tar.bz2"));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(requests("/kokoro.tar.bz2"), 2);
    EXPECT_EQ(again.get().samples, audio.get().samples);
}

TEST_F(ModelsTest, TheCommandsReadTheOptionalConversationFlag) {
    ASSERT_EQ(setenv("QUELVIO_STT_MODEL_URL", m_server.url("/ggml-base.bin").c_str(), 1), 0);
    ASSERT_EQ(setenv("QUELVIO_TTS_MODEL_URL", m_server.url("/kokoro.tar.bz2").c_str(), 1), 0);
    auto commands = model_commands(m_stt, m_tts, m_partner);
    ASSERT_EQ(commands.size(), 2u);
    const Command& download = commands[0];
    const Command& clear = commands[1];
    EXPECT_EQ(download.name, "download_models");
    EXPECT_EQ(download.run_on, RunOn::worker_pool);
    EXPECT_EQ(clear.name, "clear_models");
    EXPECT_EQ(clear.run_on, RunOn::command_thread);
    EXPECT_TRUE(clear.args.empty());

    auto run = [&](const char* args_json) {
        auto parsed = parse_args(download.name, download.args, args_json);
        if (!parsed.ok) return Reply::error(parsed.error);
        return download.run(parsed.args, m_app);
    };
    EXPECT_EQ(run(R"({"conversationModel":false})").body, "null");
    EXPECT_EQ(requests("/model.gguf"), 0);
    auto refused = run(R"({"conversationModel":"yes"})");
    EXPECT_TRUE(refused.is_error);
    EXPECT_NE(refused.body.find("conversationModel"), std::string::npos) << refused.body;
    EXPECT_EQ(run("{}").body, "null");  // absent: the conversation model too
    EXPECT_EQ(requests("/model.gguf"), 1);
    EXPECT_EQ(finished_events(), 2);

    auto cleared = clear.run(Args{}, m_app);
    EXPECT_FALSE(cleared.is_error) << cleared.body;
    EXPECT_EQ(cleared.body, "null");
    EXPECT_FALSE(fs::exists(conversation_file()));
    unsetenv("QUELVIO_STT_MODEL_URL");
    unsetenv("QUELVIO_TTS_MODEL_URL");
}

}  // namespace
}  // namespace quelvio
