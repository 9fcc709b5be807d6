#include "auth/access_token.hpp"

#include <nlohmann/json.hpp>

#include "auth/crypto.hpp"

namespace quelvio::service::auth {

namespace {

constexpr std::string_view prefix = "v1.";
// Far above any token we mint; keeps a hostile header from costing more than a glance.
constexpr std::size_t longest_token = 4096;

}  // namespace

std::string sign_access_token(const AccessClaims& claims, std::string_view key) {
    nlohmann::json payload = {{"sub", claims.email}, {"exp", claims.expires_at}, {"jti", claims.id}};
    std::string signed_part = std::string(prefix) + base64url_encode(payload.dump());
    return signed_part + "." + base64url_encode(hmac_sha256(key, signed_part));
}

std::optional<AccessClaims> verify_access_token(std::string_view token, std::string_view key,
                                                std::int64_t now) {
    if (token.size() > longest_token || !token.starts_with(prefix)) return std::nullopt;
    std::size_t dot = token.find('.', prefix.size());
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view signed_part = token.substr(0, dot);
    std::optional<std::string> mac = base64url_decode(token.substr(dot + 1));
    if (!mac || !equal_in_constant_time(*mac, hmac_sha256(key, signed_part))) return std::nullopt;

    // Only what we signed ourselves gets this far, yet parse it as carefully as any input.
    std::optional<std::string> payload_text = base64url_decode(signed_part.substr(prefix.size()));
    if (!payload_text) return std::nullopt;
    nlohmann::json payload = nlohmann::json::parse(*payload_text, nullptr, false);
    if (!payload.is_object()) return std::nullopt;
    auto sub = payload.find("sub");
    auto exp = payload.find("exp");
    auto jti = payload.find("jti");
    if (sub == payload.end() || !sub->is_string() || sub->get_ref<const std::string&>().empty())
        return std::nullopt;
    if (exp == payload.end() || !exp->is_number_integer()) return std::nullopt;
    if (jti == payload.end() || !jti->is_string()) return std::nullopt;

    AccessClaims claims{sub->get<std::string>(), exp->get<std::int64_t>(), jti->get<std::string>()};
    if (now >= claims.expires_at) return std::nullopt;
    return claims;
}

}  // namespace quelvio::service::auth
