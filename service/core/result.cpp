/*
 * Serialises code and reason as one JSON object, `error` before `reason`, through ordered_json and
 * to_json_text.
 */
#include "core/result.hpp"

#include "core/evaluation.hpp"

namespace quelvio::service {

std::string error_body(const std::string& code, const std::string& reason) {
    return to_json_text(nlohmann::ordered_json{{"error", code}, {"reason", reason}});
}

}  // namespace quelvio::service
