/*
 * Holds the per-provider differences used by sign-in: built-in endpoints and scopes merged into
 * configuration, the authorization URL with PKCE parameters, and the userinfo Authorization
 * header. It also pulls a verified email out of a userinfo object or out of an id_token's payload.
 * Both email paths end in email_field, which checks presence, emptiness and verification and
 * returns an EmailResult holding either the email or a reason.
 */
#include "auth/providers.hpp"

#include "auth/crypto.hpp"
#include "auth/url.hpp"

namespace quelvio::service::auth {

namespace {

struct Builtin {
    std::string_view name;
    std::string_view authorize_url;
    std::string_view token_url;
    std::string_view userinfo_url;
    std::string_view scope;
};

// "apple" has an empty userinfo_url, so filling leaves that field empty unless configuration sets
// one.
constexpr Builtin builtins[] = {
    {"apple", "https://appleid.apple.com/auth/authorize", "https://appleid.apple.com/auth/token", "",
     "name email"},
    {"google", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
     "https://openidconnect.googleapis.com/v1/userinfo", "openid email"},
    {"yandex", "https://oauth.yandex.com/authorize", "https://oauth.yandex.com/token",
     "https://login.yandex.ru/info?format=json", "login:email"},
};

// Only empty fields take the built-in value, so configuration can override each field on its own.
void fill(std::string& field, std::string_view builtin) {
    if (field.empty()) field = builtin;
}

// Absent counts as verified: Yandex only hands out addresses it has confirmed and says nothing.
bool verified(const nlohmann::json& object) {
    // A boolean true or the string "true" counts as verified; any other value, such as "false", 1
    // or null, counts as unverified.
    auto flag = object.find("email_verified");
    if (flag == object.end()) return true;
    return (flag->is_boolean() && flag->get<bool>()) ||
           (flag->is_string() && flag->get<std::string>() == "true");
}

EmailResult email_field(const nlohmann::json& object, const char* field, std::string_view where) {
    auto email = object.find(field);
    if (email == object.end() || !email->is_string() || email->get_ref<const std::string&>().empty()) {
        return {"", std::string(where) + " has no email"};
    }
    if (!verified(object)) return {"", std::string(where) + " has an unverified email"};
    return {email->get<std::string>(), ""};
}

// aud may be one string or an array of strings; any other type never matches.
bool audience_includes(const nlohmann::json& aud, std::string_view client_id) {
    if (aud.is_string()) return aud.get_ref<const std::string&>() == client_id;
    if (!aud.is_array()) return false;
    for (const auto& entry : aud) {
        if (entry.is_string() && entry.get_ref<const std::string&>() == client_id) return true;
    }
    return false;
}

}  // namespace

std::optional<ProviderConfig> with_builtin_endpoints(ProviderConfig config) {
    for (const Builtin& builtin : builtins) {
        // Names must match exactly; a name missing from builtins yields nullopt instead of a
        // config.
        if (config.name != builtin.name) continue;
        fill(config.authorize_url, builtin.authorize_url);
        fill(config.token_url, builtin.token_url);
        fill(config.userinfo_url, builtin.userinfo_url);
        fill(config.scope, builtin.scope);
        return config;
    }
    return std::nullopt;
}

std::string authorize_url(const ProviderConfig& provider, std::string_view redirect_uri,
                          std::string_view state, std::string_view code_challenge) {
    // code_challenge_method is fixed at S256, so code_challenge must be an S256 challenge.
    QueryParams params = {
        {"response_type", "code"},
        {"client_id", provider.client_id},
        {"redirect_uri", std::string(redirect_uri)},
        {"scope", provider.scope},
        {"state", std::string(state)},
        {"code_challenge", std::string(code_challenge)},
        {"code_challenge_method", "S256"},
    };
    // Apple sends the code back as a form POST whenever it is asked for name or email.
    if (provider.name == "apple") params.emplace_back("response_mode", "form_post");
    return with_query(provider.authorize_url, params);
}

std::string userinfo_authorization(const ProviderConfig& provider, std::string_view access_token) {
    // Yandex documents its own scheme name for the same bearer token.
    return (provider.name == "yandex" ? "OAuth " : "Bearer ") + std::string(access_token);
}

EmailResult email_from_userinfo(const ProviderConfig& provider, const nlohmann::json& userinfo) {
    if (!userinfo.is_object()) return {"", "the userinfo answer is not a JSON object"};
    return email_field(userinfo, provider.name == "yandex" ? "default_email" : "email",
                       "the userinfo answer");
}

EmailResult email_from_id_token(std::string_view id_token, std::string_view client_id, std::int64_t now) {
    // Only the middle segment is read. For "h.p.s", first is 1, second is 3 and encoded is "p". A
    // token with fewer than two dots fails here.
    std::size_t first = id_token.find('.');
    std::size_t second = first == std::string_view::npos ? first : id_token.find('.', first + 1);
    if (second == std::string_view::npos) return {"", "the id_token is not a JWT"};
    std::string_view encoded = id_token.substr(first + 1, second - first - 1);
    while (encoded.ends_with('=')) encoded.remove_suffix(1);
    std::optional<std::string> payload_text = base64url_decode(encoded);
    if (!payload_text) return {"", "the id_token payload is not base64url"};
    nlohmann::json payload = nlohmann::json::parse(*payload_text, nullptr, false);
    if (!payload.is_object()) return {"", "the id_token payload is not a JSON object"};

    auto aud = payload.find("aud");
    // A missing or non-matching aud rejects the token before expiry or email are looked at.
    if (aud == payload.end() || !audience_includes(*aud, client_id))
        return {"", "the id_token is for another client"};
    auto exp = payload.find("exp");
    // exp must be a number strictly after now: exp 1000 at now 1000 has expired. It is read as a
    // double so that integer and fractional values both compare.
    if (exp == payload.end() || !exp->is_number() || exp->get<double>() <= static_cast<double>(now)) {
        return {"", "the id_token has expired"};
    }
    return email_field(payload, "email", "the id_token");
}

}  // namespace quelvio::service::auth
