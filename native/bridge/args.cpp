#include <stdexcept>

#include "command.hpp"

namespace quelvio {

const ArgValue& Args::find(std::string_view name) const {
    for (const auto& [key, value] : m_values)
        if (key == name) return value;
    throw std::logic_error("argument `" + std::string(name) + "` was not declared by the command");
}

namespace {
template <class T>
const T& typed(const ArgValue& value, std::string_view name, const char* type) {
    if (const T* v = std::get_if<T>(&value)) return *v;
    throw std::logic_error("argument `" + std::string(name) + "` was not declared as " + type);
}
}  // namespace

bool Args::has(std::string_view name) const {
    for (const auto& [key, value] : m_values)
        if (key == name) return true;
    return false;
}

const std::vector<float>& Args::floats(std::string_view name) const {
    return typed<std::vector<float>>(find(name), name, "an array of numbers");
}

const std::string& Args::text(std::string_view name) const {
    return typed<std::string>(find(name), name, "a string");
}

std::int32_t Args::int32(std::string_view name) const {
    return typed<std::int32_t>(find(name), name, "a 32-bit integer");
}

const std::string& Args::json(std::string_view name) const {
    return typed<JsonText>(find(name), name, "JSON").text;
}

}  // namespace quelvio
