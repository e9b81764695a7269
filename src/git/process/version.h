// The version gate: git 2.23 or newer must run on a backend before any operation. The answer
// is kept per backend for 60 seconds in a process-wide cache; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/expected.h"
#include "git/process/types.h"

namespace vashel {

// Success, or the message of GitNotFound or GitTooOld.
Status git_ensure_version(const GitBackend& backend);

// "2.39.2" gives 2, 39, 2; a part that is not a u32 counts as 0.
std::vector<uint32_t> parse_git_version(const std::string& text);

// "local", "wsl" or "wsl:{distro}".
std::string git_backend_key(const GitBackend& backend);

// For tests: forget every cached answer, or make one look `seconds` older.
void git_version_cache_clear_for_tests();
void git_version_cache_age_for_tests(const GitBackend& backend, int seconds);

}  // namespace vashel
