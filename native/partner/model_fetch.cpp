/*
 * Makes sure the conversation model file is present and usable, fetching it when it is not.
 * ModelFetcher::ensure checks the file's structure, then its published SHA-256, and deletes a
 * damaged file. It downloads through download_with_progress, handing the downloader a BodyCheck
 * that runs the same structural check on the received body. A mark file next to the model records
 * hash, size and modification time, so the hash is computed once per version of the file. A
 * refused download is kept under m_mutex and returned by later calls until asked is set or
 * delete_files runs.
 */
#include "partner/model_fetch.hpp"

#include <fstream>
#include <sstream>
#include <system_error>
#include <variant>

#include "download/download.hpp"
#include "download/file_digest.hpp"
#include "partner/model_check.hpp"
#include "partner/service_log.hpp"

namespace quelvio {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view progress_label = "conversation model";

fs::path verified_mark(const fs::path& model) {
    fs::path mark = model;
    mark += partner_model_verified_suffix;
    return mark;
}

// ASCII only, so the comparison and the mark don't depend on the case of the published hash.
std::string lower_case(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// "<sha256> <size> <modification time in nanoseconds>" of the file as it is now.
std::optional<std::string> identity(const fs::path& model, const std::string& sha256) {
    std::error_code error;
    const auto size = fs::file_size(model, error);
    if (error) return std::nullopt;
    const auto time = fs::last_write_time(model, error);
    if (error) return std::nullopt;
    std::ostringstream text;
    // Any change of size or modification time changes this line, so an old mark stops matching.
    text << lower_case(sha256) << ' ' << size << ' ' << time.time_since_epoch().count();
    return text.str();
}

// A missing or empty mark, or a model whose size or time can't be read, counts as not verified.
bool marked_verified(const fs::path& model, const std::string& sha256) {
    std::ifstream in(verified_mark(model));
    std::string line;
    if (!std::getline(in, line)) return false;
    auto now = identity(model, sha256);
    return now && *now == line;
}

// Best effort: if the mark can't be written, the next start hashes again.
void mark_verified(const fs::path& model, const std::string& sha256) {
    auto now = identity(model, sha256);
    if (!now) return;
    std::ofstream out(verified_mark(model), std::ios::trunc);
    out << *now << '\n';
}

std::string cannot_read(const fs::path& model, const std::string& why) {
    return "can't read " + model.string() + ": " + why;
}

// Whether the file on disk is the published one (hashed once, then by its mark).
ModelState check_published_hash(const fs::path& model, const std::string& sha256) {
    if (marked_verified(model, sha256)) return ModelWhole{};
    auto digest = sha256_of_file(model);
    if (auto* failed = std::get_if<FileReadError>(&digest)) return ModelUnreadable{failed->why};
    const std::string& actual = std::get<std::string>(digest);
    if (actual != lower_case(sha256))
        return ModelDamaged{"its SHA-256 is " + actual + ", expected " + lower_case(sha256)};
    // Marked only after a match, so a wrong file is hashed again at every check.
    mark_verified(model, sha256);
    return ModelWhole{};
}

// The downloader's look at a complete body; `damaged` tells a verdict on the body from a
// file that could not be looked at (deleted meanwhile, unreadable).
std::optional<std::string> usable_or_why(const fs::path& file, bool& damaged) {
    const ModelState state = check_conversation_model(file);
    if (std::holds_alternative<ModelWhole>(state)) return std::nullopt;
    if (auto* bad = std::get_if<ModelDamaged>(&state)) {
        // Set only for a verdict on the body itself, not when the file couldn't be looked at.
        damaged = true;
        return bad->why;
    }
    if (auto* unreadable = std::get_if<ModelUnreadable>(&state)) return cannot_read(file, unreadable->why);
    return std::string("the file disappeared");
}

// Matches the downloader's refusal text by its opening words, so it depends on that wording.
bool is_checksum_mismatch(const std::string& error) {
    return error.starts_with("the downloaded file is not the expected one");
}

}  // namespace

Result<ModelFetcher::Fetched> ModelFetcher::ensure(AppHandle& app, const fs::path& model,
                                                   const ModelSource& source, const fs::path& log,
                                                   bool asked) {
    ModelState state = check_conversation_model(model);
    if (std::holds_alternative<ModelWhole>(state) && !source.sha256.empty())
        state = check_published_hash(model, source.sha256);
    if (std::holds_alternative<ModelWhole>(state)) return Fetched::already_whole;
    // An unreadable file is kept, since it may be whole.
    if (auto* unreadable = std::get_if<ModelUnreadable>(&state))
        return Failure{cannot_read(model, unreadable->why)};
    if (auto* bad = std::get_if<ModelDamaged>(&state)) {
        append_log_line(log, "the conversation model " + model.string() + " is not usable (" + bad->why +
                                 "); it is deleted and fetched again");
        // Also removes the partial download and the mark, and clears any refusal.
        delete_files(model);
    }

    {
        std::lock_guard lock(m_mutex);
        // A user's explicit request clears the remembered refusal and tries again.
        if (asked) m_refused.reset();
        // Without a request, the same refused body is not downloaded over and over.
        if (m_refused) return Failure{*m_refused};
    }
    bool damaged_body = false;
    BodyCheck check;
    check.sha256 = source.sha256;
    check.inspect = [&damaged_body](const fs::path& file) { return usable_or_why(file, damaged_body); };
    auto failure = download_with_progress(app, source.url, model, progress_label, TransferSettings{}, check);
    if (failure) {
        // Only refusals of the body are remembered. Network failures are not, so the next call
        // tries again.
        if (damaged_body || is_checksum_mismatch(*failure)) {
            append_log_line(
                log, "the conversation model fetched from " + source.url + " was refused: " + *failure);
            std::lock_guard lock(m_mutex);
            m_refused = *failure;
        }
        return Failure{*failure};
    }
    // Checked as it arrived: the mark spares the next start the hashing.
    if (!source.sha256.empty()) mark_verified(model, source.sha256);
    return Fetched::downloaded;
}

// Removes the model, its partial download and its mark, and forgets any refusal, so the next
// ensure starts fresh.
void ModelFetcher::delete_files(const fs::path& model) {
    std::error_code ignored;  // a missing file is the normal case
    fs::remove(model, ignored);
    fs::remove(partial_path(model), ignored);
    fs::remove(verified_mark(model), ignored);
    std::lock_guard lock(m_mutex);
    m_refused.reset();
}

}  // namespace quelvio
