// Owning pointers for GLib objects of the plugin modules: a GObject reference, g_free memory.
#pragma once

#include <glib-object.h>

#include <memory>

namespace vashel {

template <typename T>
struct GObjectUnref {
    void operator()(T* p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// Takes a new reference (sinking a floating one) to an object someone else owns.
template <typename T>
GObjectPtr<T> gobject_ref_sink(T* p) {
    if (p != nullptr) g_object_ref_sink(p);
    return GObjectPtr<T>(p);
}

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace vashel
