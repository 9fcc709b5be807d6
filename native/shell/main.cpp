#include <cstdlib>

#include "run.hpp"

int main(int argc, char** argv) {
    // ggml's abort handler would otherwise try to attach a debugger to the process.
    setenv("GGML_NO_BACKTRACE", "1", 1);
    return quelvio::run(argc, argv);
}
