#pragma once
// A failure as a client sees it, and a value-or-failure for the protocol's functions.
#include <optional>
#include <string>
#include <utility>

namespace quelvio::service {

struct ServiceError {
    int status = 500;    // HTTP status of the answer
    std::string code;    // the body's `error`: short, stable, for programs
    std::string reason;  // the body's `reason`: plain text for people
};

template <class T>
class Result {
public:
    Result(T value) : m_value(std::move(value)) {}
    Result(ServiceError error) : m_error(std::move(error)) {}

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *m_value; }
    const T& value() const { return *m_value; }
    const ServiceError& error() const { return m_error; }

private:
    std::optional<T> m_value;
    ServiceError m_error;
};

// `{"error":code,"reason":reason}`, always valid JSON whatever bytes the texts hold.
std::string error_body(const std::string& code, const std::string& reason);

}  // namespace quelvio::service
