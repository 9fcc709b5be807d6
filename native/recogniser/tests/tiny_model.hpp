#pragma once
// Test helpers: the generated tiny model, scratch folders and synthetic audio.

#include <filesystem>
#include <string>
#include <vector>

namespace quelvio::testing {

// What every 30-second window of the tiny model decodes to.
inline constexpr const char* tiny_model_text = " Hello world.";

// The tiny model, generated once per test process; fails the test loudly if the
// generator cannot run.
const std::filesystem::path& tiny_model();
// The same shape with seeded random weights: its text is gibberish that depends on the audio.
const std::filesystem::path& tiny_random_model();
// Its SHA-256 in hexadecimal, taken by the system's sha256sum.
std::string tiny_model_sha256();
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A fresh empty folder for one test, removed by the caller's fixture.
std::filesystem::path scratch_folder();

// A tone at 16 kHz, 440 Hz unless told.
std::vector<float> tone(double seconds, double hz = 440.0);

}  // namespace quelvio::testing
