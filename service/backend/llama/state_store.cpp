/*
 * Keeps the saved states of a folder indexed in memory: each file's tokens, size and a use counter
 * for least-recently-used eviction, all under `m_mutex`. The constructor scans the folder,
 * deleting leftovers and files that fail their header check, and rebuilds the use order from file
 * times before the writer thread starts. `save` only queues; `write_loop` takes one state at a
 * time and writes it with the lock released, while `best_match` and `load` serve readers from the
 * index. Every removal goes through `remove_locked`, which deletes the file and keeps
 * `m_total_bytes` equal to the sum of the indexed sizes.
 */
#include "backend/llama/state_store.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

namespace quelvio::service {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view state_suffix = ".state";
constexpr std::string_view part_suffix = ".part";

// The name comes from a checksum of the token bytes, so saving the same sequence again always maps
// to the same file and replaces it; "seq-" plus 16 hex digits plus ".state" is 26 characters and
// fits the buffer.
std::string name_for(const std::vector<llama_token>& tokens) {
    const auto sum = checksum64(
        {reinterpret_cast<const std::uint8_t*>(tokens.data()), tokens.size() * sizeof(llama_token)});
    char name[40];
    std::snprintf(name, sizeof name, "seq-%016llx", static_cast<unsigned long long>(sum));
    return std::string(name) + std::string(state_suffix);
}

// Equal sequences also count as a prefix, and so does an empty `shorter`.
bool is_prefix(const std::vector<llama_token>& shorter, const std::vector<llama_token>& longer) {
    return shorter.size() <= longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

}  // namespace

StateStore::StateStore(fs::path folder, std::uint64_t max_bytes, StateOwner owner)
    : m_folder(std::move(folder)), m_max_bytes(max_bytes), m_owner(owner) {
    std::error_code error;
    // A folder made here is private, as the conversations in it are; one that exists is
    // left as its owner set it.
    if (fs::create_directories(m_folder, error)) fs::permissions(m_folder, fs::perms::owner_all, error);
    // Scan runs before the writer thread exists, so nothing else touches the index during the
    // scan.
    scan();
    m_writer = std::thread([this] { write_loop(); });
}

// The writer returns only once the queue is empty, so the join waits for every queued state to be
// written.
StateStore::~StateStore() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_writer.join();
}

void StateStore::scan() {
    struct Found {
        std::string name;
        fs::file_time_type when;
    };
    std::vector<Found> found;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(m_folder, error)) {
        const std::string name = item.path().filename().string();
        std::error_code ignored;
        if (name.ends_with(part_suffix)) {  // a write that never finished
            fs::remove(item.path(), ignored);
            continue;
        }
        // Other files and non-regular entries are left in place; only `.part` files and `.state`
        // files are deleted.
        if (!name.ends_with(state_suffix) || !item.is_regular_file(ignored)) continue;
        auto header = read_state_header(item.path(), m_owner);
        if (!header) {
            fs::remove(item.path(), ignored);
            continue;
        }
        Entry entry;
        entry.tokens = std::move(header->tokens);
        // The budget counts whole files, header included, not just the state bytes.
        entry.bytes = fs::file_size(item.path(), ignored);
        entry.standing = header->standing;
        m_entries[name] = std::move(entry);
        m_total_bytes += m_entries[name].bytes;
        found.push_back({name, fs::last_write_time(item.path(), ignored)});
    }
    // The order of last use survives in the files' times: a used state is touched.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.when < b.when; });
    // Ascending time gives the oldest file the smallest count; files touched at t1 < t2 < t3 get
    // 1, 2 and 3.
    for (const auto& f : found) m_entries[f.name].last_used = ++m_uses;
    std::lock_guard lock(m_mutex);
    // An empty name matches no `.state` file, so any entry may be evicted here.
    keep_within_budget_locked("");
}

std::optional<StateStore::Match> StateStore::best_match(std::span<const llama_token> prompt) const {
    std::lock_guard lock(m_mutex);
    std::optional<Match> best;
    for (const auto& [name, entry] : m_entries) {
        const auto end =
            std::mismatch(entry.tokens.begin(), entry.tokens.end(), prompt.begin(), prompt.end());
        // `mismatch` stops at the end of the shorter range; a saved [1,2,3,4] against the prompt
        // [1,2,9] gives 2.
        const auto shared = static_cast<std::size_t>(end.first - entry.tokens.begin());
        // Of equal matches the smallest: it is the quickest to read back.
        if (shared > 0 && (!best || shared > best->shared ||
                           (shared == best->shared && entry.tokens.size() < best->tokens.size())))
            best = Match{name, entry.tokens, shared};
    }
    return best;
}

// The file is read and checked before the lock is taken, so other callers are not held up by the
// disk.
std::optional<std::vector<std::uint8_t>> StateStore::load(const std::string& name) {
    auto state = read_state(path_of(name), m_owner);
    std::lock_guard lock(m_mutex);
    const auto entry = m_entries.find(name);
    // A file that fails its check, or whose entry a concurrent write or forget has removed, is
    // deleted and reported as absent.
    if (!state || entry == m_entries.end()) {
        remove_locked(name);
        return std::nullopt;
    }
    entry->second.last_used = ++m_uses;
    std::error_code ignored;
    // The file's time keeps this use visible to the next scan after a restart.
    fs::last_write_time(path_of(name), fs::file_time_type::clock::now(), ignored);
    return state;
}

void StateStore::forget(const std::string& name) {
    std::lock_guard lock(m_mutex);
    remove_locked(name);
}

void StateStore::save(std::vector<llama_token> tokens, std::vector<std::uint8_t> state, bool standing) {
    // A state larger than the whole budget is never queued.
    if (tokens.empty() || state.empty() || state.size() > m_max_bytes) return;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back({std::move(tokens), std::move(state), standing});
    }
    m_changed.notify_all();
}

void StateStore::flush() {
    std::unique_lock lock(m_mutex);
    // Waking needs both conditions: the queue may be empty while the last state is still being
    // written.
    m_changed.wait(lock, [&] { return m_queue.empty() && !m_writing; });
}

std::size_t StateStore::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void StateStore::write_loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        // Only an empty queue ends the loop, so stopping still writes everything queued first.
        if (m_queue.empty()) return;  // stopping, and every state is written
        Pending pending = std::move(m_queue.front());
        m_queue.pop_front();
        m_writing = true;
        // The lock is released for the disk write so that readers and `save` do not wait on it.
        lock.unlock();
        write(std::move(pending));
        lock.lock();
        m_writing = false;
        // This wakes `flush` waiters as well as any further wait in this loop.
        m_changed.notify_all();
    }
}

void StateStore::write(Pending pending) {
    const std::string name = name_for(pending.tokens);
    StateHeader header;
    header.owner = m_owner;
    header.standing = pending.standing;
    header.tokens = pending.tokens;
    header.state_bytes = pending.state.size();
    header.state_checksum = checksum64(pending.state);
    {
        // A file of this name is about to be replaced: out of the index first, so that
        // nobody loads it halfway through.
        std::lock_guard lock(m_mutex);
        remove_locked(name);
    }
    // On failure the old entry has already gone and no new one is added.
    if (!write_state_file(path_of(name), header, pending.state)) return;
    std::error_code ignored;
    const std::uint64_t bytes = fs::file_size(path_of(name), ignored);

    std::lock_guard lock(m_mutex);
    // A conversation's turns each extend the one before: keep only the newest.
    std::vector<std::string> superseded;
    // Only conversation states are superseded; with the name already removed, a saved [1,2,3] is
    // dropped when [1,2,3,4,5] is written.
    for (const auto& [other, entry] : m_entries) {
        if (!entry.standing && !pending.standing && is_prefix(entry.tokens, pending.tokens))
            superseded.push_back(other);
    }
    for (const auto& other : superseded) remove_locked(other);
    m_entries[name] = Entry{std::move(pending.tokens), bytes, ++m_uses, pending.standing};
    m_total_bytes += bytes;
    // The state just written is spared, so it survives even when it alone exceeds the budget.
    keep_within_budget_locked(name);
}

// The caller must hold `m_mutex`; the file is removed even when no entry exists for it.
void StateStore::remove_locked(const std::string& name) {
    std::error_code ignored;
    fs::remove(path_of(name), ignored);
    const auto entry = m_entries.find(name);
    if (entry == m_entries.end()) return;
    m_total_bytes -= entry->second.bytes;
    m_entries.erase(entry);
}

// This evicts the lowest `last_used` entry one at a time. For example, with a budget of 100 and
// entries A (40 bytes, use 1), B (40, 2) and a new C (40, 3), the total of 120 loses A and drops
// to 80.
void StateStore::keep_within_budget_locked(const std::string& newest) {
    while (m_total_bytes > m_max_bytes && !m_entries.empty()) {
        auto oldest = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->first == newest) continue;
            if (oldest == m_entries.end() || it->second.last_used < oldest->second.last_used) oldest = it;
        }
        // Only `newest` is left, so nothing more can be evicted.
        if (oldest == m_entries.end()) break;
        remove_locked(oldest->first);
    }
}

}  // namespace quelvio::service
