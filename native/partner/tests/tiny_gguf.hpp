#pragma once
// A small GGUF file written byte by byte for the tests: a header, some metadata and a
// tensor table whose data follows, padded as the format's writers pad it. Options make
// the variants the model check must tell apart.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quelvio::testing {

struct TinyTensor {
    std::string name;
    std::vector<std::int64_t> extents;
    std::uint32_t type;  // 0 F32, 1 F16, 12 Q4_K, 14 Q6_K
};

struct TinyGguf {
    std::uint32_t version = 3;
    std::uint32_t alignment = 32;  // written as general.alignment when not 32
    std::vector<TinyTensor> tensors = {
        {"token_embd.weight", {256, 3}, 12},
        {"output_norm.weight", {5}, 0},
        {"output.weight", {256, 2}, 14},
    };
    // Bytes past the promised data (harmless).
    std::size_t trailing = 0;
};

class GgufBytes {
public:
    template <class T>
    void value(T v) {
        char bytes[sizeof v];
        std::memcpy(bytes, &v, sizeof v);
        m_bytes.append(bytes, sizeof v);
    }
    void text(const std::string& s) {
        value<std::uint64_t>(s.size());
        m_bytes += s;
    }
    void pad(std::size_t alignment) {
        while (m_bytes.size() % alignment != 0) m_bytes += '\0';
    }
    std::string& bytes() { return m_bytes; }

private:
    std::string m_bytes;
};

inline std::uint64_t tensor_bytes(const TinyTensor& tensor) {
    std::uint64_t elements = 1;
    for (auto extent : tensor.extents) elements *= static_cast<std::uint64_t>(extent);
    switch (tensor.type) {
        case 0:
            return elements * 4;
        case 1:
            return elements * 2;
        case 12:
            return elements / 256 * 144;
        case 14:
            return elements / 256 * 210;
    }
    return 0;
}

inline std::string tiny_gguf(const TinyGguf& shape = {}) {
    GgufBytes out;
    out.bytes() = "GGUF";
    out.value<std::uint32_t>(shape.version);
    out.value<std::uint64_t>(shape.tensors.size());
    const bool aligned = shape.alignment != 32;
    out.value<std::uint64_t>(aligned ? 3 : 2);
    out.text("general.architecture");
    out.value<std::uint32_t>(8);  // string
    out.text("llama");
    out.text("tokenizer.ggml.tokens");
    out.value<std::uint32_t>(9);  // array
    out.value<std::uint32_t>(8);  // of strings
    out.value<std::uint64_t>(3);
    for (const char* token : {"<unk>", "<s>", "\xe2\x96\x81hello"}) out.text(token);
    if (aligned) {
        out.text("general.alignment");
        out.value<std::uint32_t>(4);  // uint32
        out.value<std::uint32_t>(shape.alignment);
    }
    std::uint64_t offset = 0;
    for (const auto& tensor : shape.tensors) {
        out.text(tensor.name);
        out.value<std::uint32_t>(tensor.extents.size());
        for (auto extent : tensor.extents) out.value<std::int64_t>(extent);
        out.value<std::uint32_t>(tensor.type);
        out.value<std::uint64_t>(offset);
        offset += (tensor_bytes(tensor) + shape.alignment - 1) / shape.alignment * shape.alignment;
    }
    out.pad(shape.alignment);
    unsigned char next = 1;
    for (const auto& tensor : shape.tensors) {
        for (std::uint64_t i = 0; i < tensor_bytes(tensor); ++i) out.bytes() += static_cast<char>(next++);
        out.pad(shape.alignment);
    }
    out.bytes().append(shape.trailing, 'z');
    return out.bytes();
}

}  // namespace quelvio::testing
