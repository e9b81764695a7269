// Keeps the notes index in step with the note files: one note at a time (after each change) or
// the whole folder (reindex). Each indexing of a note is one transaction, so a note whose
// indexing fails is never taken for indexed. Blocking; callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "notes/internal/index_db.h"

namespace vashel::notes {

struct Frontmatter {
    std::optional<std::string> title;
    std::optional<std::vector<std::string>> tags;
};

// The front-matter block and the body of a note's text.
struct SplitNote {
    std::optional<std::string> block;
    std::string_view body;
};
SplitNote split_frontmatter(std::string_view text);

// Absent fields when the block is not a strict mapping of a scalar title and scalar tags.
Frontmatter parse_frontmatter(std::string_view block);

std::string note_title(const std::optional<std::string>& frontmatter_title, std::string_view body,
                       std::string_view fallback);
std::string note_excerpt(std::string_view body);
// The text whose slug names a note: its file name without the last extension.
std::string note_stem(std::string_view note_path);
// Wiki-link and note-link targets of a body, in order of finding.
std::vector<std::string> link_targets(std::string_view body);

std::string content_hash(std::string_view text);

enum class IndexMode { Force, SkipUnchanged };
enum class LinkResolution { Now, Deferred };

// Indexes one note. With deferred resolution the note's link targets are handed back instead
// of stored, and tag counts are left to the caller (a full reindex does both once at the end).
Status index_note(sqlite3* db, std::string_view note_path, IndexMode mode,
                  LinkResolution links = LinkResolution::Now,
                  std::vector<std::string>* deferred_targets = nullptr);

Status remove_note_from_index(sqlite3* db, std::string_view note_path);

// After a note was created or renamed: the notes whose text may link to it (its stem, slug or
// title, found through the full-text index) have their links resolved again, so that links
// written before the note existed become its backlinks. Their other index rows stay.
Status relink_notes_naming(sqlite3* db, std::string_view note_path);
Status rebuild_tag_counts(sqlite3* db);

// Note paths of every note file below `dir`, depth first, hidden entries and links skipped.
void collect_note_files(const std::filesystem::path& dir, std::vector<std::string>& out);

// ReindexResult JSON.
Expected<Json> reindex_all();

}  // namespace vashel::notes
