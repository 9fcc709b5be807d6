/*
 * Checks that a model file follows the whisper.cpp layout before anything loads it. It reads the
 * file from front to back in order: the magic, the raw hyper-parameters, the mel filter header
 * with its data skipped, the vocabulary (looking for a one-byte space token), and then the tensor
 * table. Every read goes through Reader, which counts the bytes left from the size the file system
 * reports, so no record can claim data past the end. The hyper-parameters are validated first
 * because they decide the table of expected tensors. Each stored tensor is then matched against
 * that table by name, shape and byte size.
 */
#include "recogniser/model_check.hpp"

#include <ggml.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

namespace quelvio {

namespace {

constexpr std::uint32_t ggml_magic = 0x67676d6c;  // "ggml"
// The stored ftype packs a quantisation version times this factor plus the type, so 2002 % 1000
// gives type 2.
constexpr std::int32_t quantisation_version_factor = 1000;

// What the published models have and the recogniser's fixed audio front end needs.
constexpr std::int32_t audio_context = 1500;  // 30 s of mel frames after the stride-2 convolution
constexpr std::int32_t text_context = 448;
constexpr std::int32_t fft_bins = 201;  // 1 + 400 / 2
// These upper bounds keep the table small and the shape products in range; for example, the widest
// model gives 4 * 16384 = 65536.
constexpr std::int32_t max_width = 16384;
constexpr std::int32_t max_heads = 128;
constexpr std::int32_t max_layers = 128;
constexpr std::int32_t max_vocabulary_entries = 1'000'000;
constexpr std::int32_t max_tensor_name = 256;

// Filled by one raw read of sizeof bytes, so the field order must match the file: eleven int32
// values, 44 bytes, with no padding between fields of one type.
struct HyperParameters {
    std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// ne is in ggml order with unused dimensions set to 1; seen is what lets a second record with the
// same name be refused.
struct ExpectedTensor {
    std::array<std::int64_t, 3> ne;
    ggml_type type;
    bool seen = false;
};

using TensorTable = std::map<std::string, ExpectedTensor>;

// For example, ("encoder.blocks", 3, "mlp.0.bias") gives "encoder.blocks.3.mlp.0.bias".
std::string layer_name(const char* prefix, int layer, const char* rest) {
    return std::string(prefix) + "." + std::to_string(layer) + "." + rest;
}

// The tensors the loader creates for these hyper-parameters: name, shape (ggml order)
// and element type.
TensorTable expected_tensors(const HyperParameters& h, ggml_type wtype) {
    // The convolution weights stay F32 only in an all-F32 model and are F16 under every other
    // weight type, including the quantised ones.
    const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    // One width serves both halves, which check_hyper_parameters enforces by requiring the text
    // state to equal the audio state.
    const std::int64_t n = h.n_audio_state;
    TensorTable table;
    auto add = [&](std::string name, std::array<std::int64_t, 3> ne, ggml_type type) {
        table.emplace(std::move(name), ExpectedTensor{ne, type});
    };
    // The key projection has no bias, so each attention block adds nine tensors.
    auto attention = [&](const char* prefix, int layer, const char* attn) {
        const std::string a = attn;
        add(layer_name(prefix, layer, (a + "_ln.weight").c_str()), {n, 1, 1}, GGML_TYPE_F32);
        add(layer_name(prefix, layer, (a + "_ln.bias").c_str()), {n, 1, 1}, GGML_TYPE_F32);
        add(layer_name(prefix, layer, (a + ".query.weight").c_str()), {n, n, 1}, wtype);
        add(layer_name(prefix, layer, (a + ".query.bias").c_str()), {n, 1, 1}, GGML_TYPE_F32);
        add(layer_name(prefix, layer, (a + ".key.weight").c_str()), {n, n, 1}, wtype);
        add(layer_name(prefix, layer, (a + ".value.weight").c_str()), {n, n, 1}, wtype);
        add(layer_name(prefix, layer, (a + ".value.bias").c_str()), {n, 1, 1}, GGML_TYPE_F32);
        add(layer_name(prefix, layer, (a + ".out.weight").c_str()), {n, n, 1}, wtype);
        add(layer_name(prefix, layer, (a + ".out.bias").c_str()), {n, 1, 1}, GGML_TYPE_F32);
    };
    auto feed_forward = [&](const char* prefix, int layer) {
        add(layer_name(prefix, layer, "mlp_ln.weight"), {n, 1, 1}, GGML_TYPE_F32);
        add(layer_name(prefix, layer, "mlp_ln.bias"), {n, 1, 1}, GGML_TYPE_F32);
        add(layer_name(prefix, layer, "mlp.0.weight"), {n, 4 * n, 1}, wtype);
        add(layer_name(prefix, layer, "mlp.0.bias"), {4 * n, 1, 1}, GGML_TYPE_F32);
        add(layer_name(prefix, layer, "mlp.2.weight"), {4 * n, n, 1}, wtype);
        add(layer_name(prefix, layer, "mlp.2.bias"), {n, 1, 1}, GGML_TYPE_F32);
    };

    add("encoder.positional_embedding", {n, h.n_audio_ctx, 1}, GGML_TYPE_F32);
    add("encoder.conv1.weight", {3, h.n_mels, n}, vtype);
    add("encoder.conv1.bias", {1, n, 1}, GGML_TYPE_F32);
    add("encoder.conv2.weight", {3, n, n}, vtype);
    add("encoder.conv2.bias", {1, n, 1}, GGML_TYPE_F32);
    add("encoder.ln_post.weight", {n, 1, 1}, GGML_TYPE_F32);
    add("encoder.ln_post.bias", {n, 1, 1}, GGML_TYPE_F32);
    // Each encoder layer adds 15 tensors and each decoder layer adds 24; with 6 layers on each
    // side the table holds 7 + 90 + 4 + 144 = 245 entries.
    for (int i = 0; i < h.n_audio_layer; ++i) {
        attention("encoder.blocks", i, "attn");
        feed_forward("encoder.blocks", i);
    }

    add("decoder.positional_embedding", {n, h.n_text_ctx, 1}, GGML_TYPE_F32);
    add("decoder.token_embedding.weight", {n, h.n_vocab, 1}, wtype);
    add("decoder.ln.weight", {n, 1, 1}, GGML_TYPE_F32);
    add("decoder.ln.bias", {n, 1, 1}, GGML_TYPE_F32);
    for (int i = 0; i < h.n_text_layer; ++i) {
        attention("decoder.blocks", i, "attn");
        attention("decoder.blocks", i, "cross_attn");
        feed_forward("decoder.blocks", i);
    }
    return table;
}

// Reads the file front to back, always knowing how many bytes are left.
class Reader {
public:
    Reader(std::ifstream& in, std::uint64_t size) : m_in(in), m_left(size) {}

    std::uint64_t left() const { return m_left; }

    // The count is checked against the bytes left before the stream is touched, so an oversized
    // length fails here; a failed read leaves m_left unchanged.
    bool bytes(void* out, std::uint64_t count) {
        if (count > m_left) return false;
        m_in.read(static_cast<char*>(out), static_cast<std::streamsize>(count));
        if (!m_in) return false;
        m_left -= count;
        return true;
    }

    // A seek past the end of a file can succeed, so only the m_left check catches a short file.
    bool skip(std::uint64_t count) {
        if (count > m_left) return false;
        m_in.seekg(static_cast<std::streamoff>(count), std::ios::cur);
        if (!m_in) return false;
        m_left -= count;
        return true;
    }

    // Copies raw bytes in host byte order, so T must be trivially copyable.
    template <class T>
    bool value(T& out) {
        return bytes(&out, sizeof out);
    }

private:
    std::ifstream& m_in;
    std::uint64_t m_left;
};

// The weight types whisper.cpp models are stored in. The tensor library's own mapping
// aborts on any other value, so it is never asked about one.
std::optional<ggml_type> weight_type(std::int32_t ftype) {
    // The caller has already rejected a negative ftype, so the remainder here is never negative.
    switch (ftype % quantisation_version_factor) {
        case GGML_FTYPE_ALL_F32:
            return GGML_TYPE_F32;
        case GGML_FTYPE_MOSTLY_F16:
            return GGML_TYPE_F16;
        case GGML_FTYPE_MOSTLY_Q4_0:
            return GGML_TYPE_Q4_0;
        case GGML_FTYPE_MOSTLY_Q4_1:
            return GGML_TYPE_Q4_1;
        case GGML_FTYPE_MOSTLY_Q5_0:
            return GGML_TYPE_Q5_0;
        case GGML_FTYPE_MOSTLY_Q5_1:
            return GGML_TYPE_Q5_1;
        case GGML_FTYPE_MOSTLY_Q8_0:
            return GGML_TYPE_Q8_0;
        case GGML_FTYPE_MOSTLY_Q2_K:
            return GGML_TYPE_Q2_K;
        case GGML_FTYPE_MOSTLY_Q3_K:
            return GGML_TYPE_Q3_K;
        case GGML_FTYPE_MOSTLY_Q4_K:
            return GGML_TYPE_Q4_K;
        case GGML_FTYPE_MOSTLY_Q5_K:
            return GGML_TYPE_Q5_K;
        case GGML_FTYPE_MOSTLY_Q6_K:
            return GGML_TYPE_Q6_K;
        default:
            return std::nullopt;
    }
}

std::string invalid(const std::string& why) { return "not a valid speech model file: " + why; }

// Returns the reason for the first rule that fails, or nothing when all rules pass.
std::optional<std::string> check_hyper_parameters(const HyperParameters& h) {
    // The ids of the special tokens are fixed by the vocabulary size; only the three
    // published sizes keep them inside the logits.
    if (h.n_vocab != 51864 && h.n_vocab != 51865 && h.n_vocab != 51866)
        return invalid("unknown vocabulary size");
    if (h.n_audio_ctx != audio_context || h.n_text_ctx != text_context)
        return invalid("unexpected context size");
    if (h.n_mels != 80 && h.n_mels != 128) return invalid("unexpected number of mel bands");
    // A single width is needed because expected_tensors builds every shape from n_audio_state.
    if (h.n_audio_state != h.n_text_state || h.n_audio_state < 1 || h.n_audio_state > max_width)
        return invalid("unexpected model width");
    for (std::int32_t heads : {h.n_audio_head, h.n_text_head}) {
        // The width must split evenly across the heads; for example, 512 over 8 heads gives 64 per
        // head.
        if (heads < 1 || heads > max_heads || h.n_audio_state % heads != 0)
            return invalid("unexpected number of attention heads");
    }
    for (std::int32_t layers : {h.n_audio_layer, h.n_text_layer}) {
        if (layers < 1 || layers > max_layers) return invalid("unexpected number of layers");
    }
    if (h.ftype < 0) return invalid("bad weight type");
    return std::nullopt;
}

// Treats every remaining byte as tensor records until the end of the file. Each name must be in
// the table and appear once, and at the end every entry must have been seen.
std::optional<std::string> check_tensor_table(Reader& reader, TensorTable& table) {
    std::size_t seen = 0;
    while (reader.left() > 0) {
        std::int32_t n_dims = 0, name_length = 0, ttype = 0;
        if (!reader.value(n_dims) || !reader.value(name_length) || !reader.value(ttype))
            return invalid("truncated tensor header");
        if (n_dims < 1 || n_dims > 3) return invalid("bad tensor dimensions");
        if (name_length < 1 || name_length > max_tensor_name) return invalid("bad tensor name");
        // The stored size is computed from the type size below, so types with a reported size of
        // zero are refused.
        if (ttype < 0 || ttype >= GGML_TYPE_COUNT || ggml_type_size(ggml_type(ttype)) == 0)
            return invalid("bad tensor type");

        std::array<std::int64_t, 3> ne{1, 1, 1};
        std::int64_t elements = 1;
        for (int i = 0; i < n_dims; ++i) {
            std::int32_t dim = 0;
            if (!reader.value(dim)) return invalid("truncated tensor header");
            if (dim < 1) return invalid("bad tensor shape");
            ne[i] = dim;
            elements *= dim;
            // Capping the running product after each dimension keeps the int64 result from
            // overflowing, because INT32_MAX times one more int32 still fits.
            if (elements > INT32_MAX) return invalid("bad tensor shape");
        }
        // The length is already bounded to 256, so this allocation stays small.
        std::string name(static_cast<std::size_t>(name_length), '\0');
        if (!reader.bytes(name.data(), name.size())) return invalid("truncated tensor header");

        auto found = table.find(name);
        if (found == table.end()) return invalid("unknown tensor");
        ExpectedTensor& expected = found->second;
        if (expected.seen) return invalid("tensor stored twice");
        // Unstored dimensions default to 1, so a two-dimensional {512, 512} record equals the
        // expected {512, 512, 1}.
        if (ne != expected.ne) return invalid("tensor of the wrong shape");

        // The loader accepts any stored type of the same total size; so do we.
        const std::int64_t block = ggml_blck_size(expected.type);
        if (block < 1 || expected.ne[0] % block != 0) return invalid("tensor of the wrong shape");
        // For example, an F16 tensor of {512, 512, 1} needs 1024 bytes per row times 512 rows,
        // 524288 bytes; an F16 record of 262144 elements gives 262144 * 2 / 1, which matches.
        const std::uint64_t expected_bytes = ggml_row_size(expected.type, expected.ne[0]) *
                                             static_cast<std::uint64_t>(expected.ne[1] * expected.ne[2]);
        const std::uint64_t stored_bytes = static_cast<std::uint64_t>(elements) *
                                           ggml_type_size(ggml_type(ttype)) /
                                           static_cast<std::uint64_t>(block);
        if (stored_bytes != expected_bytes) return invalid("tensor of the wrong size");
        // Skips exactly the expected bytes, so the next header is read from the right place and
        // the data must lie inside the file.
        if (!reader.skip(expected_bytes)) return invalid("truncated tensor data");

        expected.seen = true;
        ++seen;
    }
    // Duplicates are refused and each entry is counted once, so an equal count means every
    // expected tensor was present.
    if (seen != table.size()) return invalid("missing tensors");
    return std::nullopt;
}

}  // namespace

// Returns nothing when the file passes; otherwise it returns the reason.
std::optional<std::string> check_model_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(path, error);
    // File system errors are returned as they are, without the invalid() prefix.
    if (error) return error.message();
    std::ifstream in(path, std::ios::binary);
    // The open failure is described from errno.
    if (!in) return std::error_code(errno, std::generic_category()).message();
    Reader reader(in, size);

    std::uint32_t magic = 0;
    if (!reader.value(magic) || magic != ggml_magic) return invalid("bad magic");

    HyperParameters h{};
    if (!reader.value(h)) return invalid("truncated header");
    // The range check runs before weight_type so that a negative ftype never reaches the
    // remainder.
    if (auto why = check_hyper_parameters(h)) return why;
    const auto wtype = weight_type(h.ftype);
    if (!wtype) return invalid("bad weight type");

    std::int32_t n_mel = 0, n_fft = 0;
    if (!reader.value(n_mel) || !reader.value(n_fft)) return invalid("truncated header");
    if (n_mel != h.n_mels || n_fft != fft_bins) return invalid("unexpected mel filters");
    // At most 128 * 201 * 4 bytes are skipped here, and the skip fails if fewer remain.
    if (!reader.skip(std::uint64_t(n_mel) * std::uint64_t(n_fft) * sizeof(float)))
        return invalid("truncated mel filters");

    // The recogniser looks the single-space token up by text and fails without it.
    std::int32_t entries = 0;
    // Oversized token lengths need no bound of their own, because each skip fails as truncation
    // once the bytes run out.
    if (!reader.value(entries) || entries < 0 || entries > max_vocabulary_entries)
        return invalid("bad vocabulary");
    bool has_space = false;
    for (std::int32_t i = 0; i < entries; ++i) {
        std::uint32_t length = 0;
        if (!reader.value(length)) return invalid("truncated vocabulary");
        // Only one-byte tokens are read, since only they can be the single space.
        if (length == 1) {
            char c = 0;
            if (!reader.bytes(&c, 1)) return invalid("truncated vocabulary");
            has_space = has_space || c == ' ';
        } else if (!reader.skip(length)) {
            return invalid("truncated vocabulary");
        }
    }
    if (!has_space) return invalid("vocabulary without a space token");

    // The table is built only after the header has passed, so its layer counts and widths are
    // bounded.
    TensorTable table = expected_tensors(h, *wtype);
    return check_tensor_table(reader, table);
}

}  // namespace quelvio
