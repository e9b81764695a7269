/*
 * Keeps a SQLite index of Markdown notes: one row per note, its full text, the links between notes
 * and the tag counts. index_note reads a file, splits off its YAML frontmatter, derives title,
 * excerpt, slug and hash, and writes the rows inside a Transaction. Links resolve only against
 * notes already in the table, so reindex_all indexes the files it walked with links deferred, then
 * resolves them, drops rows whose file is gone and rebuilds the tag counts. ReindexBatch holds the
 * outer transaction for that run, and Transaction becomes a savepoint inside it.
 * relink_notes_naming rereads the notes that may name a given note.
 */
#include "notes/internal/indexing.h"

#include <dirent.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <yaml.h>

#include <chrono>
#include <map>
#include <unordered_map>

#include "core/clock.h"
#include "core/error_text.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "notes/internal/files.h"
#include "notes/internal/paths.h"

namespace vashel::notes {

namespace {

// Ties the libyaml parser to a scope, so that every early return in parse_frontmatter frees it.
struct YamlParser {
    yaml_parser_t parser;
    YamlParser() { yaml_parser_initialize(&parser); }
    ~YamlParser() { yaml_parser_delete(&parser); }
};
// The document is deleted only once loaded is set. Until yaml_parser_load has succeeded, doc holds
// nothing that this struct may free.
struct YamlDocument {
    yaml_document_t doc;
    bool loaded = false;
    ~YamlDocument() {
        if (loaded) yaml_document_delete(&doc);
    }
};

// Tells a YAML null from a string that looks like one. Only a plain scalar counts: `title: null`
// and a bare `title:` are null, while `title: "null"` is the four-letter text.
bool is_null_scalar(const yaml_node_t& node) {
    if (node.type != YAML_SCALAR_NODE) return false;
    if (node.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
    const std::string_view text(reinterpret_cast<const char*>(node.data.scalar.value),
                                node.data.scalar.length);
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Copies by length and not up to a terminator, so a scalar with an embedded zero byte stays whole.
std::string scalar_text(const yaml_node_t& node) {
    return std::string(reinterpret_cast<const char*>(node.data.scalar.value),
                       node.data.scalar.length);
}

// Lines split at line feeds, a carriage return before the line feed removed.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
    // fn returns false to stop the walk. The bound is <= so that the piece after a final line feed
    // is visited too: "a\n" gives "a" and then "", and an empty text gives one empty line.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A carriage return at the very end of the text, with no line feed after it, stays in the
        // line.
        if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) {
            line.remove_suffix(1);
        }
        if (!fn(line)) return;
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

// Decodes the target of a `#note:` link. In "a%20b" the two digits give 2 * 16 + 0 = 32, a space,
// and the index moves past them. A percent sign without two hex digits after it is copied as it
// stands, and so is a plus sign.
std::string percent_decode(std::string_view raw) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
            i += 2;
            continue;
        }
        bytes.push_back(raw[i]);
    }
    // The decoded bytes may form invalid UTF-8 even when the note itself was valid, so they pass
    // through utf8_lossy before they are used as text.
    return utf8_lossy(bytes);
}

// The format is known only at run time, hence fmt::runtime. It must hold exactly the one `{}` for
// the cause, since the compiler can't check it here.
std::string with_prefix(std::string_view format, const std::string& cause) {
    return fmt::format(fmt::runtime(format), cause);
}

// One note's indexing as a unit: a transaction of its own, or a savepoint inside the batch of a
// full reindex. Rolled back on every path out of index_note that does not commit.
class Transaction {
  public:
    // Autocommit is off while a transaction is open, so zero means that a caller already holds
    // one. This is read once, here: the connection must not enter or leave a transaction between
    // construction and begin().
    explicit Transaction(sqlite3* db) : m_db(db), m_nested(sqlite3_get_autocommit(db) == 0) {}
    ~Transaction() {
        if (!m_open) return;
        // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so RELEASE has
        // to follow. The enclosing batch and the notes indexed earlier in it are untouched.
        if (m_nested) {
            (void)exec_sql(m_db, "ROLLBACK TO note");
            (void)exec_sql(m_db, "RELEASE note");
        } else {
            (void)exec_sql(m_db, "ROLLBACK");
        }
    }
    Status begin() {
        // BEGIN IMMEDIATE takes the write lock at once, so a busy database shows up here and not
        // halfway through the writes. If this fails, m_open stays false and the destructor has
        // nothing to undo.
        VASHEL_TRY(exec_sql(m_db, m_nested ? "SAVEPOINT note" : "BEGIN IMMEDIATE"));
        m_open = true;
        return {};
    }
    Status commit() {
        // m_open is cleared only after success, so a failed commit is still rolled back by the
        // destructor.
        VASHEL_TRY(exec_sql(m_db, m_nested ? "RELEASE note" : "COMMIT"));
        m_open = false;
        return {};
    }

  private:
    sqlite3* m_db;
    bool m_nested;
    bool m_open = false;
};

// The batches of a full reindex: notes are indexed inside one transaction that is committed
// every quarter second, so other writers wait at most that long.
class ReindexBatch {
  public:
    explicit ReindexBatch(sqlite3* db) : m_db(db) {}
    // Commits on scope exit, so an early return from reindex_all keeps the work of the batch that
    // is still open.
    ~ReindexBatch() { (void)end(); }
    // Call before each note, never in the middle of one. The age is checked only here: a batch 240
    // ms old takes one more note in full, and the call after that commits it and begins the next.
    void before_note() {
        if (m_open && std::chrono::steady_clock::now() - m_started < kBatchTime) return;
        (void)end();
        // If the begin fails, m_open stays false and index_note finds autocommit on, so it opens a
        // transaction of its own. The next call tries again.
        m_open = exec_sql(m_db, "BEGIN IMMEDIATE").has_value();
        m_started = std::chrono::steady_clock::now();
    }
    Status end() {
        if (!m_open) return {};
        // Cleared before the COMMIT, so that a failed commit is reported once and not repeated by
        // the destructor.
        m_open = false;
        return exec_sql(m_db, "COMMIT");
    }

  private:
    static constexpr auto kBatchTime = std::chrono::milliseconds(250);
    sqlite3* m_db;
    bool m_open = false;
    std::chrono::steady_clock::time_point m_started;
};

// First path per lower-cased slug and per lower-cased path, in the database's row order.
struct LinkLookup {
    std::unordered_map<std::string, std::string> by_slug;
    std::unordered_map<std::string, std::string> by_path;

    // Resolves a link target to a stored path. A slug match wins over a path match, and the path
    // is tried as given and then with ".md". " My Note " is looked up as slug "my-note";
    // "Projects/Plan" matches no such slug and is found as "projects/plan.md". The pointer refers
    // into the map, so it is good only while the lookup lives unchanged.
    const std::string* find(const std::string& target) const {
        const std::string k = unicode_lower(trim_white_space(target));
        std::string s = k;
        for (char& c : s) {
            if (c == ' ') c = '-';
        }
        if (auto it = by_slug.find(s); it != by_slug.end()) return &it->second;
        if (auto it = by_path.find(k); it != by_path.end()) return &it->second;
        if (auto it = by_path.find(k + ".md"); it != by_path.end()) return &it->second;
        return nullptr;
    }
};

// Reads the whole notes table, so callers load it once and reuse it for many links. It is a
// snapshot: rows written afterwards are not in it.
Expected<LinkLookup> load_link_lookup(sqlite3* db) {
    auto fail = [](const std::string& e) {
        return unexpected(with_prefix("backlinks fetch error: {}", e));
    };
    auto stmt = Statement::prepare(db, "SELECT path, slug FROM notes");
    if (!stmt.has_value()) return fail(stmt.error());
    LinkLookup lookup;
    while (true) {
        auto row = stmt->step();
        if (!row.has_value()) return fail(row.error());
        if (!*row) break;
        const std::string path = stmt->text(0);
        // emplace keeps the entry already there, so when two notes share a slug the one read first
        // answers for it.
        lookup.by_slug.emplace(unicode_lower(stmt->text(1)), path);
        lookup.by_path.emplace(unicode_lower(path), path);
    }
    return lookup;
}

// Only adds rows, so the caller clears the old rows of `from` first. Targets that resolve to no
// note are passed over without an error.
Status store_links(sqlite3* db, const LinkLookup& lookup, std::string_view from,
                   const std::vector<std::string>& targets) {
    auto insert = Statement::prepare(
        db, "INSERT OR IGNORE INTO backlinks (from_path, to_path) VALUES (?1, ?2)");
    if (!insert.has_value())
        return unexpected(with_prefix("backlinks insert error: {}", insert.error()));
    for (const auto& target : targets) {
        const std::string* to = lookup.find(target);
        // A note that links to itself gets no row.
        if (to == nullptr || *to == from) continue;
        // SQLite takes new bindings only after a reset, so this precedes the binds in each round.
        insert->reset();
        insert->bind(1, from).bind(2, *to);
        if (auto done = insert->run(); !done.has_value()) {
            return unexpected(with_prefix("backlinks insert error: {}", done.error()));
        }
    }
    return {};
}

// Runs one statement with the path bound to ?1, mapping its failure to `format`.
Status run_with_path(sqlite3* db, std::string_view sql, std::string_view path,
                     std::string_view format);

// The note's backlinks rows made from `targets` alone.
Status replace_links(sqlite3* db, const LinkLookup& lookup, std::string_view from,
                     const std::vector<std::string>& targets) {
    // The delete comes first, so links that were taken out of the note's text lose their rows.
    // Neither step opens a transaction: callers hold one to keep the two together.
    VASHEL_TRY(run_with_path(db, "DELETE FROM backlinks WHERE from_path = ?1", from,
                             "backlinks clear error: {}"));
    return store_links(db, lookup, from, targets);
}

// A quoted full-text string of the text's words.
std::string fts_phrase(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // A quote inside a full-text string is written twice: `say "hi"` becomes `"say ""hi"""`.
        // Within the quotes, words such as OR and signs such as a hyphen lose their meaning as
        // operators.
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

// Runs one statement with the path bound to ?1, mapping its failure to `format`.
Status run_with_path(sqlite3* db, std::string_view sql, std::string_view path,
                     std::string_view format) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt.has_value()) return unexpected(with_prefix(format, stmt.error()));
    stmt->bind(1, path);
    if (auto done = stmt->run(); !done.has_value())
        return unexpected(with_prefix(format, done.error()));
    return {};
}

// The rows of one note in notes, notes_fts and backlinks.
Status remove_rows(sqlite3* db, std::string_view note_path) {
    // The full-text row is found by rowid, which can only be looked up while the notes row still
    // exists, so this query has to run before the delete.
    std::optional<int64_t> rowid;
    {
        auto stmt = Statement::prepare(db, "SELECT rowid FROM notes WHERE path = ?1");
        if (!stmt.has_value()) return unexpected(with_prefix("db delete error: {}", stmt.error()));
        stmt->bind(1, note_path);
        auto row = stmt->step();
        if (!row.has_value()) return unexpected(with_prefix("db delete error: {}", row.error()));
        if (*row) rowid = stmt->int64(0);
    }
    VASHEL_TRY(
        run_with_path(db, "DELETE FROM notes WHERE path = ?1", note_path, "db delete error: {}"));
    // Without a notes row there is no rowid to delete by, but the backlinks are still cleared
    // below.
    if (rowid) {
        auto stmt = Statement::prepare(db, "DELETE FROM notes_fts WHERE rowid = ?1");
        if (!stmt.has_value()) return unexpected(with_prefix("fts delete error: {}", stmt.error()));
        stmt->bind(1, *rowid);
        if (auto done = stmt->run(); !done.has_value()) {
            return unexpected(with_prefix("fts delete error: {}", done.error()));
        }
    }
    // Both directions go: the note's own links and those of other notes that point to it.
    return run_with_path(db, "DELETE FROM backlinks WHERE from_path = ?1 OR to_path = ?1",
                         note_path, "backlinks delete error: {}");
}

}  // namespace

// The body is a view into `text`, which must outlive the result; the block is a copy. In
// "---\ntitle: A\n---\nHi" the rest starts at offset 4, the fence is found at 8 in it, and the
// body begins at 8 + 5 = 13 with "Hi".
SplitNote split_frontmatter(std::string_view text) {
    size_t skip = 0;
    if (text.substr(0, 4) == "---\n") {
        skip = 4;
    } else if (text.substr(0, 5) == "---\r\n") {
        skip = 5;
    } else {
        return {std::nullopt, text};
    }
    const std::string_view rest = text.substr(skip);
    // The closing fence needs a line feed on both sides, so one that ends the file without a line
    // feed does not count. The form with a carriage return is tried only when the plain one occurs
    // nowhere in the text.
    size_t p = rest.find("\n---\n");
    size_t after = 5;
    if (p == std::string_view::npos) {
        p = rest.find("\n---\r\n");
        after = 6;
    }
    // An opening fence that is never closed is ordinary text, so the whole note is the body.
    if (p == std::string_view::npos) return {std::nullopt, text};
    return {std::string(rest.substr(0, p)), rest.substr(p + after)};
}

// All or nothing: a syntax error, a repeated key or a wrong type for title or tags gives an empty
// Frontmatter, even if the title was read before. Unknown keys are ignored. The caller stores the
// raw block either way.
Frontmatter parse_frontmatter(std::string_view block) {
    YamlParser parser;
    yaml_parser_set_input_string(
        &parser.parser, reinterpret_cast<const unsigned char*>(block.data()), block.size());
    YamlDocument document;
    if (!yaml_parser_load(&parser.parser, &document.doc)) return {};
    document.loaded = true;
    yaml_node_t* root = yaml_document_get_root_node(&document.doc);
    if (root == nullptr || root->type != YAML_MAPPING_NODE) return {};
    Frontmatter out;
    std::map<std::string, bool> seen;
    for (yaml_node_pair_t* pair = root->data.mapping.pairs.start;
         pair < root->data.mapping.pairs.top; ++pair) {
        yaml_node_t* key = yaml_document_get_node(&document.doc, pair->key);
        yaml_node_t* value = yaml_document_get_node(&document.doc, pair->value);
        if (key == nullptr || value == nullptr) return {};
        if (key->type != YAML_SCALAR_NODE) continue;
        const std::string name = scalar_text(*key);
        // Checked before the null test, so a key that appears twice is refused even when one of
        // its values is null.
        if (!seen.emplace(name, true).second) return {};
        // A null leaves the field unset, as if the key were not there, so `title:` falls back to
        // the heading.
        if (is_null_scalar(*value)) continue;
        if (name == "title") {
            if (value->type != YAML_SCALAR_NODE) return {};
            // Scalars are taken as written, with no type conversion: `title: 42` gives the text
            // "42".
            out.title = scalar_text(*value);
        } else if (name == "tags") {
            if (value->type != YAML_SEQUENCE_NODE) return {};
            std::vector<std::string> tags;
            for (yaml_node_item_t* item = value->data.sequence.items.start;
                 item < value->data.sequence.items.top; ++item) {
                yaml_node_t* node = yaml_document_get_node(&document.doc, *item);
                // One nested list or mapping among the tags rejects the whole block, and not just
                // that tag.
                if (node == nullptr || node->type != YAML_SCALAR_NODE) return {};
                tags.push_back(scalar_text(*node));
            }
            // An empty list still sets the field, which index_note then writes as a JSON array.
            out.tags = std::move(tags);
        }
    }
    return out;
}

// The order is frontmatter, first level-one heading, fallback. A frontmatter title wins even when
// it is an empty string, since only its presence is tested.
std::string note_title(const std::optional<std::string>& frontmatter_title, std::string_view body,
                       std::string_view fallback) {
    if (frontmatter_title) return *frontmatter_title;
    std::optional<std::string> heading;
    for_each_line(body, [&](std::string_view line) {
        const std::string_view trimmed = trim_white_space(line);
        // The space after the sign is what singles out level one: "## Part" has a second sign
        // there and the search goes on.
        if (trimmed.substr(0, 2) != "# ") return true;
        heading = std::string(trim_white_space(trimmed.substr(2)));
        return false;
    });
    if (heading) return *heading;
    return std::string(fallback);
}

// Joins the non-empty lines with single spaces until 200 bytes are reached, dropping the markup at
// the start of each line. "> ## **Bold** text" gives "Bold** text": closing marks stay, as only
// the front of the line is stripped.
std::string note_excerpt(std::string_view body) {
    std::string excerpt;
    for_each_line(body, [&](std::string_view line) {
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '#' || line[i] == '>'))
            ++i;
        while (i < line.size() && line[i] == '*')
            ++i;
        while (i < line.size() && line[i] == '_')
            ++i;
        const std::string_view rest = trim_white_space(line.substr(i));
        if (rest.empty()) return true;
        if (!excerpt.empty()) excerpt += ' ';
        excerpt += rest;
        // The size is tested after the whole line is added, so one long line can carry the excerpt
        // far past 200. The cut below bounds it at 220 bytes.
        return excerpt.size() < 200;
    });
    if (excerpt.size() > 220) {
        size_t cut = 220;
        // Steps back over UTF-8 continuation bytes, so no character is split. If a three-byte
        // character starts at 219, byte 220 is a continuation, the cut moves to 219 and the whole
        // character is dropped.
        while (cut > 0 && (static_cast<unsigned char>(excerpt[cut]) & 0xC0) == 0x80)
            --cut;
        excerpt.resize(cut);
    }
    return excerpt;
}

// The file name without its last extension: "a/b.tar.md" gives "b.tar". A leading dot does not
// start an extension, so ".md" stays ".md". When the name is empty or its stem is not valid UTF-8,
// the whole path is returned instead.
std::string note_stem(std::string_view note_path) {
    const size_t slash = note_path.rfind('/');
    std::string_view name =
        slash == std::string_view::npos ? note_path : note_path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    std::string_view stem =
        (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    if (stem.empty() || !is_valid_utf8(stem)) return std::string(note_path);
    return std::string(stem);
}

// Two passes, so all `[[...]]` targets come before all `#note:` ones, whatever their order in the
// text. Duplicates are kept. "[[Plan|our plan]]" gives "Plan" and "[x](#note:My%20Note)" gives "My
// Note".
std::vector<std::string> link_targets(std::string_view body) {
    std::vector<std::string> targets;
    size_t pos = 0;
    while (true) {
        const size_t open = body.find("[[", pos);
        if (open == std::string_view::npos) break;
        const size_t close = body.find("]]", open + 2);
        if (close == std::string_view::npos) break;  // no later "[[" can close either
        std::string_view inner = body.substr(open + 2, close - open - 2);
        // Without a bar, find returns npos and substr keeps the whole target.
        inner = inner.substr(0, inner.find('|'));
        const std::string_view trimmed = trim_white_space(inner);
        if (!trimmed.empty()) targets.emplace_back(trimmed);
        pos = close + 2;
    }
    pos = 0;
    constexpr std::string_view kNoteLink = "](#note:";
    while (true) {
        const size_t open = body.find(kNoteLink, pos);
        if (open == std::string_view::npos) break;
        const size_t start = open + kNoteLink.size();
        // The first closing bracket ends the target, so one inside a note's name has to be written
        // as %29.
        const size_t close = body.find(')', start);
        if (close == std::string_view::npos) break;
        std::string decoded = percent_decode(body.substr(start, close - start));
        if (!decoded.empty()) targets.push_back(std::move(decoded));
        pos = close + 1;
    }
    return targets;
}

// The first 16 of the 32 SHA-256 bytes as 32 lower-case hex digits. The result is compared with
// the stored value to tell whether a note changed, so a different length or form would make every
// note look changed.
std::string content_hash(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < 16 && i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// Indexes one note from its file. The file is read and hashed before the Transaction begins, so
// outside a batch the write lock is not held during that work. With Deferred links the caller has
// two duties left: to store the targets handed back, and to call rebuild_tag_counts.
Status index_note(sqlite3* db, std::string_view note_path, IndexMode mode, LinkResolution links,
                  std::vector<std::string>* deferred_targets) {
    VASHEL_ASSIGN_OR_RETURN(auto file, resolve_note_path(note_path));
    auto text = read_utf8_file(file);
    if (!text.has_value()) {
        return unexpected(fmt::format("failed to read note '{}': {}", note_path, text.error()));
    }
    // The hash covers the whole file, so a change in the frontmatter alone also counts as a
    // change.
    const std::string hash = content_hash(*text);
    if (mode == IndexMode::SkipUnchanged) {
        auto stmt = Statement::prepare(db, "SELECT content_hash FROM notes WHERE path = ?1");
        if (!stmt.has_value()) return unexpected(with_prefix("db error: {}", stmt.error()));
        stmt->bind(1, note_path);
        auto row = stmt->step();
        if (!row.has_value()) return unexpected(with_prefix("db error: {}", row.error()));
        // An unchanged note returns before any write, so its updated_at keeps its value.
        if (*row && stmt->text(0) == hash) {
            // Its links may still resolve differently now: other notes have come and gone.
            if (links == LinkResolution::Deferred && deferred_targets != nullptr) {
                *deferred_targets = link_targets(split_frontmatter(*text).body);
            }
            return {};
        }
    }
    struct stat st = {};
    if (::stat(file.c_str(), &st) != 0) {
        return unexpected(
            fmt::format("failed to stat note '{}': {}", note_path, last_os_error_text()));
    }
    const auto now = static_cast<int64_t>(now_unix_ms());

    // From here on, each early return rolls back through the destructor, so the note, its text and
    // its links change together or not at all.
    Transaction tx(db);
    if (auto begun = tx.begin(); !begun.has_value()) {
        return unexpected(with_prefix("db error: {}", begun.error()));
    }
    // A new note gets the current time as its creation time, and a known one keeps the stored
    // value.
    int64_t created = now;
    {
        auto stmt = Statement::prepare(db, "SELECT created_at FROM notes WHERE path = ?1");
        if (!stmt.has_value()) return unexpected(with_prefix("db error: {}", stmt.error()));
        stmt->bind(1, note_path);
        auto row = stmt->step();
        if (!row.has_value()) return unexpected(with_prefix("db error: {}", row.error()));
        if (*row) created = stmt->int64(0);
    }
    const SplitNote split = split_frontmatter(*text);
    const Frontmatter front = split.block ? parse_frontmatter(*split.block) : Frontmatter{};
    const std::string stem = note_stem(note_path);
    const std::string slug = slugify(stem);
    const std::string title = note_title(front.title, split.body, stem);
    std::string tags_json = "[]";
    if (front.tags) tags_json = dump_compact(Json(*front.tags));
    const std::string excerpt = note_excerpt(split.body);

    {
        // An upsert updates the row in place and keeps its rowid, which notes_fts depends on.
        // created_at is left out of the update list, so a conflict never alters it.
        auto upsert = Statement::prepare(
            db,
            "INSERT INTO notes (path, slug, title, size, created_at, updated_at, tags, "
            "frontmatter, "
            "content_hash, excerpt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON "
            "CONFLICT(path) DO UPDATE SET slug = excluded.slug, title = excluded.title, size = "
            "excluded.size, updated_at = excluded.updated_at, tags = excluded.tags, frontmatter = "
            "excluded.frontmatter, content_hash = excluded.content_hash, excerpt = "
            "excluded.excerpt");
        if (!upsert.has_value())
            return unexpected(with_prefix("db upsert error: {}", upsert.error()));
        upsert->bind(1, note_path).bind(2, slug).bind(3, title);
        upsert->bind(4, static_cast<int64_t>(st.st_size)).bind(5, created).bind(6, now);
        upsert->bind(7, tags_json);
        if (split.block) {
            // The raw block is stored even if parse_frontmatter could make nothing of it. NULL
            // means that the note has no block at all.
            upsert->bind(8, *split.block);
        } else {
            upsert->bind_null(8);
        }
        upsert->bind(9, hash).bind(10, excerpt);
        if (auto done = upsert->run(); !done.has_value()) {
            return unexpected(with_prefix("db upsert error: {}", done.error()));
        }
    }
    // The full-text row shares the note row's rowid, so it is found without a scan.
    VASHEL_TRY(run_with_path(db,
                             "DELETE FROM notes_fts WHERE rowid = (SELECT rowid FROM notes WHERE "
                             "path = ?1)",
                             note_path, "fts delete error: {}"));
    {
        auto insert = Statement::prepare(
            db,
            "INSERT OR REPLACE INTO notes_fts (rowid, path, title, body) VALUES ((SELECT rowid "
            "FROM notes WHERE path = ?1), ?1, ?2, ?3)");
        if (!insert.has_value())
            return unexpected(with_prefix("fts insert error: {}", insert.error()));
        insert->bind(1, note_path).bind(2, title).bind(3, split.body);
        if (auto done = insert->run(); !done.has_value()) {
            return unexpected(with_prefix("fts insert error: {}", done.error()));
        }
    }
    // Only outgoing links are cleared. Rows pointing to this note stay, since its path has not
    // changed.
    VASHEL_TRY(run_with_path(db, "DELETE FROM backlinks WHERE from_path = ?1", note_path,
                             "backlinks clear error: {}"));
    std::vector<std::string> targets = link_targets(split.body);
    if (links == LinkResolution::Deferred) {
        if (deferred_targets != nullptr) *deferred_targets = std::move(targets);
    } else {
        if (!targets.empty()) {
            // Loaded after the upsert and inside the same transaction, so the slug just written is
            // in the lookup.
            VASHEL_ASSIGN_OR_RETURN(auto lookup, load_link_lookup(db));
            VASHEL_TRY(store_links(db, lookup, note_path, targets));
        }
        VASHEL_TRY(rebuild_tag_counts(db));
    }
    if (auto done = tx.commit(); !done.has_value()) {
        return unexpected(with_prefix("db error: {}", done.error()));
    }
    return {};
}

// Opens no transaction, so the steps stand or fall together only within one held by the caller.
Status remove_note_from_index(sqlite3* db, std::string_view note_path) {
    VASHEL_TRY(
        run_with_path(db, "DELETE FROM notes WHERE path = ?1", note_path, "db delete error: {}"));
    VASHEL_TRY(run_with_path(db, "DELETE FROM notes_fts WHERE path = ?1", note_path,
                             "fts delete error: {}"));
    VASHEL_TRY(run_with_path(db, "DELETE FROM backlinks WHERE from_path = ?1 OR to_path = ?1",
                             note_path, "backlinks delete error: {}"));
    return rebuild_tag_counts(db);
}

// Run it after the note has been indexed, since its slug and title come from the table. Without a
// row, the stem alone is searched for. Each note found gets its links resolved afresh, all in one
// transaction.
Status relink_notes_naming(sqlite3* db, std::string_view note_path) {
    std::vector<std::string> names = {note_stem(note_path)};
    {
        auto stmt = Statement::prepare(db, "SELECT slug, title FROM notes WHERE path = ?1");
        if (!stmt.has_value())
            return unexpected(with_prefix("backlinks fetch error: {}", stmt.error()));
        stmt->bind(1, note_path);
        auto row = stmt->step();
        if (!row.has_value())
            return unexpected(with_prefix("backlinks fetch error: {}", row.error()));
        if (*row) {
            names.push_back(stmt->text(0));
            names.push_back(stmt->text(1));
        }
    }
    // A link names the note by its slug or path; the full-text index finds the notes whose text
    // holds those words (and some more, which resolve to nothing new).
    std::string match;
    // Each name becomes a quoted phrase, joined by OR: the names `Plan B` and `Budget` give `"Plan
    // B" OR "Budget"`. A blank name holds no words to search for and is left out.
    for (const std::string& name : names) {
        if (trim_white_space(name).empty()) continue;
        if (!match.empty()) match += " OR ";
        match += fts_phrase(name);
    }
    if (match.empty()) return {};
    std::vector<std::string> linking;
    {
        auto stmt = Statement::prepare(
            db, "SELECT path FROM notes_fts WHERE notes_fts MATCH ?1 AND path != ?2");
        if (!stmt.has_value())
            return unexpected(with_prefix("backlinks fetch error: {}", stmt.error()));
        stmt->bind(1, match).bind(2, note_path);
        while (true) {
            auto row = stmt->step();
            if (!row.has_value()) {
                return unexpected(with_prefix("backlinks fetch error: {}", row.error()));
            }
            if (!*row) break;
            linking.push_back(stmt->text(0));
        }
    }
    if (linking.empty()) return {};
    Transaction tx(db);
    if (auto begun = tx.begin(); !begun.has_value()) {
        return unexpected(with_prefix("db error: {}", begun.error()));
    }
    // One lookup serves the whole loop, because only backlinks rows change in it.
    VASHEL_ASSIGN_OR_RETURN(auto lookup, load_link_lookup(db));
    for (const std::string& from : linking) {
        auto file = resolve_note_path(from);
        if (!file.has_value()) continue;
        auto text = read_utf8_file(*file);
        // A skipped note keeps the backlinks rows it had.
        if (!text.has_value()) continue;  // gone since its indexing: the next reindex drops it
        VASHEL_TRY(replace_links(db, lookup, from, link_targets(split_frontmatter(*text).body)));
    }
    if (auto done = tx.commit(); !done.has_value()) {
        return unexpected(with_prefix("db error: {}", done.error()));
    }
    return {};
}

// Counts from scratch, so no caller has to work out which tags a change added or removed. The
// table is empty between the delete and the inserts, so callers run this in a transaction where
// readers must not see that.
Status rebuild_tag_counts(sqlite3* db) {
    if (auto done = exec_sql(db, "DELETE FROM tags_count"); !done.has_value()) {
        return unexpected(with_prefix("tags clear error: {}", done.error()));
    }
    auto fetch = Statement::prepare(db, "SELECT tags FROM notes WHERE tags != '[]'");
    if (!fetch.has_value()) return unexpected(with_prefix("tags fetch error: {}", fetch.error()));
    std::map<std::string, int64_t> counts;
    while (true) {
        auto row = fetch->step();
        if (!row.has_value()) return unexpected(with_prefix("tags fetch error: {}", row.error()));
        if (!*row) break;
        auto parsed = parse_json(fetch->text(0));
        if (!parsed.has_value() || !parsed->is_array()) continue;
        // All items are checked before any is counted, so an array with one non-string adds
        // nothing instead of a part of its tags.
        bool strings = true;
        for (const Json& item : *parsed)
            strings = strings && item.is_string();
        if (!strings) continue;
        // Counts occurrences: a note that lists a tag twice adds two.
        for (const Json& item : *parsed)
            ++counts[item.get<std::string>()];
    }
    auto insert =
        Statement::prepare(db, "INSERT OR REPLACE INTO tags_count (name, count) VALUES (?1, ?2)");
    if (!insert.has_value())
        return unexpected(with_prefix("tags insert error: {}", insert.error()));
    for (const auto& [name, count] : counts) {
        insert->reset();
        insert->bind(1, name).bind(2, count);
        if (auto done = insert->run(); !done.has_value()) {
            return unexpected(with_prefix("tags insert error: {}", done.error()));
        }
    }
    return {};
}

// Appends to `out` in the order the directory yields its entries, which is not sorted. Each level
// of the recursion keeps its directory open until it returns.
void collect_note_files(const std::filesystem::path& dir, std::vector<std::string>& out) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) return;
    while (dirent* entry = ::readdir(handle.get())) {
        const std::string_view name = entry->d_name;
        // Leaves out hidden entries, and with them "." and "..", which would otherwise make the
        // recursion endless.
        if (name.empty() || name[0] == '.') continue;
        const std::filesystem::path child = dir / std::string(name);
        struct stat st = {};
        // lstat does not follow symbolic links, so a linked file or directory is neither, and a
        // link back to a parent can't cause a loop.
        if (::lstat(child.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            collect_note_files(child, out);
        } else if (S_ISREG(st.st_mode) && name.size() > 3 &&
                   name.substr(name.size() - 3) == ".md") {
            if (auto rel = note_relative_path(child)) out.push_back(std::move(*rel));
        }
    }
}

// A note that fails is listed under "errors" and the run goes on. Only trouble with the index, the
// notes directory or the cleanup query ends it early.
Expected<Json> reindex_all() {
    VASHEL_ASSIGN_OR_RETURN(auto lease, notes_index());
    sqlite3* db = lease.db();
    std::error_code ec;
    std::filesystem::create_directories(notes_dir(), ec);
    if (ec) return unexpected(fmt::format("failed to create notes dir: {}", error_code_text(ec)));
    std::vector<std::string> paths;
    collect_note_files(notes_dir(), paths);

    uint64_t indexed = 0;
    std::vector<std::string> errors;
    std::vector<std::pair<std::string, std::vector<std::string>>> pending_links;
    // Declared after the lease, so it is destroyed first and its last commit runs while the
    // connection is still held.
    ReindexBatch batch(db);
    for (const auto& path : paths) {
        batch.before_note();
        std::vector<std::string> targets;
        auto done =
            index_note(db, path, IndexMode::SkipUnchanged, LinkResolution::Deferred, &targets);
        if (!done.has_value()) {
            errors.push_back(path + ": " + done.error());
            continue;
        }
        // Counts unchanged notes as well, since index_note reports success for them.
        ++indexed;
        // A note without targets needs no second pass: if it changed, index_note has already
        // cleared its old links.
        if (!targets.empty()) pending_links.emplace_back(path, std::move(targets));
    }
    if (auto committed = batch.end(); !committed.has_value()) {
        errors.push_back("commit: " + committed.error());
    }

    // Links resolve once every note of the walk has its row, so walk order cannot lose one, and
    // those of unchanged notes are resolved afresh: their targets may have been created since.
    batch.before_note();
    // before_note is not called again after this point, so links, removals and tag counts share
    // one transaction however long they take.
    if (!pending_links.empty()) {
        auto lookup = load_link_lookup(db);
        for (const auto& [from, targets] : pending_links) {
            if (!lookup.has_value()) {
                errors.push_back(from + ": " + lookup.error());
                continue;
            }
            if (auto stored = replace_links(db, *lookup, from, targets); !stored.has_value()) {
                errors.push_back(from + ": " + stored.error());
            }
        }
    }

    // The paths are gathered before anything is removed, so the table is not changed while it is
    // being read.
    std::vector<std::string> stored;
    {
        auto stmt = Statement::prepare(db, "SELECT path FROM notes");
        if (!stmt.has_value())
            return unexpected(with_prefix("reindex cleanup query error: {}", stmt.error()));
        while (true) {
            auto row = stmt->step();
            if (!row.has_value())
                return unexpected(with_prefix("reindex cleanup query error: {}", row.error()));
            if (!*row) break;
            stored.push_back(stmt->text(0));
        }
    }
    // The keys are views into `paths`, which must not be altered while this map is in use.
    const std::unordered_map<std::string_view, bool> on_disk = [&] {
        std::unordered_map<std::string_view, bool> m;
        for (const auto& p : paths)
            m.emplace(p, true);
        return m;
    }();
    // Removal follows the linking, so a link that resolved to a note whose file is gone loses its
    // row here too.
    for (const auto& path : stored) {
        if (on_disk.count(path) == 0) (void)remove_rows(db, path);
    }
    (void)rebuild_tag_counts(db);
    if (auto committed = batch.end(); !committed.has_value()) {
        errors.push_back("commit: " + committed.error());
    }

    Json result = Json::object();
    result["indexed"] = indexed;
    result["skipped"] = 0;
    result["errors"] = errors;
    return result;
}

}  // namespace vashel::notes
