#pragma once
// Owned handles of the synthesis library and the engine configuration it is created
// from.

#include <filesystem>
#include <memory>
#include <string>

#include "synthesiser/sherpa_api.hpp"

namespace quelvio {

struct DestroyEngine {
    void operator()(const SherpaOnnxOfflineTts* engine) const { SherpaOnnxDestroyOfflineTts(engine); }
};
using EngineHandle = std::unique_ptr<const SherpaOnnxOfflineTts, DestroyEngine>;

struct DestroyGeneratedAudio {
    void operator()(const SherpaOnnxGeneratedAudio* audio) const {
        SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
    }
};
using GeneratedAudioHandle = std::unique_ptr<const SherpaOnnxGeneratedAudio, DestroyGeneratedAudio>;

// A Kokoro engine configuration and the texts it points into; it stays where it was
// made, so the pointers stay valid.
class EngineConfiguration {
public:
    // The values the synthesiser uses: the four files of `model_dir`, length scale 1.0,
    // empty dictionary, lexicon and language, 2 threads on the CPU, no debug output,
    // every other model family and the text rules left empty.
    explicit EngineConfiguration(const std::filesystem::path& model_dir);
    // The same, over files of the caller's choice (the chunk guard's counting engine).
    EngineConfiguration(const std::filesystem::path& model, const std::filesystem::path& voices,
                        const std::filesystem::path& tokens, const std::filesystem::path& data_dir);
    EngineConfiguration(const EngineConfiguration&) = delete;
    EngineConfiguration& operator=(const EngineConfiguration&) = delete;

    SherpaOnnxOfflineTtsConfig& get() { return m_config; }
    const SherpaOnnxOfflineTtsConfig& get() const { return m_config; }

private:
    std::string m_model;
    std::string m_voices;
    std::string m_tokens;
    std::string m_data_dir;
    SherpaOnnxOfflineTtsConfig m_config{};
};

}  // namespace quelvio
