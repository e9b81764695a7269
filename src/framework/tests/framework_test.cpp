/*
 * Exercises the framework's window-free pieces by calling them directly: key making, script and
 * event text, decoding, accelerators, images, menus and directories. Many tests run a table of
 * inputs through one function and compare error messages word for word. Images and menus are
 * driven by command name and JSON arguments; a call that creates something returns a numeric
 * resource id, which later calls pass back. Those ids come from one process-wide table, so the
 * tests read them out of results and don't count on fixed numbers. The menu test changes a single
 * menu step by step, and its later expectations depend on that order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/event_json.h"
#include "core/json.h"
#include "framework/internal/accelerator.h"
#include "framework/internal/app_handle.h"
#include "framework/internal/bridge_script.h"
#include "framework/internal/directories.h"
#include "framework/internal/event_batch.h"
#include "framework/internal/image.h"
#include "framework/internal/invoke_key.h"
#include "framework/internal/menu.h"
#include "framework/internal/resources.h"
#include "framework/internal/updater.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

TEST(InvokeKey, Z85MatchesTheReferenceAndKeysAreFresh) {
    const uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    // Z85 turns each four bytes into five characters, so these eight bytes give ten.
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
    std::set<std::string> keys;
    for (int i = 0; i < 32; ++i) {
        auto key = make_invoke_key();
        ASSERT_TRUE(key.has_value());
        // Twenty Z85 characters carry 16 bytes.
        EXPECT_EQ(key.value().size(), 20u);
        // The bridge script holds the key between double quotes, so a quote, a backslash or a
        // newline in it would end or change that literal.
        EXPECT_EQ(key.value().find_first_of("\"'\\\n"), std::string::npos);
        keys.insert(key.value());
    }
    // The set drops duplicates: 32 entries after 32 rounds mean that no key came twice.
    EXPECT_EQ(keys.size(), 32u);
}

TEST(BridgeScript, CarriesTheKeyOnlyForOurTopLevelPages) {
    std::string script = bridge_script("0123456789abcdefghij");
    EXPECT_NE(script.find("const KEY = \"0123456789abcdefghij\";"), std::string::npos);
    // A placeholder left in the text would mean that a place meant for the key was not filled in.
    EXPECT_EQ(script.find("@@KEY@@"), std::string::npos);
    // The script is searched as text and not run. The condition is true for a page of another
    // scheme and also for a page inside a frame, where window.top is a different window.
    EXPECT_NE(script.find("location.protocol !== \"vashel:\" || window.top !== window"),
              std::string::npos);
}

// The page learns the GL implementation's name as a script string whatever the name holds.
TEST(BridgeScript, TellsTheGlRendererAsAScriptString) {
    struct Case {
        std::string renderer;
        std::string argument;
    };
    // The second name holds characters that would break a double-quoted script literal. The quotes
    // and the backslash gain a backslash and the line break becomes a backslash and an n, while
    // the closing script tag passes through unchanged.
    const std::vector<Case> cases = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "\"llvmpipe (LLVM 15.0.6, 256 bits)\""},
        {"a \"quoted\" \\ name\n</script>", "\"a \\\"quoted\\\" \\\\ name\\n</script>\""},
    };
    for (const Case& c : cases) {
        // The part before the call makes the statement do nothing in a page where the bridge
        // object does not exist.
        EXPECT_EQ(
            gl_renderer_script(c.renderer),
            "window.__VASHEL_IPC__&&window.__VASHEL_IPC__.setGlRenderer(" + c.argument + ");");
    }
    // Until that call arrives the bridge holds null, so a page can tell an unknown renderer from
    // one with an empty name.
    EXPECT_NE(bridge_script("0123456789abcdefghij").find("let glRenderer = null;"),
              std::string::npos);
}

// The page parses a batch with JSON.parse: every batch must be one JSON array of the events in
// the order added, also when the buffer of an earlier batch is reused.
TEST(EventBatch, HandsOutEachBatchAsOneJsonArrayEndedByOneNul) {
    struct Case {
        std::vector<std::pair<std::string, Json>> events;
        std::string text;
    };
    // An empty text marks the case without events, where take() must give an empty string and not
    // an empty JSON array. The other cases cover one event, a null payload, characters that need
    // escaping and an object as payload.
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"terminal-output:a", Json("$ ")}}, R"([["terminal-output:a","$ "]])"},
        {{{"a", Json()}, {"b", Json("q\"\n\u2028")}, {"c", Json({{"n", 1}})}},
         R"([["a",null],["b","q\"\n\u2028"],["c",{"n":1}]])"},
    };
    EventBatch batch;
    // The second round starts with the empty case after buffers have been recycled, so text left
    // over from an earlier batch would show up there or in the arrays that follow.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            for (const auto& [name, payload] : c.events) {
                std::string json;
                append_event_json(json, name, payload);
                batch.add(json);
            }
            EXPECT_EQ(batch.empty(), c.events.empty());
            std::string taken = batch.take();
            // Taking a batch also resets it; otherwise the events of one case would appear again
            // in the next.
            EXPECT_TRUE(batch.empty());
            if (c.text.empty()) {
                EXPECT_EQ(taken, "");
                continue;
            }
            ASSERT_FALSE(taken.empty());
            // This NUL is a counted character of the string, not the terminator std::string keeps
            // behind its end. It is popped before parsing, and the search that follows shows that
            // there was just one.
            EXPECT_EQ(taken.back(), '\0');
            taken.pop_back();
            EXPECT_EQ(taken.find('\0'), std::string::npos);
            // Both sides are parsed before they are compared, so the batch may write U+2028 either
            // raw or as an escape and still match.
            EXPECT_EQ(parse_json(taken).value(), parse_json(c.text).value()) << taken;
            // The buffer goes back last because the move gives up its text, which the checks above
            // still read.
            batch.recycle(std::move(taken));
        }
    }
}

TEST(Base64, DecodesStandardTextAndRejectsOtherBytes) {
    EXPECT_EQ(base64_decode_lenient("aGVsbG8=").value(), "hello");
    // A line break inside the text is skipped: the eight characters around it decode to the six
    // bytes of "hello!".
    EXPECT_EQ(base64_decode_lenient("aGVs\nbG8h").value(), "hello!");
    EXPECT_EQ(base64_decode_lenient("").value(), "");
    // Leniency ends at other foreign bytes, here the asterisk, and at padding that is followed by
    // more text, as in the next line.
    EXPECT_FALSE(base64_decode_lenient("aGVs*G8=").has_value());
    EXPECT_FALSE(base64_decode_lenient("aG=Vs").has_value());
}

TEST(Minisign, MalformedInputsAreRefused) {
    // Two exclamation marks are not base64 text. The error names the public key although "x" is no
    // usable signature either, so the key is judged first.
    EXPECT_EQ(minisign_verify("data", "x", "!!").error(), "invalid updater public key");
    // A public-key text whose key line is too short.
    std::string short_key = "dW50cnVzdGVkIGNvbW1lbnQ6IGsKUldRQQo=";
    EXPECT_EQ(minisign_verify("data", "x", short_key).error(), "invalid updater public key");
}

TEST(Accelerator, ReadsModifiersAndKeysAndNamesWhatItCannotRead) {
    struct Case {
        const char* text;
        guint key;
        GdkModifierType modifiers;
    };
    // Alt is expected as GDK's MOD1 bit. Combining two of these enum values with | gives an
    // integer, hence the casts back to GdkModifierType in the table.
    const auto ctrl = GDK_CONTROL_MASK, shift = GDK_SHIFT_MASK, alt = GDK_MOD1_MASK;
    // Letters are expected as lower-case key values even when Shift is held: "CmdOrCtrl+Shift+T"
    // gives GDK_KEY_t plus the two modifier bits. Spaces and letter case in the text don't matter.
    // In "Ctrl++" the last plus is the key itself, and the final case is a UTF-8 e with an acute
    // accent, a key outside ASCII.
    const Case cases[] = {
        {"CmdOrCtrl+Shift+T", GDK_KEY_t, GdkModifierType(ctrl | shift)},
        {"ctrl + q", GDK_KEY_q, ctrl},
        {"Alt+F4", GDK_KEY_F4, alt},
        {"F10", GDK_KEY_F10, GdkModifierType(0)},
        {"F24", GDK_KEY_F24, GdkModifierType(0)},
        {"Super+Space", GDK_KEY_space, GDK_SUPER_MASK},
        {"Ctrl+PageDown", GDK_KEY_Page_Down, ctrl},
        {"Ctrl+ArrowUp", GDK_KEY_Up, ctrl},
        {"Ctrl++", GDK_KEY_plus, ctrl},
        {"Ctrl+Plus", GDK_KEY_plus, ctrl},
        {"Shift+\xc3\xa9", GDK_KEY_eacute, shift},
    };
    for (const Case& c : cases) {
        auto parsed = parse_accelerator(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed.value().key, c.key) << c.text;
        EXPECT_EQ(parsed.value().modifiers, c.modifiers) << c.text;
    }
    // Each message quotes the whole text first and then the part that failed. "Ctrl+" has nothing
    // after its separator and so lacks a key, unlike "Ctrl++" above. F25 lies just past F24, which
    // the table above accepts.
    const std::pair<const char*, const char*> bad[] = {
        {"", "invalid accelerator \"\": no key"},
        {"Ctrl+", "invalid accelerator \"Ctrl+\": no key"},
        {"Hyper+A", "invalid accelerator \"Hyper+A\": unknown modifier \"Hyper\""},
        {"Ctrl+F25", "invalid accelerator \"Ctrl+F25\": unknown key \"F25\""},
        {"Ctrl+Nope", "invalid accelerator \"Ctrl+Nope\": unknown key \"Nope\""},
    };
    for (const auto& [text, error] : bad)
        EXPECT_EQ(parse_accelerator(text).error(), error) << text;
}

// Makes a PNG of one colour without an alpha channel. The checks inside use EXPECT because the
// ASSERT macros return without a value and can't be used in a function that returns a string.
std::string png_of(int width, int height) {
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
    // The colour is packed as RGBA: red 0x10, green 0x20, blue 0x30. The pixbuf has no alpha, so
    // the last byte, 0, has no effect.
    gdk_pixbuf_fill(pixbuf.get(), 0x10203000);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr));
    // The encoded data contains zero bytes, so the copy needs the explicit size. GLib allocated
    // the buffer, which is why g_free releases it afterwards.
    std::string out(buffer, size);
    g_free(buffer);
    return out;
}

Json bytes_of(std::string_view data) {
    Json out = Json::array();
    // Reading the bytes as unsigned keeps them in 0 to 255, the range the image command accepts.
    // The first byte of a PNG, 0x89, becomes 137; as a signed char it would become -119.
    for (unsigned char c : data)
        out.push_back(c);
    return out;
}

TEST(Images, RoundTripDecodeAndAreFreedByClose) {
    // An image without alpha reads back as RGBA with opaque pixels, rows without padding.
    std::string png = png_of(3, 5);
    auto rid = image_command("from_bytes", {{"bytes", bytes_of(png)}});
    ASSERT_TRUE(rid.has_value()) << rid.error();
    EXPECT_EQ(image_command("size", {{"rid", rid.value()}}).value(),
              Json({{"width", 3}, {"height", 5}}));
    Json rgba = image_command("rgba", {{"rid", rid.value()}}).value();
    // 3 x 5 pixels of 4 bytes make 60 numbers; leftover row padding would change that count.
    ASSERT_EQ(rgba.size(), 3u * 5u * 4u);
    // Alpha is 255 although the fill colour ended in 0, since the PNG carries no alpha and the
    // missing channel is filled in as opaque.
    EXPECT_EQ(Json(std::vector<Json>(rgba.begin(), rgba.begin() + 4)),
              Json::array({0x10, 0x20, 0x30, 255}));

    // Closing the resource lets the pixbuf go.
    bool finalized = false;
    {
        // The lookup result lives in its own block so that a reference it holds is gone before the
        // close; otherwise the pixbuf could outlive the resource and the check below would fail.
        auto image = resource_as<ImageResource>(rid.value().get<uint32_t>(), "image");
        ASSERT_TRUE(image.has_value());
        // GObject runs this callback when the pixbuf is disposed of. The lambda captures nothing,
        // as a C callback requires, and gets the flag's address as user data.
        g_object_weak_ref(
            G_OBJECT(image.value()->pixbuf()),
            [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
    }
    ASSERT_TRUE(close_resource(rid.value().get<uint32_t>()).has_value());
    EXPECT_TRUE(finalized);
    // The closed id is unknown to both lookups, but the image command names the kind it wanted
    // while close_resource speaks of a plain resource.
    EXPECT_EQ(image_command("size", {{"rid", rid.value()}}).error(),
              fmt::format("no image with resource id {}", rid.value().get<uint32_t>()));
    EXPECT_EQ(close_resource(rid.value().get<uint32_t>()).error(),
              fmt::format("no resource with id {}", rid.value().get<uint32_t>()));
    // The argument is checked before the lookup, so a string id is reported as a wrong type and
    // not as a missing resource.
    EXPECT_EQ(close_resource_command({{"rid", "x"}}).error(),
              "invalid args `rid` for command `close`: invalid type: string \"x\", expected u32");

    test::TempDir dir;
    test::write_file(dir / "text.png", "not an image at all");
    // One pixel needs 1 x 1 x 4 = 4 bytes, so three are refused. A 0x7 image would match its empty
    // array by that sum, yet it is refused for having no pixels.
    const std::pair<Json, std::string> bad[] = {
        {Json({{"cmd", "new"}, {"rgba", Json::array({1, 2, 3})}, {"width", 1}, {"height", 1}}),
         "an image of 1x1 pixels needs 4 bytes of RGBA, got 3"},
        {Json({{"cmd", "new"}, {"rgba", Json::array()}, {"width", 0}, {"height", 7}}),
         "an image of 0x7 pixels has no pixels"},
        {Json({{"cmd", "new"}, {"rgba", Json::array({1, 2, 300, 4})}, {"width", 1}, {"height", 1}}),
         "invalid args `rgba` for command `new`: invalid value: integer `300`, expected u8"},
        {Json({{"cmd", "new"}, {"rgba", Json::array({1, 2, 3, 4})}, {"width", "1"}, {"height", 1}}),
         "invalid args `width` for command `new`: invalid type: string \"1\", expected u32"},
        {Json({{"cmd", "from_bytes"}}),
         "invalid args `bytes` for command `from_bytes`: command from_bytes missing required key "
         "bytes"},
        {Json({{"cmd", "size"}, {"rid", -1}}),
         "invalid args `rid` for command `size`: invalid value: integer `-1`, expected u32"},
    };
    // The whole object goes in as arguments, so the command must tolerate the extra "cmd" entry.
    for (const auto& [args, error] : bad) {
        std::string cmd = args["cmd"];
        EXPECT_EQ(image_command(cmd, args).error(), error) << args;
    }
    // Data that is no image, an image cut short, a file that holds no image: the cause is named.
    auto garbage = image_command("from_bytes", {{"bytes", bytes_of("GIF89a but not really")}});
    // Half of the valid PNG keeps a correct header, so this fails later in decoding than data that
    // is no image from the start.
    auto truncated =
        image_command("from_bytes", {{"bytes", bytes_of(png.substr(0, png.size() / 2))}});
    auto empty = image_command("from_bytes", {{"bytes", Json::array()}});
    auto text_file = image_command("from_path", {{"path", (dir / "text.png").string()}});
    auto no_file = image_command("from_path", {{"path", (dir / "missing.png").string()}});
    for (const auto* result : {&garbage, &truncated, &empty}) {
        ASSERT_FALSE(result->has_value());
        EXPECT_TRUE(result->error().starts_with("failed to decode the image: ")) << result->error();
        // The message must be longer than its fixed prefix, which means that some cause follows
        // it.
        EXPECT_GT(result->error().size(), std::string("failed to decode the image: ").size());
    }
    for (const auto* result : {&text_file, &no_file}) {
        ASSERT_FALSE(result->has_value());
        EXPECT_TRUE(result->error().starts_with("failed to read the image " + dir.path().string()))
            << result->error();
    }
}

// The menu model needs no window: items, state and their checks.
TEST(Menus, ItemsAndStateRoundTripWithoutAWindow) {
    AppHandle app;
    auto call = [&](const char* cmd, Json args) { return menu_command(app, cmd, std::move(args)); };
    // Creates an item and returns its id, the first element of the array that "new" answers with.
    // On failure the test is marked as failed and 0 is returned, which is no valid id because the
    // table counts from 1.
    auto item = [&](const char* kind, Json options) {
        auto made = call("new", {{"kind", kind}, {"options", std::move(options)}});
        EXPECT_TRUE(made.has_value()) << (made.has_value() ? "" : made.error());
        return made.has_value() ? made.value()[0].get<uint32_t>() : 0u;
    };
    // The order matters: a submenu or menu names its items by [id, kind], so they have to exist
    // before it is made.
    uint32_t a = item("MenuItem", {{"id", "a"}, {"text", "&A"}});
    uint32_t check = item("Check", {{"id", "c"}, {"text", "C"}, {"checked", true}});
    uint32_t sep = item("Predefined", {{"item", "Separator"}});
    uint32_t copy = item("Predefined", {{"item", "Copy"}});
    uint32_t sub = item("Submenu", {{"id", "s"}, {"text", "S"}, {"items", {{check, "Check"}}}});
    uint32_t menu = item("Menu", {{"items", {{a, "MenuItem"}, {sub, "Submenu"}}}});

    // No text was given for this item; the predefined kind supplies its own.
    EXPECT_EQ(call("text", {{"rid", copy}, {"kind", "Predefined"}}).value(), "Copy");
    EXPECT_EQ(call("is_checked", {{"rid", check}, {"kind", "Check"}}).value(), true);
    // Prepending puts the separator at index 0, so the menu now reads separator, a, submenu.
    ASSERT_TRUE(call("prepend", {{"rid", menu}, {"kind", "Menu"}, {"items", {{sep, "Predefined"}}}})
                    .has_value());
    Json items = call("items", {{"rid", menu}, {"kind", "Menu"}}).value();
    ASSERT_EQ(items.size(), 3u);
    // The separator was made without an id of its own, so only its kind is compared.
    EXPECT_EQ(items[0][1], "Predefined");
    EXPECT_EQ(items[1], Json::array({a, "MenuItem", "a"}));
    // The check item sits inside the submenu, so finding it from the menu shows that the search
    // goes down into nested items.
    EXPECT_EQ(call("get", {{"rid", menu}, {"kind", "Menu"}, {"id", "c"}}).value(),
              Json::array({check, "Check", "c"}));
    ASSERT_TRUE(
        call("remove", {{"rid", menu}, {"kind", "Menu"}, {"item", {a, "MenuItem"}}}).has_value());
    // Separator and submenu remain. The insert case in the table below relies on this count of
    // two.
    EXPECT_EQ(call("items", {{"rid", menu}, {"kind", "Menu"}}).value().size(), 2u);
    // Removing at a position past the end answers null and is no error, whereas inserting past the
    // end is refused below.
    EXPECT_EQ(call("remove_at", {{"rid", menu}, {"kind", "Menu"}, {"position", 9}}).value(),
              nullptr);
    // A closed item stays in the menus that hold it but can no longer be named.
    ASSERT_TRUE(close_resource(check).has_value());
    // The closed id still comes back as part of the answer, because the submenu kept hold of the
    // item itself.
    EXPECT_EQ(call("get", {{"rid", menu}, {"kind", "Menu"}, {"id", "c"}}).value()[0], check);

    // These cases run against the menu as the steps above left it. They cover options of a wrong
    // type or missing, ids used with the wrong kind, menus placed inside themselves, and
    // operations a kind lacks. The reference with "x" is spelled with Json::array because nested
    // braces whose pairs start with a string would be read as an object.
    const std::pair<Json, std::string> bad[] = {
        {{{"cmd", "new"}, {"kind", "MenuItem"}, {"options", {{"text", 5}}}},
         "invalid args `options` for command `new`: invalid type: integer `5`, expected a string "
         "at `text`"},
        {{{"cmd", "new"}, {"kind", "MenuItem"}, {"options", {{"id", "x"}}}},
         "invalid args `options` for command `new`: missing field `text`"},
        {{{"cmd", "new"}, {"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}},
         "invalid args `options` for command `new`: unknown predefined menu item `Teleport` at "
         "`item`"},
        {{{"cmd", "new"}, {"kind", "Check"}, {"options", {{"text", "x"}, {"checked", "on"}}}},
         "invalid args `options` for command `new`: invalid type: string \"on\", expected a "
         "boolean at `checked`"},
        {{{"cmd", "new"}, {"kind", "Icon"}, {"options", {{"text", "x"}, {"icon", 999999}}}},
         "no image with resource id 999999"},
        {{{"cmd", "append"}, {"rid", menu}, {"kind", "Menu"}, {"items", {{menu, "Menu"}}}},
         fmt::format("menu {} cannot be an item of another menu", menu)},
        {{{"cmd", "append"}, {"rid", sub}, {"kind", "Submenu"}, {"items", {{sub, "Submenu"}}}},
         fmt::format("submenu {} cannot be an item of itself or of its own items", sub)},
        {{{"cmd", "append"},
          {"rid", menu},
          {"kind", "Menu"},
          {"items", Json::array({Json::array({"x", "MenuItem"})})}},
         "invalid args `items` for command `append`: invalid type: string \"x\", expected u32"},
        {{{"cmd", "append"}, {"rid", menu}, {"kind", "Menu"}, {"items", {1, 2}}},
         "invalid args `items` for command `append`: invalid type: integer `1`, expected an item "
         "reference [rid, kind]"},
        {{{"cmd", "text"}, {"rid", menu}, {"kind", "Menu"}}, "a Menu has no text"},
        {{{"cmd", "items"}, {"rid", copy}, {"kind", "Predefined"}}, "a Predefined has no items"},
        {{{"cmd", "set_icon"}, {"rid", copy}, {"kind", "Predefined"}, {"icon", 1}},
         "a Predefined has no icon"},
        {{{"cmd", "text"}, {"rid", copy}, {"kind", "MenuItem"}},
         fmt::format("menu resource {} is a Predefined, not a MenuItem", copy)},
        {{{"cmd", "set_enabled"}, {"rid", copy}, {"kind", "Predefined"}, {"enabled", 0}},
         "invalid args `enabled` for command `set_enabled`: invalid type: integer `0`, expected a "
         "boolean"},
        {{{"cmd", "insert"},
          {"rid", menu},
          {"kind", "Menu"},
          {"items", Json::array()},
          {"position", 3}},
         "position 3 is past the end of the menu (2 items)"},
        {{{"cmd", "set_as_window_menu"}, {"rid", sub}},
         fmt::format("menu resource {} is a Submenu, not a Menu", sub)},
        {{{"cmd", "set_as_window_menu"}, {"rid", menu}, {"window", "other"}},
         "no window labelled other"},
        {{{"cmd", "popup"}, {"rid", menu}, {"kind", "Menu"}, {"at", {{"x", 1}}}},
         "invalid args `at` for command `popup`: missing field `y`"},
    };
    for (const auto& [args, error] : bad) {
        std::string cmd = args["cmd"];
        auto result = call(cmd.c_str(), args);
        ASSERT_FALSE(result.has_value()) << args;
        EXPECT_EQ(result.error(), error) << args;
    }
}

TEST(Directories, UnknownUndefinedAndAbsoluteAreNamed) {
    // Numbers on both sides of the known range are refused with the number in the message.
    EXPECT_EQ(resolve_directory(0, std::nullopt, "id").error(), "unknown base directory 0");
    EXPECT_EQ(resolve_directory(24, std::nullopt, "id").error(), "unknown base directory 24");
    test::TempDir dir;
    {
        // With the variable unset there is no fallback for this directory, so the call reports an
        // error and does not make up a path.
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(resolve_directory(22, std::nullopt, "id").error(),
                  "the system defines no Runtime directory");
    }
    {
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
        // The relative path is appended to the directory taken from the variable: x/y ends up
        // below the temporary directory.
        EXPECT_EQ(resolve_directory(22, std::string("x/y"), "id").value(), (dir / "x/y").string());
        test::ScopedEnv bin("XDG_BIN_HOME", (dir / "bin").string());
        EXPECT_EQ(resolve_directory(19, std::nullopt, "id").value(), (dir / "bin").string());
    }
    // Joining an absolute path with std::filesystem drops the base in front of it, so such a path
    // has to be refused before it reaches a join.
    EXPECT_EQ(resolve_directory(21, std::string("/etc"), "id").error(),
              "the path /etc is not relative");
    // A path of the wrong type is reported as an argument error, before any directory is looked
    // up.
    EXPECT_EQ(resolve_directory_command({{"directory", 21}, {"path", 3}}, "id").error(),
              "invalid args `path` for command `resolve_directory`: invalid type: integer `3`, "
              "expected a string");
}

}  // namespace
}  // namespace vashel
