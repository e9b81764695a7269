#include "framework/window.h"

#include <cstdio>

namespace vashel {

int run_window_mode(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fputs("[vashel] window mode is not available in this build; run with --mcp\n", stderr);
    return 101;
}

}  // namespace vashel
