// Directory watches keyed by the front end's watch id. A change among a watched directory's
// direct entries pushes "fs-change:{id}" (payload null): the first of a burst at once, then at
// most one per 300 ms, and one more 300 ms after the last push when changes were held back.
// Callable from any thread; start_watch_dir blocks (runtime task), stop_watch_dir joins the
// watcher's thread outside the registry lock.
#pragma once

#include <string>

#include "core/expected.h"

namespace vashel {

// Replaces any watch of `watch_id`. Errors: "poisoned lock: another task failed inside",
// "failed to create watcher: {}", "failed to watch {}: {}", "watcher task panicked: {}".
Status start_watch_dir(const std::string& path, const std::string& watch_id);

// Ends the watch of `watch_id`; an unknown id is no error.
Status stop_watch_dir(const std::string& watch_id);

}  // namespace vashel
