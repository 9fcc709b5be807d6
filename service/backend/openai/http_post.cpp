/*
 * Sends one JSON POST with libcurl and streams the response body to the caller's handler. post
 * puts an easy handle inside a multi handle so it drives the loop itself: each pass runs
 * curl_multi_perform, then checks the cancellation flag, the deadline and the idle timeout, and
 * waits on the sockets. on_write, called by libcurl with the shared Transfer, forwards bodies with
 * a 2xx status to the handler and keeps a bounded error body otherwise. Stops, cancellations and
 * exceptions are recorded in Transfer, and post turns them into a PostOutcome after the loop.
 */
#include "backend/openai/http_post.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

namespace quelvio::service::openai {

namespace {

using Clock = std::chrono::steady_clock;

// Only this much of a non-2xx body is kept; the rest is read and discarded.
constexpr std::size_t max_error_body = 64 * 1024;
// How often a quiet transfer looks at the cancellation flag and the clock.
constexpr int poll_interval_ms = 50;
constexpr const char* user_agent = "quelvio-service/0.1.0";

// call_once runs curl_global_init a single time, even when several threads post at once.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Keeps the easy handle inside the multi handle for as long as it lives; the easy handle
// must leave before either is cleaned up.
class Attachment {
public:
    Attachment(CURLM* multi, CURL* easy) : m_multi(multi), m_easy(easy) {
        m_attached = curl_multi_add_handle(multi, easy) == CURLM_OK;
    }
    ~Attachment() {
        if (m_attached) curl_multi_remove_handle(m_multi, m_easy);
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    bool attached() const { return m_attached; }

private:
    CURLM* m_multi;
    CURL* m_easy;
    bool m_attached = false;
};

// curl_slist_append returns the head, often the same pointer as before, so release comes first to
// keep reset from freeing the list it is about to hold; on failure the old list stays owned.
bool append_header(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
}

// Shared by post and on_write through CURLOPT_WRITEDATA; it lives on post's stack for the whole
// transfer.
struct Transfer {
    CURL* easy = nullptr;
    const BodyHandler* on_body = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    Clock::time_point last_progress = Clock::now();
    long status = 0;
    std::string error_body;
    bool stopped = false;
    bool was_cancelled = false;
    std::exception_ptr thrown;  // by the body handler, rethrown once libcurl is out of the way
};

bool is_success(long status) { return status >= 200 && status < 300; }

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Returning fewer bytes than given makes libcurl abort with a write error; cancel and stop
    // both return 0, and the flags tell post which happened.
    if (transfer.cancelled->load(std::memory_order_relaxed)) {
        transfer.was_cancelled = true;
        return 0;
    }
    // Read once, on the first body write, when the status line has been received.
    if (transfer.status == 0) curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (!is_success(transfer.status)) {
        // room is clamped at zero: once 64 KiB is kept, nothing more is appended, but the bytes
        // are still acknowledged so the transfer completes with its status.
        const std::size_t room = max_error_body - std::min(max_error_body, transfer.error_body.size());
        transfer.error_body.append(data, std::min(room, bytes));
        return bytes;
    }
    BodyStep step = BodyStep::stop;
    try {
        step = (*transfer.on_body)(std::string_view(data, bytes));
    } catch (...) {
        // Nothing may be thrown through libcurl's C frames.
        transfer.thrown = std::current_exception();
        step = BodyStep::stop;
    }
    if (step == BodyStep::stop) {
        transfer.stopped = true;
        return 0;
    }
    // Only BodyStep::progressed resets the idle timer, so bytes the handler does not count as
    // progress leave a stalled stream to time out.
    if (step == BodyStep::progressed) transfer.last_progress = Clock::now();
    return bytes;
}

PostOutcome failure(std::string text) {
    PostOutcome outcome;
    outcome.end = PostOutcome::End::failed;
    outcome.failure = std::move(text);
    return outcome;
}

}  // namespace

PostOutcome post(const PostRequest& request, const BodyHandler& on_body, const std::atomic<bool>& cancelled) {
    global_init_once();
    EasyHandle easy(curl_easy_init());
    MultiHandle multi(curl_multi_init());
    if (!easy || !multi) return failure(curl_easy_strerror(CURLE_FAILED_INIT));

    HeaderList headers;
    bool headers_ok = append_header(headers, "Content-Type: application/json") &&
                      append_header(headers, request.event_stream ? "Accept: text/event-stream"
                                                                  : "Accept: application/json") &&
                      // Without this, libcurl waits for a "100 Continue" before sending a
                      // larger body, and some servers never send one.
                      append_header(headers, "Expect:");
    if (headers_ok && !request.bearer.empty())
        headers_ok = append_header(headers, "Authorization: Bearer " + request.bearer);
    if (!headers_ok) return failure(curl_easy_strerror(CURLE_OUT_OF_MEMORY));

    Transfer transfer;
    transfer.easy = easy.get();
    transfer.on_body = &on_body;
    transfer.cancelled = &cancelled;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // The idle timeout rounded up to whole seconds, at least 1: 2.3 s gives 3 and 200 ms gives 1.
    const long connect_seconds = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(request.idle_timeout).count()));

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect would carry the key somewhere nobody configured.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which other threads of the process could
    // receive.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS points into request.body rather than copying it, so the body must outlive the
    // transfer, which it does here since post holds the request throughout.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_seconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    // Declared after the handles and the header list, so it is destroyed first and the easy handle
    // leaves the multi handle before either is cleaned up.
    Attachment attachment(multi.get(), h);
    if (!attachment.attached()) return failure(curl_easy_strerror(CURLE_FAILED_INIT));

    PostOutcome outcome;
    // Restarted here so setup time does not count toward the idle timeout.
    transfer.last_progress = Clock::now();
    for (;;) {
        int running = 0;
        if (const CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
            return failure(curl_multi_strerror(code));
        }
        if (running == 0) break;
        if (cancelled.load(std::memory_order_relaxed)) {
            outcome.end = PostOutcome::End::cancelled;
            return outcome;
        }
        const auto now = Clock::now();
        if (now >= request.deadline) {
            outcome.end = PostOutcome::End::past_deadline;
            return outcome;
        }
        if (now - transfer.last_progress >= request.idle_timeout) {
            outcome.end = PostOutcome::End::timed_out;
            return outcome;
        }
        // Returns on socket activity or after poll_interval_ms, so cancellation and timeouts are
        // noticed within about 50 ms even on a quiet connection.
        curl_multi_poll(multi.get(), nullptr, 0, poll_interval_ms, nullptr);
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    // Drains all queued messages, keeping the completion result for this easy handle.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == h) result = message->data.result;
    }
    // A handler exception is rethrown here, outside libcurl, ahead of every other outcome; the
    // write error it caused in result is not reported.
    if (transfer.thrown) std::rethrow_exception(transfer.thrown);
    // Cancel and stop also surface in result as write errors, so the flags are checked before
    // result.
    if (transfer.was_cancelled) {
        outcome.end = PostOutcome::End::cancelled;
        return outcome;
    }
    if (transfer.stopped) {
        outcome.end = PostOutcome::End::stopped;
        return outcome;
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
        outcome.end = PostOutcome::End::timed_out;
        return outcome;
    }
    // The error buffer, when filled, holds a more specific message than curl_easy_strerror.
    if (result != CURLE_OK) return failure(error_buffer[0] ? error_buffer : curl_easy_strerror(result));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    // A non-2xx status still ends as finished; the caller gets the status and the collected
    // error_body.
    outcome.end = PostOutcome::End::finished;
    outcome.error_body = std::move(transfer.error_body);
    return outcome;
}

}  // namespace quelvio::service::openai
