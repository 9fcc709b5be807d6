#pragma once
// The two things the synthesiser needs of the ONNX file format, without an ONNX
// library: reading a model file's metadata (its outermost protobuf message walked
// field by field, the graph skipped over, so a 300 MB model is never read into
// memory) and writing the small counting model of chunk_guard.hpp.

#include <filesystem>
#include <map>
#include <string>
#include <variant>

namespace quelvio::onnx {

using Metadata = std::map<std::string, std::string, std::less<>>;

// The model's metadata properties, or why the file is not a well-formed ONNX model
// (a framing error anywhere in the outermost message, no graph).
std::variant<Metadata, std::string> read_metadata(const std::filesystem::path& file);

// A model that answers every run with one sample per token, first the number of tokens
// and then the token ids, each plus `offset` (so no value looks like silence). Inputs
// as a voice model's: tokens int64 [1, T], style float [1, S], speed float [1].
std::string counting_model(const Metadata& metadata, float offset);

}  // namespace quelvio::onnx
