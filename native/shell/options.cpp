#include "options.hpp"

#include "shell/app_identity.hpp"

namespace quelvio {

std::string help_text() {
    return "Usage: quelvio [OPTION…] [quelvio://LINK]\n"
           "\n"
           "Practise spoken English with a conversation partner.\n"
           "\n"
           "Options:\n"
           "  -h, --help        show these options and exit\n"
           "      --version     print the name and version and exit\n"
           "      --automation  let a WebDriver session drive the window (tests only)\n"
           "\n"
           "A quelvio:// link, as the browser opens after signing in, is handed to the\n"
           "Quelvio already running on this desktop, or else to this one.\n";
}

std::optional<EarlyAnswer> answer_before_start(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "-h" || arg == "--help") return EarlyAnswer{0, help_text(), {}};
        if (arg == "--version")
            return EarlyAnswer{0, std::string(kProductName) + " " + std::string(kVersion) + "\n", {}};
        if (arg == "--automation") continue;
        // A lone "-" is no option; everything else that starts with one is refused
        // here rather than by the toolkit, which knows none of ours.
        if (arg.size() > 1 && arg.front() == '-')
            return EarlyAnswer{
                2, {}, "quelvio: unknown option " + arg + "\nTry 'quelvio --help' for the options.\n"};
    }
    return std::nullopt;
}

}  // namespace quelvio
