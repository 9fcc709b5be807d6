// A conversation's state saved in --state-dir outlives the service: the next start reads
// it back instead of the conversation. A damaged or foreign file is deleted, never used.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "backend/llama/llama_backend.hpp"
#include "backend/llama/prompt.hpp"
#include "common/testing/temp_folder.hpp"
#include "core/prompts.hpp"
#include "generation_run.hpp"
#include "tiny_model.hpp"

namespace quelvio::service {
namespace {

namespace fs = std::filesystem;
using test::run;

// The backend reads this standing prompt afresh at each start. The damaged-state test expects it
// to be the only reuse after a refused state.
const std::string partner(default_partner_prompt());
// Every test begins with this turn. Its full token count is the least reuse a restored
// conversation must show.
const Turns first_turn = {{"system", partner}, {"user", "Hi! I want to talk about my weekend."}};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& path, const std::string& bytes) {
    // The file is truncated on opening, so a shorter damaged copy fully replaces the saved file
    // instead of leaving its old tail.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Maps each entry in the folder to its whole contents. directory_iterator throws if the folder
// does not exist, so calling this on a state folder that was never made fails loudly.
std::map<fs::path, std::string> state_files(const fs::path& folder) {
    std::map<fs::path, std::string> files;
    for (const auto& item : fs::directory_iterator(folder)) files[item.path()] = read_all(item.path());
    return files;
}

class SavedStates : public ::testing::Test {
protected:
    // state_dir is set only when the cache is on. options(false) therefore gives a backend with no
    // state folder, which serves as the cache-free reference.
    LlamaOptions options(bool prompt_cache = true, const std::string& model = test::lively_gguf) const {
        LlamaOptions options{model, 1, 4096, 3};
        options.prompt_cache = prompt_cache;
        options.greedy_sampling = true;
        if (prompt_cache) options.state_dir = m_folder.path() / "partner-state";
        return options;
    }
    // Must name the same folder that options sets at the line above.
    fs::path state_dir() const { return m_folder.path() / "partner-state"; }

    // The first turn in a service that then ends; the second turn's conversation.
    Turns first_run() {
        // The backend is local to this function, so it is destroyed on return. What the restart
        // finds is whatever it left on disk.
        auto backend = test::ready_backend(options());
        const auto reply = run(*backend, {Generation::Kind::chat, first_turn, 24});
        EXPECT_FALSE(reply.error.has_value());
        Turns second = first_turn;
        // The history holds the actual greedy reply, so the restarted prompt begins with exactly
        // the tokens the first run read.
        second.push_back({"assistant", reply.text});
        second.push_back({"user", "I goed to the park with my friends."});
        return second;
    }

    std::size_t tokens(const Turns& turns) const { return m_prompts.tokens(turns).size(); }
    std::size_t standing_part() const { return m_prompts.learner_opening(partner).size(); }

    // Both the state folder and the altered model file live under this folder, for the lifetime of
    // the fixture.
    quelvio::testing::TempFolder m_folder;

private:
    // A vocabulary-only model, used with PromptBuilder to count tokens. The expectations then
    // follow the template rather than fixed numbers.
    llama_model_ptr m_vocab = test::tiny_vocab();
    PromptBuilder m_prompts{m_vocab.get()};
};

TEST_F(SavedStates, AConversationIsTakenUpAgainAfterARestart) {
    const Turns second = first_run();
    // Fails here, or throws from directory_iterator, if the first run left no state behind.
    EXPECT_FALSE(state_files(state_dir()).empty());

    auto restarted = test::ready_backend(options());
    // Reuse is measured as a difference, so only this request's reuse counts.
    const long long before = restarted->health().prompt_tokens_reused;
    const auto answer = run(*restarted, {Generation::Kind::chat, second, 24});
    ASSERT_FALSE(answer.error.has_value());
    // The standing opening alone is fewer tokens than the first turn. Reaching this count means a
    // saved conversation state was used.
    EXPECT_GE(restarted->health().prompt_tokens_reused - before, static_cast<long long>(tokens(first_turn)));
    EXPECT_GE(llama_figures(*restarted).states_restored, 1);

    auto plain = test::ready_backend(options(false));
    // With greedy sampling the answers are deterministic. A restored state must therefore lead to
    // the same text as reading the whole prompt.
    EXPECT_EQ(answer.text, run(*plain, {Generation::Kind::chat, second, 24}).text);
}

TEST_F(SavedStates, DamagedOrForeignStatesAreDeletedAndNeverUsed) {
    // The same model with one weight changed: another model to the saved states.
    const fs::path other_model = m_folder.path() / "other.gguf";
    std::string model_bytes = read_all(test::lively_gguf);
    // Flipping one bit four bytes before the end changes a weight while leaving the file loadable.
    // The saved states then meet a model they were not made with.
    model_bytes[model_bytes.size() - 4] ^= 1;
    write_all(other_model, model_bytes);

    struct Damage {
        const char* what;
        std::function<std::string(std::string)> change;
        std::string model = test::lively_gguf;
    };
    const Damage damages[] = {
        {"cut", [](std::string b) { return b.substr(0, b.size() * 2 / 3); }},
        {"bytes changed",
         [](std::string b) {
             // Bitwise negation changes every bit, so each touched byte surely differs. The stride
             // starts in the second half and touches every 997th byte.
             for (std::size_t at = b.size() / 2; at < b.size(); at += 997) b[at] = static_cast<char>(~b[at]);
             return b;
         }},
        {"garbage", [](std::string b) { return std::string(b.size(), 'x'); }},
        {"another model", [](std::string b) { return b; }, other_model.string()},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        // Removes the states left by the previous case, so each case judges only the files from
        // its own first run.
        fs::remove_all(state_dir());
        const Turns second = first_run();
        auto saved = state_files(state_dir());
        ASSERT_FALSE(saved.empty());
        for (auto& [path, bytes] : saved) {
            bytes = damage.change(bytes);
            write_all(path, bytes);
        }

        // The "another model" case keeps the saved bytes unchanged and only swaps the model the
        // backend loads.
        auto restarted = test::ready_backend(options(true, damage.model));
        ASSERT_EQ(restarted->health().state, "ready");
        const long long before = restarted->health().prompt_tokens_reused;
        const auto answer = run(*restarted, {Generation::Kind::chat, second, 24});
        ASSERT_FALSE(answer.error.has_value());
        // Only the standing partner prompt, read afresh at this start, is reused.
        EXPECT_EQ(restarted->health().prompt_tokens_reused - before, static_cast<long long>(standing_part()));
        EXPECT_EQ(llama_figures(*restarted).states_restored, 0);
        // The backend is destroyed before the files are inspected. The comparison then sees the
        // folder as the restarted service left it.
        restarted.reset();
        for (const auto& [path, bytes] : saved) {
            // Deleted, or written afresh under the same name.
            if (fs::exists(path)) {
                // A file that still exists must not hold the damaged bytes it was given.
                EXPECT_NE(read_all(path), bytes) << path;
            }
        }
        auto plain = test::ready_backend(options(false, damage.model));
        // Refusing the states must not change the answer compared with a backend that has no
        // cache.
        EXPECT_EQ(answer.text, run(*plain, {Generation::Kind::chat, second, 24}).text);
    }
}

// A learner who stops a reply and closes the application takes the conversation up again
// from what the stopped reply left, not from the start.
TEST_F(SavedStates, AReplyStoppedByTheLearnerIsKeptToo) {
    Turns second = first_turn;
    {
        auto backend = test::ready_backend(options());
        const auto reply =
            run(*backend, {Generation::Kind::chat, first_turn, 24}, [](const std::string&) { return false; });
        ASSERT_TRUE(reply.error.has_value());
        EXPECT_EQ(reply.error->code, GenerationError::Code::cancelled);
        // The cut text becomes the assistant turn, so the restart must match a state saved for a
        // stopped reply.
        second.push_back({"assistant", reply.text});
        second.push_back({"user", "I goed to the park with my friends."});
    }
    auto restarted = test::ready_backend(options());
    const long long before = restarted->health().prompt_tokens_reused;
    ASSERT_FALSE(run(*restarted, {Generation::Kind::chat, second, 24}).error.has_value());
    EXPECT_GE(restarted->health().prompt_tokens_reused - before, static_cast<long long>(tokens(first_turn)));
    EXPECT_GE(llama_figures(*restarted).states_restored, 1);
}

TEST_F(SavedStates, NothingIsSavedWithoutTheCache) {
    LlamaOptions plain = options(false);
    // options(false) leaves the folder unset, so it is set by hand here. The disabled cache alone
    // must keep files out.
    plain.state_dir = state_dir();
    auto backend = test::ready_backend(plain);
    EXPECT_FALSE(run(*backend, {Generation::Kind::chat, first_turn, 8}).error.has_value());
    // The backend is destroyed before the folder is examined, so nothing it writes while ending is
    // missed.
    backend.reset();
    // Either the folder was never made or it is empty.
    EXPECT_TRUE(!fs::exists(state_dir()) || fs::is_empty(state_dir()));
}

}  // namespace
}  // namespace quelvio::service
