/*
 * Binds the notes_* command names to the functions of the notes module. A body reads its arguments
 * by name, calls one module function on the calling thread and gives the result back as JSON.
 * VASHEL_ASSIGN_OR_RETURN leaves the body at the first argument that cannot be read, so the module
 * is not called with half a request. Nothing is kept here between calls.
 */
#include "app/commands/register.h"
#include "app/commands/results.h"
#include "app/dispatcher.h"
#include "notes/notes.h"

namespace vashel {

void register_notes_commands(CommandTable& table) {
    table.set_body("notes_init", [](const CommandArgs&) { return null_result(notes_init()); });
    table.set_body("notes_list", [](const CommandArgs&) { return notes_list(); });
    table.set_body("notes_tree", [](const CommandArgs&) { return notes_tree(); });
    // The return type is spelled out because the body has two kinds of return, the error from the
    // macro and a Json, from which a lambda could not deduce one type.
    table.set_body("notes_count", [](const CommandArgs&) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(int64_t count, notes_count());
        return Json(count);
    });
    table.set_body("notes_read", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        return notes_read(path);
    });
    table.set_body("notes_write", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        VASHEL_ASSIGN_OR_RETURN(auto content, args.text("content"));
        return notes_write(path, content);
    });
    table.set_body("notes_create", [](const CommandArgs& args) -> Expected<Json> {
        // The one command whose arguments are nested: the object under "input" is turned into a
        // CreateNoteInput by read_create_note_input before the module sees it.
        VASHEL_ASSIGN_OR_RETURN(auto input,
                                args.record<CreateNoteInput>("input", read_create_note_input));
        return notes_create(input);
    });
    table.set_body("notes_create_dir", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto dir_path, args.text("dirPath"));
        return null_result(notes_create_dir(dir_path));
    });
    table.set_body("notes_rename", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto old_path, args.text("oldPath"));
        VASHEL_ASSIGN_OR_RETURN(auto new_name, args.text("newName"));
        // newDir may be left out, and the absence is passed on to notes_rename, which then renames
        // the note in its own folder.
        VASHEL_ASSIGN_OR_RETURN(auto new_dir, args.opt_text("newDir"));
        return notes_rename(old_path, new_name, new_dir);
    });
    table.set_body("notes_delete", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        return null_result(notes_delete(path));
    });
    table.set_body("notes_search", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto query, args.text("query"));
        return notes_search(query);
    });
    table.set_body("notes_backlinks", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        return notes_backlinks(path);
    });
    table.set_body("notes_tags", [](const CommandArgs&) { return notes_tags(); });
    table.set_body("notes_reindex", [](const CommandArgs&) { return notes_reindex(); });
    table.set_body("notes_attach_write", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto note_path, args.text("notePath"));
        VASHEL_ASSIGN_OR_RETURN(auto original_name, args.text("originalName"));
        VASHEL_ASSIGN_OR_RETURN(auto data, args.text("data"));
        // The attachment arrives as base64 text and is passed on undecoded; bad base64 comes back
        // as an error of notes_attach_write. The reply is the path under which the file was
        // stored.
        VASHEL_ASSIGN_OR_RETURN(auto stored, notes_attach_write(note_path, original_name, data));
        return Json(std::move(stored));
    });
}

}  // namespace vashel
