/*
 * Checks a model file before llama.cpp loads it, cheapest checks first. It checks that the file
 * exists and is a regular file, that it has the GGUF magic and a version of 2 or 3, and that its
 * metadata and tensor table parse without tensor data being allocated. It then checks each
 * tensor's extent against the file size, and finally two metadata values. The first check that
 * fails returns a message naming the path; a file that passes them all yields nothing.
 */
#include "backend/llama/model_file.hpp"

#include <gguf.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace quelvio::service {

namespace {

struct GgufFree {
    void operator()(gguf_context* context) const { gguf_free(context); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

// The vocabulary loader asserts (aborts) on a token spelt twice: one flipped byte in the
// token list of a damaged download is enough.
bool tokens_unique(const gguf_context* gguf) {
    // A file with no token list passes, but a token list that is not an array of strings fails.
    const int64_t key = gguf_find_key(gguf, "tokenizer.ggml.tokens");
    if (key < 0) return true;
    if (gguf_get_kv_type(gguf, key) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, key) != GGUF_TYPE_STRING) {
        return false;
    }
    const std::size_t n = gguf_get_arr_n(gguf, key);
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!seen.insert(gguf_get_arr_str(gguf, key, i)).second) return false;
    }
    return true;
}

// A negative or NaN norm epsilon passes the loader and aborts in the first decode.
bool epsilons_sane(const gguf_context* gguf) {
    for (int64_t i = 0, n = gguf_get_n_kv(gguf); i < n; ++i) {
        const std::string_view key = gguf_get_key(gguf, i);
        // Every float32 key ending in epsilon is checked, whatever prefix it carries; keys of
        // other types are skipped.
        if (!key.ends_with("epsilon") || gguf_get_kv_type(gguf, i) != GGUF_TYPE_FLOAT32) continue;
        const float value = gguf_get_val_f32(gguf, i);
        if (!std::isfinite(value) || value < 0.0F) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> check_model_file(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto status = fs::status(path, error);
    // A failed lookup sets error and leaves a status that exists() rejects, so it is reported as
    // not found.
    if (!fs::exists(status)) return "model file not found: " + path;
    if (!fs::is_regular_file(status)) return "not a GGUF model file: " + path;
    const auto file_size = fs::file_size(path, error);
    if (error) return "cannot read the model file: " + path + ": " + error.message();

    std::array<unsigned char, 8> head{};
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return "cannot read the model file: " + path;
        in.read(reinterpret_cast<char*>(head.data()), head.size());
        if (in.gcount() != static_cast<std::streamsize>(head.size()) || head[0] != 'G' || head[1] != 'G' ||
            head[2] != 'U' || head[3] != 'F') {
            return "not a GGUF model file: " + path;
        }
    }
    // Bytes 03 00 00 00 give version 3. The top byte is widened first so that shifting it by 24
    // cannot overflow a signed int.
    const std::uint32_t version = head[4] | head[5] << 8 | head[6] << 16 | std::uint32_t{head[7]} << 24;
    if (version != 2 && version != 3) {
        return "unsupported GGUF version " + std::to_string(version) + ": " + path;
    }

    // Metadata and the tensor table only; gguf's reader checks counts and sizes as it goes.
    const GgufPtr gguf(
        gguf_init_from_file(path.c_str(), gguf_init_params{/*no_alloc=*/true, /*ctx=*/nullptr}));
    if (!gguf) return "the model file is damaged: " + path;
    // Tensor offsets count from the data section, so a tensor ends at data start plus offset plus
    // size. An end past the file's size means the file was cut short.
    const std::uint64_t data_start = gguf_get_data_offset(gguf.get());
    for (std::int64_t i = 0, n = gguf_get_n_tensors(gguf.get()); i < n; ++i) {
        const std::uint64_t end =
            data_start + gguf_get_tensor_offset(gguf.get(), i) + gguf_get_tensor_size(gguf.get(), i);
        if (end > file_size) return "the model file is incomplete: " + path;
    }
    if (gguf_get_n_tensors(gguf.get()) == 0) return "the model file holds no weights: " + path;
    if (!tokens_unique(gguf.get()) || !epsilons_sane(gguf.get())) return "the model file is damaged: " + path;
    return std::nullopt;
}

}  // namespace quelvio::service
