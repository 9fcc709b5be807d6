#pragma once
// The recogniser's use of whisper.cpp: owned handles, the fixed parameter choices,
// loading a model file and recognising one utterance.

#include <whisper.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "recogniser/stt.hpp"

namespace quelvio {

// A loaded model, freed with whisper_free when the last reference goes.
using WhisperModel = std::shared_ptr<whisper_context>;

// One recognition run's state. It keeps the model alive for as long as it lives.
class WhisperState {
public:
    static Result<WhisperState> create(WhisperModel model);

    whisper_context* context() const { return m_model.get(); }
    whisper_state* get() const { return m_state.get(); }
    // Encoder passes this state has run (one per 30-second window recognised).
    int encoder_passes() const { return whisper_n_encode_from_state(m_state.get()); }

private:
    struct Free {
        void operator()(whisper_state* state) const { whisper_free_state(state); }
    };
    WhisperState(WhisperModel model, whisper_state* state) : m_model(std::move(model)), m_state(state) {}

    WhisperModel m_model;  // declared first: the state goes before the model it uses
    std::unique_ptr<whisper_state, Free> m_state;
};

whisper_context_params context_parameters();
whisper_full_params recognition_parameters();

// Checks the file's structure, then loads it with context_parameters().
Result<WhisperModel> load_model(const std::filesystem::path& path);

// Asked by the recogniser between the steps of its encoder and decoder (from the thread
// that runs the recognition); true stops it.
using StopCheck = std::function<bool()>;

// Runs recognition over all samples and returns each segment's text, in order.
// A segment text that is not valid UTF-8 is an error. When `stop` answers true the run
// ends early with transcription_cancelled_error.
// The language is detected on every call, from the same encoder pass that the first
// window's text is then decoded from (the patched library reuses it).
Result<std::vector<std::string>> recognise(const WhisperState& state, std::span<const float> samples,
                                           const StopCheck& stop = {});

}  // namespace quelvio
