#pragma once
// The command line of quelvio-service: which options there are, and their values from the
// arguments over the environment. service/README.md is its contract.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quelvio::service::program {

inline constexpr std::string_view program_name = "quelvio-service";
inline constexpr std::string_view provider_names[] = {"apple", "google", "yandex"};

// A wrong command line: the message is shown and the exit status is 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A variable's value, or nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_environment(const std::string& name);

struct OptionSpec {
    std::string name;
    std::string value;  // what the value is called in --help; empty for a flag
    std::string help;
    bool hidden = false;
    bool repeatable = false;  // each use adds to a comma-separated list
};

std::vector<OptionSpec> option_specs();
// Secrets that must not be on the command line, by the option name they are refused
// under: their environment variables.
std::map<std::string, std::string> environment_only();
// "openai-url" → "QUELVIO_OPENAI_URL"
std::string environment_name(std::string_view option);
std::string help_text();

// Option values by name ("port", "oauth-google-client-id"): the command line over the
// environment. Flags hold "1" or "0".
struct CommandLine {
    std::map<std::string, std::string> values;
    std::set<std::string> on_command_line;  // options given as arguments (not only in the environment)
    bool help = false;
    bool version = false;

    std::optional<std::string> get(const std::string& name) const;
    std::string get_or(const std::string& name, std::string fallback) const;
};

// `arguments` without the program's name. Throws UsageError.
CommandLine read_command_line(const std::vector<std::string>& arguments, const Environment& environment);

}  // namespace quelvio::service::program
