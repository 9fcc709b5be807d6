// quelvio-service: reads its command line (program/command_line, program/config), then
// starts (program/start). service/README.md is the contract of the command line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "program/command_line.hpp"
#include "program/config.hpp"
#include "program/start.hpp"

#ifndef QUELVIO_SERVICE_VERSION
#define QUELVIO_SERVICE_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
    using namespace quelvio::service::program;
    // The tensor library would otherwise attach a debugger to print a backtrace on abort.
    setenv("GGML_NO_BACKTRACE", "1", 1);
    try {
        const std::vector<std::string> arguments(argc > 0 ? argv + 1 : argv, argv + argc);
        const CommandLine line = read_command_line(arguments, process_environment);
        if (line.help) {
            std::fputs(help_text().c_str(), stdout);
            return 0;
        }
        if (line.version) {
            std::printf("%s %s\n", program_name.data(), QUELVIO_SERVICE_VERSION);
            return 0;
        }
        return run(make_config(line, process_environment));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s (see --help)\n", program_name.data(), error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", program_name.data(), error.what());
        return 1;
    }
}
