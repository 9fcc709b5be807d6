#include "download/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "download/content_range.hpp"
#include "download/resume_record.hpp"

namespace quelvio {

namespace {

constexpr long max_redirects = 10;
constexpr const char* user_agent = "Quelvio/0.1.0";

std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// SHA-256 of the body, computed as it is written, so the file is never read twice.
class BodyDigest {
public:
    // False when the digest cannot be set up: the caller fails rather than skip the check.
    bool start() {
        m_context.reset(EVP_MD_CTX_new());
        return m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
    }
    bool active() const { return m_context != nullptr; }
    void add(const char* data, std::size_t size) { EVP_DigestUpdate(m_context.get(), data, size); }

    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(m_context.get(), digest.data(), &length) != 1) return {};
        std::string text;
        char pair[3];
        for (unsigned int i = 0; i < length; ++i) {
            std::snprintf(pair, sizeof pair, "%02x", digest[i]);
            text += pair;
        }
        return text;
    }

private:
    DigestContext m_context;
};

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return m_fd; }
    bool is_open() const { return m_fd >= 0; }

    // Closes and reports the error a deferred write may only reveal here.
    int close() {
        if (m_fd < 0) return 0;
        int result = ::close(std::exchange(m_fd, -1));
        return result == 0 ? 0 : errno;
    }

private:
    void reset() {
        if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    }
    int m_fd = -1;
};

void emit_ignoring_failure(AppHandle& app, std::string_view event, std::string payload) {
    try {
        app.emit(event, std::move(payload));
    } catch (...) {
        // Progress is a courtesy to the page; the transfer goes on without it.
    }
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

// One call's transfer: one or more requests (attempts), each continuing the partial
// file where the one before it stopped when the server allows it.
struct Transfer {
    Transfer(AppHandle& app, std::string url, std::filesystem::path destination, std::string_view label,
             const TransferSettings& settings)
        : app(app),
          url(std::move(url)),
          destination(std::move(destination)),
          partial(partial_path(this->destination)),
          settings(settings),
          progress{std::string(label), 0, 0} {}

    AppHandle& app;
    const std::string url;
    const std::filesystem::path destination;
    const std::filesystem::path partial;
    const TransferSettings& settings;
    DownloadProgress progress;
    std::uint64_t last_report = 0;
    bool want_digest = false;
    BodyDigest digest;

    // Of the current attempt. `offset` is where its body starts in the whole file:
    // the size of the partial file it asked to continue, or 0.
    std::uint64_t offset = 0;
    std::string validator;  // sent as If-Range when offset > 0
    // The latest response's headers: redirects and interim answers each bring their
    // own, and only the last one counts.
    long status = 0;
    std::optional<std::string> content_length;
    std::optional<std::string> content_range;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    FileDescriptor file;
    std::uint64_t attempt_bytes = 0;
    // Set when the file system, not the connection, ended the transfer.
    std::optional<std::string> file_error;
    // A 206 answer for other bytes than the missing ones: the file starts again.
    bool range_refused = false;
    // An exception may not unwind through the HTTP client; it is carried past it.
    std::exception_ptr failure;

    // The slow-transfer check: the window started at `window_start` with
    // `window_bytes` received, and needs `window_quota` more bytes before `slow_period` ends.
    curl_off_t window_quota = 0;
    std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
    curl_off_t window_bytes = 0;
    bool too_slow = false;
    // cancel_downloads() calls before this transfer began, and whether one came since.
    std::uint64_t cancels_at_start = 0;
    bool cancelled = false;

    void report() {
        last_report = progress.received;
        emit_ignoring_failure(app, model_progress_event, to_json(progress));
    }

    // Where the next attempt starts: the end of a partial file of the same URL whose
    // server named its version, or the first byte.
    void begin_attempt() {
        offset = 0;
        validator.clear();
        std::error_code error;
        const auto status_of = std::filesystem::symlink_status(partial, error);
        if (!error && std::filesystem::is_regular_file(status_of)) {
            const auto size = std::filesystem::file_size(partial, error);
            auto record = read_resume_record(partial.string());
            if (!error && size > 0 && record && record->url == url) {
                offset = size;
                validator = record->validator;
            }
        }
        status = 0;
        content_length.reset();
        content_range.reset();
        etag.reset();
        last_modified.reset();
        attempt_bytes = 0;
        range_refused = false;
        too_slow = false;
        window_start = std::chrono::steady_clock::now();
        window_bytes = 0;
    }

    // The version the server gave this body, good for If-Range: a strong ETag, else the date.
    std::string answer_validator() const {
        if (etag && !etag->empty() && !etag->starts_with("W/")) return *etag;
        if (last_modified && !last_modified->empty()) return *last_modified;
        return {};
    }

    // Gives the partial file's space back and refuses this destination until what it
    // needs is free: the whole body and the reserve, or (the length unknown) more than
    // the disk took before it filled.
    void run_out_of_space() {
        file = FileDescriptor();
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        const std::uint64_t free = free_bytes(partial.parent_path()).value_or(0);
        const std::uint64_t needed = progress.total > 0
                                         ? progress.total + settings.disk_reserve
                                         : progress.received + settings.disk_reserve + progress_step;
        // When the file system's count disagrees (a quota, a device that is always
        // full), there is nothing to wait for: the next call simply tries again.
        if (needed > free) remember_shortage(destination, needed);
        file_error = disk_space_text(progress.label, needed, free);
    }

    // The partial file is opened only once the final response has been accepted, so a
    // refused request leaves the disk as it was.
    bool open_partial() {
        if (file.is_open()) return true;
        const bool continuing = status == 206;
        if (continuing) {
            auto range = content_range ? parse_content_range(*content_range) : std::nullopt;
            if (offset == 0 || !range || range->first != offset) {
                range_refused = true;
                return false;
            }
            progress.total = range->whole;
        } else {
            offset = 0;
            progress.total = content_length ? declared_total(*content_length) : 0;
        }
        progress.received = offset;
        last_report = offset;
        if (!has_room()) return false;

        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (continuing ? O_APPEND : O_TRUNC);
        int fd = ::open(partial.c_str(), flags, 0644);
        if (fd < 0) {
            file_error = system_error_text(errno);
            return false;
        }
        file = FileDescriptor(fd);
        if (continuing) {
            if (want_digest && !digest_existing_bytes()) return false;
            report();
        } else {
            if (want_digest && !digest.start()) {
                file_error = "SHA-256 is not available";
                return false;
            }
            // Without a version to ask for, a later attempt could not know it continues
            // the same file: no record, and the file is fetched again from the start.
            const std::string version = answer_validator();
            if (version.empty() || !write_resume_record(fd, {url, version})) remove_resume_record(fd);
        }
        return true;
    }

    // A body of known length must fit beside the reserve; a partial file that is about
    // to be replaced counts as free.
    bool has_room() {
        if (progress.total == 0 || progress.total < offset) return true;
        auto free = free_bytes(partial.parent_path());
        if (!free) return true;
        std::uint64_t reusable = 0;
        if (offset == 0) {
            std::error_code error;
            const auto size = std::filesystem::file_size(partial, error);
            if (!error) reusable = size;
        }
        const std::uint64_t wanted = progress.total - offset + settings.disk_reserve;
        if (*free + reusable >= wanted) return true;
        run_out_of_space();
        return false;
    }

    // The SHA-256 covers the whole body, so the bytes an earlier attempt wrote go in first.
    bool digest_existing_bytes() {
        if (!digest.start()) {
            file_error = "SHA-256 is not available";
            return false;
        }
        FileDescriptor in(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.is_open()) {
            file_error = system_error_text(errno);
            return false;
        }
        std::vector<char> buffer(transfer_buffer_size);
        std::uint64_t left = offset;
        while (left > 0) {
            const ssize_t got = ::read(in.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                file_error = system_error_text(errno);
                return false;
            }
            if (got == 0) {  // shorter than when the attempt began: start again
                range_refused = true;
                return false;
            }
            digest.add(buffer.data(), static_cast<std::size_t>(got));
            left -= static_cast<std::uint64_t>(got);
        }
        return true;
    }

    bool write_all(const char* data, std::size_t size) {
        while (size > 0) {
            ssize_t written = ::write(file.get(), data, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                if (errno == ENOSPC || errno == EDQUOT) {
                    run_out_of_space();
                    return false;
                }
                file_error = system_error_text(errno);
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    // Drops the partial file so that the next attempt starts from the first byte.
    void discard_partial() {
        file = FileDescriptor();
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
    }
};

std::string header_value(std::string_view line, std::string_view name) {
    return std::string(trim(line.substr(name.size())));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    try {
        if (line.starts_with("HTTP/")) {
            transfer.content_length.reset();
            transfer.content_range.reset();
            transfer.etag.reset();
            transfer.last_modified.reset();
            transfer.status = 0;
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                long code = 0;
                const auto digits = line.substr(space + 1, 3);
                std::from_chars(digits.data(), digits.data() + digits.size(), code);
                transfer.status = code;
            }
        } else if (starts_with_ignoring_case(line, "content-length:")) {
            transfer.content_length = header_value(line, "content-length:");
        } else if (starts_with_ignoring_case(line, "content-range:")) {
            transfer.content_range = header_value(line, "content-range:");
        } else if (starts_with_ignoring_case(line, "etag:")) {
            transfer.etag = header_value(line, "etag:");
        } else if (starts_with_ignoring_case(line, "last-modified:")) {
            transfer.last_modified = header_value(line, "last-modified:");
        }
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    try {
        if (!transfer.open_partial()) return 0;
        if (!transfer.write_all(data, bytes)) return 0;
        if (transfer.want_digest) transfer.digest.add(data, bytes);
        transfer.progress.received += bytes;
        transfer.attempt_bytes += bytes;
        if (transfer.progress.received - transfer.last_report >= progress_step) transfer.report();
        return bytes;
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
}

// Bumped by cancel_downloads(): a transfer that started under another count ends.
std::atomic<std::uint64_t> g_cancels{0};

// The client's own low-speed check does not count the wait for the first byte
// the same way; one window at a time keeps the rule exact: each `slow_period`
// must bring `min_rate` bytes per second on average, headers and waits included.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (g_cancels.load() != transfer.cancels_at_start) {
        transfer.cancelled = true;
        return 1;
    }
    auto now = std::chrono::steady_clock::now();
    if (received - transfer.window_bytes >= transfer.window_quota) {
        transfer.window_start = now;
        transfer.window_bytes = received;
    } else if (now - transfer.window_start >= transfer.settings.slow_period) {
        transfer.too_slow = true;
        return 1;
    }
    return 0;
}

std::string too_slow_text(const TransferSettings& settings) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(settings.slow_period.count()) / 1000.0);
    return "the transfer was too slow: less than " + std::to_string(settings.min_rate) +
           " bytes per second over " + seconds + " seconds";
}

bool is_https(std::string_view url) { return lower_case(url.substr(0, 8)) == "https://"; }

// Runs the caller's checks on the complete partial file. A file that fails is
// deleted: it would only ever fail again.
DownloadError check_body(Transfer& transfer, const BodyCheck& check) {
    std::optional<std::string> why;
    if (transfer.want_digest) {
        const std::string expected = lower_case(check.sha256);
        const std::string actual = transfer.digest.hex();
        if (actual != expected)
            why = "the downloaded file is not the expected one: its SHA-256 is " + actual + ", expected " +
                  expected;
    }
    if (!why && check.inspect) {
        if (auto unusable = check.inspect(transfer.partial))
            why = "the downloaded file is not usable: " + *unusable;
    }
    if (!why) return std::nullopt;
    std::error_code ignored;
    std::filesystem::remove(transfer.partial, ignored);
    return why;
}

std::filesystem::path trusted_certificates(const TransferSettings& settings) {
    if (!settings.ca_file.empty()) return settings.ca_file;
    if (const char* from_environment = std::getenv("QUELVIO_CA_FILE"); from_environment && *from_environment)
        return from_environment;
    return {};
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// How one attempt ended.
struct AttemptEnd {
    enum class Kind { complete, failed, broke_off, start_again } kind;
    std::string error;  // for failed and broke_off
};

AttemptEnd run_attempt(Transfer& transfer) {
    CurlHandle curl(curl_easy_init());
    if (!curl) return {AttemptEnd::Kind::failed, curl_easy_strerror(CURLE_FAILED_INIT)};
    const TransferSettings& settings = transfer.settings;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::filesystem::path ca_file = trusted_certificates(settings);
    const bool secure = is_https(transfer.url);

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // What began over TLS stays over TLS.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // several threads may transfer; no SIGALRM for time limits
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(transfer_buffer_size));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    transfer.window_quota = static_cast<curl_off_t>(std::max<std::uint64_t>(
        1, settings.min_rate * static_cast<std::uint64_t>(settings.slow_period.count()) / 1000));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca_text = ca_file.string();
    if (!ca_text.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_text.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    // The rest of the file, only while the server still has the version it came from.
    HeaderList headers;
    const std::string range = std::to_string(transfer.offset) + "-";
    if (transfer.offset > 0) {
        const std::string if_range = "If-Range: " + transfer.validator;
        headers.reset(curl_slist_append(nullptr, if_range.c_str()));
        if (!headers) throw std::bad_alloc();
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    }

    CURLcode result = curl_easy_perform(h);
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.file_error) return {AttemptEnd::Kind::failed, *transfer.file_error};
    if (transfer.range_refused) return {AttemptEnd::Kind::start_again, {}};
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // The saved bytes no longer fit the server's file.
    if (result == CURLE_HTTP_RETURNED_ERROR && code == 416 && transfer.offset > 0)
        return {AttemptEnd::Kind::start_again, {}};
    if (transfer.cancelled) return {AttemptEnd::Kind::failed, std::string(download_stopped_error)};
    if (transfer.too_slow) return {AttemptEnd::Kind::broke_off, too_slow_text(settings)};
    if (result == CURLE_UNSUPPORTED_PROTOCOL && secure)
        return {AttemptEnd::Kind::failed, "refused a redirect from HTTPS to an address that is not HTTPS"};
    if (result == CURLE_HTTP_RETURNED_ERROR || result == CURLE_TOO_MANY_REDIRECTS)
        return {AttemptEnd::Kind::failed, error_buffer[0] ? error_buffer : curl_easy_strerror(result)};
    if (result != CURLE_OK)
        return {AttemptEnd::Kind::broke_off, error_buffer[0] ? error_buffer : curl_easy_strerror(result)};

    // An empty body never reaches on_body, yet it still makes an (empty) file.
    if (!transfer.open_partial()) {
        if (transfer.range_refused) return {AttemptEnd::Kind::start_again, {}};
        return {AttemptEnd::Kind::failed,
                transfer.file_error.value_or("the partial file could not be opened")};
    }
    if (transfer.progress.total > 0 && transfer.progress.received != transfer.progress.total)
        return {AttemptEnd::Kind::broke_off, "the body ended after " +
                                                 std::to_string(transfer.progress.received) + " of " +
                                                 std::to_string(transfer.progress.total) + " bytes"};
    return {AttemptEnd::Kind::complete, {}};
}

DownloadError transfer_locked(AppHandle& app, std::string_view url, const std::filesystem::path& destination,
                              std::string_view label, const TransferSettings& settings,
                              const BodyCheck& check) {
    global_init_once();
    if (!check.sha256.empty() && !is_sha256_hex(lower_case(check.sha256)))
        return "the expected checksum is not a SHA-256 in hexadecimal: " + check.sha256;
    // The disk was full for this file, and nothing has been freed since: no request.
    if (auto shortage = shortage_still_there(destination, label)) return shortage;

    Transfer transfer(app, std::string(url), destination, label, settings);
    transfer.cancels_at_start = g_cancels.load();
    transfer.want_digest = !check.sha256.empty();
    if (transfer.want_digest && !transfer.digest.start()) return std::string("SHA-256 is not available");

    int resumptions = 0;
    bool started_again = false;
    for (;;) {
        transfer.begin_attempt();
        const AttemptEnd end = run_attempt(transfer);
        if (end.kind == AttemptEnd::Kind::complete) break;
        if (end.kind == AttemptEnd::Kind::failed) return end.error;
        if (end.kind == AttemptEnd::Kind::start_again) {
            // Once per call: a server that keeps answering other ranges is not chased.
            transfer.discard_partial();
            if (started_again) return std::string("the server did not send the missing part of the file");
            started_again = true;
            continue;
        }
        // Broke off: continued only when this attempt brought bytes and left a partial
        // file that the next one can ask for by its version.
        transfer.file = FileDescriptor();
        const bool resumable = transfer.attempt_bytes > 0 && read_resume_record(transfer.partial.string());
        if (!resumable || resumptions >= settings.resume_attempts) return end.error;
        ++resumptions;
        std::this_thread::sleep_for(settings.resume_pause);
        if (g_cancels.load() != transfer.cancels_at_start) return std::string(download_stopped_error);
    }

    transfer.report();
    remove_resume_record(transfer.file.get());
    if (int error_number = transfer.file.close()) return system_error_text(error_number);
    if (auto unusable = check_body(transfer, check)) return unusable;

    std::error_code error;
    std::filesystem::rename(transfer.partial, destination, error);
    if (error) return error.message();
    return std::nullopt;
}

}  // namespace

std::string to_json(const DownloadProgress& progress) {
    nlohmann::ordered_json payload;
    payload["label"] = progress.label;
    payload["received"] = progress.received;
    payload["total"] = progress.total;
    return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

DownloadLock& download_lock() {
    static DownloadLock lock;
    return lock;
}

std::filesystem::path partial_path(const std::filesystem::path& destination) {
    std::filesystem::path partial = destination;
    partial.replace_extension("part");
    return partial;
}

std::uint64_t declared_total(std::string_view content_length) {
    std::string_view value = trim(content_length);
    if (value.empty()) return 0;
    for (char c : value)
        if (c < '!' || c > '~') return 0;
    if (value.front() == '+') value.remove_prefix(1);
    if (value.empty() || value.front() < '0' || value.front() > '9') return 0;
    std::uint64_t total = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), total);
    if (error != std::errc() || end != value.data() + value.size()) return 0;
    return total;
}

namespace {

// The application as a transfer sees it, noting whether the page was shown progress.
class ProgressSeen final : public AppHandle {
public:
    explicit ProgressSeen(AppHandle& app) : m_app(app) {}
    std::filesystem::path data_dir() const override { return m_app.data_dir(); }
    void emit(std::string_view event, std::string json_payload) override {
        if (event == model_progress_event) m_shown = true;
        m_app.emit(event, std::move(json_payload));
    }
    bool shown() const { return m_shown; }

private:
    AppHandle& m_app;
    bool m_shown = false;
};

std::string failed_payload(std::string_view label, const std::string& error) {
    nlohmann::ordered_json payload;
    payload["label"] = label;
    payload["error"] = error;
    return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

DownloadError download_with_progress(AppHandle& app, std::string_view url,
                                     const std::filesystem::path& destination, std::string_view label,
                                     const TransferSettings& settings, const BodyCheck& check) {
    auto guard = download_lock().try_lock();
    if (!guard || download_lock().failed()) return std::string(download_in_progress_error);
    ProgressSeen seen(app);
    auto failure = transfer_locked(seen, url, destination, label, settings, check);
    // A bar the page shows for this transfer would otherwise stay at its last value.
    if (failure && seen.shown())
        emit_ignoring_failure(app, model_download_failed_event, failed_payload(label, *failure));
    return failure;
}

void cancel_downloads() { g_cancels.fetch_add(1); }

void emit_download_finished(AppHandle& app) {
    emit_ignoring_failure(app, model_download_finished_event, "null");
}

}  // namespace quelvio
