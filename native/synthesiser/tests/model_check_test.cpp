#include "synthesiser/model_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "synthesiser/onnx_file.hpp"
#include "tiny_kokoro.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;

const onnx::Metadata kGoodMetadata = {
    {"sample_rate", "24000"}, {"n_speakers", "11"}, {"has_espeak", "1"},
    {"version", "1"},         {"voice", "en-us"},   {"style_dim", "511,1,8"},
};

class ModelCheckTest : public ::testing::Test {
protected:
    ModelCheckTest() { fs::copy(testing::tiny_kokoro().folder, m_model, fs::copy_options::recursive); }
    void TearDown() override { fs::remove_all(m_root); }

    // Replaces model.onnx by one whose metadata is `metadata` (the check reads no graph).
    void set_metadata(const onnx::Metadata& metadata) {
        testing::write_file(m_model / "model.onnx", onnx::counting_model(metadata, 0.0f));
    }
    void change_metadata(const std::string& key, const std::optional<std::string>& value) {
        auto metadata = kGoodMetadata;
        if (value) {
            metadata[key] = *value;
        } else {
            metadata.erase(key);
        }
        set_metadata(metadata);
    }

    fs::path m_root = testing::scratch_folder();
    fs::path m_model = m_root / "kokoro-en-v0_19";
};

TEST_F(ModelCheckTest, AGoodFolderGivesItsShape) {
    auto checked = check_voice_model(m_model);
    ASSERT_TRUE(std::holds_alternative<VoiceModelShape>(checked)) << std::get<std::string>(checked);
    const auto& shape = std::get<VoiceModelShape>(checked);
    EXPECT_EQ(shape.sample_rate, 24000);
    EXPECT_EQ(shape.speakers, 11);
    EXPECT_EQ(shape.max_tokens, 511);
    EXPECT_EQ(shape.style_width, 8);
    EXPECT_EQ(shape.phonemizer_voice, "en-us");
    EXPECT_TRUE(shape.full_stop_id.has_value());
    EXPECT_TRUE(shape.space_id.has_value());

    // Leaving out what the library gives a default for is fine.
    change_metadata("version", std::nullopt);
    auto defaults = check_voice_model(m_model);
    ASSERT_TRUE(std::holds_alternative<VoiceModelShape>(defaults)) << std::get<std::string>(defaults);
}

// Every state of the folder on which the library would end the process (or could not
// work at all), and what the check says about it.
TEST_F(ModelCheckTest, EveryFolderTheLibraryWouldDieOnIsRefusedWithAReason) {
    const std::string tokens = testing::read_file(m_model / "tokens.txt");
    const std::string voices = testing::read_file(m_model / "voices.bin");
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* says;
    };
    const Case cases[] = {
        {"voices one float short", [&] { testing::write_file(m_model / "voices.bin", voices.substr(4)); },
         "voices.bin has 179868 bytes where the model needs 179872"},
        {"voices two bytes long", [&] { testing::write_file(m_model / "voices.bin", voices + "xx"); },
         "voices.bin has 179874 bytes"},
        {"voices missing", [&] { fs::remove(m_model / "voices.bin"); }, "voices.bin is missing"},
        {"model missing", [&] { fs::remove(m_model / "model.onnx"); }, "model.onnx is missing"},
        {"model a folder",
         [&] { fs::remove(m_model / "model.onnx"), fs::create_directory(m_model / "model.onnx"); },
         "model.onnx is missing"},
        {"tokens missing", [&] { fs::remove(m_model / "tokens.txt"); }, "tokens.txt is missing"},
        {"model garbage", [&] { testing::write_file(m_model / "model.onnx", std::string(5000, '\x7f')); },
         "not a well-formed ONNX model"},
        {"no sample rate", [&] { change_metadata("sample_rate", std::nullopt); }, "sample_rate is missing"},
        {"speakers unreadable", [&] { change_metadata("n_speakers", "eleven"); },
         "n_speakers is missing or unreadable"},
        {"no voices", [&] { change_metadata("n_speakers", "0"); }, "the model has no voices"},
        {"no has_espeak", [&] { change_metadata("has_espeak", std::nullopt); }, "has_espeak"},
        {"multilingual", [&] { change_metadata("version", "2"); }, "multilingual model (version 2)"},
        {"no style_dim", [&] { change_metadata("style_dim", std::nullopt); }, "style_dim is missing"},
        {"style_dim of 2", [&] { change_metadata("style_dim", "511,8"); }, "not of a supported shape"},
        {"style_dim middle", [&] { change_metadata("style_dim", "511,2,4"); }, "not of a supported shape"},
        {"style_dim words", [&] { change_metadata("style_dim", "511,1,x"); }, "style_dim is unreadable"},
        {"style too large", [&] { change_metadata("style_dim", "2000000,1,2000"); }, "voices are too large"},
        {"symbol twice", [&] { testing::write_file(m_model / "tokens.txt", tokens + "a 200\n"); },
         "a symbol listed twice on tokens.txt line"},
        {"long symbol", [&] { testing::write_file(m_model / "tokens.txt", tokens + "ab 200\n"); },
         "not one character on tokens.txt line"},
        {"trailing text", [&] { testing::write_file(m_model / "tokens.txt", "x 1 2\n" + tokens); },
         "unexpected text on tokens.txt line 1"},
        // A blank line repeats the space (the library reads it that way, then dies on it).
        {"blank line", [&] { testing::write_file(m_model / "tokens.txt", tokens + "\n"); }, "listed twice"},
        {"stop without space",
         [&] {
             testing::write_file(m_model / "tokens.txt",
                                 tokens.substr(0, tokens.rfind('\n', tokens.size() - 2) + 1));
         },
         "tokens.txt has no space"},
        {"no phonemizer data", [&] { fs::remove_all(m_model / "espeak-ng-data"); },
         "espeak-ng-data is missing"},
        {"no dictionary", [&] { fs::remove(m_model / "espeak-ng-data" / "en_dict"); },
         "espeak-ng-data/en_dict is missing"},
        {"no phoneme table", [&] { fs::remove(m_model / "espeak-ng-data" / "phontab"); },
         "espeak-ng-data/phontab"},
    };
    const fs::path pristine = m_root / "pristine";
    fs::copy(m_model, pristine, fs::copy_options::recursive);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_model);
        fs::copy(pristine, m_model, fs::copy_options::recursive);
        c.damage();
        auto checked = check_voice_model(m_model);
        ASSERT_TRUE(std::holds_alternative<std::string>(checked));
        const auto& why = std::get<std::string>(checked);
        EXPECT_EQ(why.rfind("the voice model is damaged: ", 0), 0u) << why;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
}

}  // namespace
}  // namespace quelvio
