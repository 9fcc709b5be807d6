#pragma once
// The one place where a model file is transferred: a URL is streamed into a
// partial file beside its destination, progress goes to the page as
// `model-progress` events, and the partial file is renamed into place only
// once the whole body has arrived. A transfer that broke off is continued
// from where it stopped (`Range` with `If-Range`), within the call and by the
// next one. One process-wide guard lets a single transfer run at a time; a
// second one fails at once instead of waiting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/command.hpp"
#include "common/poisoned_mutex.hpp"
#include "download/disk_space.hpp"

namespace quelvio {

// The page looks for exactly this phrase in a failed download command's text.
inline constexpr std::string_view download_in_progress_error = "download already in progress";
// The text of a transfer ended by cancel_downloads().
inline constexpr std::string_view download_stopped_error = "the download was stopped";

inline constexpr std::string_view model_progress_event = "model-progress";
inline constexpr std::string_view model_download_finished_event = "model-download-finished";
// {"label":…,"error":…}: a transfer that had shown progress failed; the page takes its bar away.
inline constexpr std::string_view model_download_failed_event = "model-download-failed";

inline constexpr std::size_t transfer_buffer_size = 262'144;
// Decimal on purpose: the page shows megabytes as bytes / 1,000,000.
inline constexpr std::uint64_t progress_step = 1'000'000;

// Payload of `model-progress`.
struct DownloadProgress {
    std::string label;
    std::uint64_t received = 0;
    std::uint64_t total = 0;  // 0 when the response declares no usable length

    bool operator==(const DownloadProgress&) const = default;
};

// {"label":…,"received":…,"total":…}, keys in that order.
std::string to_json(const DownloadProgress& progress);

// The guard holds no data: whoever holds it is the one running transfer.
using DownloadLock = PoisonedMutex<std::monostate>;
DownloadLock& download_lock();

// The destination with its last extension replaced by "part", in the same
// folder so that the final rename never crosses file systems:
// ggml-base.bin -> ggml-base.part, kokoro.tar.bz2 -> kokoro.tar.part.
std::filesystem::path partial_path(const std::filesystem::path& destination);

// The declared length of a `content-length` header value, or 0 when it is not
// a plain unsigned decimal number of visible ASCII characters ("+" allowed).
std::uint64_t declared_total(std::string_view content_length);

// How long a transfer may wait before it gives up, and whom it trusts.
struct TransferSettings {
    std::chrono::milliseconds connect_timeout{30'000};
    // A transfer that moves fewer than `min_rate` bytes per second, averaged over
    // `slow_period`, ends with an error: a server that sends a byte now and then
    // never keeps the guard.
    std::uint64_t min_rate = 1024;
    std::chrono::milliseconds slow_period{30'000};
    // Certificates to trust instead of the system's store. Empty: the file named
    // by the environment variable QUELVIO_CA_FILE if set, else the system's store.
    // Peers and host names are always verified, and a transfer that starts on
    // HTTPS never follows a redirect to plain HTTP.
    std::filesystem::path ca_file;
    // Space a download leaves free on its disk, so that the learner's own files can
    // still be written: a body that would eat into it is not started (or is given up),
    // with a text naming the space needed.
    std::uint64_t disk_reserve = 50'000'000;
    // A transfer that broke off after bringing bytes, from a server that named its
    // version of the file (strong ETag or Last-Modified), is taken up again from where
    // it stopped at most this many times within one call, after `resume_pause`.
    int resume_attempts = 4;
    std::chrono::milliseconds resume_pause{2'000};
};

// What a complete body must be before it takes the destination's name. A body
// that fails is deleted, and the transfer fails with a text saying why.
struct BodyCheck {
    // SHA-256 of the whole body in hexadecimal; empty: not compared.
    std::string sha256;
    // Looks at the complete partial file; returns why it is unusable, or nothing.
    std::function<std::optional<std::string>(const std::filesystem::path& file)> inspect;
};

// std::nullopt on success, otherwise the error text (the HTTP client's or the
// file system's own description, unchanged, download_in_progress_error, or a
// text starting with not_enough_disk_space_error).
using DownloadError = std::optional<std::string>;

// Streams `url` into `destination`, emitting `model-progress` through `app`.
// Blocks the calling thread for the whole transfer. The destination's folder
// must exist; an existing destination is replaced. Never emits
// `model-download-finished`: the callers decide when that is due. A failure
// after progress was shown emits `model-download-failed` with the error text.
//
// A partial file left by an earlier transfer of the same URL is continued when
// the server still has the same version (a 206 answer for exactly the missing
// bytes); any other answer starts it again from the first byte. A body shorter
// than its announced length never takes the destination's name. A disk that
// fills deletes the partial file (the space goes back to the learner) and the
// same destination is refused at once, without a request, until that space is free.
[[nodiscard]] DownloadError download_with_progress(AppHandle& app, std::string_view url,
                                                   const std::filesystem::path& destination,
                                                   std::string_view label,
                                                   const TransferSettings& settings = {},
                                                   const BodyCheck& check = {});

// Emits `model-download-finished` with a null payload; a failure to emit is ignored.
void emit_download_finished(AppHandle& app);

// Ends every transfer running now (within about a second) with download_stopped_error,
// its partial file kept for the caller to delete; transfers started later run as usual.
// For deleting the models while one of them downloads.
void cancel_downloads();

}  // namespace quelvio
