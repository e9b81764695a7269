// Custom themes: one JSON file per theme in config_dir()/themes, named after the theme's id.
// Only `id` is looked at; every other member belongs to the front end. Callable from any thread.
#pragma once

#include <string>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

// Every readable theme file that holds JSON; nothing when the directory is missing.
Expected<Json> theme_list_custom();

// Writes `theme` (an object with a string `id`) as its file, replacing an earlier one whole.
Expected<Json> theme_save_custom(const Json& theme);

// Deletes the theme file of `id`: "theme '{}' not found" when there is none.
Expected<Json> theme_delete_custom(const std::string& id);

}  // namespace vashel
