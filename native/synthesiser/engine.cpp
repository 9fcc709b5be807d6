#include "synthesiser/engine.hpp"

#include "bridge/json_text.hpp"
#include "common/utf8.hpp"
#include "synthesiser/model_check.hpp"
#include "synthesiser/text_pieces.hpp"

namespace quelvio {

namespace {

namespace fs = std::filesystem;

// Path texts for the library: UTF-8, anything else replaced.
std::string path_text(const fs::path& path) { return utf8::repair(path.native()); }

}  // namespace

EngineConfiguration::EngineConfiguration(const fs::path& model_dir)
    : EngineConfiguration(model_dir / tts_model_file, model_dir / tts_voices_file,
                          model_dir / tts_tokens_file, model_dir / tts_data_folder) {}

EngineConfiguration::EngineConfiguration(const fs::path& model, const fs::path& voices,
                                         const fs::path& tokens, const fs::path& data_dir)
    : m_model(path_text(model)),
      m_voices(path_text(voices)),
      m_tokens(path_text(tokens)),
      m_data_dir(path_text(data_dir)) {
    // Value-initialised: every other model family's block is null strings and zeros,
    // and so are the text rules, the sentence count and the silence scale.
    auto& kokoro = m_config.model.kokoro;
    kokoro.model = m_model.c_str();
    kokoro.voices = m_voices.c_str();
    kokoro.tokens = m_tokens.c_str();
    kokoro.data_dir = m_data_dir.c_str();
    kokoro.length_scale = 1.0f;
    kokoro.dict_dir = "";
    kokoro.lexicon = "";
    kokoro.lang = "";
    m_config.model.num_threads = 2;
    m_config.model.debug = 0;
    m_config.model.provider = "cpu";
}

std::string to_json(const SynthesizedAudio& audio) {
    std::string json = "{\"samples\":";
    json += json::float_array(audio.samples);
    json += ",\"sample_rate\":";
    json += std::to_string(audio.sample_rate);
    json += '}';
    return json;
}

std::variant<std::unique_ptr<VoiceEngine>, EngineFailure> VoiceEngine::create(const fs::path& model_dir) {
    auto checked = check_voice_model(model_dir);
    if (auto* why = std::get_if<std::string>(&checked)) return EngineFailure{*why, true};

    // The configuration is laid out as this version lays it out; another would misread it.
    if (const std::string version = SherpaOnnxGetVersionStr(); version != sherpa_api_version)
        return EngineFailure{"the voice library is version " + version + ", but this build is written for " +
                             sherpa_api_version};

    EngineConfiguration configuration(model_dir);
    EngineHandle engine(SherpaOnnxCreateOfflineTts(&configuration.get()));
    // A null engine is never kept: the next call tries again.
    if (!engine) return EngineFailure{"the voice engine could not be created from " + path_text(model_dir)};

    auto guard = ChunkGuard::create(model_dir, std::get<VoiceModelShape>(checked));
    if (auto* why = std::get_if<std::string>(&guard)) return EngineFailure{*why};
    return std::unique_ptr<VoiceEngine>(
        new VoiceEngine(std::move(engine), std::move(std::get<std::unique_ptr<ChunkGuard>>(guard))));
}

std::variant<SynthesizedAudio, std::string> VoiceEngine::speak(std::string_view text,
                                                               std::int32_t sid) const {
    auto pieces = m_guard->pieces(text);
    if (auto* why = std::get_if<std::string>(&pieces)) return *why;

    SynthesizedAudio result;
    bool rate_known = false;
    for (const std::string& piece : std::get<std::vector<std::string>>(pieces)) {
        GeneratedAudioHandle audio(SherpaOnnxOfflineTtsGenerate(m_engine.get(), piece.c_str(), sid, 1.0f));
        if (!audio) return std::string(audio_null_error);
        if (audio->n < 0) return std::string(no_samples_error);
        if (audio->samples == nullptr) return std::string(samples_null_error);
        result.samples.insert(result.samples.end(), audio->samples, audio->samples + audio->n);
        // A piece without phonemes reports no rate of its own.
        if (!rate_known || audio->sample_rate != 0) {
            result.sample_rate = audio->sample_rate;
            rate_known = audio->sample_rate != 0;
        }
    }
    return result;
}

}  // namespace quelvio
