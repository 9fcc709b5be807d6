// The conversation model's structure: what a whole GGUF file is, what a damaged one
// is (and why), and that a file that cannot be read is never called damaged.
#include "partner/model_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "common/testing/in_ci.hpp"
#include "tiny_gguf.hpp"

namespace quelvio {
namespace {

namespace fs = std::filesystem;
using testing::tiny_gguf;
using testing::TinyGguf;

// Seeded, so the same size and seed give the same bytes on every run.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(engine() & 0xff);
    return bytes;
}

// trunc makes each write replace the previous file whole, so one file name can be reused across
// cases.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// "whole", "missing", "damaged: <why>" or "unreadable: <why>".
std::string verdict(const ModelState& state) {
    // Checked in order; any state that is none of the first three is read as ModelUnreadable.
    if (std::holds_alternative<ModelWhole>(state)) return "whole";
    if (std::holds_alternative<ModelMissing>(state)) return "missing";
    if (auto* bad = std::get_if<ModelDamaged>(&state)) return "damaged: " + bad->why;
    return "unreadable: " + std::get<ModelUnreadable>(state).why;
}

class ModelCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place and creates the folder, so pattern then
        // holds the folder's real path.
        char pattern[] = "/tmp/quelvio-model-check.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Every case writes to the same name, so nothing left by an earlier case can reach a later
    // one.
    std::string check_bytes(const std::string& bytes) {
        write_file(dir / "conversation-model.gguf", bytes);
        return verdict(check_conversation_model(dir / "conversation-model.gguf"));
    }

    fs::path dir;
};

TEST_F(ModelCheckTest, TellsWholeFilesFromDamagedOnes) {
    const std::string whole = tiny_gguf();
    // The header's tensor table promises this many bytes of data after its own end.
    std::string wrong_offset = whole;
    // The search finds the tensor's name inside its table entry. 18 is the name's length, and the
    // 8 bytes 16 bytes further on are the ones the expected reason below shows to be the tensor's
    // position.
    wrong_offset.replace(wrong_offset.find("output_norm.weight") + 18 + 4 + 8 + 4, 8,
                         std::string("\x10\0\0\0\0\0\0\0", 8));
    std::string unknown_type = whole;
    // Stopping 4 bytes earlier reaches the field the expected reason reads as the tensor's type,
    // and writing 4 there gives "unknown type 4".
    unknown_type.replace(unknown_type.find("output_norm.weight") + 18 + 4 + 8, 4,
                         std::string("\x04\0\0\0", 4));
    // The last tensor's 420 bytes are padded by 28 to the alignment.
    const std::string last_padding_cut = whole.substr(0, whole.size() - 12);

    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;  // "whole", or what the reason starts with
    };
    // Damaged cases give only the start of the reason, so variable tails such as sizes are not
    // compared here. Cutting 12 of the last tensor's 28 padding bytes still counts as whole, while
    // size - 29 removes all 28 and one byte of the tensor itself. The final check therefore
    // expects whole.size() - 28: the table needs data up to the end of the last tensor, not up to
    // the end of its padding.
    const Case cases[] = {
        {"whole", whole, "whole"},
        {"bytes after the data", tiny_gguf({.trailing = 4096}), "whole"},
        {"wider alignment", tiny_gguf({.alignment = 64}), "whole"},
        {"version 2", tiny_gguf({.version = 2}), "whole"},
        {"only the last padding missing", last_padding_cut, "whole"},
        {"the first half", whole.substr(0, whole.size() / 2),
         "damaged: the model file is damaged: it is incomplete: "},
        {"cut one byte into the last tensor", whole.substr(0, whole.size() - 29),
         "damaged: the model file is damaged: it is incomplete: "},
        {"cut in the metadata", whole.substr(0, 60),
         "damaged: the model file is damaged: the metadata is cut short"},
        {"GGUF and random bytes", "GGUF" + random_bytes(100'000, 7),
         "damaged: the model file is damaged: unsupported GGUF version "},
        {"version 1", tiny_gguf({.version = 1}),
         "damaged: the model file is damaged: unsupported GGUF version 1"},
        {"version 4", tiny_gguf({.version = 4}),
         "damaged: the model file is damaged: unsupported GGUF version 4"},
        {"a tensor out of place", wrong_offset,
         "damaged: the model file is damaged: tensor output_norm.weight is not where the table says"},
        {"a removed tensor type", unknown_type,
         "damaged: the model file is damaged: tensor output_norm.weight has an unknown type 4"},
        {"a row that is not whole blocks", tiny_gguf({.tensors = {{"bad", {100, 2}, 12}}}),
         "damaged: the model file is damaged: tensor bad does not fill whole blocks"},
        {"no tensors", tiny_gguf({.tensors = {}}), "damaged: the model file is damaged: it holds no tensors"},
        {"an error page", "<!doctype html><title>Sign in</title>",
         "damaged: the model file is damaged: not a GGUF file"},
        {"empty", "", "damaged: the model file is damaged: not a GGUF file"},
    };
    for (const auto& c : cases) {
        const std::string got = check_bytes(c.bytes);
        // "whole" must match exactly; every other expectation is matched only as the start of the
        // verdict.
        if (c.expected == "whole")
            EXPECT_EQ(got, "whole") << c.name;
        else
            EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    }
    // The reason names the sizes.
    EXPECT_EQ(
        check_bytes(whole.substr(0, 1000)),
        "damaged: the model file is damaged: it is incomplete: 1000 bytes where its tensor table needs " +
            std::to_string(whole.size() - 28));
}

// A model written by the format's own Python writer, as the service's tests make them.
TEST_F(ModelCheckTest, AcceptsAModelOfTheFormatsOwnWriterAndRefusesItsFirstHalf) {
    // The two macros expand to string literals that join with the quoted pieces around them at
    // compile time.
    const fs::path file = dir / "written.gguf";
    const std::string command = "PYTHONPATH='" QUELVIO_GGUF_PY "' /usr/bin/python3 '" QUELVIO_TINY_GGUF_SCRIPT
                                "' '" +
                                file.string() + "' >/dev/null";
    // std::system returns 0 only when the shell, and so the script, exits with 0.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(verdict(check_conversation_model(file)), "whole");
    const std::string bytes = read_file(file);
    // Halving a file from the other writer shows that damage is found in that layout too, not only
    // in tiny_gguf's.
    EXPECT_TRUE(check_bytes(bytes.substr(0, bytes.size() / 2)).starts_with("damaged: ")) << bytes.size();
}

TEST_F(ModelCheckTest, AFileThatCannotBeReadIsUnreadableNeverDamaged) {
    // A path with nothing at it is missing, which is not a failure to read.
    EXPECT_EQ(verdict(check_conversation_model(dir / "absent.gguf")), "missing");

    // A folder in the file's place: it opens, and reading it fails.
    fs::create_directories(dir / "folder.gguf" / "inside");
    // Opening the folder succeeds, then the read fails with EISDIR, whose text ends the verdict.
    EXPECT_EQ(verdict(check_conversation_model(dir / "folder.gguf")), "unreadable: Is a directory");

    // A file its owner may not read, looked at by another user (the tests run as root,
    // whom permissions do not stop).
    const fs::path locked = dir / "locked.gguf";
    write_file(locked, tiny_gguf());
    // With no permission bits left, the file can still be read by root, hence the check by another
    // user in the child.
    fs::permissions(locked, fs::perms::none);
    // others_exec lets the other user reach the file inside dir without listing it, so the failure
    // comes from the file itself.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed before the user, because once setuid has dropped root the process
        // can no longer change its group; exit code 2 means this step failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The child reports only through its exit status, and _exit skips the test framework's
        // exit handlers in this copy of the process: 0 means the expected verdict, 1 any other.
        const std::string got = verdict(check_conversation_model(locked));
        ::_exit(got == "unreadable: Permission denied" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 2 means the child could not change user: a failure in CI, a skip anywhere else.
    if (WEXITSTATUS(status) == 2) {
        if (testing::in_ci()) FAIL() << "cannot become another user here";
        GTEST_SKIP() << "cannot become another user here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the locked file was not reported as unreadable";
    // Finding the file unreadable left it in place.
    EXPECT_TRUE(fs::exists(locked));
}

}  // namespace
}  // namespace quelvio
