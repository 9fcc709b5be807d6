/*
 * Asks the local practice service for its health over plain HTTP and turns the answer into a
 * HealthAnswer. probe_health runs the transfer with libcurl, collecting the body through collect,
 * and then hands the status and body to read_health, which picks ready, loading or failed. A
 * transport failure becomes unreachable before any status is looked at, and so does a body cut off
 * at the cap.
 */
#include "partner/health.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace quelvio {

namespace {

// Cap on the body that collect keeps. A health answer is small, so anything over 64 KiB ends the
// transfer.
constexpr std::size_t kMaxBody = 64 * 1024;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

size_t collect(char* data, size_t size, size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    const size_t bytes = size * count;
    // Returning less than was given ends the transfer: an endless answer is not health.
    if (body->size() + bytes > kMaxBody) return 0;
    body->append(data, bytes);
    return bytes;
}

}  // namespace

// An explicit error state wins over everything: {"state":"error","ready":true} is failed, not
// ready. Without a message, the failure still carries "unknown error" so the caller has a reason
// to show.
HealthAnswer read_health(long status, std::string_view body) {
    if (status != 200) return {HealthAnswer::State::loading, "health answered " + std::to_string(status)};
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return {HealthAnswer::State::loading, "health answer is not a JSON object"};
    const auto state = json.value("state", std::string());
    if (state == "error") {
        auto error = json.value("error", std::string());
        return {HealthAnswer::State::failed, error.empty() ? "unknown error" : error};
    }
    // A ready that is not a boolean, such as "yes" or 1, counts as absent.
    const bool ready_flag = json.contains("ready") && json["ready"].is_boolean() && json["ready"].get<bool>();
    if (state == "ready" || ready_flag) return {HealthAnswer::State::ready, ""};
    return {HealthAnswer::State::loading, ""};
}

HealthAnswer probe_health(const std::string& base_url, std::chrono::milliseconds limit) {
    static std::once_flag once;
    // curl_global_init is not thread-safe, so it runs once per process, before the first handle is
    // made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return {HealthAnswer::State::unreachable, "no HTTP client"};
    std::string body;
    const std::string url = base_url + "/health";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for its timeouts, which matters when probes run off the
    // main thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(curl.get());
    // A body over kMaxBody ends up here too, as a write error, so it reads as unreachable.
    if (result != CURLE_OK) return {HealthAnswer::State::unreachable, curl_easy_strerror(result)};
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return read_health(status, body);
}

}  // namespace quelvio
