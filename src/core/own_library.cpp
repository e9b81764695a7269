#include "core/own_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vashel {

namespace {

namespace fs = std::filesystem;

int load_flags(OwnLibraryLoad how) {
    if (how == OwnLibraryLoad::BindAtLoad) return RTLD_NOW | RTLD_LOCAL;
    // Searching the library's own first needs an executable without copy relocations
    // (cmake/vashel.cmake), or the library would read the runtimes' data the executable no
    // longer uses. A preloaded library (an allocator, a tracer) must stay the one that every
    // library binds to, and the sanitizers' runtime cannot follow such a library at all.
    bool own_first = true;
#if defined(__SANITIZE_ADDRESS__)
    own_first = false;
#endif
    if (const char* preload = std::getenv("LD_PRELOAD"); preload != nullptr && *preload != '\0')
        own_first = false;
    return RTLD_LAZY | RTLD_LOCAL | (own_first ? RTLD_DEEPBIND : 0);
}

}  // namespace

Expected<const void*> load_own_library(std::string_view file_name, const char* entry,
                                       OwnLibraryLoad how) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return unexpected("cannot find the program's own file: " + ec.message());
    fs::path dir = exe.parent_path();
    for (const fs::path& path : {dir / file_name, dir / ".." / "lib" / "vashel" / file_name}) {
        if (!fs::exists(path, ec)) continue;
        void* library = ::dlopen(path.c_str(), load_flags(how));
        if (library == nullptr) return unexpected(std::string(::dlerror()));
        auto* function = reinterpret_cast<const void* (*)()>(::dlsym(library, entry));
        if (function == nullptr) return unexpected(std::string(::dlerror()));
        return function();
    }
    return unexpected(std::string(file_name) + " is not installed beside the program");
}

}  // namespace vashel
