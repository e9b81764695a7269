#include "framework/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <cerrno>

#include "core/error_text.h"

extern char** environ;

namespace vashel {

Status gio_open(const std::string& target) {
    std::string program = "gio", open = "open", dashes = "--", value = target;
    char* argv[] = {program.data(), open.data(), dashes.data(), value.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "gio", nullptr, nullptr, argv, environ);
    if (rc != 0) return unexpected(fmt::format("failed to run gio: {}", os_error_text(rc)));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return unexpected(fmt::format("failed to run gio: {}", last_os_error_text()));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status))
        return unexpected(fmt::format("gio open exited with code Some({})", WEXITSTATUS(status)));
    return unexpected("gio open exited with code None");
}

}  // namespace vashel
