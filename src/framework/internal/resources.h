// The plugin resources handed to the page by number (images, menu items, tray icons) until
// `plugin:resources|close` frees them. Main thread only, like every plugin command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/expected.h"
#include "core/json.h"

namespace vashel {

class Resource {
  public:
    virtual ~Resource() = default;
    // "image", "menu item", "tray icon": how errors name the resource.
    virtual const char* resource_kind() const = 0;
    // Called before the table lets go of a resource it holds (a tray icon leaves the desktop).
    virtual void on_close() {}
};

// Registers `resource` under a new id (never reused in this run).
uint32_t add_resource(std::shared_ptr<Resource> resource);

std::shared_ptr<Resource> find_resource(uint32_t rid);

// The resource under `rid` when it is a T; the error names the id and the wanted kind.
template <typename T>
Expected<std::shared_ptr<T>> resource_as(uint32_t rid, const char* kind) {
    auto found = std::dynamic_pointer_cast<T>(find_resource(rid));
    if (!found)
        return unexpected("no " + std::string(kind) + " with resource id " + std::to_string(rid));
    return found;
}

// Drops the table's hold on `rid`; other holders (a menu holding an item) keep theirs.
Status close_resource(uint32_t rid);

// resources|close {rid}.
Expected<Json> close_resource_command(const Json& args);

}  // namespace vashel
