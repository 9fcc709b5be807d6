#pragma once
// What the service is to be, from its command line: checked here, before anything starts.
#include <string>

#include "auth/authenticator.hpp"
#include "backend/llama/llama_backend.hpp"
#include "backend/openai/openai_backend.hpp"
#include "http/server.hpp"
#include "program/command_line.hpp"

namespace quelvio::service::program {

struct Config {
    http::ServerOptions server;
    std::string backend;  // "llama" or "openai"
    LlamaOptions llama;
    OpenAiOptions openai;
    auth::AuthOptions auth;
    bool exit_with_parent = false;
};

// Throws UsageError naming the option at fault. Secrets come from `environment` only.
Config make_config(const CommandLine& line, const Environment& environment);

}  // namespace quelvio::service::program
