/*
 * Builds the JSON sent to a chat-completions server and reads the JSON it sends back.
 * completion_body serialises a CompletionRequest, adding the block from response_format when a
 * format is asked for; the schema variant embeds the shared object from evaluation_schema.
 * upstream_message and read_completion both repair the body's UTF-8 first, so the non-throwing
 * parser can still read a body with stray bytes. They then probe the expected shapes in a fixed
 * order. Every text upstream_message finds goes through one_line, which yields a single trimmed
 * line of at most max_message_bytes. estimate_tokens stands apart: it is a byte-based guess used
 * for fitting turns.
 */
#include "backend/openai/upstream_json.hpp"

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace quelvio::service::openai {

using nlohmann::json;

namespace {

// Applied after trimming, and cut on a character boundary by utf8::prefix.
constexpr std::size_t max_message_bytes = 300;
// Compared against the raw body's size, before any trimming. A longer plain-text body yields an
// empty message.
constexpr std::size_t max_plain_body_bytes = 200;
constexpr std::size_t tokens_per_turn = 4;

json string_property() { return json{{"type", "string"}}; }

// Each object sets additionalProperties to false and lists every one of its properties in
// required. A property added here must also be added to its required list to keep that shape.
json build_evaluation_schema() {
    const json issue = {
        {"type", "object"},
        {"properties",
         {
             {"type",
              {{"type", "string"}, {"enum", {"grammar", "vocabulary", "naturalness", "pronunciation"}}}},
             {"severity", {{"type", "string"}, {"enum", {"high", "medium", "low"}}}},
             {"span", string_property()},
             {"suggestion", string_property()},
             {"explanation", string_property()},
         }},
        {"required", {"type", "severity", "span", "suggestion", "explanation"}},
        {"additionalProperties", false},
    };
    return {
        {"type", "object"},
        {"properties",
         {
             {"original", string_property()},
             {"english", {{"type", "boolean"}}},
             {"native_alternative", string_property()},
             {"corrected", string_property()},
             {"issues", {{"type", "array"}, {"items", issue}}},
         }},
        {"required", {"original", "english", "native_alternative", "corrected", "issues"}},
        {"additionalProperties", false},
    };
}

// Returns null for none; completion_body never calls it with none, so a null never reaches a body.
json response_format(ResponseFormat format) {
    switch (format) {
        case ResponseFormat::json_schema:
            return {
                {"type", "json_schema"},
                {"json_schema", {{"name", "evaluation"}, {"strict", true}, {"schema", evaluation_schema()}}}};
        case ResponseFormat::json_object:
            return {{"type", "json_object"}};
        case ResponseFormat::none:
            break;
    }
    return nullptr;
}

// Control characters (line breaks included) become spaces: the text ends up in one line
// of an error answer and perhaps of a log.
std::string one_line(std::string_view text) {
    // Bytes below 0x20 and 0x7f never occur inside a multi-byte UTF-8 sequence, so replacing them
    // after the repair keeps the text valid.
    std::string result = utf8::repair(text, utf8::Repair::each_sequence);
    for (auto& c : result) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    const auto first = result.find_first_not_of(' ');
    // A text made only of blanks and control characters, such as " \n\t", gives an empty string.
    if (first == std::string::npos) return {};
    result = result.substr(first, result.find_last_not_of(' ') - first + 1);
    // The cap is applied last, so leading and trailing blanks don't use up the 300 bytes.
    return std::string(utf8::prefix(result, max_message_bytes));
}

// Gives nullopt both for a missing key and for a non-string value, such as a null content.
std::optional<std::string> string_at(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

// Built on the first call and then kept for the rest of the program. The returned reference stays
// valid throughout.
const json& evaluation_schema() {
    static const json schema = build_evaluation_schema();
    return schema;
}

std::string completion_body(const CompletionRequest& request) {
    json messages = json::array();
    for (const auto& turn : request.messages)
        messages.push_back({{"role", turn.role}, {"content", turn.content}});
    json body = json::object();
    if (!request.model.empty()) body["model"] = request.model;
    body["messages"] = std::move(messages);
    body["stream"] = request.stream;
    body["max_tokens"] = request.max_tokens;
    if (request.format != ResponseFormat::none) body["response_format"] = response_format(request.format);
    // Turns come from learners and models: a stray byte must not make the request unsendable.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::size_t estimate_tokens(const Turns& turns) {
    std::size_t bytes = 0;
    for (const auto& turn : turns) bytes += turn.content.size();
    // For example, two turns of 5 and 2 bytes give (7 + 3) / 4 = 2, plus 8 = 10.
    return (bytes + 3) / 4 + tokens_per_turn * turns.size();
}

std::string upstream_message(std::string_view body) {
    // Without exceptions, a parse failure gives a discarded value instead of throwing.
    const auto answer = json::parse(utf8::repair(body, utf8::Repair::each_sequence), nullptr, false);
    if (answer.is_discarded()) {
        // Works on the raw body; one_line does its own repair.
        const std::string plain = one_line(body);
        // An HTML error page says nothing a learner could use.
        if (body.size() > max_plain_body_bytes || (!plain.empty() && plain.front() == '<')) return {};
        return plain;
    }
    // A body that is a bare JSON string, such as "overloaded".
    if (answer.is_string()) return one_line(answer.get<std::string>());
    // Arrays, numbers, booleans and null carry no readable reason.
    if (!answer.is_object()) return {};
    // `error` is tried first. If it exists but holds no string message, the search still goes on
    // to the top-level `message`, then `detail`.
    if (const auto error = answer.find("error"); error != answer.end()) {
        if (error->is_string()) return one_line(error->get<std::string>());
        if (error->is_object()) {
            if (auto message = string_at(*error, "message")) return one_line(*message);
        }
    }
    for (const char* key : {"message", "detail"}) {
        if (auto message = string_at(answer, key)) return one_line(*message);
    }
    return {};
}

// Only an integer counts; a float or a string there gives nullopt.
std::optional<long long> completion_tokens(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto usage = answer.find("usage");
    if (usage == answer.end() || !usage->is_object()) return std::nullopt;
    const auto tokens = usage->find("completion_tokens");
    if (tokens == usage->end() || !tokens->is_number_integer()) return std::nullopt;
    return tokens->get<long long>();
}

// Only the first choice is read. Each failed check returns its own reason string instead of the
// content.
std::variant<CompletionText, std::string> read_completion(std::string_view body) {
    const auto answer = json::parse(utf8::repair(body, utf8::Repair::each_sequence), nullptr, false);
    if (!answer.is_object()) return std::string("the model server's answer is not a JSON object");
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty() ||
        !choices->front().is_object()) {
        return std::string("the model server's answer has no choices");
    }
    const auto& choice = choices->front();
    const auto message = choice.find("message");
    if (message == choice.end() || !message->is_object())
        return std::string("the model server's answer has no message");
    const auto content = string_at(*message, "content");
    if (!content) return std::string("the model server's answer has no content");
    return CompletionText{*content, completion_tokens(answer)};
}

}  // namespace quelvio::service::openai
