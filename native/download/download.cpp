#include "download/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <utility>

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

struct Transfer {
    Transfer(AppHandle& app, std::filesystem::path partial, std::string_view label)
        : app(app), partial(std::move(partial)), progress{std::string(label), 0, 0} {}

    AppHandle& app;
    std::filesystem::path partial;
    DownloadProgress progress;
    std::uint64_t last_report = 0;
    // The `content-length` of the latest response: redirects and interim
    // answers each bring their own headers, and only the last one counts.
    std::optional<std::string> content_length;
    FileDescriptor file;
    // Set when the file system, not the connection, ended the transfer.
    std::optional<std::string> file_error;
    // An exception may not unwind through the HTTP client; it is carried past it.
    std::exception_ptr failure;

    // The slow-transfer check: the window started at `window_start` with
    // `window_bytes` received, and needs `window_quota` more bytes before `slow_period` ends.
    std::chrono::milliseconds slow_period{0};
    curl_off_t window_quota = 0;
    std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
    curl_off_t window_bytes = 0;
    bool too_slow = false;

    BodyDigest digest;

    void report() {
        last_report = progress.received;
        emit_ignoring_failure(app, model_progress_event, to_json(progress));
    }

    // The partial file is created only once the final response has been
    // accepted, so a refused request leaves the disk as it was.
    bool open_partial() {
        if (file.is_open()) return true;
        progress.total = content_length ? declared_total(*content_length) : 0;
        int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            file_error = system_error_text(errno);
            return false;
        }
        file = FileDescriptor(fd);
        return true;
    }

    bool write_all(const char* data, std::size_t size) {
        while (size > 0) {
            ssize_t written = ::write(file.get(), data, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                file_error = system_error_text(errno);
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    try {
        if (line.starts_with("HTTP/")) {
            transfer.content_length.reset();
        } else if (starts_with_ignoring_case(line, "content-length:")) {
            transfer.content_length = std::string(line.substr(std::string_view("content-length:").size()));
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
        if (transfer.digest.active()) transfer.digest.add(data, bytes);
        transfer.progress.received += bytes;
        if (transfer.progress.received - transfer.last_report >= progress_step) transfer.report();
        return bytes;
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
}

// The client's own low-speed check does not count the wait for the first byte
// the same way; one window at a time keeps the rule exact: each `slow_period`
// must bring `min_rate` bytes per second on average, headers and waits included.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    if (received - transfer.window_bytes >= transfer.window_quota) {
        transfer.window_start = now;
        transfer.window_bytes = received;
    } else if (now - transfer.window_start >= transfer.slow_period) {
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
    if (transfer.digest.active()) {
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

DownloadError transfer_locked(AppHandle& app, std::string_view url, const std::filesystem::path& destination,
                              std::string_view label, const TransferSettings& settings,
                              const BodyCheck& check) {
    global_init_once();
    CurlHandle curl(curl_easy_init());
    if (!curl) return std::string(curl_easy_strerror(CURLE_FAILED_INIT));

    Transfer transfer(app, partial_path(destination), label);
    if (!check.sha256.empty()) {
        if (!is_sha256_hex(lower_case(check.sha256)))
            return "the expected checksum is not a SHA-256 in hexadecimal: " + check.sha256;
        if (!transfer.digest.start()) return std::string("SHA-256 is not available");
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string url_text(url);
    std::filesystem::path ca_file = trusted_certificates(settings);
    const bool secure = is_https(url);

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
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
    transfer.slow_period = settings.slow_period;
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

    CURLcode result = curl_easy_perform(h);
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.file_error) return transfer.file_error;
    if (transfer.too_slow) return too_slow_text(settings);
    if (result == CURLE_UNSUPPORTED_PROTOCOL && secure)
        return std::string("refused a redirect from HTTPS to an address that is not HTTPS");
    if (result != CURLE_OK) return std::string(error_buffer[0] ? error_buffer : curl_easy_strerror(result));

    // An empty body never reaches on_body, yet it still makes an (empty) file.
    if (!transfer.open_partial()) return transfer.file_error;
    transfer.report();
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

DownloadError download_with_progress(AppHandle& app, std::string_view url,
                                     const std::filesystem::path& destination, std::string_view label,
                                     const TransferSettings& settings, const BodyCheck& check) {
    auto guard = download_lock().try_lock();
    if (!guard || download_lock().failed()) return std::string(download_in_progress_error);
    return transfer_locked(app, url, destination, label, settings, check);
}

void emit_download_finished(AppHandle& app) {
    emit_ignoring_failure(app, model_download_finished_event, "null");
}

}  // namespace quelvio
