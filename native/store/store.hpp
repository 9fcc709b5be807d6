#pragma once
// The page's stored data (conversations, saved corrections, settings, voice, the
// welcome flag) in one SQLite file of the application data folder, store.sqlite3:
// the same keys and JSON text values the page used to keep in the web view's
// storage. Opened on first use; when the disk refuses writes it is still read.

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace quelvio {

inline constexpr std::string_view store_file_name = "store.sqlite3";

struct StoreSnapshot {
    std::vector<store::Entry> entries;  // ordered by key
    bool imported = false;
    bool writable = false;
    std::string error;  // why it cannot be written, or read; empty when all is well
    // Set by the load that found the file damaged: where the damaged file was kept. The
    // entries are then what could be read from it, already in a new file.
    std::string damaged_copy;
};

// The managed state of the store commands. Every call holds the store's lock, so
// calls never overlap; their order is the order the bridge hands them over.
class Store {
public:
    Store() = default;
    ~Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Everything stored. Opens the file in `folder` on first use, and again, for writing,
    // while it could not be written.
    StoreSnapshot load(const std::filesystem::path& folder);

    // The ops in one transaction: all of them or, with the error text, none. A store
    // that could not be written before is opened for writing again first. Refused while
    // the last snapshot lacked stored changes: the page's values are built on it.
    std::optional<std::string> write(const std::filesystem::path& folder, std::span<const store::Op> ops);

    // Once only: the entries not stored yet, and the marker. Answers the snapshot after
    // it; `imported` stays false and `error` says why when the import could not be written.
    StoreSnapshot import(const std::filesystem::path& folder, std::span<const store::Entry> entries);

private:
    // Opens the file unless it is open for writing already.
    void open(const std::filesystem::path& folder);
    // `damaged`, when given, tells whether reading ran into damaged pages.
    StoreSnapshot snapshot(bool* damaged = nullptr);
    // The file is damaged: set it aside and load what could be read from it, or, when it
    // cannot be set aside, hand out what reads and write nothing into it.
    StoreSnapshot recover(const std::filesystem::path& folder, StoreSnapshot damaged);
    // Why a write cannot even be tried; nullopt when it can.
    std::optional<std::string> write_refusal() const;

    std::mutex m_mutex;
    store::Connection m_connection;
    bool m_handed_partial = false;
    // Found damaged but could not be set aside: never written in this run.
    std::optional<std::string> m_damaged;
};

}  // namespace quelvio
