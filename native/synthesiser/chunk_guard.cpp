#include "synthesiser/chunk_guard.hpp"

#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <system_error>
#include <utility>

#include "synthesiser/onnx_file.hpp"
#include "synthesiser/text_pieces.hpp"

namespace quelvio {

namespace {

namespace fs = std::filesystem;

// Added to every value the counting model answers, so that none of them is taken for
// silence by the library's post-processing.
constexpr float counting_offset = 1000.0f;

// A private folder for the counting engine's files, removed with everything in it.
class ScratchFolder {
public:
    static std::variant<ScratchFolder, std::string> make() {
        std::error_code error;
        const fs::path base = fs::temp_directory_path(error);
        if (error) return error.message();
        std::string name = (base / "quelvio-voice-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) return std::system_category().message(errno);
        return ScratchFolder(name);
    }
    ScratchFolder(ScratchFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    explicit ScratchFolder(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

std::optional<std::string> write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return "cannot write " + path.string();
    return std::nullopt;
}

}  // namespace

std::variant<std::unique_ptr<ChunkGuard>, std::string> ChunkGuard::create(const fs::path& model_dir,
                                                                          const VoiceModelShape& shape) {
    auto made = ScratchFolder::make();
    if (auto* why = std::get_if<std::string>(&made)) return "cannot prepare the voice engine: " + *why;
    const auto& scratch = std::get<ScratchFolder>(made);

    const onnx::Metadata metadata = {
        {"sample_rate", std::to_string(shape.sample_rate)},
        {"n_speakers", "1"},
        {"has_espeak", "1"},
        {"version", "1"},
        {"voice", shape.phonemizer_voice},
        {"style_dim", std::to_string(counting_limit) + ",1,1"},
    };
    const fs::path model = scratch.path() / "counting.onnx";
    const fs::path voices = scratch.path() / "counting-voices.bin";
    if (auto why = write_file(model, onnx::counting_model(metadata, counting_offset))) return *why;
    if (auto why = write_file(voices, std::string(std::size_t{counting_limit} * sizeof(float), '\0')))
        return *why;

    EngineConfiguration configuration(model, voices, model_dir / tts_tokens_file,
                                      model_dir / tts_data_folder);
    auto& config = configuration.get();
    config.model.num_threads = 1;
    // The counting model's answer must come back exactly as it was made.
    config.silence_scale = 1.0f;
    config.max_num_sentences = 1;
    EngineHandle counter(SherpaOnnxCreateOfflineTts(&config));
    if (!counter) return std::string("cannot prepare the voice engine: the counting engine was not created");
    return std::unique_ptr<ChunkGuard>(new ChunkGuard(std::move(counter), shape));
}

std::variant<std::vector<ChunkGuard::Sentence>, std::string> ChunkGuard::sentences(
    std::string_view text) const {
    const std::string terminated(text);
    GeneratedAudioHandle audio(SherpaOnnxOfflineTtsGenerate(m_counter.get(), terminated.c_str(), 0, 1.0f));
    std::vector<Sentence> found;
    if (!audio || audio->n <= 0 || audio->samples == nullptr) return found;  // no phonemes at all

    const std::string unreadable = "the voice engine's token count could not be read";
    auto value_at = [&](std::int32_t i) -> std::optional<std::int64_t> {
        const float raw = audio->samples[i] - counting_offset;
        if (!std::isfinite(raw) || raw < 0 || raw != std::floor(raw)) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    };
    for (std::int32_t at = 0; at < audio->n;) {
        auto count = value_at(at);
        if (!count || *count < 2 || *count > audio->n - at - 1) return unreadable;
        Sentence sentence;
        // Inside the two boundary tokens.
        for (std::int64_t i = 2; i < *count; ++i) {
            auto id = value_at(static_cast<std::int32_t>(at + i));
            if (!id) return unreadable;
            sentence.push_back(*id);
        }
        found.push_back(std::move(sentence));
        at += static_cast<std::int32_t>(*count) + 1;
    }
    return found;
}

bool overflows_chunk(const std::vector<std::int64_t>& sentence, std::int32_t max_tokens,
                     std::int64_t full_stop_id, std::int64_t space_id) {
    std::int64_t size = 1;  // the chunk's opening boundary token
    for (std::size_t i = 0; i < sentence.size(); ++i) {
        const bool stop_with_space =
            sentence[i] == full_stop_id && i + 1 < sentence.size() && sentence[i + 1] == space_id;
        if (size > max_tokens - 1) size = 1;  // a new chunk
        size += stop_with_space ? 2 : 1;
        if (stop_with_space) ++i;
        // Closed by one more boundary token, the chunk may carry at most max_tokens - 1.
        if (size + 1 - 2 >= max_tokens) return true;
    }
    return false;
}

std::variant<bool, std::string> ChunkGuard::is_dangerous(std::string_view text) const {
    if (!m_shape.full_stop_id) return false;  // the library adds spaces after full stops only
    auto counted = sentences(text);
    if (auto* why = std::get_if<std::string>(&counted)) return *why;
    for (const Sentence& sentence : std::get<std::vector<Sentence>>(counted)) {
        // The counting engine cut nothing only while a sentence stayed far below its own limit.
        if (sentence.size() + 2 >= static_cast<std::size_t>(counting_limit)) {
            return std::string("a sentence of the text is too long to speak");
        }
        if (overflows_chunk(sentence, m_shape.max_tokens, *m_shape.full_stop_id, *m_shape.space_id))
            return true;
    }
    return false;
}

std::variant<std::vector<std::string>, std::string> ChunkGuard::pieces(std::string_view text) const {
    std::vector<std::string> safe;
    for (std::string_view piece : text::split_long(text, max_piece_code_points)) {
        std::string candidate(piece);
        const std::string softer[] = {text::soften_sentence_ends(piece), text::soften_all_stops(piece)};
        for (std::size_t attempt = 0;; ++attempt) {
            auto dangerous = is_dangerous(candidate);
            if (auto* why = std::get_if<std::string>(&dangerous)) return *why;
            if (!std::get<bool>(dangerous)) break;
            if (attempt == std::size(softer)) return std::string("the text cannot be spoken safely");
            candidate = softer[attempt];
        }
        safe.push_back(std::move(candidate));
    }
    return safe;
}

}  // namespace quelvio
