/*
 * These tests check that a model file the llama backend cannot use is refused with a readable
 * reason, and that the process keeps running. The BadModelFiles fixture gives each test a
 * temporary folder named per process, and the helpers build bad files from the tiny model's bytes.
 * The first test gives each file the exact "reason: path" message. check_model_file and the
 * backend's settled health must both report that message, and generate must then answer
 * unavailable. The second test changes random bytes near the file's start. It only requires each
 * load to end ready, or in error with a reason.
 */
#include "backend/llama/model_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/llama/llama_backend.hpp"
#include "tiny_model.hpp"

namespace quelvio::service {
namespace {

namespace fs = std::filesystem;

// Reads the whole tiny model in binary mode. An unreadable file gives an empty string, which the
// size assertion in the first test catches.
std::string tiny_bytes() {
    std::ifstream in(test::tiny_gguf, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The tiny model with one same-length edit: still a well-formed GGUF.
std::string edited(std::string bytes, const std::string& from, const std::string& to) {
    const std::size_t at = bytes.find(from);
    // Throws when the text is absent, so a case never runs on an unedited copy. Also throws when
    // the lengths differ, because a replacement of another length would shift every later offset.
    if (at == std::string::npos || from.size() != to.size()) throw std::runtime_error("no " + from);
    return bytes.replace(at, from.size(), to);
}

// Overwrites the eight bytes right after the key's name. The first four hold type code 6 in their
// low byte. The next four hold the float -1.0 in host byte order.
std::string negative_epsilon(std::string bytes) {
    const std::string key = "llama.attention.layer_norm_rms_epsilon";
    std::string value(8, '\0');
    value[0] = 6;  // float32
    const float minus_one = -1.0F;
    std::memcpy(value.data() + 4, &minus_one, 4);
    const std::size_t at = bytes.find(key);
    // Without the key there is nothing to overwrite, so the case stops instead of testing the
    // unchanged model.
    if (at == std::string::npos) throw std::runtime_error("no epsilon");
    return bytes.replace(at + key.size(), value.size(), value);
}

class BadModelFiles : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the folder name keeps test processes that run at once from writing
        // into or removing each other's files.
        m_dir = fs::path(testing::TempDir()) / ("quelvio-llama-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Returns the path as a string, so it can serve both as the case path and as the tail of the
    // expected message. Rewriting an existing name replaces it, and the second test relies on that
    // for "changed.gguf".
    std::string write(const std::string& name, const std::string& bytes) {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    fs::path m_dir;
};

TEST_F(BadModelFiles, EachGivesStateErrorWithItsReasonAndTheProcessLives) {
    const std::string tiny = tiny_bytes();
    // The cases below cut at offsets 40 and 64, at half the size, and at one byte short, so the
    // file must be well over a thousand bytes.
    ASSERT_GT(tiny.size(), 1000U);
    std::string random_bytes(4096, '\0');
    // The fixed seed gives the same "random" file on every run.
    std::mt19937 random(3);
    for (auto& c : random_bytes) c = static_cast<char>(random());
    // Only 64 bytes are kept, yet the case expects the version reason. So the version must be
    // judged before the shortness is noticed.
    std::string future = tiny.substr(0, 64);
    future[4] = 9;  // version 9

    // An existing path that is a directory must be reported as not GGUF, not as missing.
    fs::create_directories(m_dir / "folder.gguf");
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {(m_dir / "missing.gguf").string(), "model file not found"},
        {(m_dir / "folder.gguf").string(), "not a GGUF model file"},
        {write("empty.gguf", ""), "not a GGUF model file"},
        {write("random.gguf", random_bytes), "not a GGUF model file"},
        {write("page.gguf", "<!DOCTYPE html><html><body>Not Found</body></html>\n"), "not a GGUF model file"},
        {write("future.gguf", future), "unsupported GGUF version 9"},
        {write("header.gguf", tiny.substr(0, 40)), "the model file is damaged"},
        {write("half.gguf", tiny.substr(0, tiny.size() / 2)), "the model file is incomplete"},
        {write("one-byte-short.gguf", tiny.substr(0, tiny.size() - 1)), "the model file is incomplete"},
        // Well-formed files whose content would reach an assertion inside llama.cpp.
        {write("twice.gguf", edited(tiny,
                                    "\xE2\x96\x81"
                                    "and",
                                    "\xE2\x96\x81"
                                    "the")),
         "the model file is damaged"},
        {write("epsilon.gguf", negative_epsilon(tiny)), "the model file is damaged"},
    };
    for (const auto& c : cases) {
        const std::string expected = c.reason + ": " + c.path;
        // value_or turns acceptance into a visible "(accepted)" string, so a file that wrongly
        // passes shows up in the failure message.
        EXPECT_EQ(check_model_file(c.path).value_or("(accepted)"), expected);

        // The backend is built even for refused files. This checks that loading ends in the same
        // error state, with the same message as the standalone check.
        auto backend = make_llama_backend({c.path, 1, 256, 1});
        const BackendHealth health = test::settled(*backend);
        EXPECT_EQ(health.state, "error") << c.path;
        EXPECT_EQ(health.error, expected);

        const std::atomic<bool> cancelled{false};
        // A request to a backend in error must return an error coded unavailable, rather than
        // generating.
        const auto error = backend->generate(
            {Generation::Kind::chat, {{"user", "hi"}}, 8}, [](std::string_view) { return true; }, cancelled);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, GenerationError::Code::unavailable);
    }
    // The unedited model must pass, so each case above fails only because of its own edit.
    EXPECT_EQ(check_model_file(test::tiny_gguf), std::nullopt);
}

// Damaged downloads: bytes changed anywhere in the metadata and tensor table. Each either
// loads and generates, or ends in "error" with a reason; none ends the process.
TEST_F(BadModelFiles, ChangedBytesNeverEndTheProcess) {
    const std::string tiny = tiny_bytes();
    // The fixed seed makes all 300 rounds repeatable.
    std::mt19937 random(11);
    int ready = 0;
    for (int round = 0; round < 300; ++round) {
        std::string bytes = tiny;
        // Each round makes one to three changes at random offsets below 12000. A change may leave
        // its byte as it was, since the new value is random too.
        for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips) {
            bytes[random() % 12000] = static_cast<char>(random());
        }
        // Every round writes the same file name. The previous round's backend went out of scope at
        // the end of its iteration.
        auto backend = make_llama_backend({write("changed.gguf", bytes), 1, 256, 1});
        const BackendHealth health = test::settled(*backend);
        if (health.state == "ready") {
            ++ready;
            const std::atomic<bool> cancelled{false};
            // The result is ignored. A changed model that loads may answer or fail, and the test
            // only needs the call to return.
            backend->generate(
                {Generation::Kind::chat, {{"user", "hi"}}, 4}, [](std::string_view) { return true; },
                cancelled);
        } else {
            ASSERT_EQ(health.state, "error");
            EXPECT_FALSE(health.error.empty());
        }
    }
    // Without a single ready round, the generate call above would never have run on changed
    // content.
    EXPECT_GT(ready, 0);  // the changes were not all caught by the first look
}

}  // namespace
}  // namespace quelvio::service
