// The notes store behind the notes commands: markdown files under the notes directory of the
// configuration directory, mirrored into a SQLite index (full text, tags, backlinks) that every
// change keeps in step. Blocking; called from the commands' runtime tasks on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

struct CreateNoteInput {
    std::string name;
    std::optional<std::string> dir;
    std::optional<std::string> content;
};
// Reads the `input` argument of notes_create; the error is the cause text of the argument.
Expected<CreateNoteInput> read_create_note_input(const Json& value);

Status notes_init();
Expected<Json> notes_tree();                         // [TreeNode]
Expected<Json> notes_list();                         // [NoteMeta], newest first
Expected<int64_t> notes_count();                     // top-level notes
Expected<Json> notes_read(const std::string& path);  // NoteContent
Expected<Json> notes_write(const std::string& path, const std::string& content);  // NoteMeta
Expected<Json> notes_create(const CreateNoteInput& input);                        // NoteContent
Status notes_create_dir(const std::string& dir_path);
Expected<Json> notes_rename(const std::string& old_path, const std::string& new_name,
                            const std::optional<std::string>& new_dir);  // NoteContent
Status notes_delete(const std::string& path);
Expected<Json> notes_search(const std::string& query);    // [SearchResult]
Expected<Json> notes_backlinks(const std::string& path);  // [NoteMeta]
Expected<Json> notes_tags();                              // [TagCount]
Expected<Json> notes_reindex();                           // ReindexResult
// The stored attachment's path relative to the notes directory.
Expected<std::string> notes_attach_write(const std::string& note_path,
                                         const std::string& original_name,
                                         const std::string& data_base64);

}  // namespace vashel
