#include "synthesiser/onnx_file.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <vector>

namespace quelvio::onnx {

namespace {

// Field numbers of onnx.proto (ModelProto and the messages below it) that are used here.
namespace model_field {
constexpr int ir_version = 1;
constexpr int graph = 7;
constexpr int opset_import = 8;
constexpr int metadata_props = 14;
}  // namespace model_field

enum WireType { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

constexpr std::uint64_t max_metadata_entry = 1 << 20;

// Reads protobuf framing from a file, never past the end it was given.
class Reader {
public:
    Reader(std::ifstream& in, std::uint64_t end) : m_in(in), m_end(end) {}

    std::uint64_t position() { return static_cast<std::uint64_t>(m_in.tellg()); }
    bool at_end() { return position() >= m_end; }

    std::optional<std::uint64_t> read_varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_end()) return std::nullopt;
            const int byte = m_in.get();
            if (byte == std::char_traits<char>::eof()) return std::nullopt;
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        return std::nullopt;
    }

    bool skip(std::uint64_t count) {
        if (count > m_end - position()) return false;
        m_in.seekg(static_cast<std::streamoff>(count), std::ios::cur);
        return static_cast<bool>(m_in);
    }

    std::optional<std::string> read_bytes(std::uint64_t count) {
        if (count > m_end - position()) return std::nullopt;
        std::string bytes(count, '\0');
        if (!m_in.read(bytes.data(), static_cast<std::streamsize>(count))) return std::nullopt;
        return bytes;
    }

private:
    std::ifstream& m_in;
    std::uint64_t m_end;
};

// Reads fields from bytes already in memory (one metadata entry).
class BufferReader {
public:
    explicit BufferReader(std::string_view bytes) : m_bytes(bytes) {}
    bool at_end() const { return m_at >= m_bytes.size(); }

    std::optional<std::uint64_t> read_varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64 && m_at < m_bytes.size(); shift += 7) {
            const auto byte = static_cast<unsigned char>(m_bytes[m_at++]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        return std::nullopt;
    }

    std::optional<std::string_view> read_bytes(std::uint64_t count) {
        if (count > m_bytes.size() - m_at) return std::nullopt;
        auto bytes = m_bytes.substr(m_at, count);
        m_at += count;
        return bytes;
    }

    bool skip(WireType type) {
        switch (type) {
            case varint:
                return read_varint().has_value();
            case fixed64:
                return read_bytes(8).has_value();
            case fixed32:
                return read_bytes(4).has_value();
            case length_delimited: {
                auto length = read_varint();
                return length && read_bytes(*length).has_value();
            }
        }
        return false;
    }

private:
    std::string_view m_bytes;
    std::size_t m_at = 0;
};

bool known_wire_type(std::uint64_t type) {
    return type == varint || type == fixed64 || type == length_delimited || type == fixed32;
}

// StringStringEntryProto: key = 1, value = 2.
std::optional<std::pair<std::string, std::string>> parse_entry(std::string_view bytes) {
    BufferReader reader(bytes);
    std::pair<std::string, std::string> entry;
    while (!reader.at_end()) {
        auto tag = reader.read_varint();
        if (!tag || !known_wire_type(*tag & 7)) return std::nullopt;
        const auto field = *tag >> 3;
        const auto type = static_cast<WireType>(*tag & 7);
        if ((field == 1 || field == 2) && type == length_delimited) {
            auto length = reader.read_varint();
            if (!length) return std::nullopt;
            auto text = reader.read_bytes(*length);
            if (!text) return std::nullopt;
            (field == 1 ? entry.first : entry.second) = std::string(*text);
        } else if (!reader.skip(type)) {
            return std::nullopt;
        }
    }
    return entry;
}

// Protobuf writing, enough for the counting model.
class Writer {
public:
    Writer& varint(int field, std::uint64_t value) {
        tag(field, 0);
        raw_varint(value);
        return *this;
    }
    Writer& bytes(int field, std::string_view value) {
        tag(field, 2);
        raw_varint(value.size());
        m_out.append(value);
        return *this;
    }
    Writer& message(int field, const Writer& inner) { return bytes(field, inner.m_out); }
    const std::string& text() const { return m_out; }

private:
    void tag(int field, int type) { raw_varint(static_cast<std::uint64_t>(field) << 3 | type); }
    void raw_varint(std::uint64_t value) {
        while (value >= 0x80) {
            m_out.push_back(static_cast<char>((value & 0x7f) | 0x80));
            value >>= 7;
        }
        m_out.push_back(static_cast<char>(value));
    }
    std::string m_out;
};

// TensorProto.DataType
constexpr int float_type = 1;
constexpr int int64_type = 7;

Writer node(std::string_view op, std::initializer_list<std::string_view> inputs, std::string_view output,
            const std::optional<Writer>& attribute = std::nullopt) {
    Writer n;  // NodeProto: input = 1, output = 2, op_type = 4, attribute = 5
    for (auto input : inputs) n.bytes(1, input);
    n.bytes(2, output);
    n.bytes(4, op);
    if (attribute) n.message(5, *attribute);
    return n;
}

Writer int_attribute(std::string_view name, std::int64_t value) {
    Writer a;  // AttributeProto: name = 1, i = 3, type = 20 (INT = 2)
    a.bytes(1, name);
    a.varint(3, static_cast<std::uint64_t>(value));
    a.varint(20, 2);
    return a;
}

Writer int64_tensor(std::string_view name, std::initializer_list<std::int64_t> values) {
    Writer t;  // TensorProto: dims = 1, data_type = 2, int64_data = 7, name = 8
    t.varint(1, values.size());
    t.varint(2, int64_type);
    for (auto v : values) t.varint(7, static_cast<std::uint64_t>(v));
    t.bytes(8, name);
    return t;
}

Writer float_scalar(std::string_view name, float value) {
    Writer t;  // no dims: a scalar; raw_data = 9
    t.varint(2, float_type);
    char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    t.bytes(8, name);
    t.bytes(9, std::string_view(raw, sizeof raw));
    return t;
}

// ValueInfoProto with a tensor type; a dimension is a number or, when empty, a name.
Writer value_info(std::string_view name, int element_type,
                  std::initializer_list<std::pair<std::int64_t, std::string_view>> dims) {
    Writer shape;  // TensorShapeProto: dim = 1 {dim_value = 1, dim_param = 2}
    for (auto [value, param] : dims) {
        Writer dim;
        if (param.empty()) {
            dim.varint(1, static_cast<std::uint64_t>(value));
        } else {
            dim.bytes(2, param);
        }
        shape.message(1, dim);
    }
    Writer tensor;  // TypeProto.Tensor: elem_type = 1, shape = 2
    tensor.varint(1, static_cast<std::uint64_t>(element_type));
    tensor.message(2, shape);
    Writer type;  // TypeProto: tensor_type = 1
    type.message(1, tensor);
    Writer info;  // ValueInfoProto: name = 1, type = 2
    info.bytes(1, name);
    info.message(2, type);
    return info;
}

}  // namespace

std::variant<Metadata, std::string> read_metadata(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) return error.message();
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::string("cannot open the model file");

    const std::string damaged = "the model file is not a well-formed ONNX model";
    Reader reader(in, size);
    Metadata metadata;
    bool has_graph = false;
    while (!reader.at_end()) {
        auto tag = reader.read_varint();
        if (!tag || !known_wire_type(*tag & 7) || (*tag >> 3) == 0) return damaged;
        const auto field = static_cast<int>(*tag >> 3);
        switch (static_cast<WireType>(*tag & 7)) {
            case varint:
                if (!reader.read_varint()) return damaged;
                break;
            case fixed64:
                if (!reader.skip(8)) return damaged;
                break;
            case fixed32:
                if (!reader.skip(4)) return damaged;
                break;
            case length_delimited: {
                auto length = reader.read_varint();
                if (!length) return damaged;
                if (field == model_field::metadata_props) {
                    if (*length > max_metadata_entry) return damaged;
                    auto bytes = reader.read_bytes(*length);
                    if (!bytes) return damaged;
                    auto entry = parse_entry(*bytes);
                    if (!entry) return damaged;
                    metadata.insert_or_assign(std::move(entry->first), std::move(entry->second));
                } else {
                    if (field == model_field::graph && *length > 0) has_graph = true;
                    if (!reader.skip(*length)) return damaged;
                }
                break;
            }
        }
    }
    if (!has_graph) return damaged;
    return metadata;
}

std::string counting_model(const Metadata& metadata, float offset) {
    Writer graph;  // GraphProto: node = 1, name = 2, initializer = 5, input = 11, output = 12
    graph.message(1, node("Cast", {"tokens"}, "ids", int_attribute("to", float_type)));
    graph.message(1, node("Reshape", {"ids", "flat"}, "ids_flat"));
    graph.message(1, node("Shape", {"tokens"}, "tokens_shape"));
    graph.message(1, node("Gather", {"tokens_shape", "second"}, "count"));
    graph.message(1, node("Cast", {"count"}, "count_f", int_attribute("to", float_type)));
    graph.message(1, node("Concat", {"count_f", "ids_flat"}, "counted", int_attribute("axis", 0)));
    graph.message(1, node("Add", {"counted", "offset"}, "audio"));
    graph.bytes(2, "counting");
    graph.message(5, int64_tensor("flat", {-1}));
    graph.message(5, int64_tensor("second", {1}));
    graph.message(5, float_scalar("offset", offset));
    graph.message(11, value_info("tokens", int64_type, {{1, ""}, {0, "T"}}));
    graph.message(11, value_info("style", float_type, {{1, ""}, {0, "S"}}));
    graph.message(11, value_info("speed", float_type, {{1, ""}}));
    graph.message(12, value_info("audio", float_type, {{0, "N"}}));

    Writer opset;  // OperatorSetIdProto: domain = 1, version = 2
    opset.bytes(1, "");
    opset.varint(2, 17);

    Writer model;
    model.varint(model_field::ir_version, 8);
    model.message(model_field::opset_import, opset);
    model.message(model_field::graph, graph);
    for (const auto& [key, value] : metadata) {
        Writer entry;
        entry.bytes(1, key);
        entry.bytes(2, value);
        model.message(model_field::metadata_props, entry);
    }
    return model.text();
}

}  // namespace quelvio::onnx
