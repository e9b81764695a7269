// Readers of the configuration document from a node tree, shared by the YAML and JSON entry
// points of config.h. Pure functions, any thread.
#pragma once

#include "config/config.h"
#include "config/internal/yaml_tree.h"

namespace vashel::config_internal {

// How values of the tree are taken:
// Text: YAML read straight from its text (any scalar serves as text; faults carry path and
//       position; only the empty plain scalar stands for an empty list or record);
// Tree: YAML parsed into typed values first (null gives empty lists and records);
// Json: the front end's JSON (null only for optional values; records may come as arrays).
enum class ReadMode { Text, Tree, Json };

// Reads the root from `node`, which is a mapping, or (Json) an array, or (Tree) null.
Expected<VashelConfig> read_config_node(const YamlNode& node, ReadMode mode);

// deserialize_config_from_value: the parsed tree of config.yaml.
Expected<VashelConfig> deserialize_config_from_value(const YamlNode& node);

}  // namespace vashel::config_internal
