#pragma once
// A look at the voice model folder before the library sees it.
//
// The library trusts the folder: a voices file whose size does not match the model, a
// metadata entry it needs that is missing or unreadable, a multilingual model, a
// malformed token table or missing phonemizer data make it end the whole process
// instead of failing. The check reads what the library will read and accepts the folder
// only when none of that can happen; it also reports the shape the chunk guard needs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace quelvio {

inline constexpr std::string_view tts_model_file = "model.onnx";
inline constexpr std::string_view tts_voices_file = "voices.bin";
inline constexpr std::string_view tts_tokens_file = "tokens.txt";
inline constexpr std::string_view tts_data_folder = "espeak-ng-data";

struct VoiceModelShape {
    std::int32_t sample_rate = 0;
    std::int32_t speakers = 0;
    // Tokens of one chunk the model takes at most (the first style dimension).
    std::int32_t max_tokens = 0;
    std::int32_t style_width = 0;
    // The phonemizer voice the library will use (metadata "voice", "en-us" if absent).
    std::string phonemizer_voice;
    // Token ids of the full stop and of the space, when the token table has them.
    std::optional<std::int64_t> full_stop_id;
    std::optional<std::int64_t> space_id;
};

// The folder's shape, or a text saying what is wrong with it.
std::variant<VoiceModelShape, std::string> check_voice_model(const std::filesystem::path& model_dir);

}  // namespace quelvio
