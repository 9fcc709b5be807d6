#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "dispatcher.hpp"

namespace quelvio {
namespace {

std::string argument_error(std::string_view command, std::string_view arg, std::string_view reason) {
    std::string text = "invalid args `";
    text += arg;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

std::optional<std::vector<float>> read_float_array(simdjson::dom::element value) {
    simdjson::dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return std::nullopt;
    std::vector<float> out;
    out.reserve(array.size());
    for (simdjson::dom::element item : array) {
        switch (item.type()) {
            case simdjson::dom::element_type::DOUBLE:
                out.push_back(static_cast<float>(item.get_double().value_unsafe()));
                break;
            case simdjson::dom::element_type::INT64:
                out.push_back(static_cast<float>(item.get_int64().value_unsafe()));
                break;
            case simdjson::dom::element_type::UINT64:
                out.push_back(static_cast<float>(item.get_uint64().value_unsafe()));
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

// JSON does not tell 3 from 3.0 (the page's numbers have a single type), so any number
// whose value is a whole number in range is accepted; 3.5, 1e10 and "3" are not.
std::optional<std::int32_t> read_int32(simdjson::dom::element value) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    switch (value.type()) {
        case simdjson::dom::element_type::INT64: {
            const std::int64_t v = value.get_int64().value_unsafe();
            if (v < lo || v > hi) return std::nullopt;
            return static_cast<std::int32_t>(v);
        }
        case simdjson::dom::element_type::DOUBLE: {
            const double v = value.get_double().value_unsafe();
            if (!std::isfinite(v) || std::trunc(v) != v || v < lo || v > hi) return std::nullopt;
            return static_cast<std::int32_t>(v);
        }
        default:  // UINT64 holds only values above the signed 64-bit range
            return std::nullopt;
    }
}

// One parser per thread keeps its buffers between the small calls; after a large text
// (a recording is megabytes, and the parser's buffers are several times that) they are
// given back, so no thread holds them for the rest of the run.
constexpr std::size_t kKeptCapacity = 256 * 1024;

class ThreadParser {
public:
    simdjson::dom::parser& get() { return m_parser; }
    void release_if_large() {
        if (m_parser.capacity() > kKeptCapacity) m_parser = simdjson::dom::parser{};
    }

private:
    simdjson::dom::parser m_parser;
};

ParsedArgs parse_with(simdjson::dom::parser& parser, std::string_view command,
                      const std::vector<ArgSpec>& specs, std::string_view args_json) {
    ParsedArgs result;
    simdjson::dom::element document;
    simdjson::dom::object object;
    if (parser.parse(args_json.data(), args_json.size()).get(document) != simdjson::SUCCESS ||
        document.get_object().get(object) != simdjson::SUCCESS) {
        result.error = "invalid args for command `" + std::string(command) + "`: expected a JSON object";
        return result;
    }

    std::vector<std::pair<std::string, ArgValue>> values;
    values.reserve(specs.size());
    for (const ArgSpec& spec : specs) {
        simdjson::dom::element value;
        if (object.at_key(spec.name).get(value) != simdjson::SUCCESS) {
            if (spec.optional) continue;
            result.error = argument_error(command, spec.name, "the argument is missing");
            return result;
        }
        switch (spec.type) {
            case ArgType::float_array: {
                auto floats = read_float_array(value);
                if (!floats) {
                    result.error = argument_error(command, spec.name, "expected an array of numbers");
                    return result;
                }
                values.emplace_back(spec.name, std::move(*floats));
                break;
            }
            case ArgType::string: {
                std::string_view text;
                if (value.get_string().get(text) != simdjson::SUCCESS) {
                    result.error = argument_error(command, spec.name, "expected a string");
                    return result;
                }
                values.emplace_back(spec.name, std::string(text));
                break;
            }
            case ArgType::int32: {
                auto number = read_int32(value);
                if (!number) {
                    result.error = argument_error(command, spec.name, "expected a 32-bit integer");
                    return result;
                }
                values.emplace_back(spec.name, *number);
                break;
            }
            case ArgType::json:
                values.emplace_back(spec.name, JsonText{simdjson::minify(value)});
                break;
        }
    }
    result.ok = true;
    result.args = Args(std::move(values));
    return result;
}

}  // namespace

ParsedArgs parse_args(std::string_view command, const std::vector<ArgSpec>& specs,
                      std::string_view args_json) {
    thread_local ThreadParser parser;
    struct Release {
        ThreadParser& parser;
        ~Release() { parser.release_if_large(); }
    } release{parser};
    return parse_with(parser.get(), command, specs, args_json);
}

}  // namespace quelvio
