#include "store/store.hpp"

#include <algorithm>

#include "store/recovery.hpp"

namespace quelvio {

using store::OpenMode;

namespace {

bool opened_for_writing(OpenMode mode) {
    return mode == OpenMode::read_write || mode == OpenMode::read_write_refused;
}

}  // namespace

void Store::open(const std::filesystem::path& folder) {
    if (opened_for_writing(m_connection.mode)) return;
    // The read-only handle goes first, so that it never reads beside the new one.
    m_connection = {};
    m_connection = store::open_database(folder / store_file_name);
}

std::optional<std::string> Store::write_refusal() const {
    if (m_damaged) return m_damaged;
    if (m_handed_partial)
        return std::string("the latest stored changes could not be read, so nothing is written over them");
    if (opened_for_writing(m_connection.mode)) return std::nullopt;
    return m_connection.reason.empty() ? "the store cannot be written" : m_connection.reason;
}

StoreSnapshot Store::snapshot(bool* damaged) {
    StoreSnapshot snapshot;
    snapshot.writable = m_connection.writable() && !m_damaged;
    snapshot.error = m_damaged.value_or(m_connection.reason);
    if (damaged) *damaged = m_connection.damaged;
    if (!m_connection.db) return snapshot;
    store::Contents contents = store::read_contents(m_connection.db.get());
    snapshot.entries = std::move(contents.entries);
    snapshot.imported = contents.imported;
    if (contents.error && snapshot.error.empty()) snapshot.error = *contents.error;
    if (damaged && contents.damaged) *damaged = true;
    return snapshot;
}

StoreSnapshot Store::recover(const std::filesystem::path& folder, StoreSnapshot damaged) {
    const std::filesystem::path file = folder / store_file_name;
    // Closing would copy what this run wrote into the journal (the opening's mark) into
    // the damaged file; it is set aside as it was, its journal beside it.
    if (m_connection.db)
        sqlite3_db_config(m_connection.db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    m_connection = {};
    auto outcome = store::recover_store(file);
    if (auto* recovery = std::get_if<store::Recovery>(&outcome)) {
        open(folder);
        StoreSnapshot recovered = snapshot();
        recovered.damaged_copy = recovery->damaged_copy.string();
        return recovered;
    }
    // Left where it was: read what can be read, and never write into it.
    const std::string& why = std::get<std::string>(outcome);
    m_damaged = "the history file is damaged (" + damaged.error + "), and " + why;
    open(folder);
    damaged.entries.clear();
    if (m_connection.db) damaged.entries = store::salvage_entries(m_connection.db.get()).entries;
    std::sort(damaged.entries.begin(), damaged.entries.end(),
              [](const store::Entry& a, const store::Entry& b) { return a.key < b.key; });
    damaged.writable = false;
    damaged.error = *m_damaged;
    return damaged;
}

StoreSnapshot Store::load(const std::filesystem::path& folder) {
    std::lock_guard lock(m_mutex);
    open(folder);
    m_handed_partial = m_connection.partial;
    bool damaged = false;
    StoreSnapshot loaded = snapshot(&damaged);
    if (!damaged || m_damaged) return loaded;
    return recover(folder, std::move(loaded));
}

std::optional<std::string> Store::write(const std::filesystem::path& folder, std::span<const store::Op> ops) {
    std::lock_guard lock(m_mutex);
    open(folder);
    if (auto refusal = write_refusal()) return refusal;
    auto error = store::write_ops(m_connection.db.get(), ops);
    m_connection.mode = error ? OpenMode::read_write_refused : OpenMode::read_write;
    m_connection.reason = error.value_or("");
    return error;
}

StoreSnapshot Store::import(const std::filesystem::path& folder, std::span<const store::Entry> entries) {
    std::lock_guard lock(m_mutex);
    open(folder);
    if (!write_refusal()) {
        auto error = store::import_entries(m_connection.db.get(), entries).error;
        m_connection.mode = error ? OpenMode::read_write_refused : OpenMode::read_write;
        m_connection.reason = error.value_or("");
    }
    StoreSnapshot result = snapshot();
    if (auto refusal = write_refusal(); refusal && result.error.empty()) result.error = *refusal;
    return result;
}

}  // namespace quelvio
