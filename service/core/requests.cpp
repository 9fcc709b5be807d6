/*
 * Parses the bodies of three request kinds into typed requests and validates them. Each entry
 * point goes through parse_object, which reports unparseable text as "invalid_json" and a
 * well-formed non-object as "bad_request". Turn arrays go through parse_turns, which stops at the
 * first bad element and names it with its index. Every failure is a 400 ServiceError whose reason
 * is written for the client to read.
 */
#include "core/requests.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace quelvio::service {

namespace {

using nlohmann::json;

ServiceError bad_request(std::string reason) { return {400, "bad_request", std::move(reason)}; }

Result<json> parse_object(std::string_view body) {
    // Parses without exceptions, so bad JSON gives a discarded value.
    json parsed = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return ServiceError{400, "invalid_json", "the body is not valid JSON"};
    if (!parsed.is_object()) return bad_request("the body must be a JSON object");
    return parsed;
}

// `field` names the array in reasons, e.g. "messages".
Result<Turns> parse_turns(const json& array, const std::string& field, bool system_allowed) {
    if (!array.is_array()) return bad_request("`" + field + "` must be an array of turns");
    Turns turns;
    turns.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        const json& item = array[i];
        const std::string name = field + "[" + std::to_string(i) + "]";
        if (!item.is_object())
            return bad_request("`" + name + "` must be an object with `role` and `content`");
        const auto role = item.find("role");
        if (role == item.end() || !role->is_string()) {
            return bad_request("`" + name + ".role` must be a string");
        }
        const auto content = item.find("content");
        if (content == item.end() || !content->is_string()) {
            return bad_request("`" + name + ".content` must be a string");
        }
        Turn turn{role->get<std::string>(), content->get<std::string>()};
        if (turn.role != "system" && turn.role != "user" && turn.role != "assistant") {
            return bad_request("`" + name + ".role` must be \"system\", \"user\" or \"assistant\"");
        }
        if (turn.role == "system" && !system_allowed) {
            return bad_request("`" + name + ".role` must be \"user\" or \"assistant\"");
        }
        // For example, a system turn at index 2 of `messages` fails with "`messages[2]`: a system
        // turn may only come first".
        if (turn.role == "system" && i != 0) {
            return bad_request("`" + name + "`: a system turn may only come first");
        }
        turns.push_back(std::move(turn));
    }
    return turns;
}

}  // namespace

Result<ChatRequest> parse_chat_request(std::string_view body) {
    auto object = parse_object(body);
    if (!object) return object.error();
    const auto messages = object.value().find("messages");
    if (messages == object.value().end()) return bad_request("`messages` is missing");
    auto turns = parse_turns(*messages, "messages", /*system_allowed=*/true);
    if (!turns) return turns.error();
    // A lone system turn is rejected, while [system, user] is accepted.
    const bool only_system = turns.value().size() == 1 && turns.value().front().role == "system";
    if (turns.value().empty() || only_system) {
        return bad_request("`messages` must hold at least one user or assistant turn");
    }
    return ChatRequest{std::move(turns.value())};
}

Result<EvaluateRequest> parse_evaluate_request(std::string_view body) {
    auto object = parse_object(body);
    if (!object) return object.error();
    const json& fields = object.value();
    const auto text = fields.find("text");
    if (text == fields.end() || !text->is_string()) return bad_request("`text` must be a string");
    // The trimmed text is what gets stored, and text made only of blanks is rejected.
    const std::string trimmed(trim(text->get_ref<const std::string&>()));
    if (trimmed.empty()) return bad_request("`text` is empty");
    Turns context;
    // Context is optional; without it the request carries an empty list.
    if (const auto found = fields.find("context"); found != fields.end()) {
        auto turns = parse_turns(*found, "context", /*system_allowed=*/false);
        if (!turns) return turns.error();
        context = std::move(turns.value());
    }
    return EvaluateRequest{trimmed, std::move(context)};
}

Result<PrepareRequest> parse_prepare_request(std::string_view body) {
    // A blank body, a missing `messages`, or an empty array all give a default request. Exactly
    // one system turn gives its content.
    if (trim(body).empty()) return PrepareRequest{};
    auto object = parse_object(body);
    if (!object) return object.error();
    const auto messages = object.value().find("messages");
    if (messages == object.value().end()) return PrepareRequest{};
    auto turns = parse_turns(*messages, "messages", /*system_allowed=*/true);
    if (!turns) return turns.error();
    // For example, [user] and [system, user] are both rejected.
    if (turns.value().size() > 1 || (turns.value().size() == 1 && turns.value().front().role != "system"))
        return bad_request("`messages` may hold only a system turn");
    if (turns.value().empty()) return PrepareRequest{};
    return PrepareRequest{std::move(turns.value().front().content)};
}

}  // namespace quelvio::service
