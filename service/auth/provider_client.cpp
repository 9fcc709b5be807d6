/*
 * Makes the service's blocking HTTP calls to a provider over libcurl. post_form sends a
 * form-encoded POST, and get_json sends a GET with an Authorization header; both go through
 * perform. perform builds a fresh easy handle for each call, caps its time and body size, and
 * turns every outcome into a ProviderReply. That reply holds either a JSON object or an error line
 * naming the endpoint without its query.
 */
#include "auth/provider_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "auth/replies.hpp"

namespace quelvio::service::auth {

namespace {

// Token and userinfo answers are a few kilobytes; anything far beyond is not one.
constexpr std::size_t largest_answer = 256 * 1024;
constexpr const char* user_agent = "quelvio-service";

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// curl_global_init must run before the first handle and must not run concurrently; call_once gives
// a single call even when first requests race.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning fewer bytes than offered makes curl abort with a write error. For example, 250000
// bytes held plus 16384 arriving is 266384, which is over 262144, so the call fails instead of the
// body growing.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    std::size_t bytes = size * count;
    if (body->size() + bytes > largest_answer) return 0;  // curl ends the transfer
    body->append(data, bytes);
    return bytes;
}

// curl_slist_append returns null on failure and leaves the old list intact, and on a non-empty
// list it returns the same head. The pointer is therefore released before reset; reset alone would
// free the list it is about to own.
bool append_header(HeaderList& list, const std::string& header) {
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
}

// The endpoint without its query, which may carry nothing secret but is noise in a log.
std::string endpoint_name(const std::string& url) { return url.substr(0, url.find('?')); }

// A null form makes a GET and a null authorization sends no Authorization header; the JSON Accept
// header is always sent.
ProviderReply perform(const std::string& url, const std::string* form, const std::string* authorization,
                      std::chrono::milliseconds limit) {
    global_init_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    HeaderList headers;
    if (!curl || !append_header(headers, "Accept: application/json"))
        return {{}, "libcurl could not start a request"};
    if (authorization && !append_header(headers, "Authorization: " + *authorization)) {
        return {{}, "libcurl could not start a request"};
    }

    std::string body;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Only http and https are allowed, and redirects are not followed, so the status read below is
    // the one url itself answered.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Timeouts then work without signals, as needed when calls run on several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // The same limit bounds connecting and the whole transfer, so connecting can use up all of it.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    if (form) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form->c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    }

    CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        // The error buffer is usually more specific than the code's generic text; it is used only
        // when curl wrote into it.
        return {{}, endpoint_name(url) + ": " + (error_text[0] ? error_text : curl_easy_strerror(result))};
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // With exceptions off, bad JSON parses to a discarded value, which is not an object, so both
    // checks below treat it as unusable.
    nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    // Non-2xx replies fail even with a JSON body; only the OAuth error word is added, for example
    // "<endpoint> answered 400 (invalid_grant)".
    if (status < 200 || status > 299) {
        std::string error = endpoint_name(url) + " answered " + std::to_string(status);
        // OAuth error codes are short fixed words; descriptions are left out of the log.
        if (json.is_object() && json.contains("error") && json["error"].is_string()) {
            error += " (" + loggable(json["error"].get<std::string>()) + ")";
        }
        return {{}, error};
    }
    if (!json.is_object()) return {{}, endpoint_name(url) + " answered something other than a JSON object"};
    return {std::move(json), ""};
}

}  // namespace

ProviderReply post_form(const std::string& url, const QueryParams& form, std::chrono::milliseconds limit) {
    std::string body = form_encode(form);
    return perform(url, &body, nullptr, limit);
}

ProviderReply get_json(const std::string& url, const std::string& authorization,
                       std::chrono::milliseconds limit) {
    return perform(url, nullptr, &authorization, limit);
}

}  // namespace quelvio::service::auth
