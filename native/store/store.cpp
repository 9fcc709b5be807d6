#include "store/store.hpp"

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
    if (m_handed_partial)
        return std::string("the latest stored changes could not be read, so nothing is written over them");
    if (opened_for_writing(m_connection.mode)) return std::nullopt;
    return m_connection.reason.empty() ? "the store cannot be written" : m_connection.reason;
}

StoreSnapshot Store::snapshot() {
    StoreSnapshot snapshot;
    snapshot.writable = m_connection.writable();
    snapshot.error = m_connection.reason;
    if (!m_connection.db) return snapshot;
    store::Contents contents = store::read_contents(m_connection.db.get());
    snapshot.entries = std::move(contents.entries);
    snapshot.imported = contents.imported;
    if (contents.error && snapshot.error.empty()) snapshot.error = *contents.error;
    return snapshot;
}

StoreSnapshot Store::load(const std::filesystem::path& folder) {
    std::lock_guard lock(m_mutex);
    open(folder);
    m_handed_partial = m_connection.partial;
    return snapshot();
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
