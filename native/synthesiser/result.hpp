#pragma once
// A value or an error text: what the synthesiser's functions answer.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quelvio {

// An error text, or nothing on success.
using TtsError = std::optional<std::string>;

struct TtsFailure {
    std::string text;
};

template <class T>
class TtsResult {
public:
    TtsResult(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    TtsResult(TtsFailure failure) : m_value(std::in_place_index<1>, std::move(failure.text)) {}

    bool ok() const { return m_value.index() == 0; }
    const T& get() const& { return std::get<0>(m_value); }
    T&& get() && { return std::get<0>(std::move(m_value)); }
    const std::string& error() const { return std::get<1>(m_value); }

private:
    std::variant<T, std::string> m_value;
};

}  // namespace quelvio
