#pragma once
#include <optional>
#include <string>

namespace quelvio::service {

// Looks the file over before llama.cpp loads it: the loader trusts a file that starts out
// right, and parts of ggml abort the process on what they find later. Returns why the
// file is unusable, or nothing when it is a whole GGUF file.
std::optional<std::string> check_model_file(const std::string& path);

}  // namespace quelvio::service
