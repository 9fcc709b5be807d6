/*
 * Tests the check that stands between a model file and the library's loader. `check_model_file`
 * returns no value for an acceptable file and a text otherwise, and `load_model` must fail with
 * that same text whenever the check refuses. The cases start from the generated tiny model and
 * change it in several ways: cutting it short, appending bytes, or overwriting one 32-bit field
 * through `with_int32`. Offsets into that file come from the constants below and from
 * `tensor_record`. Each case is written to its own file in the fixture's scratch folder.
 */
#include "recogniser/model_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "recogniser/whisper_engine.hpp"
#include "tiny_model.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tiny_model;
using testing::write_file;

// Offsets in the generated file: magic, 11 hyper-parameters, then the mel filters.
constexpr std::size_t hparams_at = 4;
// The hyper-parameters are 11 four-byte integers after the 4-byte magic, so the filters start at 4
// + 44 = 48.
constexpr std::size_t filters_at = hparams_at + 11 * 4;
// Two 4-byte filter header fields, then 80 × 201 four-byte values: 48 + 8 + 64320 = 64376.
constexpr std::size_t vocabulary_at = filters_at + 8 + 80 * 201 * 4;

// The generator is seeded, so each seed gives the same bytes on every run. Each byte keeps only
// the low 8 bits of a 32-bit draw.
std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

// Takes `bytes` by value, so the caller's model text stays unchanged. The value is copied in the
// machine's byte order, and `at` + 4 must not pass the end.
std::string with_int32(std::string bytes, std::size_t at, std::int32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return bytes;
}

// Start of the record of the tensor `name` (its n_dims field).
std::size_t tensor_record(const std::string& model, const std::string& name, int n_dims) {
    // Uses the first occurrence of the name. A record holds n_dims, the name length, the type and
    // then n_dims sizes, all 4 bytes, before the name. So for a 2-dimensional tensor the record
    // starts 4 × 5 = 20 bytes before the name.
    auto at = model.find(name);
    EXPECT_NE(at, std::string::npos) << name;
    return at - 4 * (3 + n_dims);
}

// Each `write` uses a new numbered file name, so cases in one test never reuse a path. TearDown
// removes the whole folder.
class ModelFileTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(m_folder); }

    fs::path write(const std::string& bytes) {
        auto path = m_folder / ("model-" + std::to_string(m_count++) + ".bin");
        write_file(path, bytes);
        return path;
    }

    fs::path m_folder = testing::scratch_folder();
    int m_count = 0;
};

// An accepted file must also load, get a state, and decode a 5-second tone into exactly one
// segment with the generator's fixed text.
TEST_F(ModelFileTest, TheGeneratedModelPassesLoadsAndDecodesItsText) {
    ASSERT_EQ(check_model_file(tiny_model()), std::nullopt);
    auto model = load_model(tiny_model());
    ASSERT_TRUE(model.ok()) << model.error();
    auto state = WhisperState::create(model.get());
    ASSERT_TRUE(state.ok()) << state.error();
    auto segments = recognise(state.get(), testing::tone(5));
    ASSERT_TRUE(segments.ok()) << segments.error();
    EXPECT_EQ(segments.get(), std::vector<std::string>{testing::tiny_model_text});
}

// Files a user could end up with instead of a model: each is refused with a text
// before the library reads it (some of them would abort the process inside it).
TEST_F(ModelFileTest, FilesThatAreNotModelsAreRefusedWithAText) {
    // The size check makes sure `vocabulary_at` and the tensor offsets below point inside the real
    // file.
    const std::string model = read_file(tiny_model());
    ASSERT_GT(model.size(), vocabulary_at);
    const std::size_t first_tensor = tensor_record(model, "encoder.positional_embedding", 2);
    const std::size_t last_tensor = tensor_record(model, "decoder.ln.bias", 1);
    const std::size_t conv1 = tensor_record(model, "encoder.conv1.weight", 3);

    // Tensor field offsets are relative to the record start: +4 is the name length, +8 the type,
    // +12 the first size. So `conv1 + 12 + 8` is the convolution's third size.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"random bytes", random_bytes(65536, 1)},
        {"an HTML page",
         "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body>Not found</body></html>"},
        {"magic then garbage", "lmgg" + random_bytes(65536, 2)},
        {"magic then zeros", "lmgg" + std::string(4096, '\0')},
        {"cut inside the hyper-parameters", model.substr(0, 30)},
        {"cut inside the mel filters", model.substr(0, filters_at + 1000)},
        {"cut after the vocabulary", model.substr(0, first_tensor)},
        {"cut inside a tensor header", model.substr(0, first_tensor + 6)},
        {"cut inside the last tensor", model.substr(0, model.size() - 10)},
        {"last tensor missing", model.substr(0, last_tensor)},
        {"trailing garbage", model + random_bytes(100, 3)},
        {"a tensor stored twice", model + model.substr(last_tensor)},
        {"unknown vocabulary size", with_int32(model, hparams_at, 1000)},
        {"negative width", with_int32(model, hparams_at + 2 * 4, -16)},
        {"huge width", with_int32(model, hparams_at + 2 * 4, 1 << 30)},
        {"zero heads", with_int32(model, hparams_at + 3 * 4, 0)},
        {"no layers", with_int32(model, hparams_at + 4 * 4, 0)},
        {"short text context", with_int32(model, hparams_at + 5 * 4, 8)},
        {"unknown weight type", with_int32(model, hparams_at + 10 * 4, 99)},
        {"mel filters of the wrong width", with_int32(model, filters_at + 4, 4000)},
        {"huge vocabulary", with_int32(model, vocabulary_at, 0x7fffffff)},
        {"vocabulary entry longer than the file", with_int32(model, vocabulary_at + 4, 0x7fffffff)},
        {"too many dimensions", with_int32(model, first_tensor, 7)},
        {"negative name length", with_int32(model, first_tensor + 4, -5)},
        {"unknown tensor type", with_int32(model, first_tensor + 8, 1234)},
        {"tensor of the wrong shape", with_int32(model, first_tensor + 12, 32)},
        {"convolution of the wrong depth", with_int32(model, conv1 + 12 + 8, 17)},
        {"tensor type of another size", with_int32(model, last_tensor + 8, 1)},
    };
    // Each refusal must be non-empty, and the loader must refuse with the identical text. This
    // shows that the loader runs the same check before anything else.
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        auto path = write(bytes);
        auto why = check_model_file(path);
        ASSERT_TRUE(why.has_value());
        EXPECT_FALSE(why->empty());
        auto loaded = load_model(path);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), *why);
    }
}

// Neither a folder nor a missing path gets as far as the model check. For a missing file the
// loader's text is the system's ENOENT message.
TEST_F(ModelFileTest, PathsThatAreNotFilesAnswerWithTheFileSystemsText) {
    fs::create_directories(m_folder / "a-folder");
    for (const auto& path : {m_folder / "a-folder", m_folder / "missing.bin"}) {
        auto loaded = load_model(path);
        ASSERT_FALSE(loaded.ok()) << path;
        EXPECT_FALSE(loaded.error().empty());
    }
    EXPECT_EQ(load_model(m_folder / "missing.bin").error(), "No such file or directory");
}

// Whatever single field of the header or tensor table is overwritten, with whatever
// value, the load ends with a model or an error text, and a file the check accepts
// always loads.
TEST_F(ModelFileTest, OverwrittenFieldsNeverGetPastTheCheckIntoAFailedLoad) {
    // The fields cover 36 words in all. There are 14 words from the magic through the two filter
    // header fields (offsets 0 to 52), the vocabulary count and the first entry's length, and
    // every field of four tensor records (5 + 6 + 5 + 4). Each word gets 11 values, so the test
    // writes 396 files.
    const std::string model = read_file(tiny_model());
    std::vector<std::size_t> fields;
    for (std::size_t at = 0; at < filters_at + 8; at += 4) fields.push_back(at);
    fields.push_back(vocabulary_at);
    fields.push_back(vocabulary_at + 4);
    for (auto [name, dims] :
         {std::pair{"encoder.positional_embedding", 2}, std::pair{"encoder.conv1.weight", 3},
          std::pair{"decoder.token_embedding.weight", 2}, std::pair{"decoder.ln.bias", 1}}) {
        const std::size_t record = tensor_record(model, name, dims);
        for (int field = 0; field < 3 + dims; ++field) fields.push_back(record + 4 * field);
    }
    const std::int32_t values[] = {0, 1, 2, -1, 3, 8, 30, 51866, 1 << 20, INT32_MIN, INT32_MAX};
    for (std::size_t at : fields) {
        for (std::int32_t value : values) {
            SCOPED_TRACE("offset " + std::to_string(at) + " = " + std::to_string(value));
            auto path = write(with_int32(model, at, value));
            const bool passes = !check_model_file(path).has_value();
            auto loaded = load_model(path);
            // Agreement in both directions: a file the check accepts must load, and a file it
            // refuses must not.
            EXPECT_EQ(loaded.ok(), passes) << (loaded.ok() ? "" : loaded.error());
            // Each file is removed right away so the 396 variants never pile up in the scratch
            // folder.
            fs::remove(path);
        }
    }
}

}  // namespace
}  // namespace quelvio
