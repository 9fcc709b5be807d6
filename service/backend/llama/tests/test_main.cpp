#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    // An abort inside ggml would otherwise try to attach a debugger for a backtrace.
    setenv("GGML_NO_BACKTRACE", "1", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
