/*
 * Keeps shared objects in one process-wide map under ids counted up from 1, and lets a JSON
 * command close an entry by its id.
 */
#include "framework/internal/resources.h"

#include <fmt/format.h>

#include <map>

#include "core/command_args.h"

namespace vashel {

namespace {

struct Table {
    uint32_t next = 1;
    std::map<uint32_t, std::shared_ptr<Resource>> entries;
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

uint32_t add_resource(std::shared_ptr<Resource> resource) {
    Table& t = table();
    uint32_t rid = t.next++;
    t.entries.emplace(rid, std::move(resource));
    return rid;
}

std::shared_ptr<Resource> find_resource(uint32_t rid) {
    Table& t = table();
    auto it = t.entries.find(rid);
    return it == t.entries.end() ? nullptr : it->second;
}

Status close_resource(uint32_t rid) {
    Table& t = table();
    auto it = t.entries.find(rid);
    if (it == t.entries.end()) return unexpected(fmt::format("no resource with id {}", rid));
    // The entry is erased before on_close runs, so a lookup of this id from inside on_close finds
    // nothing. The local pointer keeps the object alive for that call.
    std::shared_ptr<Resource> taken = std::move(it->second);
    t.entries.erase(it);
    taken->on_close();
    return {};
}

Expected<Json> close_resource_command(const Json& args) {
    CommandArgs a("close", &args);
    VASHEL_ASSIGN_OR_RETURN(uint32_t rid, a.u32("rid"));
    VASHEL_TRY(close_resource(rid));
    return Json();
}

}  // namespace vashel
