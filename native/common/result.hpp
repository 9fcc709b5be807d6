#pragma once
// A value or an error text: what the modules' own functions answer before a command turns
// it into a bridge reply.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quelvio {

// An error text, or nothing on success.
using ErrorText = std::optional<std::string>;

struct Failure {
    std::string text;
};

// A value, or the error text of a Failure.
template <class T>
class Result {
public:
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : m_value(std::in_place_index<1>, std::move(failure.text)) {}

    bool ok() const { return m_value.index() == 0; }
    const T& get() const& { return std::get<0>(m_value); }
    T&& get() && { return std::get<0>(std::move(m_value)); }
    const std::string& error() const { return std::get<1>(m_value); }

private:
    std::variant<T, std::string> m_value;
};

}  // namespace quelvio
