// Parts of the program kept in shared libraries of their own (the window, the database and HTTP
// clients), loaded on first use: a process that never needs one maps neither it nor the system
// libraries it brings. A library is found beside the executable (the build tree, an unpacked
// release) or in ../lib/vashel from it (an installed tree, an AppImage); it exports one function
// that returns its table, and finds the rest of the program in the executable.
#pragma once

#include <string_view>

#include "core/expected.h"

namespace vashel {

enum class OwnLibraryLoad {
    // Every symbol bound at load, so a missing one shows there and not in the middle of a call.
    BindAtLoad,
    // Functions bound at their first call, and the library's own libraries searched before the
    // executable's (the window part: GTK and WebKit load much faster so).
    OwnLibrariesFirst,
};

// What the library's `entry` returns. Opening an opened library gives it back (its entry, the
// same table); the callers keep the table.
Expected<const void*> load_own_library(std::string_view file_name, const char* entry,
                                       OwnLibraryLoad how = OwnLibraryLoad::BindAtLoad);

// The table of a library of ours: `linked` is its entry where it is linked in (tests,
// benchmarks: declared weak, null in the programs), else the library is loaded.
template <typename Table>
Expected<const Table*> own_library_table(const Table* (*linked)(), std::string_view file_name,
                                         const char* entry,
                                         OwnLibraryLoad how = OwnLibraryLoad::BindAtLoad) {
    if (linked != nullptr) return linked();
    VASHEL_ASSIGN_OR_RETURN(const void* table, load_own_library(file_name, entry, how));
    return static_cast<const Table*>(table);
}

}  // namespace vashel
