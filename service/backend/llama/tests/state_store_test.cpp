// Saved sequence states on disk: what is read back is what was written, and a file that
// is cut, changed, of another kind or of another model is never trusted.
#include "backend/llama/state_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "backend/llama/state_file.hpp"
#include "common/testing/temp_folder.hpp"

namespace quelvio::service {
namespace {

namespace fs = std::filesystem;

// Every write and read below uses this owner unless a case replaces it. A changed model or context
// field is what makes a state foreign.
const StateOwner owner{0x1234'5678'9ABC'DEF0ULL, 2048};

// Tokens run from `from` up to `to` minus one; for example, counting(1, 40) gives the 39 tokens 1
// to 39.
std::vector<llama_token> counting(int from, int to) {
    std::vector<llama_token> tokens(static_cast<std::size_t>(to - from));
    std::iota(tokens.begin(), tokens.end(), from);
    return tokens;
}

// The same seed gives the same bytes. The distinct seeds in the tests below give distinct states,
// so a mix-up between files would show.
std::vector<std::uint8_t> noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The size and checksum computed here from the state are what reading compares against later.
StateHeader header_of(std::vector<llama_token> tokens, const std::vector<std::uint8_t>& state) {
    StateHeader header;
    header.owner = owner;
    header.tokens = std::move(tokens);
    header.state_bytes = state.size();
    header.state_checksum = checksum64(state);
    return header;
}

TEST(StateFile, ReadsBackWhatItWrote) {
    quelvio::testing::TempFolder folder;
    const fs::path path = folder.path() / "one.state";
    const auto state = noise(10'000, 1);
    ASSERT_TRUE(write_state_file(path, header_of(counting(1, 40), state), state));
    // No ".part" file may remain beside the finished one.
    EXPECT_FALSE(fs::exists(fs::path(path.string() + ".part")));
    // Only the owner may read or write the file; no other permission bit is set.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const auto header = read_state_header(path, owner);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->tokens, counting(1, 40));
    EXPECT_EQ(header->state_bytes, state.size());
    // The full read returns the state byte for byte.
    EXPECT_EQ(read_state(path, owner), state);
}

// Each damage on a fresh copy of a good file; `header_survives`: the cheap look at start
// cannot tell (the state bytes are only checked when they are used).
TEST(StateFile, NothingDamagedOrForeignIsRead) {
    quelvio::testing::TempFolder folder;
    const fs::path good = folder.path() / "good.state";
    const auto state = noise(10'000, 2);
    ASSERT_TRUE(write_state_file(good, header_of(counting(1, 40), state), state));
    const std::string bytes = read_all(good);

    struct Damage {
        const char* what;
        std::function<std::string(std::string)> change;
        StateOwner reader = owner;
        bool header_survives = false;
    };
    const auto flip = [](std::size_t at) {
        return [at](std::string b) {
            // XOR with 0x10 always changes the byte.
            b[at] = static_cast<char>(b[at] ^ 0x10);
            return b;
        };
    };
    // The state is taken to be the file's tail. Offsets from header_size onward then fall in the
    // state, and header_size - 20 falls before it, in the part the case calls a token.
    const std::size_t header_size = bytes.size() - state.size();
    // Only the two state-byte changes keep a readable header, because the header check does not
    // read the state.
    const Damage damages[] = {
        {"cut by one byte", [](std::string b) { return b.substr(0, b.size() - 1); }},
        {"cut in the header", [](std::string b) { return b.substr(0, 30); }},
        {"empty", [](std::string) { return std::string(); }},
        {"a byte more", [](std::string b) { return b + "x"; }},
        {"magic changed", flip(0)},
        {"version changed", flip(8)},
        {"a token changed", flip(header_size - 20)},
        {"a state byte changed", flip(header_size + 5000), owner, true},
        {"the last state byte changed", flip(bytes.size() - 1), owner, true},
        {"garbage",
         [](std::string b) {
             const auto n = noise(b.size(), 3);
             return std::string(n.begin(), n.end());
         }},
        {"another model", [](std::string b) { return b; }, StateOwner{owner.model + 1, owner.context}},
        {"another context", [](std::string b) { return b; }, StateOwner{owner.model, owner.context * 2}},
    };
    for (const auto& damage : damages) {
        const fs::path path = folder.path() / "damaged.state";
        write_all(path, damage.change(bytes));
        EXPECT_EQ(read_state_header(path, damage.reader).has_value(), damage.header_survives) << damage.what;
        // The full read must refuse every case, including those whose header still passes.
        EXPECT_FALSE(read_state(path, damage.reader).has_value()) << damage.what;
    }
}

TEST(StateFile, TheChecksumSeesSmallChanges) {
    // 4099 is not a multiple of 8. Offsets 0, 7, 8 and 4098 are the first and last byte of the
    // first eight, the first byte of the next eight, and the final byte.
    const auto bytes = noise(4099, 4);
    const auto sum = checksum64(bytes);
    for (const std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{4098}}) {
        auto changed = bytes;
        changed[at] ^= 1;
        EXPECT_NE(checksum64(changed), sum) << at;
    }
    auto shorter = bytes;
    shorter.pop_back();
    // Dropping the last byte must also change the sum.
    EXPECT_NE(checksum64(shorter), sum);
    auto swapped = bytes;
    // Swapping the first two 8-byte blocks keeps the same byte values. A different sum shows that
    // position counts.
    std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
    EXPECT_NE(checksum64(swapped), sum);
}

TEST(StateStore, LooksTheFolderOverAtStart) {
    quelvio::testing::TempFolder parent;
    const fs::path folder = parent.path() / "partner-state";  // made by the store
    {
        // The budget of 1,048,576 bytes leaves ample room for two 1000-byte states.
        StateStore store(folder, 1 << 20, owner);
        // The store makes its folder readable only by its owner.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        store.save(counting(1, 30), noise(1000, 5), false);
        store.save(counting(100, 130), noise(1000, 6), false);
        // The size is checked only after flush.
        store.flush();
        ASSERT_EQ(store.size(), 2u);
    }
    std::vector<fs::path> saved;
    for (const auto& item : fs::directory_iterator(folder)) saved.push_back(item.path());
    ASSERT_EQ(saved.size(), 2u);
    // saved[1] is whichever file the iterator listed second. The test does not depend on which one
    // that is.
    const std::string second = read_all(saved[1]);
    write_all(saved[1], second.substr(0, second.size() / 2));  // cut
    // Together with the cut file, three leftovers follow: a ".state" file with invalid content, an
    // unfinished ".part" write, and an unrelated file.
    write_all(folder / "seq-0000000000000001.state", "not a state at all");
    write_all(folder / "seq-0000000000000002.state.part", second);  // a write that never ended
    write_all(folder / "notes.txt", "kept");
    {
        StateStore same(folder, 1 << 20, owner);
        // Only the intact state counts. The other store files are removed, as the checks below
        // show.
        EXPECT_EQ(same.size(), 1u);
    }
    EXPECT_TRUE(fs::exists(saved[0]));
    EXPECT_FALSE(fs::exists(saved[1]));
    EXPECT_FALSE(fs::exists(folder / "seq-0000000000000001.state"));
    EXPECT_FALSE(fs::exists(folder / "seq-0000000000000002.state.part"));
    // A file that is not of the store's kinds is left alone.
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    {
        // Under another model, the intact state becomes foreign.
        StateStore other_model(folder, 1 << 20, StateOwner{owner.model + 1, owner.context});
        EXPECT_EQ(other_model.size(), 0u);
    }
    // The foreign state is deleted at start, not merely ignored.
    EXPECT_FALSE(fs::exists(saved[0]));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

TEST(StateStore, FindsTheLongestSharedBeginningAndDropsWhatFailsItsCheck) {
    quelvio::testing::TempFolder folder;
    StateStore store(folder.path(), 1 << 20, owner);
    const auto short_state = noise(500, 7);
    // The first state (tokens 1 to 9) is saved with true. That lets it stay beside the state for
    // tokens 1 to 19, which extends it.
    store.save(counting(1, 10), short_state, true);
    store.save(counting(1, 20), noise(500, 8), false);
    store.save(counting(50, 60), noise(500, 9), false);
    store.flush();
    ASSERT_EQ(store.size(), 3u);  // a standing prompt is kept beside the conversation that extends it

    // The prompt is tokens 1 to 14 followed by 999. The states share 14, 9 and 0 leading tokens
    // with it, so the 1-to-19 state wins with 14.
    auto prompt = counting(1, 15);
    prompt.push_back(999);
    const auto match = store.best_match(prompt);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->shared, 14u);
    EXPECT_EQ(match->tokens, counting(1, 20));
    // No state begins with token 200, so there is no match at all.
    EXPECT_FALSE(store.best_match(counting(200, 210)));

    // Damaged after the start: found, refused when loaded, and gone.
    const fs::path path = folder.path() / match->name;
    std::string bytes = read_all(path);
    // Flips a bit three bytes from the end, inside the state. The file is still found, and only
    // loading refuses it.
    bytes[bytes.size() - 3] ^= 0x40;
    write_all(path, bytes);
    EXPECT_FALSE(store.load(match->name));
    EXPECT_FALSE(fs::exists(path));
    // With the longer state gone, the next best is tokens 1 to 9, which share 9 tokens with the
    // prompt.
    EXPECT_EQ(store.best_match(prompt)->tokens, counting(1, 10));
    // The standing-prompt state loads back exactly as it was saved.
    EXPECT_EQ(store.load(store.best_match(prompt)->name), short_state);
}

TEST(StateStore, KeepsTheNewestTurnAndTheMostRecentlyUsedWithinItsBudget) {
    quelvio::testing::TempFolder folder;
    const std::size_t size = 40'000;
    // The budget is 82,000 bytes: two 40,000-byte states plus 2,000 bytes for their headers.
    StateStore store(folder.path(), 2 * size + 2000, owner);  // room for two states
    store.save(counting(1, 10), noise(size, 10), false);
    // Tokens 1 to 19 extend tokens 1 to 9, and neither is saved with true. Only the newer one is
    // kept, so the size becomes one.
    store.save(counting(1, 20), noise(size, 11), false);  // the next turn of the same conversation
    store.flush();
    EXPECT_EQ(store.size(), 1u);
    // A prompt of tokens 1 to 29 finds the kept 1-to-19 state.
    EXPECT_EQ(store.best_match(counting(1, 30))->tokens, counting(1, 20));

    store.save(counting(100, 110), noise(size, 12), false);
    store.flush();
    EXPECT_EQ(store.size(), 2u);
    ASSERT_TRUE(store.load(store.best_match(counting(1, 30))->name));  // used: now the most recent
    // A third state does not fit the budget, so one must go. The 100-to-109 state was used least
    // recently.
    store.save(counting(200, 210), noise(size, 13), false);
    store.flush();
    EXPECT_EQ(store.size(), 2u);
    EXPECT_FALSE(store.best_match(counting(100, 110)));  // the least recently used went
    EXPECT_TRUE(store.best_match(counting(1, 20)));
    EXPECT_TRUE(store.best_match(counting(200, 210)));

    std::uintmax_t total = 0;
    for (const auto& item : fs::directory_iterator(folder.path())) total += item.file_size();
    // Everything on disk, headers included, stays within the 82,000-byte budget.
    EXPECT_LE(total, 2 * size + 2000);
    // At 120,000 bytes this state alone exceeds the budget, so it is not kept.
    store.save(counting(300, 310), noise(3 * size, 14), false);  // larger than the whole budget
    store.flush();
    EXPECT_FALSE(store.best_match(counting(300, 310)));
}

}  // namespace
}  // namespace quelvio::service
