#pragma once
// The synthesiser's names for the shared value-or-error-text types.

#include "common/result.hpp"

namespace quelvio {

using TtsError = ErrorText;
using TtsFailure = Failure;
template <class T>
using TtsResult = Result<T>;

}  // namespace quelvio
