/*
 * Binds the configuration commands to their bodies: a lambda reads its arguments from CommandArgs,
 * calls a loader or saver of config/config.h, and answers a JSON value or the error that stopped
 * it. VASHEL_ASSIGN_OR_RETURN and VASHEL_TRY leave the lambda at the first failure, so a later
 * step runs on good values only.
 */
#include <sys/stat.h>

#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "config/config.h"

namespace vashel {

namespace {

// Metadata readable, links followed; anything else counts as absent.
bool config_file_exists() {
    struct stat st {};
    return ::stat(config_file_path().c_str(), &st) == 0;
}

}  // namespace

void register_config_commands(CommandTable& table) {
    table.set_body("config_load", [](const CommandArgs&) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(VashelConfig config, load_config());
        return to_json(config);
    });

    table.set_body("config_load_with_first_run_flag", [](const CommandArgs&) -> Expected<Json> {
        // Asked before load_config, because loading may write the file; the flag has to describe
        // the disk as the call found it.
        const bool existed = config_file_exists();
        VASHEL_ASSIGN_OR_RETURN(VashelConfig config, load_config());
        Json result = Json::object();
        result["config"] = to_json(config);
        result["isFirstRun"] = !existed;
        return result;
    });

    table.set_body("config_save", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(VashelConfig config,
                                args.record<VashelConfig>("config", deserialize_config_json));
        // Reached once the whole document has been read, so a refused one leaves the file
        // untouched.
        VASHEL_TRY(save_config(config));
        return Json();
    });

    table.set_body("config_read_raw", [](const CommandArgs&) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string text, config_read_raw_text());
        return Json(std::move(text));
    });

    table.set_body("config_save_raw", [](const CommandArgs& args) -> Expected<Json> {
        VASHEL_ASSIGN_OR_RETURN(std::string raw, args.text("raw"));
        // The reply is the document parsed from the raw text, not the text itself.
        VASHEL_ASSIGN_OR_RETURN(VashelConfig config, config_save_raw_text(raw));
        return to_json(config);
    });
}

}  // namespace vashel
