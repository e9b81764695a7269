// The SSH diagnostic log: one line per step of an SSH terminal, appended to vashel-ssh.log in
// the configuration directory and printed to standard error. Never pass a secret as a message.
// Callable from any thread; lines of different threads stay whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vashel {

// vashel-ssh.log beside the configuration file.
std::filesystem::path ssh_log_path();

// Appends "{ms} [{session_id}] {message}\n" (the directory is not created) and prints
// "[vashel-ssh][{session_id}] {message}\n" to standard error. Reports nothing.
void ssh_log(std::string_view session_id, std::string_view message);

}  // namespace vashel
