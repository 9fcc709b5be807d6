/*
 * Builds the HTTP answers of the sign-in routes: JSON bodies for clients and minimal HTML pages
 * for browsers, both marked no-store and no-referrer through private_headers. It also escapes page
 * text and trims outside text for logs.
 */
#include "auth/replies.hpp"

#include <nlohmann/json.hpp>

namespace quelvio::service::auth {

namespace {

// Sign-in answers carry secrets or one-time links: never cached, never passed on as referrers.
void private_headers(HttpResponse& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("Referrer-Policy", "no-referrer");
}

}  // namespace

void reply_json(HttpResponse& response, int status, const std::string& json_text) {
    response.status = status;
    private_headers(response);
    response.set_content(json_text, "application/json");
}

void reply_error(HttpResponse& response, int status, std::string_view code, std::string_view reason) {
    nlohmann::json body = {{"error", code}, {"reason", reason}};
    // The replace handler turns invalid UTF-8 in code or reason into U+FFFD instead of throwing,
    // and other non-ASCII text is kept as is.
    reply_json(response, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void reply_page(HttpResponse& response, int status, std::string_view title, std::string_view text) {
    response.status = status;
    private_headers(response);
    // The page loads nothing; only inline style is allowed, which is what the <style> element
    // below needs.
    response.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    response.set_header("X-Content-Type-Options", "nosniff");
    std::string page =
        "<!doctype html><meta charset=\"utf-8\"><title>" + html_escape(title) +
        "</title><style>body{font:16px system-ui,sans-serif;margin:3em auto;max-width:32em}</style><h1>" +
        html_escape(title) + "</h1><p>" + html_escape(text) + "</p>\n";
    response.set_content(page, "text/html; charset=utf-8");
}

// Escapes the five characters that matter in HTML text and quoted attributes; for example, a<b
// becomes a&lt;b.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string loggable(std::string_view text) {
    std::string out;
    // The text is cut to at most 64 bytes. Control characters and each byte of a multi-byte
    // character become '?', so "bad\nx" is logged as "bad?x".
    for (char c : text.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

}  // namespace quelvio::service::auth
