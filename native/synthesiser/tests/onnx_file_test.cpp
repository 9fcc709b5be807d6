#include "synthesiser/onnx_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tiny_kokoro.hpp"

namespace quelvio::onnx {
namespace {

namespace fs = std::filesystem;

class OnnxFileTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir = testing::scratch_folder();
};

TEST_F(OnnxFileTest, ReadsTheMetadataOfAModelWrittenByTheOnnxLibrary) {
    auto read = read_metadata(testing::tiny_kokoro().folder / "model.onnx");
    ASSERT_TRUE(std::holds_alternative<Metadata>(read)) << std::get<std::string>(read);
    const auto& metadata = std::get<Metadata>(read);
    EXPECT_EQ(metadata.at("sample_rate"), "24000");
    EXPECT_EQ(metadata.at("n_speakers"), "11");
    EXPECT_EQ(metadata.at("style_dim"), "511,1,8");
    EXPECT_EQ(metadata.at("voice"), "en-us");
    EXPECT_EQ(metadata.at("has_espeak"), "1");
}

TEST_F(OnnxFileTest, TheCountingModelCarriesItsMetadata) {
    const Metadata metadata = {{"sample_rate", "22050"}, {"style_dim", "65536,1,1"}, {"voice", "en-gb"}};
    const fs::path file = m_dir / "counting.onnx";
    testing::write_file(file, counting_model(metadata, 1000.0f));
    auto read = read_metadata(file);
    ASSERT_TRUE(std::holds_alternative<Metadata>(read)) << std::get<std::string>(read);
    EXPECT_EQ(std::get<Metadata>(read), metadata);
}

TEST_F(OnnxFileTest, AFileThatIsNotAWellFormedModelIsReportedNotRead) {
    const std::string model = testing::read_file(testing::tiny_kokoro().folder / "model.onnx");
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"a web page", "<html><body>Sign in to continue</body></html>"},
        {"cut short", model.substr(0, model.size() / 2)},
        {"one byte missing", model.substr(0, model.size() - 1)},
        {"a length past the end", std::string("\x3a\xff\xff\xff\x0f", 5) + "abc"},
        // Only a metadata entry {"a": "b"}: no graph.
        {"no graph", std::string("\x72\x06\x0a\x01"
                                 "a"
                                 "\x12\x01"
                                 "b",
                                 8)},
        {"a group wire type", std::string("\x0b\x0c", 2)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        testing::write_file(m_dir / "model.onnx", bytes);
        auto read = read_metadata(m_dir / "model.onnx");
        ASSERT_TRUE(std::holds_alternative<std::string>(read));
        EXPECT_EQ(std::get<std::string>(read), "the model file is not a well-formed ONNX model");
    }
    auto missing = read_metadata(m_dir / "absent.onnx");
    ASSERT_TRUE(std::holds_alternative<std::string>(missing));
    EXPECT_FALSE(std::get<std::string>(missing).empty());
}

}  // namespace
}  // namespace quelvio::onnx
