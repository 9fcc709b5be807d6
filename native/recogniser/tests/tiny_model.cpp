/*
 * Supplies the recogniser tests with shared fixtures. Each scratch folder is unique per process
 * and per call, and the tiny models are generated by running a Python script through
 * `std::system`. A model's path and its SHA-256 (read from `sha256sum` through a pipe) are held in
 * function-local statics, so each is produced once per test process. Binary file reading and
 * writing, and sine tones sampled at 16 kHz, round the helpers out.
 */
#include "tiny_model.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quelvio::testing {

std::filesystem::path scratch_folder() {
    // The atomic counter gives concurrent callers distinct names, and the process id keeps
    // parallel test processes apart.
    static std::atomic<int> counter{0};
    auto folder = std::filesystem::path(QUELVIO_TEST_SCRATCH) /
                  (std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears anything left by an earlier run that had the same process id.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

namespace {

std::filesystem::path generate_model(const std::string& name, const std::string& options) {
    auto file = scratch_folder() / name;
    std::string command =
        std::string(QUELVIO_PYTHON) + " " + QUELVIO_TINY_MODEL_SCRIPT + " " + options + " " + file.string();
    // A failed run is recorded as a non-fatal failure, and the path is still returned.
    if (std::system(command.c_str()) != 0 || !std::filesystem::exists(file)) {
        ADD_FAILURE() << "could not generate a tiny model with: " << command;
    }
    return file;
}

}  // namespace

const std::filesystem::path& tiny_model() {
    // A function-local static, so the script runs at most once per process, even with threads.
    static const std::filesystem::path path = generate_model("tiny-model.bin", "");
    return path;
}

const std::filesystem::path& tiny_random_model() {
    static const std::filesystem::path path = generate_model("tiny-random-model.bin", "--random-seed 7");
    return path;
}

std::string tiny_model_sha256() {
    static const std::string hex = [] {
        // The path is quoted in single quotes for the shell. Only the first 64 characters, the hex
        // digest, are read.
        std::string command = "sha256sum '" + tiny_model().string() + "'";
        std::string out(64, '\0');
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe || std::fread(out.data(), 1, out.size(), pipe) != out.size()) {
            ADD_FAILURE() << "could not take the tiny model's SHA-256 with: " << command;
        }
        if (pipe) ::pclose(pipe);
        return out;
    }();
    return hex;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // `trunc` replaces any earlier content, so a shorter write leaves no old tail.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> tone(double seconds, double hz) {
    // The sample count is seconds × 16000, truncated, so `tone(1)` gives 16000 samples. The
    // amplitude is 0.3.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000.0));
    }
    return samples;
}

}  // namespace quelvio::testing
