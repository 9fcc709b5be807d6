#pragma once
// Keeps texts that would make the synthesis library end the process away from it.
//
// The library phonemizes a text sentence by sentence and cuts a long sentence into
// chunks of at most the model's token limit. After a full stop it adds a space token,
// which its cut does not foresee: a sentence whose full stop falls on the last place of
// a chunk makes that chunk one token too long, and the library then ends the process.
// Whether that happens depends on the phonemes, not on the letters.
//
// So the guard asks the library itself: beside the voice engine it keeps a counting
// engine over the same token table and phonemizer data, whose model is generated here,
// takes chunks far longer than any sentence and answers with the tokens it was given.
// A sentence that reaches the real limit and holds a full stop is the only kind that
// can end the process; a text with one is softened (its sentence-ending full stops
// become semicolons, then every full stop) until the counting engine finds none.
// Everything else reaches the voice engine unchanged. A text longer than the counting
// engine can take in one piece is cut at sentence ends first.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "synthesiser/model_check.hpp"
#include "synthesiser/sherpa_handles.hpp"

namespace quelvio {

// Longest piece (in code points) handed to the library at once. The phonemizer makes
// at most a few dozen tokens of one code point (an emoji's spoken name), so a piece
// stays far below the counting engine's own limit.
inline constexpr std::size_t max_piece_code_points = 1000;
inline constexpr std::int32_t counting_limit = 65536;

// Whether the library's chunking of `sentence` makes a chunk longer than `max_tokens`:
// its cut comes before a token once a chunk holds `max_tokens` (the boundary token
// counted), so only a full stop with its added space, placed when one more token would
// fit, overflows.
bool overflows_chunk(const std::vector<std::int64_t>& sentence, std::int32_t max_tokens,
                     std::int64_t full_stop_id, std::int64_t space_id);

class ChunkGuard {
public:
    // Builds the counting engine for the model folder `model_dir` of shape `shape`.
    static std::variant<std::unique_ptr<ChunkGuard>, std::string> create(
        const std::filesystem::path& model_dir, const VoiceModelShape& shape);

    // The texts to synthesise one after another in place of `text`: `text` itself when
    // it is short and safe, otherwise its pieces, each softened where needed. An error
    // when a piece cannot be made safe.
    std::variant<std::vector<std::string>, std::string> pieces(std::string_view text) const;

    // The token ids of each sentence the library would make of `text`, as it hands them
    // to its chunking (without the chunk boundary tokens, with the space it adds after
    // a full stop).
    using Sentence = std::vector<std::int64_t>;
    std::variant<std::vector<Sentence>, std::string> sentences(std::string_view text) const;

private:
    ChunkGuard(EngineHandle counter, const VoiceModelShape& shape)
        : m_counter(std::move(counter)), m_shape(shape) {}
    // Whether the voice engine could end the process on `text`; an error when the
    // counting engine gave no usable answer.
    std::variant<bool, std::string> is_dangerous(std::string_view text) const;

    EngineHandle m_counter;
    VoiceModelShape m_shape;
};

}  // namespace quelvio
