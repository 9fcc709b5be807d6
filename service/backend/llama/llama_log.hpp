#pragma once
#include <string>

namespace quelvio::service {

// Routes llama.cpp's and ggml's log to standard error, warnings and errors only, each line
// prefixed "llama: ". Safe to call more than once.
void route_llama_log();

// The first error llama.cpp logged on this thread since the last call (empty if none):
// the loader says why a file failed only in its log.
std::string take_llama_error();

}  // namespace quelvio::service
