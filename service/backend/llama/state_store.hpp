#pragma once
// The folder of saved sequences (--state-dir), so that a conversation, and the standing
// prompts, need not be read again after a restart. Files are written on a thread of the
// store's own; the engine only copies the state out of the context and hands it over.
#include <llama.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "backend/llama/state_file.hpp"

namespace quelvio::service {

class StateStore {
public:
    // Looks the folder over (creating it when missing): files that are cut, damaged, of an
    // older format or of another model or context are deleted. `max_bytes` bounds the
    // folder; the least recently used states go first.
    StateStore(std::filesystem::path folder, std::uint64_t max_bytes, StateOwner owner);
    ~StateStore();  // writes what is queued first
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    struct Match {
        std::string name;
        std::vector<llama_token> tokens;  // the saved sequence's tokens
        std::size_t shared = 0;           // how many of them begin the prompt
    };
    // The saved state sharing the longest beginning with `prompt`, if any shares one.
    std::optional<Match> best_match(std::span<const llama_token> prompt) const;

    // The state bytes of `name`, checked; a file that fails the check is deleted. A state
    // that is used counts as used now for the least-recently-used order.
    std::optional<std::vector<std::uint8_t>> load(const std::string& name);
    void forget(const std::string& name);

    // Queues a sequence's state for writing. A conversation's newer state replaces the
    // saved states it extends.
    void save(std::vector<llama_token> tokens, std::vector<std::uint8_t> state, bool standing);
    std::uint64_t max_bytes() const { return m_max_bytes; }

    // Blocks until every queued state is written (tests).
    void flush();
    std::size_t size() const;  // states on disk (tests)

private:
    struct Entry {
        std::vector<llama_token> tokens;
        std::uint64_t bytes = 0;
        std::uint64_t last_used = 0;
        bool standing = false;
    };
    struct Pending {
        std::vector<llama_token> tokens;
        std::vector<std::uint8_t> state;
        bool standing = false;
    };

    void scan();
    void write_loop();
    void write(Pending pending);
    void remove_locked(const std::string& name);
    void keep_within_budget_locked(const std::string& newest);
    std::filesystem::path path_of(const std::string& name) const { return m_folder / name; }

    const std::filesystem::path m_folder;
    const std::uint64_t m_max_bytes;
    const StateOwner m_owner;

    mutable std::mutex m_mutex;  // guards everything below
    std::condition_variable m_changed;
    std::map<std::string, Entry> m_entries;
    std::uint64_t m_total_bytes = 0;
    std::uint64_t m_uses = 0;
    std::deque<Pending> m_queue;
    bool m_writing = false;
    bool m_stopping = false;

    std::thread m_writer;
};

}  // namespace quelvio::service
