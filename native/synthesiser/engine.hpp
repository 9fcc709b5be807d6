#pragma once
// The voice engine: the library's engine over an installed model folder, with the
// chunk guard beside it, and one generation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "synthesiser/chunk_guard.hpp"
#include "synthesiser/sherpa_handles.hpp"

namespace quelvio {

// The result of `synthesize`: mono samples exactly as the library made them.
struct SynthesizedAudio {
    std::vector<float> samples;
    std::int32_t sample_rate = 0;
};

// {"samples":[…],"sample_rate":N}
std::string to_json(const SynthesizedAudio& audio);

inline constexpr std::string_view audio_null_error = "audio is null";
inline constexpr std::string_view no_samples_error = "no samples found";
inline constexpr std::string_view samples_null_error = "audio samples are null";

struct EngineFailure {
    std::string text;
    bool model_damaged = false;  // the folder failed the check: it can never work as it is
};

class VoiceEngine {
public:
    // Checks the folder (model_check.hpp), then creates the engine and its guard. The
    // library may throw out of its creation call (a model file it cannot parse); that
    // is passed on to the caller.
    static std::variant<std::unique_ptr<VoiceEngine>, EngineFailure> create(
        const std::filesystem::path& model_dir);

    // Speaks `text` with voice `sid` at speed 1.0. The text reaches the library
    // unchanged unless the chunk guard had to reshape it.
    std::variant<SynthesizedAudio, std::string> speak(std::string_view text, std::int32_t sid) const;

private:
    VoiceEngine(EngineHandle engine, std::unique_ptr<ChunkGuard> guard)
        : m_engine(std::move(engine)), m_guard(std::move(guard)) {}

    EngineHandle m_engine;
    std::unique_ptr<ChunkGuard> m_guard;
};

}  // namespace quelvio
