// Revealing items on a private session bus: the file manager's ShowItems gets the items' URIs;
// without a file manager the folders are opened through gio (a stub on PATH records them).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "framework/opener.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

// GDBus checks incoming calls against this description: ShowItems takes an array of strings, the
// URIs, and one more string.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
    "</method></interface></node>";

// A file manager on its own connection and thread, recording what it was asked to show.
class FakeFileManager {
  public:
    // The setup is synchronous, so the object is registered and the bus name requested by the time
    // the constructor returns, and a test can call right away.
    explicit FakeFileManager(const char* address) {
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        // GDBus delivers calls for an object in the context that was the thread default when it
        // was registered. Pushing this one first makes on_call run in the loop of m_thread and not
        // in the test's own context.
        g_main_context_push_thread_default(m_context);
        m_bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &FakeFileManager::on_call, nullptr, nullptr, {}};
        // The pointer to this object is handed to on_call as self, so the object must not move or
        // go away while its loop runs.
        g_dbus_connection_register_object(m_bus, "/org/freedesktop/FileManager1",
                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* owned = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned != nullptr) g_variant_unref(owned);
        g_main_context_pop_thread_default(m_context);
        m_thread = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
    }
    ~FakeFileManager() {
        // The loop is stopped and its thread joined first, because the thread uses the loop and
        // context that are released below.
        g_main_loop_quit(m_loop);
        m_thread.join();
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    // Returns a copy made under the lock, as on_call appends from the other thread.
    std::vector<std::string> shown() {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

  private:
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* call, gpointer self) {
        auto* fm = static_cast<FakeFileManager*>(self);
        if (std::string_view(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const char* startup = nullptr;
            // The iterator belongs to this function and is freed below. Strings read with & point
            // into the parameters, so m_shown stores copies of them.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const char* uri = nullptr;
            std::lock_guard lock(fm->m_mutex);
            while (g_variant_iter_next(uris, "&s", &uri))
                fm->m_shown.emplace_back(uri);
            g_variant_iter_free(uris);
        }
        // The reply goes out after the URIs are recorded, so a caller that waits for it finds them
        // in shown().
        g_dbus_method_invocation_return_value(call, nullptr);
    }

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_shown;
};

TEST(RevealItems, TheFileManagerSelectsThemElseTheFolderOpens) {
    test::TempDir tmp;
    // gio, where it is reached, records its arguments instead of opening anything.
    std::filesystem::create_directories(tmp / "bin");
    // The space and the umlaut here, and the # in the file name, are characters that a file URI
    // must escape.
    std::filesystem::create_directories(tmp / "dir ä");
    // The stub appends its arguments one per line, which keeps a path with a space recognisable as
    // a single argument.
    test::write_file(tmp / "bin/gio", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" +
                                          (tmp / "gio-args").string() + "\"\n");
    std::filesystem::permissions(tmp / "bin/gio", std::filesystem::perms::owner_all);
    ::setenv("PATH", ((tmp / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    // Starting the test bus also points DBUS_SESSION_BUS_ADDRESS at it, so code that asks for the
    // session bus gets this private one.
    g_test_dbus_up(bus);
    const std::string item = (tmp / "dir ä/file #1.txt").string();
    test::write_file(item, "x");
    {
        FakeFileManager file_manager(g_test_dbus_get_bus_address(bus));
        ASSERT_TRUE(reveal_items({item}).has_value());
        // A space becomes %20, the two UTF-8 bytes of the umlaut become %C3%A4 and # becomes %23,
        // while the slashes stay.
        EXPECT_EQ(file_manager.shown(), std::vector<std::string>{"file://" + tmp.path().string() +
                                                                 "/dir%20%C3%A4/file%20%231.txt"});
    }
    // The stub's record does not exist, so the folder was not opened in addition to the file
    // manager's selection.
    EXPECT_FALSE(std::filesystem::exists(tmp / "gio-args"));

    // Nobody owns the name now: the folder is opened.
    ASSERT_TRUE(reveal_items({item}).has_value());
    // The fallback passes the parent folder as a plain, unescaped path and not the file itself.
    // The -- ends the options, so what follows is read as a location.
    EXPECT_EQ(test::read_file(tmp / "gio-args"), "open\n--\n" + (tmp / "dir ä").string() + "\n");
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

}  // namespace
}  // namespace vashel
