/*
 * Exposes local file operations as named commands in the dispatcher's table. Each body reads its
 * arguments, calls one function of the transfer layer and turns the outcome into JSON. The first
 * failing step returns its error at once, so no file is touched until every argument has been read
 * and converted. Results come back as a string, as converted entries or data, or as JSON null when
 * there is nothing to report. The bodies capture nothing and share no state, so they can be
 * registered in any order.
 */
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "transfer/local_files.h"

namespace vashel {

namespace {

Json entries_json(const std::vector<TransferDirEntry>& entries) {
    // Starting from an explicit array makes an empty list answer [] and not null, which is what a
    // default Json holds.
    Json out = Json::array();
    for (const TransferDirEntry& entry : entries)
        out.push_back(to_json(entry));
    return out;
}

// Lets a body return the call's outcome in one expression. The argument is taken by value so that
// the temporary's text or error can be moved on without a copy.
Expected<Json> text_json(Expected<std::string> text) {
    if (!text.has_value()) return unexpected(std::move(text).error());
    return Json(std::move(text).value());
}

}  // namespace

void register_local_file_commands(CommandTable& table) {
    table.set_body("transfer_stat_items", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto paths, args.texts("paths"));
        // One error from the call fails the whole command; no partial list is returned.
        VASHEL_ASSIGN_OR_RETURN(auto entries, stat_local_items(paths));
        return entries_json(entries);
    });
    table.set_body("transfer_copy_local_item", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto source, args.text("sourcePath"));
        VASHEL_ASSIGN_OR_RETURN(auto dir, args.text("destinationDir"));
        // A missing name is passed on as an empty optional, so the default name is chosen by
        // copy_local_item and not here.
        VASHEL_ASSIGN_OR_RETURN(auto name, args.opt_text("destName"));
        return text_json(copy_local_item(source, dir, name));
    });
    table.set_body("transfer_read_text_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        return text_json(read_local_text_file(path));
    });
    table.set_body("transfer_write_text_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        VASHEL_ASSIGN_OR_RETURN(auto content, args.text("content"));
        VASHEL_ASSIGN_OR_RETURN(auto encoding, args.opt_text("encoding"));
        VASHEL_TRY(write_local_text_file(path, content, encoding));
        // A default Json is null, which tells the caller that the write succeeded without
        // returning a value.
        return Json();
    });
    // opt_u64 is the optional unsigned argument reader with the framework's two error texts.
    table.set_body("read_file_data", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        // The limit stays optional up to the file reader, so leaving it out and sending 0 remain
        // different requests.
        VASHEL_ASSIGN_OR_RETURN(auto max_bytes, args.opt_u64("maxBytes"));
        VASHEL_ASSIGN_OR_RETURN(auto data, read_local_file_data(path, max_bytes));
        return to_json(data);
    });
    table.set_body("read_file_base64", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        VASHEL_ASSIGN_OR_RETURN(auto max_bytes, args.opt_u64("maxBytes"));
        return text_json(read_local_file_base64(path, max_bytes));
    });
    table.set_body("transfer_delete_item", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        VASHEL_TRY(delete_local_item(path));
        return Json();
    });
    table.set_body("transfer_rename_item", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        VASHEL_ASSIGN_OR_RETURN(auto new_name, args.text("newName"));
        return text_json(rename_local_item(path, new_name));
    });
    table.set_body("transfer_create_dir", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto parent, args.text("parentPath"));
        VASHEL_ASSIGN_OR_RETURN(auto name, args.text("name"));
        return text_json(create_local_dir(parent, name));
    });
    table.set_body("transfer_create_file", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto parent, args.text("parentPath"));
        VASHEL_ASSIGN_OR_RETURN(auto name, args.text("name"));
        return text_json(create_local_file(parent, name));
    });
    table.set_body("transfer_set_permissions", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(auto path, args.text("path"));
        // The unsigned reader rejects a mode such as -1 here, before the permissions call could
        // see a wrapped value.
        VASHEL_ASSIGN_OR_RETURN(auto mode, args.u32("mode"));
        VASHEL_TRY(set_local_permissions(path, mode));
        return Json();
    });
}

}  // namespace vashel
