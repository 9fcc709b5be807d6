#include "synthesiser/model_check.hpp"

#include <charconv>
#include <climits>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "synthesiser/onnx_file.hpp"
#include "synthesiser/text_pieces.hpp"

namespace quelvio {

namespace {

namespace fs = std::filesystem;

// Sentences of the chunk guard need room; the published model takes 511 tokens.
constexpr std::int32_t min_max_tokens = 8;
// The library multiplies these in 32-bit integers.
constexpr std::int64_t max_style_floats = INT32_MAX;

std::string damaged(const std::string& why) { return "the voice model is damaged: " + why; }

// A whole non-negative decimal number that fits in 32 bits.
std::optional<std::int32_t> parse_count(std::string_view text) {
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || text.empty())
        return std::nullopt;
    return value;
}

std::optional<std::int32_t> required_count(const onnx::Metadata& metadata, std::string_view key) {
    auto entry = metadata.find(key);
    if (entry == metadata.end()) return std::nullopt;
    return parse_count(entry->second);
}

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Reads the token table exactly as the library does (one "symbol id" per line; a line
// with a single field is the space, its field the id) and finds what would make the
// library end the process: a symbol of more than one character, a symbol twice, or
// anything after the id.
std::variant<std::map<char32_t, std::int64_t>, std::string> read_tokens(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return damaged("cannot read " + std::string(tts_tokens_file));
    std::map<char32_t, std::int64_t> ids;
    std::string line;
    std::string symbol;  // kept from line to line, as the library keeps it
    int line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        const std::string where = std::string(tts_tokens_file) + " line " + std::to_string(line_number);
        std::istringstream fields(line);
        std::int32_t id = 0;
        fields >> symbol;
        if (fields.eof()) {
            id = std::atoi(symbol.c_str());
            symbol = " ";
        } else {
            fields >> id;
        }
        fields >> std::ws;
        if (!fields.eof()) return damaged("unexpected text on " + where);

        const auto point = text::single_code_point(symbol);
        if (!point) {
            if (symbol == "<BLNK>") continue;
            return damaged("a symbol that is not one character on " + where);
        }
        if (!ids.emplace(*point, id).second) return damaged("a symbol listed twice on " + where);
    }
    return ids;
}

std::optional<std::string> check_phonemizer_data(const fs::path& folder, const std::string& voice) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return damaged(std::string(tts_data_folder) + " is missing");
    const std::string language = voice.substr(0, voice.find_first_of("-_"));
    for (const std::string& name : {std::string("phontab"), std::string("phonindex"), std::string("phondata"),
                                    std::string("intonations"), language + "_dict"}) {
        if (!is_file(folder / name))
            return damaged(std::string(tts_data_folder) + "/" + name + " is missing");
    }
    return std::nullopt;
}

}  // namespace

std::variant<VoiceModelShape, std::string> check_voice_model(const fs::path& model_dir) {
    const fs::path model = model_dir / tts_model_file;
    const fs::path voices = model_dir / tts_voices_file;
    const fs::path tokens = model_dir / tts_tokens_file;
    for (const auto& file : {model, voices, tokens}) {
        if (!is_file(file)) return damaged(file.filename().string() + " is missing");
    }

    auto read = onnx::read_metadata(model);
    if (auto* why = std::get_if<std::string>(&read)) return damaged(*why);
    const auto& metadata = std::get<onnx::Metadata>(read);

    VoiceModelShape shape;
    for (auto [key, out] : {std::pair<const char*, std::int32_t*>{"sample_rate", &shape.sample_rate},
                            {"n_speakers", &shape.speakers}}) {
        auto value = required_count(metadata, key);
        if (!value) return damaged(std::string("the model's ") + key + " is missing or unreadable");
        *out = *value;
    }
    if (!required_count(metadata, "has_espeak"))
        return damaged("the model's has_espeak is missing or unreadable");
    if (shape.sample_rate == 0) return damaged("the model's sample rate is 0");
    if (shape.speakers == 0) return damaged("the model has no voices");
    if (auto version = metadata.find("version"); version != metadata.end()) {
        auto number = parse_count(version->second);
        if (!number) return damaged("the model's version is unreadable");
        if (*number >= 2)
            return damaged("a multilingual model (version " + version->second + ") is not supported");
    }
    auto voice = metadata.find("voice");
    shape.phonemizer_voice = voice == metadata.end() || voice->second.empty() ? "en-us" : voice->second;

    auto style = metadata.find("style_dim");
    if (style == metadata.end()) return damaged("the model's style_dim is missing");
    std::vector<std::int32_t> dims;
    for (std::string_view rest = style->second;;) {
        const auto comma = rest.find(',');
        auto dim = parse_count(rest.substr(0, comma));
        if (!dim) return damaged("the model's style_dim is unreadable");
        dims.push_back(*dim);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (dims.size() != 3 || dims[1] != 1 || dims[0] < min_max_tokens || dims[2] < 1)
        return damaged("the model's style_dim " + style->second + " is not of a supported shape");
    shape.max_tokens = dims[0];
    shape.style_width = dims[2];

    const std::int64_t floats = std::int64_t{shape.max_tokens} * shape.style_width * shape.speakers;
    if (floats > max_style_floats) return damaged("the model's voices are too large");
    std::error_code error;
    const auto size = fs::file_size(voices, error);
    if (error) return damaged(std::string(tts_voices_file) + ": " + error.message());
    const std::uint64_t expected = static_cast<std::uint64_t>(floats) * sizeof(float);
    if (size != expected) {
        return damaged(std::string(tts_voices_file) + " has " + std::to_string(size) +
                       " bytes where the model needs " + std::to_string(expected));
    }

    auto table = read_tokens(tokens);
    if (auto* why = std::get_if<std::string>(&table)) return *why;
    const auto& ids = std::get<std::map<char32_t, std::int64_t>>(table);
    if (auto stop = ids.find(U'.'); stop != ids.end()) shape.full_stop_id = stop->second;
    if (auto space = ids.find(U' '); space != ids.end()) shape.space_id = space->second;
    // After a full stop the library adds a space, looked up without a check.
    if (shape.full_stop_id && !shape.space_id) return damaged(std::string(tts_tokens_file) + " has no space");

    if (auto why = check_phonemizer_data(model_dir / tts_data_folder, shape.phonemizer_voice)) return *why;
    return shape;
}

}  // namespace quelvio
