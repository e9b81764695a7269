// Window mode: builds the desktop application and runs its event loop on the calling (main)
// thread. Answers the process exit status.
#pragma once

namespace vashel {

int run_window_mode(int argc, char** argv);

}  // namespace vashel
