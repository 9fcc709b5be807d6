#pragma once
// Test helpers: the generated tiny voice model (made once per test process, never
// committed), scratch folders and files.

#include <filesystem>
#include <string>

namespace quelvio::testing {

struct TinyKokoro {
    std::filesystem::path folder;   // .../kokoro-en-v0_19
    std::filesystem::path archive;  // the folder as .tar.bz2
};

// The default model: 11 voices, 511 tokens a chunk, 24 kHz, 64 samples a token.
const TinyKokoro& tiny_kokoro();
// The same with chunks of at most 20 tokens, so that a short sentence reaches the limit.
const TinyKokoro& short_chunk_kokoro();
// An archive that breaks off after model.onnx has been unpacked.
const std::filesystem::path& broken_kokoro_archive();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A fresh empty folder for one test, removed by the caller.
std::filesystem::path scratch_folder();

}  // namespace quelvio::testing
