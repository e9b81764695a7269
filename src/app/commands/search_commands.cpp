/*
 * Adds the search_text command to the table: its handler fills a SearchRequest from the arguments,
 * runs the search through run_blocking and turns the hits into a JSON array.
 */
#include "app/commands/register.h"
#include "app/dispatcher.h"
#include "core/runtime.h"
#include "search/search.h"

namespace vashel {

void register_search_commands(CommandTable& table) {
    table.set_body("search_text", [](const CommandArgs& args) -> Expected<Json> {
        SearchRequest request;
        VASHEL_ASSIGN_OR_RETURN(request.root_path, args.text("rootPath"));
        VASHEL_ASSIGN_OR_RETURN(request.query, args.text("query"));
        VASHEL_ASSIGN_OR_RETURN(request.include_patterns, args.opt_text("includePatterns"));
        VASHEL_ASSIGN_OR_RETURN(request.exclude_patterns, args.opt_text("excludePatterns"));
        // Reads stop at the first argument that fails, so this one is reported only when those
        // above were accepted.
        VASHEL_ASSIGN_OR_RETURN(request.regex, args.boolean("regex"));
        // A failed search task answers the runtime's own description, without a prefix.
        return run_blocking("{}", [request = std::move(request)]() -> Expected<Json> {
            VASHEL_ASSIGN_OR_RETURN(auto hits, search_text(request));
            // Starting from an array makes a search without hits answer [] and not null.
            Json out = Json::array();
            for (const SearchMatch& hit : hits)
                out.push_back(to_json(hit));
            return out;
        });
    });
}

}  // namespace vashel
