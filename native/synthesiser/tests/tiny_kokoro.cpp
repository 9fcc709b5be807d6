#include "tiny_kokoro.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace quelvio::testing {

namespace {

namespace fs = std::filesystem;

// Runs the generator; a failure to run it fails the test loudly.
void generate(const std::string& arguments) {
    const std::string command =
        std::string(QUELVIO_PYTHON) + " " + QUELVIO_TINY_KOKORO_SCRIPT + " " + arguments;
    if (std::system(command.c_str()) != 0)
        ADD_FAILURE() << "could not generate the tiny voice model with: " << command;
}

// Fixtures are made once and shared by every test process (ctest runs each test in one of
// its own), under a name that changes with the generator: made in a private folder, then
// renamed into place, so that processes making the same one at once never see half of it.
fs::path shared_fixture(const std::string& name, const std::function<void(const fs::path&)>& make) {
    const auto script = std::hash<std::string>{}(read_file(QUELVIO_TINY_KOKORO_SCRIPT));
    const fs::path target =
        fs::path(QUELVIO_TEST_SCRATCH) / "fixtures" / (name + "-" + std::to_string(script));
    if (fs::exists(target)) return target;
    const fs::path staging = scratch_folder();
    make(staging);
    fs::create_directories(target.parent_path());
    std::error_code error;
    fs::rename(staging, target, error);  // fails when another process was first: its copy is as good
    fs::remove_all(staging, error);
    return target;
}

TinyKokoro make(const std::string& name, const std::string& options) {
    const fs::path out = shared_fixture(name, [&](const fs::path& staging) {
        generate(staging.string() + " --archive " + (staging / "kokoro.tar.bz2").string() + " " + options);
    });
    return TinyKokoro{out / "kokoro-en-v0_19", out / "kokoro.tar.bz2"};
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
    static const TinyKokoro model = make("default", "");
    return model;
}

const TinyKokoro& short_chunk_kokoro() {
    static const TinyKokoro model = make("short-chunks", "--max-tokens 20");
    return model;
}

const std::filesystem::path& broken_kokoro_archive() {
    static const std::filesystem::path archive =
        shared_fixture(
            "broken",
            [](const fs::path& staging) {
                generate(staging.string() + " --broken-archive " + (staging / "broken.tar.bz2").string());
            }) /
        "broken.tar.bz2";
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
