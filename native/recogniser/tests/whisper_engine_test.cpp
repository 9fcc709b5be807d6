// The recogniser's use of the (patched) library: what one call costs in encoder passes,
// that its text is the one of detecting the language first and transcribing after, and
// that a stop request ends a run.

#include "recogniser/whisper_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tiny_model.hpp"

namespace quelvio {
namespace {

WhisperModel load(const std::filesystem::path& file) {
    auto model = load_model(file);
    if (!model.ok()) ADD_FAILURE() << model.error();
    return model.ok() ? std::move(model).get() : nullptr;
}

WhisperState new_state(const WhisperModel& model) {
    auto state = WhisperState::create(model);
    if (!state.ok()) throw std::runtime_error(state.error());
    return std::move(state).get();
}

struct Recognition {
    std::vector<std::string> segments;
    int language = -1;
    int encoder_passes = 0;
};

// One recognise() call on a fresh state, as `transcribe` makes it.
Recognition recognise_once(const WhisperModel& model, std::span<const float> samples) {
    WhisperState state = new_state(model);
    auto segments = recognise(state, samples);
    if (!segments.ok()) ADD_FAILURE() << segments.error();
    return {segments.ok() ? segments.get() : std::vector<std::string>{},
            whisper_full_lang_id_from_state(state.get()), state.encoder_passes()};
}

// What the library did before it reused the detection's encoder pass, written out: the
// language detected from an encoder pass of its own, then a full run in that language.
Recognition detect_then_transcribe(const WhisperModel& model, std::span<const float> samples) {
    WhisperState state = new_state(model);
    whisper_full_params params = recognition_parameters();
    const int count = static_cast<int>(samples.size());
    if (whisper_pcm_to_mel_with_state(state.context(), state.get(), samples.data(), count,
                                      params.n_threads) != 0)
        ADD_FAILURE() << "no mel spectrogram";
    const int language =
        whisper_lang_auto_detect_with_state(state.context(), state.get(), 0, params.n_threads, nullptr);
    if (language < 0) ADD_FAILURE() << "no language detected";
    params.language = whisper_lang_str(language);
    if (whisper_full_with_state(state.context(), state.get(), params, samples.data(), count) != 0)
        ADD_FAILURE() << "recognition failed";

    Recognition result{{}, whisper_full_lang_id_from_state(state.get()), state.encoder_passes()};
    for (int i = 0; i < whisper_full_n_segments_from_state(state.get()); ++i)
        result.segments.emplace_back(whisper_full_get_segment_text_from_state(state.get(), i));
    return result;
}

TEST(WhisperEngineTest, LanguageDetectionSharesTheFirstWindowsEncoderPass) {
    const WhisperModel model = load(testing::tiny_model());
    ASSERT_NE(model, nullptr);
    const std::pair<double, int> cases[] = {
        {3.0, 1},   // one window: detection and text from one pass
        {31.0, 2},  // the second window needs a pass of its own
    };
    for (const auto& [seconds, passes] : cases) {
        SCOPED_TRACE(seconds);
        const auto samples = testing::tone(seconds);
        const Recognition once = recognise_once(model, samples);
        EXPECT_EQ(once.encoder_passes, passes);
        EXPECT_FALSE(once.segments.empty());
        // The counter does count detection's own pass when there is one.
        EXPECT_EQ(detect_then_transcribe(model, samples).encoder_passes, passes + 1);
    }
}

TEST(WhisperEngineTest, TheTextIsTheOneOfDetectingFirstThenTranscribing) {
    struct Audio {
        const char* name;
        std::vector<float> samples;
    };
    const Audio short_low{"3 s at 440 Hz", testing::tone(3.0)},
        short_high{"5 s at 1500 Hz", testing::tone(5.0, 1500.0)},
        two_windows{"31 s at 440 Hz", testing::tone(31.0)}, low{"3 s at 100 Hz", testing::tone(3.0, 100.0)},
        middle{"3 s at 1000 Hz", testing::tone(3.0, 1000.0)};
    const struct {
        const char* name;
        const std::filesystem::path* file;
        std::vector<const Audio*> audios;
    } models[] = {
        {"fixed-text model", &testing::tiny_model(), {&short_low, &short_high, &two_windows}},
        {"random model", &testing::tiny_random_model(), {&low, &middle}},
    };
    for (const auto& [model_name, file, audios] : models) {
        const WhisperModel model = load(*file);
        ASSERT_NE(model, nullptr);
        std::vector<std::vector<std::string>> texts;
        for (const Audio* audio : audios) {
            const auto& [audio_name, samples] = *audio;
            SCOPED_TRACE(std::string(model_name) + ", " + audio_name);
            const Recognition once = recognise_once(model, samples);
            const Recognition twice = detect_then_transcribe(model, samples);
            EXPECT_EQ(once.segments, twice.segments);
            EXPECT_EQ(once.language, twice.language);
            EXPECT_FALSE(once.segments.empty());
            texts.push_back(once.segments);
        }
        // The random model's text follows the audio, so the comparison above saw the
        // encoder's output at work and not only a text built into the weights.
        if (file == &testing::tiny_random_model()) {
            EXPECT_NE(texts[0], texts[1]);
        }
    }
}

TEST(WhisperEngineTest, AStopRequestEndsTheRunAtTheNextCheck) {
    const WhisperModel model = load(testing::tiny_model());
    ASSERT_NE(model, nullptr);
    const auto samples = testing::tone(31.0);

    // How often a whole run asks.
    int questions = 0;
    {
        WhisperState state = new_state(model);
        auto segments = recognise(state, samples, [&questions] { return ++questions, false; });
        ASSERT_TRUE(segments.ok()) << segments.error();
        ASSERT_EQ(state.encoder_passes(), 2);
    }
    ASSERT_GT(questions, 10);

    // Stopping at the first question, in the middle, or at the library's last one (the
    // very last is recognise's own look once the library has returned).
    for (const int stop_at : {1, questions / 2, questions - 1}) {
        SCOPED_TRACE(stop_at);
        int asked = 0;
        WhisperState state = new_state(model);
        auto segments = recognise(state, samples, [&asked, stop_at] { return ++asked >= stop_at; });
        ASSERT_FALSE(segments.ok());
        EXPECT_EQ(segments.error(), "transcription cancelled");
        // The run ended at once: beyond the question answered yes, only the final look.
        EXPECT_EQ(asked, stop_at + 1);
        if (stop_at == 1) {
            EXPECT_EQ(state.encoder_passes(), 0);  // stopped inside the first pass
        }
    }

    // The model is untouched: the next run is whole.
    const Recognition after = recognise_once(model, samples);
    EXPECT_EQ(after.segments, (std::vector<std::string>{testing::tiny_model_text, testing::tiny_model_text}));
}

}  // namespace
}  // namespace quelvio
