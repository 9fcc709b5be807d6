#pragma once

namespace quelvio {

// Builds the shell, opens the window `main` and runs the event loop until the
// window is closed. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace quelvio
