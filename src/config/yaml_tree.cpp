/*
 * Turns YAML text or a JSON value into a node tree, and writes JSON as YAML. Reading loops over
 * libyaml's events: a stack holds the collections still open, and a finished node goes to the one
 * on top or becomes the document's root. Writing recurses over the value and passes down the
 * column of the key or dash that owns each part. The halves meet in resolve_plain_scalar: the
 * emitter quotes a text that the reader would not type as a string, so a change to the typing
 * rules also changes the quoting.
 */
#include <fmt/format.h>
#include <yaml.h>

#include <map>
#include <set>

#include "config/internal/yaml_tree.h"
#include "core/utf8.h"

namespace vashel::config_internal {

namespace {

// Counts the collections open at one time: the 128th is still accepted and the 129th is refused.
constexpr std::size_t kMaxDepth = 128;
// Bounds the work an alias bomb can cause while the tree is read.
constexpr std::size_t kMaxWeight = 1'000'000;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool is_null_spelling(std::string_view t) {
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

bool is_bool_spelling(std::string_view t) {
    return t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" ||
           t == "FALSE";
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Accepts digits with a dot, an exponent or both, so "1.", ".5" and "1e5" are floats while "12" is
// left to the integer rules. The whole text has to match, which makes "1.5x" a string.
bool is_float_spelling(std::string_view t) {
    std::string_view s = t;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
    // Compared with the unstripped text, unlike the infinities above: "-.inf" is a float but
    // "-.nan" stays a string.
    if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
    std::size_t i = 0;
    std::size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i]))
        ++i, ++int_digits;
    std::size_t frac_digits = 0;
    bool dot = false;
    if (i < s.size() && s[i] == '.') {
        dot = true;
        ++i;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++frac_digits;
    }
    // At least one digit is needed on either side of the dot, so "." and ".e5" are not numbers.
    if (int_digits + frac_digits == 0) return false;
    bool exponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        exponent = true;
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    if (i != s.size()) return false;
    if (!dot && !exponent) return false;
    // A leading zero before more digits is not a number (0123.5 stays text).
    if (int_digits > 1 && s[0] == '0') return false;
    return true;
}

// Opaque RAII holders of libyaml's parser and event.
struct Parser {
    yaml_parser_t p{};
    Parser() { yaml_parser_initialize(&p); }
    ~Parser() { yaml_parser_delete(&p); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

struct Event {
    yaml_event_t e{};
    // True only while libyaml has filled the event, so that the destructor releases it exactly
    // once and leaves an event alone when its parse failed.
    bool live = false;
    ~Event() { reset(); }
    void reset() {
        if (live) yaml_event_delete(&e);
        live = false;
    }
};

std::string parser_error(const yaml_parser_t& p) {
    std::string text = p.problem != nullptr ? p.problem : "unknown YAML error";
    // libyaml counts lines and columns from 0, and the messages count from 1.
    text +=
        fmt::format(" at line {} column {}", p.problem_mark.line + 1, p.problem_mark.column + 1);
    if (p.context != nullptr) {
        text += fmt::format(", {} at line {} column {}", p.context, p.context_mark.line + 1,
                            p.context_mark.column + 1);
    }
    return text;
}

// An empty result means that the node has no anchor; attach relies on this to decide whether to
// record it.
std::string anchor_of(const unsigned char* anchor) {
    return anchor != nullptr ? reinterpret_cast<const char*>(anchor) : std::string();
}

// Quoting wins over any tag, and an explicit string tag wins over the spelling: "12" in quotes and
// !!str 12 are both strings. Other tags do not change the type, so !local 12 is still an integer.
ScalarType resolve_scalar(const YamlNode& node) {
    if (!node.plain || node.tag == kStrTag) return ScalarType::String;
    return resolve_plain_scalar(node.text);
}

// A collection whose end event has not come yet. In a mapping, pending_key holds a key that is
// waiting for its value; it is null when the next node will be a key. The anchor is kept here
// because it is recorded only once the collection is complete.
struct Frame {
    std::shared_ptr<YamlNode> node;
    std::string anchor;
    YamlNodePtr pending_key;
};

}  // namespace

// Returns nothing when the text is not an integer at all, but a value with overflow set when it is
// one that is too large. The sign is kept apart from the magnitude: "-0x1F" gives negative and 31.
std::optional<YamlInt> parse_yaml_int(std::string_view text) {
    YamlInt result;
    std::string_view s = text;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        result.negative = s[0] == '-';
        s.remove_prefix(1);
    }
    unsigned base = 10;
    // A prefix needs at least one digit after it. A bare "0x" falls to the next branch and is
    // refused as a leading zero, as is "0X1F", since only lower-case prefixes are known. A single
    // "0" passes both tests and is read as decimal.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
        base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        unsigned digit = 0;
        if (is_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Refuses digits that are too large for the base, such as the 2 in "0b2" or the 8 in
        // "0o8".
        if (digit >= base) return std::nullopt;
        // Tests before multiplying, because the product would wrap silently. In base 10 with a
        // magnitude of 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and
        // passes, while 6 sets overflow. The loop still goes on, so a bad character further along
        // makes the text a non-integer; the magnitude means nothing once overflow is set.
        if (result.magnitude > (UINT64_MAX - digit) / base) result.overflow = true;
        result.magnitude = result.magnitude * base + digit;
    }
    return result;
}

ScalarType resolve_plain_scalar(std::string_view text) {
    if (is_null_spelling(text)) return ScalarType::Null;
    if (is_bool_spelling(text)) return ScalarType::Bool;
    // An integer that overflows still counts as Int, so 99999999999999999999 does not turn into a
    // float or a string here. Code that takes the value has to look at the overflow flag.
    if (parse_yaml_int(text)) return ScalarType::Int;
    if (is_float_spelling(text)) return ScalarType::Float;
    return ScalarType::String;
}

Expected<std::vector<YamlNodePtr>> parse_yaml_documents(std::string_view text) {
    Parser parser;
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    std::vector<YamlNodePtr> documents;
    std::vector<Frame> stack;
    std::map<std::string, YamlNodePtr> anchors;
    YamlNodePtr root;
    // Nodes written in the text; without aliases no node weighs more than this count.
    std::size_t written = 0;
    auto count_node = [&]() -> Status {
        if (++written > kMaxWeight) {
            return unexpected(fmt::format("document too large: more than {} nodes", kMaxWeight));
        }
        return {};
    };

    // Hands a finished node to its parent (or makes it the document's root).
    auto attach = [&](YamlNodePtr node, const std::string& anchor) -> Status {
        // Recorded only when the node is finished. An alias inside its own collection therefore
        // finds an earlier node of that name or none, which keeps the tree free of cycles. A
        // repeated anchor name replaces the earlier one for the aliases that follow.
        if (!anchor.empty()) anchors[anchor] = node;
        if (stack.empty()) {
            root = std::move(node);
            return {};
        }
        Frame& top = stack.back();
        // An alias adds the full weight of its target although the node itself is shared. A list
        // of ten scalars weighs 11, and a list of ten aliases to it weighs 1 + 10 * 11 = 111.
        // Checking at every step keeps both operands within the limit, so the sum cannot wrap.
        top.node->weight += node->weight;
        if (top.node->weight > kMaxWeight) return unexpected("repetition limit exceeded");
        if (top.node->kind == YamlNode::Kind::Sequence) {
            top.node->items.push_back(std::move(node));
        } else if (top.pending_key == nullptr) {
            // The nodes of a mapping arrive as key, value, key, value, so the first of each pair
            // waits here. A key may itself be a collection.
            top.pending_key = std::move(node);
        } else {
            top.node->entries.emplace_back(std::move(top.pending_key), std::move(node));
            top.pending_key = nullptr;
        }
        return {};
    };

    for (;;) {
        Event event;
        if (yaml_parser_parse(&parser.p, &event.e) == 0) {
            return unexpected(parser_error(parser.p));
        }
        // Set only after a successful parse; from here on each way out of this pass, including the
        // early returns, releases the event.
        event.live = true;
        const yaml_event_t& e = event.e;
        const std::size_t line = e.start_mark.line + 1;
        const std::size_t column = e.start_mark.column + 1;
        switch (e.type) {
            case YAML_STREAM_END_EVENT: return documents;
            case YAML_DOCUMENT_START_EVENT:
                // Anchors belong to one document, so an alias cannot reach back into the one
                // before it.
                anchors.clear();
                root = nullptr;
                break;
            case YAML_DOCUMENT_END_EVENT: documents.push_back(root); break;
            case YAML_SCALAR_EVENT: {
                VASHEL_TRY(count_node());
                auto node = std::make_shared<YamlNode>();
                node->kind = YamlNode::Kind::Scalar;
                node->text.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                                  e.data.scalar.length);
                node->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                if (e.data.scalar.tag != nullptr) {
                    node->tag = reinterpret_cast<const char*>(e.data.scalar.tag);
                }
                // Has to follow the assignments of text, plain and tag, which it reads.
                node->type = resolve_scalar(*node);
                node->line = line;
                node->column = column;
                VASHEL_TRY(attach(std::move(node), anchor_of(e.data.scalar.anchor)));
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                if (stack.size() >= kMaxDepth) return unexpected("recursion limit exceeded");
                VASHEL_TRY(count_node());
                auto node = std::make_shared<YamlNode>();
                const bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
                node->kind = sequence ? YamlNode::Kind::Sequence : YamlNode::Kind::Mapping;
                const unsigned char* tag =
                    sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag;
                if (tag != nullptr) node->tag = reinterpret_cast<const char*>(tag);
                node->line = line;
                node->column = column;
                // The collection is not attached yet: its parent receives it at the end event,
                // when its weight is complete.
                stack.push_back(Frame{std::move(node),
                                      anchor_of(sequence ? e.data.sequence_start.anchor
                                                         : e.data.mapping_start.anchor),
                                      nullptr});
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                Frame frame = std::move(stack.back());
                // Popped before attaching, because attach takes the top of the stack as the
                // parent.
                stack.pop_back();
                VASHEL_TRY(attach(std::move(frame.node), frame.anchor));
                break;
            }
            case YAML_ALIAS_EVENT: {
                auto found = anchors.find(anchor_of(e.data.alias.anchor));
                if (found == anchors.end()) {
                    return unexpected(
                        fmt::format("unknown anchor at line {} column {}", line, column));
                }
                VASHEL_TRY(attach(found->second, std::string()));
                break;
            }
            default: break;
        }
    }
}

// Runs on a finished tree and recurses through keys as well as values. A shared node is visited
// once for each place it appears in, so the work follows the expanded weight and not the number of
// nodes written.
Status check_duplicate_keys(const YamlNode& node) {
    if (node.kind == YamlNode::Kind::Sequence) {
        for (const auto& item : node.items)
            VASHEL_TRY(check_duplicate_keys(*item));
        return {};
    }
    if (node.kind != YamlNode::Kind::Mapping) return {};
    std::set<std::pair<int, std::string>> seen;
    for (const auto& [key, value] : node.entries) {
        // Type and text together mean that a plain 1 and a quoted "1" are different keys, and so
        // are 1 and 0x1, while a and "a" collide. Keys that are collections are not compared with
        // each other, only searched inside.
        if (key->kind == YamlNode::Kind::Scalar) {
            // Keys are compared by their type and text.
            if (!seen.emplace(static_cast<int>(key->type), key->text).second) {
                return unexpected(fmt::format(
                    "duplicate entry with key {} at line {} column {}",
                    Json(key->text).dump(-1, ' ', false, Json::error_handler_t::replace), key->line,
                    key->column));
            }
        }
        VASHEL_TRY(check_duplicate_keys(*key));
        VASHEL_TRY(check_duplicate_keys(*value));
    }
    return {};
}

// Sets the type from the JSON value itself and not from the spelling, so the JSON string "true"
// stays a string. Line and column keep their default of 0.
YamlNodePtr node_from_json(const Json& value) {
    auto node = std::make_shared<YamlNode>();
    switch (value.type()) {
        case Json::value_t::object:
            node->kind = YamlNode::Kind::Mapping;
            for (const auto& [key, item] : value.items()) {
                auto key_node = std::make_shared<YamlNode>();
                key_node->text = key;
                // Marks the key as quoted, so that a member named "1" or "null" is still a text.
                key_node->plain = false;
                key_node->type = ScalarType::String;
                node->entries.emplace_back(std::move(key_node), node_from_json(item));
            }
            break;
        case Json::value_t::array:
            node->kind = YamlNode::Kind::Sequence;
            for (const auto& item : value)
                node->items.push_back(node_from_json(item));
            break;
        case Json::value_t::string:
            node->text = value.get<std::string>();
            node->plain = false;
            node->type = ScalarType::String;
            break;
        case Json::value_t::boolean:
            node->text = value.get<bool>() ? "true" : "false";
            node->type = ScalarType::Bool;
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            node->text = value.dump();
            node->type = ScalarType::Int;
            break;
        case Json::value_t::number_float:
            node->text = value.dump();
            node->type = ScalarType::Float;
            break;
        default:
            node->text = "null";
            node->type = ScalarType::Null;
            break;
    }
    return node;
}

// --- Emitter ---------------------------------------------------------------------------------

namespace {

// Decodes one UTF-8 code point at `i` (the text is valid UTF-8 by construction; a stray byte is
// taken as itself).
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte tell how many bytes follow. For E2 82 AC that is two: the
    // first byte gives 0x2, the next makes it 0x82, and the last makes it 0x20AC. The loop also
    // stops at the end of the text, so a cut-off sequence reads nothing past it.
    int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : 0;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    return cp;
}

// Characters that must be escaped, so only a double-quoted scalar can carry them. Line breaks
// other than the line feed are among them so that no reader normalises them.
bool is_special(char32_t c) {
    if (c == '\n') return false;
    if (c >= 0x20 && c <= 0x7E) return false;
    // 0x2028, 0x2029 and 0xFEFF lie inside the ranges accepted below, so they have to be caught
    // first.
    if (c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return true;
    if (c >= 0xA0 && c <= 0xD7FF) return false;
    if (c >= 0xE000 && c <= 0xFFFD) return false;
    if (c >= 0x10000 && c <= 0x10FFFF) return false;
    return true;
}

bool is_indicator_first(char c) {
    static constexpr std::string_view kIndicators = "#,[]{}&*!|>'\"%@`";
    return kIndicators.find(c) != std::string_view::npos;
}

// Digits that do not form a number in our reader (0123) but do in others.
bool digits_but_not_number(std::string_view t) {
    std::string_view s = t;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    // This is also true of ordinary numbers such as 123. yaml_scalar_style asks only after
    // resolve_plain_scalar has sorted those out, which leaves the spellings with leading zeros.
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

struct Analysis {
    bool has_break = false;
    bool special = false;
    bool space_break = false;
    bool indicators = false;
};

// Collects in one pass what yaml_scalar_style needs to choose a style. An empty text sets no flag,
// so the caller has to handle it separately.
Analysis analyse(std::string_view t) {
    Analysis a;
    // At the start of a line these are document markers, which would end the document if written
    // plain.
    if (t.starts_with("---") || t.starts_with("...")) a.indicators = true;
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t at = i;
        const char32_t c = next_code_point(t, i);
        if (is_special(c)) a.special = true;
        if (c == '\n') a.has_break = true;
        // The end of the text counts as a space, because a line feed follows it in the output:
        // "a:" would read as a key, while "a:b" is harmless. Comparing single bytes is enough,
        // since a byte of a longer UTF-8 sequence never equals a space or line feed.
        const bool followed_by_space = i >= t.size() || t[i] == ' ' || t[i] == '\n';
        const bool preceded_by_space = at == 0 || t[at - 1] == ' ' || t[at - 1] == '\n';
        if (c == ' ' && i < t.size() && t[i] == '\n') a.space_break = true;
        if (at == 0) {
            if (c < 0x80 && is_indicator_first(static_cast<char>(c))) a.indicators = true;
            if ((c == '?' || c == ':' || c == '-') && followed_by_space) a.indicators = true;
        } else {
            if (c == ':' && followed_by_space) a.indicators = true;
            // A # starts a comment only after a blank, so "a #b" needs quotes and "a#b" does not.
            if (c == '#' && preceded_by_space) a.indicators = true;
        }
    }
    return a;
}

std::string spaces(std::size_t n) {
    return std::string(n, ' ');
}

// The quote is the only character that needs care in this style, and it is doubled: it's becomes
// 'it''s'. Line breaks and special characters must not get here, as the style has no escapes;
// yaml_scalar_style sends them elsewhere.
std::string single_quoted(std::string_view t) {
    std::string out = "'";
    for (char c : t) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

std::string double_quoted(std::string_view t) {
    std::string out = "\"";
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t at = i;
        const char32_t c = next_code_point(t, i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\0': out += "\\0"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\v': out += "\\v"; continue;
            case '\f': out += "\\f"; continue;
            case '\r': out += "\\r"; continue;
            case 0x1B: out += "\\e"; continue;
            default: break;
        }
        if (!is_special(c)) {
            // Copies the original bytes, so printable characters outside ASCII stay readable in
            // the file.
            out.append(t.substr(at, i - at));
        } else if (c <= 0xFF) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        } else if (c <= 0xFFFF) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
            out += fmt::format("\\U{:08X}", static_cast<unsigned>(c));
        }
    }
    out += '"';
    return out;
}

// A literal block scalar; `indent` is the column of the key or dash that owns it.
std::string literal_block(std::string_view t, std::size_t indent) {
    std::string out = "|";
    // A reader finds the indentation from the first non-empty line, which misleads it when the
    // text itself begins with a space or line feed. The digit states it outright and has to match
    // the two spaces added per line below.
    if (t.front() == ' ' || t.front() == '\n') out += "2";
    // The sign tells the reader what to do with final line feeds: "a\nb" is written with "|-" to
    // drop them, "a\nb\n" with "|" to keep one, and "a\n\n" with "|+" to keep them all. The text
    // must not be empty; the Literal style guarantees a line feed in it.
    if (t.back() != '\n') {
        out += '-';
    } else if (t.size() == 1 || t[t.size() - 2] == '\n') {
        out += '+';
    }
    out += '\n';
    std::string_view rest = t;
    // The loop ends every line with a line feed, so the last one of the text is taken off first or
    // it would be written twice.
    if (rest.back() == '\n') rest.remove_suffix(1);
    for (;;) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty()) out += spaces(indent + 2);
        out.append(line);
        out += '\n';
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

// The scalar text that follows "key:" or "-" (with its leading blank) up to its line feed.
std::string scalar_after_indicator(const Json& v, std::size_t indent) {
    if (v.is_boolean()) return v.get<bool>() ? " true\n" : " false\n";
    if (v.is_number()) return " " + v.dump() + "\n";
    if (!v.is_string()) return " null\n";
    // A text that is not valid UTF-8 would make the whole file unreadable; write it lossily.
    const std::string& given = v.get_ref<const std::string&>();
    const std::string t = is_valid_utf8(given) ? given : utf8_lossy(given);
    switch (yaml_scalar_style(t)) {
        case ScalarStyle::Plain: return " " + t + "\n";
        case ScalarStyle::SingleQuoted: return " " + single_quoted(t) + "\n";
        case ScalarStyle::DoubleQuoted: return " " + double_quoted(t) + "\n";
        // No line feed is added here, because the block already ends with its own.
        case ScalarStyle::Literal: return " " + literal_block(t, indent);
    }
    return "\n";
}

void emit_mapping(const Json& object, std::size_t indent, bool first_inline, std::string& out);
void emit_sequence(const Json& array, std::size_t indent, std::string& out);

std::string key_text(const std::string& key) {
    switch (yaml_scalar_style(key)) {
        case ScalarStyle::Plain: return key;
        case ScalarStyle::SingleQuoted: return single_quoted(key);
        // Takes in Literal too: a block scalar cannot serve as a key on one line, so a key with a
        // line feed is written with \n inside double quotes.
        default: return double_quoted(key);
    }
}

// Everything after "key:" or "-" for a value owned at column `indent`.
void emit_after_indicator(const Json& v, std::size_t indent, bool in_sequence, std::string& out) {
    if (v.is_object()) {
        if (v.empty()) {
            out += " {}\n";
        } else if (in_sequence) {
            out += ' ';
            // The first key goes on the dash's line and the others are indented to stand under it,
            // two columns to the right of the dash: "- a: 1" and then "  b: 2".
            emit_mapping(v, indent + 2, true, out);
        } else {
            out += '\n';
            emit_mapping(v, indent + 2, false, out);
        }
        return;
    }
    if (v.is_array()) {
        if (v.empty()) {
            out += " []\n";
        } else if (in_sequence) {
            out += ' ';
            // A sequence inside a sequence item starts on the dash's line.
            std::string nested;
            emit_sequence(v, indent + 2, nested);
            // Cuts the indentation of the first line only, since the dash and blank already fill
            // those columns. For [[1,2]] at column 0 the nested text is "  - 1" and "  - 2", and
            // the output becomes "- - 1" and "  - 2".
            out += nested.substr(indent + 2);
        } else {
            out += '\n';
            // Sequences inside mappings are not indented further (the writer's default layout).
            emit_sequence(v, indent, out);
        }
        return;
    }
    out += scalar_after_indicator(v, indent);
}

void emit_mapping(const Json& object, std::size_t indent, bool first_inline, std::string& out) {
    bool first = true;
    for (const auto& [key, value] : object.items()) {
        // With first_inline the caller has already written up to the column of the first key, so
        // only later keys are indented.
        if (!(first && first_inline)) out += spaces(indent);
        first = false;
        out += key_text(key);
        out += ':';
        emit_after_indicator(value, indent, false, out);
    }
}

void emit_sequence(const Json& array, std::size_t indent, std::string& out) {
    for (const auto& item : array) {
        out += spaces(indent);
        out += '-';
        emit_after_indicator(item, indent, true, out);
    }
}

}  // namespace

ScalarStyle yaml_scalar_style(std::string_view t) {
    const Analysis a = analyse(t);
    if (a.has_break) {
        // A space before a line feed or at the very end would be invisible in a block and is
        // easily lost in editing, so such texts are quoted. Indicators do not matter here, since a
        // literal block takes its lines as they are.
        if (a.special || a.space_break || t.back() == ' ') return ScalarStyle::DoubleQuoted;
        return ScalarStyle::Literal;
    }
    // Must come before the single-quoted cases: a text such as "- " followed by a tab needs
    // escapes as well as quotes.
    if (a.special) return ScalarStyle::DoubleQuoted;
    // Quotes whatever would come back as another type, such as "true", "12" or "~". The test for
    // an empty text also protects the front and back calls below.
    if (t.empty() || resolve_plain_scalar(t) != ScalarType::String || digits_but_not_number(t)) {
        return ScalarStyle::SingleQuoted;
    }
    if (a.indicators || t.front() == ' ' || t.back() == ' ') return ScalarStyle::SingleQuoted;
    return ScalarStyle::Plain;
}

std::string emit_yaml(const Json& value) {
    std::string out;
    if (value.is_object() && !value.empty()) {
        emit_mapping(value, 0, false, out);
    } else if (value.is_array() && !value.empty()) {
        emit_sequence(value, 0, out);
    } else if (value.is_object()) {
        out = "{}\n";
    } else if (value.is_array()) {
        out = "[]\n";
    } else {
        // scalar_after_indicator begins with the blank that follows a colon or dash; at the root
        // there is neither, so it is cut off.
        out = scalar_after_indicator(value, 0).substr(1);
    }
    return out;
}

}  // namespace vashel::config_internal
