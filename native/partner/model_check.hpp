#pragma once
// A structural check of the conversation model (a GGUF file) before the service is
// started on it.
//
// The service's loader reads the header, the metadata and the tensor table, and maps
// the tensor data from the file. A file that keeps the GGUF magic but is cut short or
// filled with garbage fails there ("the model file is incomplete", "unsupported GGUF
// version …") after a long wait, at every start. The check walks the same layout,
// always bounded by the file's size, and accepts a file only when its tensor data ends
// within it. A read error is not taken for a damaged file: the file may be whole.

#include <filesystem>
#include <string>
#include <variant>

namespace quelvio {

struct ModelWhole {};
// The file is not a usable model: why.
struct ModelDamaged {
    std::string why;
};
// The file could not be read: the operating system's text. Nothing is known about it.
struct ModelUnreadable {
    std::string why;
};
// No file (nothing at that path).
struct ModelMissing {};

using ModelState = std::variant<ModelWhole, ModelDamaged, ModelUnreadable, ModelMissing>;

ModelState check_conversation_model(const std::filesystem::path& file);

}  // namespace quelvio
