/*
 * Serves the commands on notes: the folder tree, lists, reading, writing, creating, renaming and
 * deleting, search, backlinks, tags and attachments. The files hold the texts, while lists,
 * search, backlinks and tags are answered from the index, reached through a pooled lease. A change
 * goes to the file first and to the index after it, so a failing file step leaves the index as it
 * was. Create and rename then have other notes' links resolved again and answer with the note read
 * back. A search ranks rows inside read transactions, then reads the rows kept and cuts their
 * excerpts on several threads that share one row counter.
 */
#include "notes/notes.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "core/base64.h"
#include "core/clock.h"
#include "core/error_text.h"
#include "core/runtime.h"
#include "core/thread.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "notes/internal/excerpt.h"
#include "notes/internal/files.h"
#include "notes/internal/index_db.h"
#include "notes/internal/indexing.h"
#include "notes/internal/paths.h"
#include "notes/internal/search_rank.h"

namespace vashel {

using namespace notes;

namespace {

// Number 1 is the plain name and the others carry their number, so "plan" is tried as "plan.md",
// "plan (2).md" and so on up to "plan (999).md".
constexpr int kMaxNameCandidates = 999;

// "work/plan.md" gives "work"; "plan.md" gives an empty text, which join_note_path takes for the
// top level.
std::string parent_of(std::string_view note_path) {
    const size_t slash = note_path.rfind('/');
    return slash == std::string_view::npos ? std::string()
                                           : std::string(note_path.substr(0, slash));
}

std::string join_note_path(const std::string& folder, const std::string& file_name) {
    return folder.empty() ? file_name : folder + "/" + file_name;
}

Expected<Json> list_notes(sqlite3* db) {
    const std::string sql =
        fmt::format("{}\n         FROM notes ORDER BY updated_at DESC", kNoteMetaColumns);
    auto stmt = Statement::prepare(db, sql);
    if (!stmt.has_value()) return unexpected(fmt::format("db list error: {}", stmt.error()));
    Json list = Json::array();
    while (true) {
        auto row = stmt->step();
        if (!row.has_value()) return unexpected(fmt::format("db list error: {}", row.error()));
        if (!*row) return list;
        list.push_back(note_meta_from_row(*stmt));
    }
}

// The file decides whether the read succeeds; the index only adds the meta, which stays null when
// the row is missing or its statement fails. A lease that can't be had is still an error. The file
// is read before the lease is taken, so no connection is held during that read.
Expected<Json> read_note_content(const std::string& path) {
    VASHEL_ASSIGN_OR_RETURN(auto file, resolve_note_path(path));
    auto text = read_utf8_file(file);
    if (!text.has_value()) {
        return unexpected(fmt::format("failed to read note '{}': {}", path, text.error()));
    }
    VASHEL_ASSIGN_OR_RETURN(auto lease, notes_index());
    Json meta;  // null unless the row is found
    const std::string sql =
        fmt::format("{}\n             FROM notes WHERE path = ?1", kNoteMetaColumns);
    if (auto stmt = Statement::prepare(lease.db(), sql); stmt.has_value()) {
        stmt->bind(1, path);
        if (auto row = stmt->step(); row.has_value() && *row) meta = note_meta_from_row(*stmt);
    }
    Json content = Json::object();
    content["path"] = path;
    content["content"] = std::move(text).value();
    content["meta"] = std::move(meta);
    return content;
}

// Binds the new path as ?1 and the old one as ?2. `format` is only known at run time and must hold
// exactly one "{}", which receives the database's error text.
Status run_rename_step(sqlite3* db, std::string_view sql, const std::string& to,
                       const std::string& from, std::string_view format) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt.has_value()) return unexpected(fmt::format(fmt::runtime(format), stmt.error()));
    stmt->bind(1, to).bind(2, from);
    if (auto done = stmt->run(); !done.has_value()) {
        return unexpected(fmt::format(fmt::runtime(format), done.error()));
    }
    return {};
}

// The `notes` row must be renamed first: the full-text step finds its rowid by looking up the new
// path in `notes`, and would match nothing before that. Its second condition changes the full-text
// row only while that still carries the old path. Backlinks are renamed at both ends, since the
// note may be the source of some links and the target of others.
Status rename_note_in_index(sqlite3* db, const std::string& from, const std::string& to) {
    VASHEL_TRY(run_rename_step(db, "UPDATE notes SET path = ?1 WHERE path = ?2", to, from,
                               "db rename error: {}"));
    VASHEL_TRY(run_rename_step(
        db,
        "UPDATE notes_fts SET path = ?1 WHERE rowid = (SELECT rowid FROM notes WHERE path = ?1) "
        "AND path = ?2",
        to, from, "fts rename error: {}"));
    VASHEL_TRY(run_rename_step(db, "UPDATE backlinks SET from_path = ?1 WHERE from_path = ?2", to,
                               from, "backlinks rename error: {}"));
    return run_rename_step(db, "UPDATE backlinks SET to_path = ?1 WHERE to_path = ?2", to, from,
                           "backlinks rename error: {}");
}

Status create_notes_dir() {
    if (auto made = create_dirs(notes_dir()); !made.has_value()) {
        return unexpected(fmt::format("failed to create notes directory: {}", made.error()));
    }
    return {};
}

// What one directory entry is sorted and shown by. `key` is the lower-cased name, `name` the
// readable form in which invalid UTF-8 has been replaced, and `full` keeps the raw bytes, because
// only those find the file again.
struct TreeEntry {
    bool not_dir;
    std::string key;
    std::string name;
    std::filesystem::path full;
};

// Calls itself for each subdirectory. A directory that can't be opened gives an empty array
// instead of an error, so one unreadable folder doesn't fail the whole tree.
Json build_tree(const std::filesystem::path& dir) {
    Json nodes = Json::array();
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) return nodes;
    std::vector<TreeEntry> entries;
    while (dirent* entry = ::readdir(handle.get())) {
        const std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        const std::filesystem::path full = dir / std::string(raw);
        struct stat st = {};
        // lstat doesn't follow links, so a symbolic link to a directory counts as a non-directory
        // and is dropped below. This keeps the recursion from leaving the folder or running in
        // circles.
        const bool is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        std::string name = utf8_lossy(raw);
        // A braced list is evaluated from left to right, so the lower-case key is made before
        // `name` is moved away; swapping the two fields would make the key from a moved-from text.
        entries.push_back({!is_dir, unicode_lower(name), std::move(name), full});
    }
    // Closed before the recursion, so that a deep tree doesn't hold one open directory per level.
    handle.reset();
    // Directories come first, then names without regard to case. Names with equal keys, such as
    // "Plan.md" and "plan.md", keep the order in which the directory was read.
    std::stable_sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) {
        if (a.not_dir != b.not_dir) return !a.not_dir;
        return a.key < b.key;
    });
    for (const TreeEntry& entry : entries) {
        struct stat st = {};
        // The entry may have vanished or changed its type since it was listed, so the node is
        // built from this fresh look and a vanished entry is left out.
        if (::lstat(entry.full.c_str(), &st) != 0) continue;
        if (!entry.name.empty() && entry.name[0] == '.') continue;
        auto path = note_relative_path(entry.full);
        // A name that isn't UTF-8 has no note path by which the other commands could address it,
        // so it isn't shown.
        if (!path) continue;
        const bool is_md = entry.name.size() > 3 && entry.name.ends_with(".md");
        // Directories pass under whatever name; a file must be a regular one ending in ".md", in
        // lower case. Links, sockets and the like fit neither case.
        if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && is_md)) continue;
        Json node = Json::object();
        // A note is shown without its last three characters, ".md", while `path` below keeps them:
        // "work/plan.md" has the name "plan". A directory keeps its full name, even one ending in
        // ".md".
        node["name"] =
            S_ISDIR(st.st_mode) ? entry.name : entry.name.substr(0, entry.name.size() - 3);
        node["path"] = *path;
        node["isDir"] = S_ISDIR(st.st_mode);
        node["children"] = S_ISDIR(st.st_mode) ? build_tree(entry.full) : Json::array();
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// The final name of a '/'-separated path: its last segment that is neither empty nor ".".
std::string_view final_name(std::string_view path) {
    // "a/b/" and "a/b/." both give "b", and "/" gives an empty view. ".." is returned like an
    // ordinary name, so the caller has to deal with it. The result points into `path` and must not
    // outlive it.
    std::string_view last;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        const std::string_view seg = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!seg.empty() && seg != ".") last = seg;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return last;
}

constexpr size_t kSearchLimit = 50;
// A search shares its work out over up to this many idle index connections besides the
// caller's, never over more than the process has CPUs.
constexpr size_t kMaxSearchHelpers = 3;

// Keeps the statements of one search on one connection on one state of the index: the texts
// read after the ranking are those of the rows and hits it ranked.
class ReadSnapshot {
  public:
    // SQLite's plain BEGIN takes no snapshot yet; the first read after it fixes the state. m_open
    // records whether BEGIN succeeded, so that the destructor ends only a transaction this object
    // began.
    explicit ReadSnapshot(sqlite3* db) : m_db(db), m_open(exec_sql(db, "BEGIN").has_value()) {}
    ~ReadSnapshot() {
        if (m_open) (void)exec_sql(m_db, "COMMIT");
    }
    // A copy would send a second COMMIT for the same transaction.
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  private:
    sqlite3* m_db;
    bool m_open;
};

// An idle index connection that takes a share of a search, in a read transaction of its own.
struct SearchHelper {
    // Members are initialised in the order of their declaration, so `lease` must stay above
    // `snapshot`, which begins its transaction on the lease's connection.
    explicit SearchHelper(IndexLease taken) : lease(std::move(taken)), snapshot(lease.db()) {}
    IndexLease lease;
    ReadSnapshot snapshot;  // ended before the lease is handed back
};

// Up to kMaxSearchHelpers of the pool's idle connections that read the same state of the index
// as `db`.
std::vector<std::unique_ptr<SearchHelper>> search_helpers(sqlite3* db) {
    // Held by pointer because a ReadSnapshot can be neither copied nor moved, which a growing
    // vector of plain helpers would need.
    std::vector<std::unique_ptr<SearchHelper>> helpers;
    // One CPU is left for the caller's own connection: two CPUs allow one helper, eight would
    // allow seven but the limit cuts that to three.
    const size_t wanted = std::min(kMaxSearchHelpers, usable_cpus() - 1);
    while (helpers.size() < wanted) {
        auto lease = notes_index_if_free();
        if (!lease) break;
        auto helper = std::make_unique<SearchHelper>(std::move(*lease));
        // The caller's transaction must already be open for this comparison to hold. A connection
        // that reads another state would mix rows of two states in one result, so it is given up,
        // its transaction ending before its lease, and the search makes do with the helpers found
        // so far.
        if (!reads_same_index_state(db, helper->lease.db())) break;
        helpers.push_back(std::move(helper));
    }
    return helpers;
}

// One slot per ranked row. `found` stays false for a row that the index no longer gives, and must
// be checked before `excerpt`, which starts out as an error.
struct HitText {
    bool found = false;
    std::string path;
    std::string title;
    Expected<std::string> excerpt = unexpected("the excerpt was not cut");
};

// Path, title and excerpt of every row answered, each read by rowid and cut on one of the
// connections, all connections at once.
Expected<std::vector<HitText>> hit_texts(const std::vector<sqlite3*>& dbs,
                                         const RankedMatch& ranked) {
    const size_t rows = ranked.rows.size();
    // Given its full size here and never grown, so the jobs can write to different elements at
    // once without a lock.
    std::vector<HitText> texts(rows);
    // Hands out the row numbers: each increment yields a number once, so no two jobs take the same
    // row, and a job with short bodies simply takes more of them.
    std::atomic<size_t> next{0};
    // A job that ends without answering (it threw) fails the search too.
    std::vector<Status> failures(dbs.size(), Status(unexpected("the search was cut short")));
    std::vector<std::function<void()>> jobs;
    for (size_t i = 0; i < dbs.size(); ++i) {
        // `i` is captured by value because the loop goes on changing it; everything else is
        // captured by reference and has to outlive the jobs.
        jobs.push_back([&, i] {
            // An inner function, so that the early returns of the macros end up as this job's
            // Status.
            auto cut = [&]() -> Status {
                VASHEL_ASSIGN_OR_RETURN(
                    auto stmt,
                    Statement::prepare(dbs[i],
                                       "SELECT path, title, body FROM notes_fts WHERE rowid = ?1"));
                // Statement and tokenizer are made per job on the job's own connection, since a
                // tokenizer belongs to one thread at a time. The unstemmed form will do, as only
                // token positions and offsets count here.
                VASHEL_ASSIGN_OR_RETURN(auto tokenizer,
                                        IndexTokenizer::create(dbs[i], TokenForm::Unstemmed));
                // With three jobs and 50 rows the first numbers taken are 0, 1 and 2; a job ends
                // when it draws 50 or more. A job that fails leaves its row undone, but then the
                // whole search fails.
                for (size_t at = next++; at < rows; at = next++) {
                    const RankedRow& row = ranked.rows[at];
                    // SQLite refuses new bindings on a statement that was stepped and not reset,
                    // and the previous round leaves it standing on its row.
                    stmt.reset();
                    stmt.bind(1, row.rowid);
                    VASHEL_ASSIGN_OR_RETURN(bool found, stmt.step());
                    if (!found) continue;  // not in this state of the index
                    HitText& text = texts[at];
                    text.found = true;
                    text.path = stmt.text(0);
                    text.title = stmt.text(1);
                    // The view of the body refers to a temporary string that lives until the end
                    // of this statement, long enough for the cut. A failing cut is kept with its
                    // row and doesn't stop the job; notes_search turns it into an error.
                    text.excerpt = body_excerpt(tokenizer, stmt.text(2), row.body_tokens,
                                                row.body_hits, ranked.phrase_sizes);
                }
                return {};
            };
            // Replaces the failure set beforehand, so a slot that still holds that text belongs to
            // a job that didn't get this far.
            failures[i] = cut();
        });
    }
    run_together(std::move(jobs));
    for (const Status& failure : failures) {
        if (!failure.has_value()) return unexpected(failure.error());
    }
    return texts;
}

}  // namespace

// `name` must be present and a string. `dir` and `content` stay unset when absent or null, but
// another type is an error; keys besides these three are ignored.
Expected<CreateNoteInput> read_create_note_input(const Json& value) {
    if (!value.is_object()) return unexpected(json_type_message(value, "struct CreateNoteInput"));
    CreateNoteInput input;
    auto name = value.find("name");
    if (name == value.end()) return unexpected("missing field `name`");
    VASHEL_ASSIGN_OR_RETURN(input.name, json_read_string(*name));
    // Each key is paired with the address of the field it fills, so both optional fields follow
    // the same rules.
    for (auto [key, slot] : {std::pair{"dir", &input.dir}, std::pair{"content", &input.content}}) {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) continue;
        VASHEL_ASSIGN_OR_RETURN(*slot, json_read_string(*it));
    }
    return input;
}

// Taking a lease opens and migrates the index, so a failure to do so shows here and not at the
// first command. The connection goes back to the pool on return.
Status notes_init() {
    VASHEL_TRY(create_notes_dir());
    VASHEL_ASSIGN_OR_RETURN(auto lease, notes_index());
    (void)lease;
    return {};
}

Expected<Json> notes_tree() {
    VASHEL_TRY(create_notes_dir());
    return build_tree(notes_dir());
}

Expected<Json> notes_list() {
    VASHEL_ASSIGN_OR_RETURN(auto lease, notes_index());
    return list_notes(lease.db());
}

// Counts the notes at the top level only: "plan.md" counts, "work/plan.md" doesn't, because its
// path contains a '/'.
Expected<int64_t> notes_count() {
    VASHEL_ASSIGN_OR_RETURN(auto lease, notes_index());
    auto stmt =
        Statement::prepare(lease.db(), "SELECT COUNT(*) FROM notes WHERE path NOT LIKE '%/%'");
    if (!stmt.has_value()) return unexpected(fmt::format("db count error: {}", stmt.error()));
    auto row = stmt->step();
    if (!row.has_value()) return unexpected(fmt::format("db count error: {}", row.error()));
    if (!*row) return unexpected("db count error: no row");
    return stmt->int64(0);
}

Expected<Json> notes_read(const std::string& path) {
    return read_note_content(path);
}

// Writes only to a note that exists, so a late save can't bring back a note that was deleted or
// renamed meanwhile. The answer is the note's meta, picked from the full list after indexing.
Expected<Json> notes_write(const std::string& path, const std::string& content) {
    VASHEL_ASSIGN_OR_RETURN(auto file, resolve_note_path(path));
    if (!exists_following_links(file)) {
        return unexpected(fmt::format("note no longer exists at '{}' (write ignored)", path));
    }
    if (auto written = replace_file(file, content); !written.has_value()) {
        return unexpected(fmt::format("failed to write note '{}': {}", path, written.error()));
    }
    // The new text is on disk by now, so an error from here on reports a failed index step, not a
    // lost text.
    VASHEL_ASSIGN_OR_RETURN(auto lease, notes_index());
    VASHEL_TRY(index_note(lease.db(), path, IndexMode::Force));
    VASHEL_ASSIGN_OR_RETURN(auto list, list_notes(lease.db()));
    for (Json& meta : list) {
        if (meta["path"] == path) return std::move(meta);
    }
    return unexpected("note indexed but not found in list");
}

// The name may itself contain folders, which are placed below `dir`: with dir "work", the name
// "drafts/plan" becomes "work/drafts/plan.md". Names are checked before anything is created on
// disk.
Expected<Json> notes_create(const CreateNoteInput& input) {
    std::vector<std::string> segments;
    size_t start = 0;
    while (true) {
        const size_t end = input.name.find('/', start);
        // Blanks around each part are dropped. Empty parts are kept, so that "a//b" can be refused
        // below; even an empty name yields one part, so back() has something to return.
        segments.emplace_back(trim_white_space(
            std::string_view(input.name)
                .substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // A copy, because the element it comes from is removed by pop_back below.
    const std::string name = segments.back();
    if (name.empty()) return unexpected("note name must not be empty");
    segments.pop_back();
    for (const auto& folder : segments) {
        if (folder.empty())
            return unexpected("folder name must not be empty (check for consecutive '/')");
        VASHEL_TRY(validate_folder_name(folder));
    }
    VASHEL_TRY(validate_note_name(name));
    std::vector<std::string> folders;
    if (input.dir) {
        VASHEL_ASSIGN_OR_RETURN(folders, split_folder_path(*input.dir));
    }
    folders.insert(folders.end(), segments.begin(), segments.end());
    const std::string folder = join_segments(folders);

    // The two lists grow together, so that the index of the file written also finds its note path.
    // A candidate whose path is refused is left out of both.
    std::vector<std::string> names;
    std::vector<std::filesystem::path> files;
    for (int n = 1; n <= kMaxNameCandidates; ++n) {
        const std::string file_name = n == 1 ? name + ".md" : fmt::format("{} ({}).md", name, n);
        const std::string candidate = join_note_path(folder, file_name);
        auto resolved = resolve_note_path(candidate);
        if (!resolved.has_value()) continue;
        names.push_back(candidate);
        files.push_back(std::move(resolved).value());
    }
    // Also guards front() below, which needs at least one file.
    if (files.empty()) return unexpected("too many notes with the same name");
    // The candidates differ only in their file name, so the first one's parent is the folder of
    // them all.
    if (auto made = create_dirs(files.front().parent_path()); !made.has_value()) {
        return unexpected(fmt::format("failed to create directory: {}", made.error()));
    }
    // An empty text that was passed in counts as content and gives an empty file; the front-matter
    // template is used only when no content was given.
    const std::string content =
        input.content ? *input.content : fmt::format("---\ntitle: \"{}\"\ntags: []\n---\n\n", name);
    // Each candidate is taken without replacing: two creates of one name get two files.
    auto written = create_file_at_free_name(files, content);
    if (!written.has_value()) {
        return unexpected(fmt::format("failed to create note: {}", written.error()));
    }
    // Two layers: the Expected checked above carries a system error, the optional inside it is
    // empty when every candidate name is taken.
    if (!*written) return unexpected("too many notes with the same name");
    const std::optional<std::string> chosen = names[**written];
    {
        // The braces hand the lease back before read_note_content takes its own, so that this
        // command doesn't hold two of the pool's few connections at once.
        VASHEL_ASSIGN_OR_RETURN(auto lease, notes_index());
        VASHEL_TRY(index_note(lease.db(), *chosen, IndexMode::Force));
        VASHEL_TRY(relink_notes_naming(lease.db(), *chosen));
    }
    return read_note_content(*chosen);
}

// Empty parts are dropped rather than refused, so "a//b/" creates "a/b", and a path of nothing but
// slashes is reported as empty.
Status notes_create_dir(const std::string& dir_path) {
    VASHEL_ASSIGN_OR_RETURN(auto names, split_folder_path(dir_path));
    if (names.empty()) return unexpected("directory path must not be empty");
    const std::string joined = join_segments(names);
    const std::filesystem::path dir = notes_dir() / joined;
    if (!lies_under(dir, notes_dir())) return unexpected("path escapes notes directory");
    if (auto made = create_dirs(dir); !made.has_value()) {
        return unexpected(fmt::format("failed to create directory '{}': {}", joined, made.error()));
    }
    return {};
}

// Without `new_dir` the note stays in its folder; an empty `new_dir` moves it to the top level.
// `new_name` comes without the extension, which is added here.
Expected<Json> notes_rename(const std::string& old_path, const std::string& new_name,
                            const std::optional<std::string>& new_dir) {
    VASHEL_ASSIGN_OR_RETURN(auto old_file, resolve_note_path(old_path));
    VASHEL_TRY(validate_note_name(new_name));
    const std::string file_name = new_name + ".md";
    std::string folder = parent_of(old_path);
    if (new_dir) {
        VASHEL_ASSIGN_OR_RETURN(auto names, split_folder_path(*new_dir));
        folder = join_segments(names);
    }
    const std::string new_path = join_note_path(folder, file_name);
    VASHEL_ASSIGN_OR_RETURN(auto new_file, resolve_note_path(new_path));
    struct stat st = {};
    // lstat also sees a symbolic link whose target is missing; the rename below would replace it.
    // A rename to the note's present path is refused here too.
    if (::lstat(new_file.c_str(), &st) == 0) {
        return unexpected(fmt::format("a note already exists at: {}", new_path));
    }
    if (auto made = create_dirs(new_file.parent_path()); !made.has_value()) {
        return unexpected(fmt::format("failed to create target directory: {}", made.error()));
    }
    std::error_code ec;
    std::filesystem::rename(old_file, new_file, ec);
    if (ec) return unexpected(fmt::format("failed to rename note: {}", error_code_text(ec)));
    {
        VASHEL_ASSIGN_OR_RETURN(auto lease, notes_index());
        // The existing rows are moved to the new path first, so that index_note then works on them
        // instead of leaving rows under the old path. Relinking comes last, once the note is
        // indexed under its new name. The lease ends with the braces, before the note is read
        // back.
        VASHEL_TRY(rename_note_in_index(lease.db(), old_path, new_path));
        VASHEL_TRY(index_note(lease.db(), new_path, IndexMode::Force));
        VASHEL_TRY(relink_notes_naming(lease.db(), new_path));
    }
    return read_note_content(new_path);
}

// For a symbolic link, unlink removes the link and leaves its target. The index is touched only
// after the file is gone, so a failed deletion leaves the note listed.
Status notes_delete(const std::string& path) {
    VASHEL_ASSIGN_OR_RETURN(auto file, resolve_note_path(path));
    if (!exists_following_links(file)) return unexpected(fmt::format("note not found: {}", path));
    if (::unlink(file.c_str()) != 0) {
        return unexpected(
            fmt::format("failed to delete note '{}': {}", path, last_os_error_text()));
    }
    VASHEL_ASSIGN_OR_RETURN(auto lease, notes_index());
    return remove_note_from_index(lease.db(), path);
}

Expected<Json> notes_search(const std::string& query) {
    VASHEL_ASSIGN_OR_RETURN(auto lease, notes_index());
    Json results = Json::array();
    if (trim_white_space(query).empty()) return results;
    const std::string match = search_match_expression(query);
    // Opened before the helpers are looked for, since they are compared with the state this
    // connection reads. Being declared after `lease`, it ends its transaction before the
    // connection goes back to the pool.
    const ReadSnapshot snapshot(lease.db());
    // Every candidate is ranked by its rowid, its size and its hits alone, on idle connections
    // too unless each of them would expand a prefix that has no index of its own all over
    // again; only the rows kept are then read, and their excerpts cut from the hits the ranking
    // found.
    auto helpers = search_helpers(lease.db());
    // Borrowed pointers: `lease` and `helpers` own the connections and live until the search
    // returns.
    std::vector<sqlite3*> dbs = {lease.db()};
    for (const auto& helper : helpers)
        dbs.push_back(helper->lease.db());
    const auto words = search_words(query);
    // The last word is the prefix of the match. One like "pla", three characters long, has an
    // index of its own and is ranked on all connections; "planning", with eight, is ranked on the
    // caller's alone.
    const bool shared = !words.empty() && prefix_is_indexed(lease.db(), words.back());
    auto ranked =
        rank_matches(shared ? dbs : std::vector<sqlite3*>{lease.db()}, match, kSearchLimit);
    if (!ranked.has_value()) return unexpected(fmt::format("fts search error: {}", ranked.error()));
    if (ranked->rows.empty()) return results;
    // Reading the rows and cutting excerpts is shared among all the connections, even when the
    // ranking was not, since this work is divided by row.
    auto texts = hit_texts(dbs, *ranked);
    if (!texts.has_value()) return unexpected(fmt::format("fts search error: {}", texts.error()));
    // texts[i] belongs to ranked->rows[i] whichever thread filled it, so the results keep the
    // ranking's order, best first. Rows not found are skipped, so there may be fewer results than
    // ranked rows.
    for (size_t i = 0; i < texts->size(); ++i) {
        HitText& text = (*texts)[i];
        if (!text.found) continue;
        if (!text.excerpt.has_value()) {
            return unexpected(fmt::format("fts search error: {}", text.excerpt.error()));
        }
        Json hit = Json::object();
        hit["path"] = std::move(text.path);
        hit["title"] = std::move(text.title);
        hit["excerpt"] = std::move(text.excerpt).value();
        hit["rank"] = ranked->rows[i].rank;
        results.push_back(std::move(hit));
    }
    return results;
}

Expected<Json> notes_backlinks(const std::string& path) {
    VASHEL_ASSIGN_OR_RETURN(auto lease, notes_index());
    // The columns are those that note_meta_from_row reads and must stay in step with
    // kNoteMetaColumns. The join drops links whose source note has no row in `notes`.
    auto stmt = Statement::prepare(
        lease.db(),
        "SELECT n.path, n.slug, n.title, n.size, n.created_at, n.updated_at, n.tags, n.excerpt\n"
        "FROM backlinks b\nJOIN notes n ON n.path = b.from_path\nWHERE b.to_path = ?1\nORDER BY "
        "n.updated_at DESC");
    if (!stmt.has_value())
        return unexpected(fmt::format("backlinks query error: {}", stmt.error()));
    stmt->bind(1, path);
    Json list = Json::array();
    while (true) {
        auto row = stmt->step();
        if (!row.has_value())
            return unexpected(fmt::format("backlinks query error: {}", row.error()));
        if (!*row) return list;
        list.push_back(note_meta_from_row(*stmt));
    }
}

Expected<Json> notes_tags() {
    VASHEL_ASSIGN_OR_RETURN(auto lease, notes_index());
    // Tags with equal counts are ordered by name, so that the list doesn't change its order
    // between calls.
    auto stmt = Statement::prepare(
        lease.db(), "SELECT name, count FROM tags_count ORDER BY count DESC, name ASC");
    if (!stmt.has_value()) return unexpected(fmt::format("tags list error: {}", stmt.error()));
    Json list = Json::array();
    while (true) {
        auto row = stmt->step();
        if (!row.has_value()) return unexpected(fmt::format("tags list error: {}", row.error()));
        if (!*row) return list;
        Json tag = Json::object();
        tag["name"] = stmt->text(0);
        tag["count"] = stmt->int64(1);
        list.push_back(std::move(tag));
    }
}

Expected<Json> notes_reindex() {
    return reindex_all();
}

// Stores the bytes in an "attachments" folder beside the note and answers with the path relative
// to the notes directory. At time 1000, "My Photo.PNG" for "work/plan.md" becomes
// "work/attachments/1000-my-photo.PNG". Only the note's folder matters; whether the note exists
// isn't checked.
Expected<std::string> notes_attach_write(const std::string& note_path,
                                         const std::string& original_name,
                                         const std::string& data_base64) {
    // The system's file calls take a path as ending at the first NUL, so the file reached would
    // differ from the path that was checked.
    if (note_path.find('\0') != std::string::npos)
        return unexpected("invalid note path: contains NUL");
    if (original_name.find('\0') != std::string::npos) {
        return unexpected("invalid attachment name: contains NUL");
    }
    auto bytes = base64_decode(data_base64);
    if (!bytes.has_value()) return unexpected(fmt::format("invalid base64: {}", bytes.error()));
    const uint64_t now = now_unix_ms();
    // Cuts away any folders in the given name, so neither stem nor extension can contain a '/' and
    // `stored` stays a single file name.
    const std::string_view name = final_name(original_name);
    std::string stem = "file";
    std::string extension = "bin";
    if (!name.empty() && name != "..") {
        const size_t dot = name.rfind('.');
        // A leading dot doesn't start an extension: ".profile" and "profile" both end up as
        // "profile.bin" after the time. "a.tar.gz" splits at the last dot into "a.tar" and "gz",
        // and "a." keeps the extension "bin".
        if (dot == std::string_view::npos || dot == 0) {
            stem = std::string(name);
        } else {
            if (dot > 0) stem = std::string(name.substr(0, dot));
            if (dot + 1 < name.size()) extension = std::string(name.substr(dot + 1));
        }
    }
    const std::string stored = fmt::format("{}-{}.{}", now, slugify(stem), extension);
    const std::string parent = parent_of(note_path);
    const std::string folder = parent.empty() ? "attachments" : parent + "/attachments";
    // Normalised before the check, because lies_under compares segments and would accept one that
    // still contains "..". A note path "../x.md" leads to "attachments" beside the notes directory
    // and is refused.
    const std::filesystem::path dir = normalize_lexically(notes_dir().string() + "/" + folder);
    if (!lies_under(dir, notes_dir())) return unexpected("path escapes notes directory");
    if (auto made = create_dirs(dir); !made.has_value()) {
        return unexpected(fmt::format("failed to create attachments directory: {}", made.error()));
    }
    const std::filesystem::path file = dir / stored;
    if (auto written = replace_file(file, *bytes); !written.has_value()) {
        return unexpected(fmt::format("failed to write attachment: {}", written.error()));
    }
    auto relative = note_relative_path(file);
    if (!relative) return unexpected("failed to compute relative path");
    return *relative;
}

}  // namespace vashel
