// The voice archive cannot reach beyond its model folder: it is unpacked into a fresh
// folder of its own, only kokoro-en-v0_19 is moved into place, and its checksum is
// compared when one is configured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/recording_app.hpp"
#include "download/tests/loopback_server.hpp"
#include "synthesiser/archive_install.hpp"
#include "synthesiser/installer.hpp"
#include "tiny_kokoro.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;

// tar -cjf <archive> -C <folder> <entries…>
void pack(const fs::path& archive, const fs::path& folder, const std::string& entries) {
    const std::string command = "tar -cjf '" + archive.string() + "' -C '" + folder.string() + "' " + entries;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string sha256_of(const fs::path& file) {
    const std::string command = "sha256sum '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char hex[65] = {};
    if (!pipe || std::fread(hex, 1, 64, pipe.get()) != 64) ADD_FAILURE() << "sha256sum failed";
    return hex;
}

// Sets an environment variable for one scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_data);
        // The learner's own files, which a voice archive must never replace.
        testing::write_file(m_data / "store.sqlite3", "SQLite format 3, the learner's history");
        testing::write_file(m_data / "conversation-model.gguf", "GGUF the learner's 1 GB model");
        m_store = testing::read_file(m_data / "store.sqlite3");
        m_model = testing::read_file(m_data / "conversation-model.gguf");

        // A valid model folder beside top-level entries named like the learner's files.
        const fs::path staging = m_root / "hostile";
        fs::create_directories(staging);
        fs::copy(testing::tiny_kokoro().folder, staging / "kokoro-en-v0_19", fs::copy_options::recursive);
        testing::write_file(staging / "store.sqlite3", "not your store");
        testing::write_file(staging / "conversation-model.gguf", "GGUF fake model");
        fs::create_directories(staging / "logs");
        testing::write_file(staging / "logs" / "service.log", "rewritten");
        pack(m_root / "hostile.tar.bz2", staging,
             "kokoro-en-v0_19 store.sqlite3 conversation-model.gguf logs");
        m_server.route("/hostile.tar.bz2", testing::serve(testing::read_file(m_root / "hostile.tar.bz2")));

        // Only loose files, no model folder.
        const fs::path loose = m_root / "loose";
        fs::create_directories(loose);
        fs::copy(testing::tiny_kokoro().folder, loose, fs::copy_options::recursive);
        pack(m_root / "loose.tar.bz2", loose, "model.onnx voices.bin tokens.txt espeak-ng-data");
        m_server.route("/loose.tar.bz2", testing::serve(testing::read_file(m_root / "loose.tar.bz2")));

        m_server.route("/kokoro.tar.bz2", testing::serve(testing::read_file(testing::tiny_kokoro().archive)));
    }
    void TearDown() override { fs::remove_all(m_root); }

    void expect_learner_files_untouched() {
        EXPECT_EQ(testing::read_file(m_data / "store.sqlite3"), m_store);
        EXPECT_EQ(testing::read_file(m_data / "conversation-model.gguf"), m_model);
        EXPECT_FALSE(fs::exists(m_data / "logs"));
        for (const auto& entry : fs::directory_iterator(m_data))
            EXPECT_FALSE(entry.path().filename().string().starts_with(unpack_folder_prefix)) << entry.path();
    }

    fs::path m_root = testing::scratch_folder();
    fs::path m_data = m_root / "data";
    std::string m_store;
    std::string m_model;
    testing::RecordingApp m_app{m_data};
    testing::LoopbackServer m_server;
};

TEST_F(InstallTest, AnArchiveWithTheLearnersFileNamesInstallsTheVoiceAndTouchesNothingElse) {
    auto installed = ensure_model(m_app, m_server.url("/hostile.tar.bz2"));

    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(installed.get(), m_data / "kokoro-en-v0_19");
    EXPECT_EQ(testing::read_file(m_data / "kokoro-en-v0_19" / "model.onnx"),
              testing::read_file(testing::tiny_kokoro().folder / "model.onnx"));
    EXPECT_FALSE(fs::exists(m_data / "kokoro.tar.bz2"));
    expect_learner_files_untouched();
}

TEST_F(InstallTest, UnpackingNamesWhatItIgnoredAndAnArchiveWithoutTheFolderInstallsNothing) {
    fs::copy_file(m_root / "hostile.tar.bz2", m_data / "a.tar.bz2");
    auto outcome = unpack_model_folder(m_data / "a.tar.bz2", m_data, "kokoro-en-v0_19");
    EXPECT_EQ(outcome.error, std::nullopt);
    std::sort(outcome.ignored.begin(), outcome.ignored.end());
    EXPECT_EQ(outcome.ignored,
              (std::vector<std::string>{"conversation-model.gguf", "logs", "store.sqlite3"}));
    fs::remove_all(m_data / "kokoro-en-v0_19");

    // A fresh folder that an earlier run left behind goes too.
    fs::create_directories(m_data / ".unpack-abc123" / "kokoro-en-v0_19");
    auto installed = ensure_model(m_app, m_server.url("/loose.tar.bz2"));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "failed to extract the voice model");
    EXPECT_FALSE(fs::exists(m_data / "kokoro-en-v0_19"));
    EXPECT_FALSE(fs::exists(m_data / "model.onnx"));
    EXPECT_FALSE(fs::exists(m_data / "kokoro.tar.bz2"));
    expect_learner_files_untouched();
}

TEST_F(InstallTest, TheArchivesChecksumIsComparedWhenConfigured) {
    const std::string published = sha256_of(testing::tiny_kokoro().archive);
    {
        ScopedVariable pinned("QUELVIO_TTS_MODEL_SHA256", published);
        auto refused = ensure_model(m_app, m_server.url("/hostile.tar.bz2"));
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(refused.error().starts_with("the downloaded file is not the expected one"))
            << refused.error();
        EXPECT_FALSE(fs::exists(m_data / "kokoro-en-v0_19"));
        EXPECT_FALSE(fs::exists(m_data / "kokoro.tar.bz2"));
        expect_learner_files_untouched();

        auto installed = ensure_model(m_app, m_server.url("/kokoro.tar.bz2"));
        ASSERT_TRUE(installed.ok()) << installed.error();
        EXPECT_TRUE(fs::exists(m_data / "kokoro-en-v0_19" / "model.onnx"));
    }
}

}  // namespace
}  // namespace quelvio
