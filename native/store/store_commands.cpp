#include "store/store_commands.hpp"

#include <simdjson.h>

#include "bridge/json_text.hpp"

namespace quelvio {

namespace {

std::optional<std::string> key_refusal(std::string_view key) {
    if (!key.starts_with(store_key_prefix))
        return "a stored key must begin with \"" + std::string(store_key_prefix) + "\"";
    if (key.size() > store_max_key_bytes) return std::string("a stored key is too long");
    if (key.find('\0') != std::string_view::npos)
        return std::string("a stored key must not contain a NUL character");
    return std::nullopt;
}

std::optional<std::string> value_refusal(std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        return std::string("a stored value must not contain a NUL character");
    return std::nullopt;
}

// Keys and values are never longer than the JSON text that carries them.
std::optional<std::string> too_large(std::string_view json) {
    if (json.size() > store_max_call_bytes) return std::string("too much to store in one call");
    return std::nullopt;
}

std::string numbered(std::size_t index, std::string_view text) {
    return "op " + std::to_string(index) + ": " + std::string(text);
}

// The commands' arguments, declared and read through the same objects.
constexpr JsonArg ops_arg{"ops"};
constexpr JsonArg entries_arg{"entries"};

}  // namespace

std::variant<std::vector<store::Op>, std::string> read_store_ops(std::string_view ops_json) {
    if (auto refused = too_large(ops_json)) return *refused;
    simdjson::dom::parser parser;
    simdjson::dom::array list;
    if (parser.parse(ops_json.data(), ops_json.size()).get_array().get(list) != simdjson::SUCCESS)
        return std::string("`ops` must be a list");
    std::vector<store::Op> ops;
    ops.reserve(list.size());
    std::size_t index = 0;
    for (simdjson::dom::element item : list) {
        simdjson::dom::object object;
        std::string_view key;
        if (item.get_object().get(object) != simdjson::SUCCESS) return numbered(index, "not an object");
        if (object["key"].get_string().get(key) != simdjson::SUCCESS)
            return numbered(index, "`key` must be text");
        if (auto refused = key_refusal(key)) return numbered(index, *refused);

        bool remove = false;
        if (auto flag = object["remove"]; flag.error() != simdjson::NO_SUCH_FIELD) {
            if (flag.get_bool().get(remove) != simdjson::SUCCESS || !remove)
                return numbered(index, "`remove` may only be true");
        }
        if (remove) {
            if (object["value"].error() != simdjson::NO_SUCH_FIELD)
                return numbered(index, "an op either writes a `value` or is a `remove`, not both");
            ops.push_back({std::string(key), std::nullopt});
        } else {
            std::string_view value;
            if (object["value"].get_string().get(value) != simdjson::SUCCESS)
                return numbered(index, "`value` must be text");
            if (auto refused = value_refusal(value)) return numbered(index, *refused);
            ops.push_back({std::string(key), std::string(value)});
        }
        ++index;
    }
    return ops;
}

std::variant<std::vector<store::Entry>, std::string> read_store_entries(std::string_view entries_json) {
    if (auto refused = too_large(entries_json)) return *refused;
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    if (parser.parse(entries_json.data(), entries_json.size()).get_object().get(object) != simdjson::SUCCESS)
        return std::string("`entries` must be an object");
    std::vector<store::Entry> entries;
    entries.reserve(object.size());
    for (auto [key, element] : object) {
        std::string_view value;
        if (element.get_string().get(value) != simdjson::SUCCESS)
            return "the value of \"" + std::string(key) + "\" must be text";
        if (auto refused = key_refusal(key)) return *refused;
        if (auto refused = value_refusal(value)) return *refused;
        entries.push_back({std::string(key), std::string(value)});
    }
    return entries;
}

std::string to_json(const StoreSnapshot& snapshot) {
    std::size_t size = 64 + snapshot.error.size() + snapshot.damaged_copy.size();
    for (const auto& [key, value] : snapshot.entries) size += key.size() + value.size() + 8;
    std::string json;
    json.reserve(size);
    json += "{\"entries\":{";
    bool first = true;
    for (const auto& [key, value] : snapshot.entries) {
        if (!first) json += ',';
        first = false;
        json += json::quote(key);
        json += ':';
        json += json::quote(value);
    }
    json += "},\"imported\":";
    json += snapshot.imported ? "true" : "false";
    json += ",\"writable\":";
    json += snapshot.writable ? "true" : "false";
    if (!snapshot.error.empty()) {
        json += ",\"error\":";
        json += json::quote(snapshot.error);
    }
    if (!snapshot.damaged_copy.empty()) {
        json += ",\"damagedCopy\":";
        json += json::quote(snapshot.damaged_copy);
    }
    json += '}';
    return json;
}

std::vector<Command> store_commands(Store& store) {
    std::vector<Command> commands;
    commands.push_back({"store_load", RunOn::ordered, {}, [&store](const Args&, AppHandle& app) {
                            return Reply::ok(to_json(store.load(app.data_dir())));
                        }});
    commands.push_back({"store_write", RunOn::ordered, {ops_arg}, [&store](const Args& args, AppHandle& app) {
                            auto ops = read_store_ops(args[ops_arg]);
                            if (auto* refused = std::get_if<std::string>(&ops)) return Reply::error(*refused);
                            auto error = store.write(app.data_dir(), std::get<std::vector<store::Op>>(ops));
                            return error ? Reply::error(*error) : Reply::null();
                        }});
    commands.push_back(
        {"store_import", RunOn::ordered, {entries_arg}, [&store](const Args& args, AppHandle& app) {
             auto entries = read_store_entries(args[entries_arg]);
             if (auto* refused = std::get_if<std::string>(&entries)) return Reply::error(*refused);
             return Reply::ok(
                 to_json(store.import(app.data_dir(), std::get<std::vector<store::Entry>>(entries))));
         }});
    return commands;
}

}  // namespace quelvio
