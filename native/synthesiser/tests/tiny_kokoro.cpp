#include "tiny_kokoro.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quelvio::testing {

namespace {

// Runs the generator; a failure to run it fails the test loudly.
void generate(const std::string& arguments) {
    const std::string command =
        std::string(QUELVIO_PYTHON) + " " + QUELVIO_TINY_KOKORO_SCRIPT + " " + arguments;
    if (std::system(command.c_str()) != 0)
        ADD_FAILURE() << "could not generate the tiny voice model with: " << command;
}

TinyKokoro make(const std::string& options) {
    const auto out = scratch_folder();
    TinyKokoro made{out / "kokoro-en-v0_19", out / "kokoro.tar.bz2"};
    generate(out.string() + " --archive " + made.archive.string() + " " + options);
    return made;
}

}  // namespace

std::filesystem::path scratch_folder() {
    static std::atomic<int> counter{0};
    auto folder = std::filesystem::path(QUELVIO_TEST_SCRATCH) /
                  (std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

const TinyKokoro& tiny_kokoro() {
    static const TinyKokoro model = make("");
    return model;
}

const TinyKokoro& short_chunk_kokoro() {
    static const TinyKokoro model = make("--max-tokens 20");
    return model;
}

const std::filesystem::path& broken_kokoro_archive() {
    static const std::filesystem::path archive = [] {
        const auto out = scratch_folder();
        generate(out.string() + " --broken-archive " + (out / "broken.tar.bz2").string());
        return out / "broken.tar.bz2";
    }();
    return archive;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quelvio::testing
