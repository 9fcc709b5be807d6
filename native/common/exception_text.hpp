#pragma once
// The text of an exception caught as `catch (...)`: its what(), or `unknown` for one that
// is no std::exception.

#include <exception>
#include <string>
#include <string_view>

namespace quelvio {

inline std::string exception_text(std::exception_ptr failure, std::string_view unknown) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string(unknown);
    }
}

}  // namespace quelvio
