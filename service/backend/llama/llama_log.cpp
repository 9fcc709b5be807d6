/*
 * Sends llama.cpp and ggml log text to standard error, warnings and errors only, with each line
 * prefixed. It also keeps the first error message on each thread until take_llama_error hands it
 * over and clears it.
 */
#include "backend/llama/llama_log.hpp"

#include <llama.h>

#include <cstdio>
#include <mutex>
#include <string_view>

namespace quelvio::service {

namespace {

thread_local ggml_log_level t_last_level = GGML_LOG_LEVEL_INFO;
thread_local bool t_at_line_start = true;
thread_local std::string t_first_error;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

void on_log(ggml_log_level level, const char* text, void*) {
    if (text == nullptr) return;
    // A continuation piece keeps the level of the message it extends, and a new message always
    // starts on a fresh line.
    if (level == GGML_LOG_LEVEL_CONT) {
        level = t_last_level;
    } else {
        t_last_level = level;
        t_at_line_start = true;
    }
    const std::string_view message(text);
    if (level == GGML_LOG_LEVEL_ERROR && t_first_error.empty()) t_first_error = trimmed(message);
    if (level < GGML_LOG_LEVEL_WARN || level > GGML_LOG_LEVEL_ERROR) return;

    std::string out;
    for (const char c : message) {
        if (t_at_line_start) out += "llama: ";
        out += c;
        // The prefix goes before the next character only after a newline, so a line split over
        // several calls is prefixed once.
        t_at_line_start = c == '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

void route_llama_log() {
    static std::once_flag once;
    std::call_once(once, [] { llama_log_set(on_log, nullptr); });
}

std::string take_llama_error() {
    std::string error;
    error.swap(t_first_error);
    return error;
}

}  // namespace quelvio::service
