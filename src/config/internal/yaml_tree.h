// A small YAML layer for the configuration document: libyaml's parser builds a node tree
// (aliases shared, depth and expansion bounded), and our own emitter writes a JSON value as the
// block-style YAML text of the configuration file. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/json.h"

namespace vashel::config_internal {

// What a scalar reads as when its text is typed (YAML core rules of this reader).
enum class ScalarType { Null, Bool, Int, Float, String };

struct YamlNode;
using YamlNodePtr = std::shared_ptr<const YamlNode>;

// One node of a YAML or JSON document. JSON values are carried in the same form (see
// node_from_json) so that one record reader serves every input.
struct YamlNode {
    enum class Kind { Scalar, Sequence, Mapping };
    Kind kind = Kind::Scalar;
    // Scalars: the text as written (JSON: the string, or the number's or literal's spelling).
    std::string text;
    // A plain (unquoted, non-block) scalar; JSON strings are not plain, other JSON scalars are.
    bool plain = true;
    // The node's tag as the parser resolved it ("!local", "tag:yaml.org,2002:str"), or empty.
    std::string tag;
    ScalarType type = ScalarType::Null;
    std::vector<YamlNodePtr> items;
    std::vector<std::pair<YamlNodePtr, YamlNodePtr>> entries;
    // 1-based position of the node in its text; 0 for JSON.
    std::size_t line = 0;
    std::size_t column = 0;
    // Number of nodes below and including this one, aliases expanded.
    std::size_t weight = 1;
};

// An integer spelling: decimal (no leading zero), or 0x / 0o / 0b digits, with an optional sign.
struct YamlInt {
    bool negative = false;
    uint64_t magnitude = 0;
    bool overflow = false;  // the magnitude does not fit 64 bits
};
std::optional<YamlInt> parse_yaml_int(std::string_view text);

// The type a plain, untagged scalar reads as.
ScalarType resolve_plain_scalar(std::string_view text);

// Every document of the text (none for an empty text or one of comments only). Nesting deeper
// than 128 collections is refused with "recursion limit exceeded", more than a million nodes
// with "document too large: more than 1000000 nodes", and aliases that expand past that weight
// with "repetition limit exceeded".
Expected<std::vector<YamlNodePtr>> parse_yaml_documents(std::string_view text);

// Refuses the first mapping (depth first) in which a key repeats.
Status check_duplicate_keys(const YamlNode& node);

// The node form of a parsed JSON value.
YamlNodePtr node_from_json(const Json& value);

// Block-style YAML text of a JSON value built of objects, arrays, strings, numbers and booleans.
std::string emit_yaml(const Json& value);

enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal };
// The style our emitter gives a text.
ScalarStyle yaml_scalar_style(std::string_view text);

}  // namespace vashel::config_internal
