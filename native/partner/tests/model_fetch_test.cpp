// The conversation model proven whole before the service is started on it: a damaged
// file is deleted and fetched again once (the reason in the log), a download that is
// itself damaged is not repeated by every turn, a file that cannot be read is reported
// and kept, and a configured SHA-256 is checked once per file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>

#include "download/download.hpp"
#include "partner_fixture.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;
using testing::FakeMachine;

using testing::read_text;

const std::string kModel = testing::tiny_gguf();

void write_text(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(engine() & 0xff);
    return bytes;
}

std::string sha256_of(const std::string& bytes) {
    fs::path file = fs::temp_directory_path() / ("quelvio-fetch-sha-" + std::to_string(::getpid()));
    write_text(file, bytes);
    std::string command = "sha256sum '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char hex[65] = {};
    if (!pipe || std::fread(hex, 1, 64, pipe.get()) != 64) ADD_FAILURE() << "sha256sum failed";
    fs::remove(file);
    return hex;
}

class ModelFetchTest : public testing::PartnerFixture {
protected:
    ModelFetchTest() {
        fs::create_directories(m_data);
        m_server.route("/half.gguf", testing::serve(kModel.substr(0, kModel.size() / 2)));
        // Cut short and closed cleanly, without a declared length: only the structure tells.
        m_server.route("/cut.gguf", [](testing::Connection& c) {
            c.send(testing::response("200 OK", "", kModel.substr(0, kModel.size() - 500)));
        });
    }

    std::string log() const { return read_text(log_file()); }
};

TEST_F(ModelFetchTest, ADamagedModelIsDeletedFetchedAgainOnceAndTheServiceStartsOnTheNewOne) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"first half", kModel.substr(0, kModel.size() / 2), "it is incomplete"},
        {"GGUF and garbage", "GGUF" + random_bytes(50'000, 3), "unsupported GGUF version"},
    };
    int fetched = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(model_file(), c.bytes);
        Partner partner(m_machine.machine(), settings());

        auto prepared = partner.prepare(m_app);

        ASSERT_TRUE(prepared.ok()) << prepared.error();
        EXPECT_EQ(m_server.requests("/model.gguf"), ++fetched);
        EXPECT_TRUE(read_text(model_file()) == kModel);
        EXPECT_NE(log().find("the conversation model " + model_file().string() +
                             " is not usable (the model file is damaged: " + c.reason),
                  std::string::npos)
            << log();
        // Whole now: the next start takes it as it is.
        partner.stop();
        ASSERT_TRUE(partner.prepare(m_app).ok());
        EXPECT_EQ(m_server.requests("/model.gguf"), fetched);
    }
}

TEST_F(ModelFetchTest, ADamagedDownloadIsNotFetchedAgainByEveryTurnOnlyWhenAskedFor) {
    for (const std::string path : {"/half.gguf", "/cut.gguf"}) {
        SCOPED_TRACE(path);
        Partner partner(m_machine.machine(), settings(path));
        for (int turn = 0; turn < 3; ++turn) {
            auto failed = partner.prepare(m_app);
            EXPECT_FALSE(failed.ok());
            EXPECT_TRUE(failed.error().starts_with(
                "the downloaded file is not usable: the model file is damaged: it is "
                "incomplete"))
                << failed.error();
            EXPECT_FALSE(fs::exists(model_file()));
            EXPECT_FALSE(fs::exists(partial_path(model_file())));
        }
        EXPECT_EQ(m_server.requests(path), 1);
        EXPECT_TRUE(m_machine.specs().empty());
        EXPECT_NE(log().find("was refused: the downloaded file is not usable"), std::string::npos) << log();

        // "Download models now" tries again.
        EXPECT_TRUE(partner.ensure_model(m_app).has_value());
        EXPECT_EQ(m_server.requests(path), 2);
    }
}

TEST_F(ModelFetchTest, AModelThatCannotBeReadIsReportedAndKept) {
    // Reading fails with EISDIR: a real read error, as EACCES or EIO would be.
    fs::create_directories(model_file() / "the learner's");
    Partner partner(m_machine.machine(), settings());

    auto failed = partner.prepare(m_app);

    EXPECT_EQ(failed.error(), "can't read " + model_file().string() + ": Is a directory");
    EXPECT_TRUE(fs::exists(model_file() / "the learner's"));
    EXPECT_EQ(m_server.requests("/model.gguf"), 0);
    EXPECT_TRUE(m_machine.specs().empty());
    EXPECT_EQ(partner.ensure_model(m_app), failed.error());
    EXPECT_EQ(m_server.requests("/model.gguf"), 0);
}

TEST_F(ModelFetchTest, AConfiguredChecksumIsCheckedOncePerFile) {
    PartnerSettings pinned = settings();
    pinned.model_sha256 = sha256_of(kModel);
    // Whole in its structure, yet not the published file.
    const std::string other = testing::tiny_gguf({.trailing = 1});
    write_text(model_file(), other);
    Partner partner(m_machine.machine(), pinned);

    ASSERT_TRUE(partner.prepare(m_app).ok());
    EXPECT_EQ(m_server.requests("/model.gguf"), 1);
    EXPECT_TRUE(read_text(model_file()) == kModel);
    EXPECT_NE(log().find("(its SHA-256 is " + sha256_of(other) + ", expected " + pinned.model_sha256 + ")"),
              std::string::npos)
        << log();

    // Verified as it arrived: the mark of its size and time spares the hashing. The same
    // size and time with other bytes pass, which shows that the file was not read again.
    const auto time = fs::last_write_time(model_file());
    std::string same_size = kModel;
    same_size.back() = 'y';
    write_text(model_file(), same_size);
    fs::last_write_time(model_file(), time);
    partner.stop();
    ASSERT_TRUE(partner.prepare(m_app).ok());
    EXPECT_EQ(m_server.requests("/model.gguf"), 1);

    // Another time: hashed again, found wrong, fetched again.
    fs::last_write_time(model_file(), time + 1s);
    partner.stop();
    ASSERT_TRUE(partner.prepare(m_app).ok());
    EXPECT_EQ(m_server.requests("/model.gguf"), 2);
    EXPECT_TRUE(read_text(model_file()) == kModel);

    // Deleting the model deletes its mark too.
    ASSERT_EQ(partner.delete_model(m_app), std::nullopt);
    for (const auto& entry : fs::directory_iterator(m_data))
        EXPECT_FALSE(entry.path().filename().string().starts_with("conversation-model")) << entry.path();
}

}  // namespace
}  // namespace quelvio
