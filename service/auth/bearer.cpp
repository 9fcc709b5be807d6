/*
 * Trims spaces and tabs from both ends, matches the scheme word in any letter case, needs at least
 * one blank after it, and returns the rest only when that rest has no blank of its own.
 */
#include "auth/bearer.hpp"

#include <cctype>

namespace quelvio::service::auth {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view bearer_token(std::string_view header) {
    constexpr std::string_view scheme = "bearer";
    while (!header.empty() && is_space(header.front())) header.remove_prefix(1);
    while (!header.empty() && is_space(header.back())) header.remove_suffix(1);
    // The character right after the six scheme letters must be blank, so "Bearer abc" gets past
    // here while "Bearerabc" and a bare "Bearer" do not.
    if (header.size() <= scheme.size() || !is_space(header[scheme.size()])) return {};
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
    }
    header.remove_prefix(scheme.size());
    while (!header.empty() && is_space(header.front())) header.remove_prefix(1);
    for (char c : header) {
        if (is_space(c)) return {};
    }
    return header;
}

}  // namespace quelvio::service::auth
