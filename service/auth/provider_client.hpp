#pragma once
// The service's own calls to a provider (code exchange, userinfo), over libcurl. Blocking,
// bounded in time and size; safe from any thread.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/url.hpp"

namespace quelvio::service::auth {

struct ProviderReply {
    nlohmann::json body;  // a JSON object when error is empty
    std::string error;    // why there is none; never holds a secret
};

ProviderReply post_form(const std::string& url, const QueryParams& form, std::chrono::milliseconds limit);
ProviderReply get_json(const std::string& url, const std::string& authorization,
                       std::chrono::milliseconds limit);

}  // namespace quelvio::service::auth
