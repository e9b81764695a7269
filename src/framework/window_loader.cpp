// The door of window mode in every process: the window part is a shared library that only
// window mode loads, so headless work maps no GTK or WebKit. Where the window part is linked in
// (tests, benchmarks), its table is used directly.
//
// The window part's libraries (GTK, WebKit and theirs) are searched before the executable's own
// (the database, HTTP and cipher clients): without that every one of WebKit's relocations first
// walked the executable's fifty-odd libraries, which made the load a third slower. That needs an
// executable without copy relocations (cmake/vashel.cmake builds position-independent code), or
// the window part would see data of the runtimes the executable no longer uses.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/expected.h"
#include "framework/clipboard.h"
#include "framework/internal/window_layer.h"
#include "framework/window.h"

// Defined only where the window part is linked in.
extern "C" const vashel::WindowLayer* vashel_window_layer() __attribute__((weak));

namespace vashel {

namespace {

namespace fs = std::filesystem;

const WindowLayer* g_layer = nullptr;

// The sanitizers' runtime cannot follow a library searched before the executable.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kWindowLoadFlags = RTLD_LAZY | RTLD_LOCAL;
#else
constexpr int kWindowLoadFlags = RTLD_LAZY | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

// Beside the executable (the build tree, an unpacked release) or in ../lib/vashel from it (an
// installed tree, an AppImage).
std::vector<fs::path> library_candidates() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    fs::path dir = exe.parent_path();
    return {dir / kWindowLibraryName, dir / ".." / "lib" / "vashel" / kWindowLibraryName};
}

Expected<const WindowLayer*> load_window_layer() {
    if (g_layer != nullptr) return g_layer;
    if (vashel_window_layer != nullptr) return g_layer = vashel_window_layer();
    for (const fs::path& path : library_candidates()) {
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        void* library = ::dlopen(path.c_str(), kWindowLoadFlags);
        if (library == nullptr) return unexpected(std::string(::dlerror()));
        auto* entry =
            reinterpret_cast<const WindowLayer* (*)()>(::dlsym(library, "vashel_window_layer"));
        if (entry == nullptr) return unexpected(std::string(::dlerror()));
        return g_layer = entry();
    }
    return unexpected(std::string(kWindowLibraryName) + " is not installed beside the program");
}

}  // namespace

int run_window_mode(int argc, char** argv, WindowHooks hooks) {
    auto layer = load_window_layer();
    if (!layer.has_value()) {
        std::fprintf(stderr, "error while running the application: %s\n", layer.error().c_str());
        std::fflush(stderr);
        return 101;
    }
    return layer.value()->run_window_mode(argc, argv, std::move(hooks));
}

Expected<std::unique_ptr<Clipboard>> open_clipboard() {
    if (g_layer == nullptr) return unexpected("no display is available for the clipboard");
    return g_layer->open_clipboard();
}

}  // namespace vashel
