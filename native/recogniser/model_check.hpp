#pragma once
// A structural check of a whisper.cpp model file before the library sees it.
//
// The library's loader trusts the file: a header with the right magic and wrong
// contents makes its tensor library abort the whole process, and a file cut short can
// load as an empty model that fails later. The check walks the same layout the
// loader reads (hyper-parameters, mel filters, vocabulary, tensor table) and accepts
// a file only when every tensor the model needs is present once, with the shape and
// size the loader expects and its data inside the file.

#include <filesystem>
#include <optional>
#include <string>

namespace quelvio {

// Nothing when the file is safe to hand to the loader; otherwise why not.
std::optional<std::string> check_model_file(const std::filesystem::path& path);

}  // namespace quelvio
