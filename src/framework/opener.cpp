/*
 * Hands targets to the desktop through two routes: a spawned `gio` child whose exit status decides
 * the result, and a synchronous D-Bus call to the file manager. Revealing tries the bus first and
 * falls back to the child for the parent folders. Both routes block the caller, and the small
 * deleter types release GLib objects on every return path.
 */
#include "framework/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gio/gio.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/error_text.h"

extern char** environ;

namespace vashel {

Status gio_open(const std::string& target) {
    // posix_spawnp wants writable char pointers, so the arguments live in local strings that
    // outlast the call.
    std::string program = "gio", open = "open", dashes = "--", value = target;
    // The "--" ends option parsing, so a target such as "-x" is taken as an operand.
    char* argv[] = {program.data(), open.data(), dashes.data(), value.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "gio", nullptr, nullptr, argv, environ);
    // posix_spawnp returns the error number itself, whereas waitpid below reports through errno.
    if (rc != 0) return unexpected(fmt::format("failed to run gio: {}", os_error_text(rc)));
    int status = 0;
    // A signal handler can interrupt the wait with EINTR; retrying keeps the child from being left
    // unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return unexpected(fmt::format("failed to run gio: {}", last_os_error_text()));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status))
        return unexpected(fmt::format("gio open exited with code Some({})", WEXITSTATUS(status)));
    // Reached when a signal killed the child, which leaves no exit code to print.
    return unexpected("gio open exited with code None");
}

namespace {

constexpr int kShowItemsTimeoutMs = 5000;

struct GObjectUnref {
    void operator()(void* p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GFree {
    void operator()(void* p) const { g_free(p); }
};

// True when a file manager on the session bus took the request.
bool show_items(const std::vector<std::string>& paths) {
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    if (!bus) return false;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const std::string& path : paths) {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        // g_filename_to_uri accepts only absolute paths, so a path left relative here yields null
        // and ends in the fallback.
        if (ec) absolute = path;
        std::unique_ptr<char, GFree> uri(g_filename_to_uri(absolute.c_str(), nullptr, nullptr));
        if (!uri) {
            // The builder owns heap memory until it is consumed, so an early return has to clear
            // it.
            g_variant_builder_clear(&uris);
            return false;
        }
        g_variant_builder_add(&uris, "s", uri.get());
    }
    // GLib requires the error slot to be null on entry.
    raw_error = nullptr;
    // g_variant_new consumes the builder, and the call takes over the floating tuple. "(ass)" is
    // an array of strings followed by one string.
    std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &raw_error));
    error.reset(raw_error);
    return reply != nullptr;
}

}  // namespace

Status reveal_items(const std::vector<std::string>& paths) {
    if (show_items(paths)) return {};
    for (const std::string& p : paths) {
        // A bare name such as "notes.txt" has an empty parent, which stands for the current
        // directory.
        std::filesystem::path parent = std::filesystem::path(p).parent_path();
        VASHEL_TRY(gio_open(parent.empty() ? std::string(".") : parent.string()));
    }
    return {};
}

}  // namespace vashel
