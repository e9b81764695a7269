/*
 * Pins down the wording of argument errors, the contents of the command table, and which thread
 * and reply a call gets. The argument and table tests work on objects of their own with no
 * registered bodies. The InvokeHandler tests go through the shared table, so a call whose
 * arguments are accepted runs the registered command. Replies can come from other threads, so
 * these tests hand them over through a promise and wait on its future.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <set>
#include <thread>

namespace vashel {
namespace {

// One call to extract_args_by_spec under the command name "cmd". `name` appears only in failure
// messages, while `error` is compared as a whole, so any change to the wording shows up here.
struct ArgCase {
    const char* name;
    const char* args;  // JSON object
    std::vector<ArgSpec> spec;
    const char* error;  // empty = accepted
};

TEST(Arguments, KindsAndTheirErrors) {
    using K = ArgKind;
    // The number rows sit on the limits: 65535 is the largest u16 and 65536 one too many, and
    // 4294967296 is 2^32, one above the largest u32. A whole number out of range is an "invalid
    // value", while 22.5 or a string is an "invalid type". Null counts as absent for an optional
    // text and is accepted by Any, but a required text or a Record refuses it.
    const ArgCase cases[] = {
        {"u16 max", R"({"port":65535})", {{"port", K::U16}}, ""},
        {"u16 over",
         R"({"port":65536})",
         {{"port", K::U16}},
         "invalid args `port` for command `cmd`: invalid value: integer `65536`, expected u16"},
        {"u16 negative",
         R"({"port":-1})",
         {{"port", K::U16}},
         "invalid args `port` for command `cmd`: invalid value: integer `-1`, expected u16"},
        {"u16 fraction",
         R"({"port":22.5})",
         {{"port", K::U16}},
         "invalid args `port` for command `cmd`: invalid type: floating point `22.5`, expected "
         "u16"},
        {"optional null is absent", R"({"cwd":null})", {{"cwd", K::OptText}}, ""},
        {"optional absent", R"({})", {{"cwd", K::OptText}, {"limit", K::OptU64}}, ""},
        {"optional wrong type",
         R"({"limit":"5"})",
         {{"limit", K::OptU64}},
         "invalid args `limit` for command `cmd`: invalid type: string \"5\", expected u64"},
        {"required text null",
         R"({"id":null})",
         {{"id", K::Text}},
         "invalid args `id` for command `cmd`: invalid type: null, expected a string"},
        {"required text number",
         R"({"id":5})",
         {{"id", K::Text}},
         "invalid args `id` for command `cmd`: invalid type: integer `5`, expected a string"},
        {"required text object",
         R"({"id":{}})",
         {{"id", K::Text}},
         "invalid args `id` for command `cmd`: invalid type: map, expected a string"},
        {"first missing key named",
         R"({"extra":1})",
         {{"a", K::Text}, {"b", K::Bool}},
         "invalid args `a` for command `cmd`: command cmd missing required key a"},
        {"extra members ignored",
         R"({"a":"x","b":true,"zzz":[1]})",
         {{"a", K::Text}, {"b", K::Bool}},
         ""},
        {"list of texts",
         R"({"paths":["a",1]})",
         {{"paths", K::Texts}},
         "invalid args `paths` for command `cmd`: invalid type: integer `1`, expected a string"},
        {"i64 accepts negative", R"({"offset":-3})", {{"offset", K::OptI64}}, ""},
        {"u32 over",
         R"({"bits":4294967296})",
         {{"bits", K::U32}},
         "invalid args `bits` for command `cmd`: invalid value: integer `4294967296`, expected "
         "u32"},
        {"any accepts null", R"({"theme":null})", {{"theme", K::Any}}, ""},
        {"record null refused",
         R"({"config":null})",
         {{"config", K::Record}},
         "invalid args `config` for command `cmd`: invalid type: null, expected a value"},
    };
    for (const ArgCase& c : cases) {
        Json args = Json::parse(c.args);
        // The reader gets the address of `args`, so `args` is declared first and lives as long as
        // the reader does.
        CommandArgs reader("cmd", &args);
        Status result = extract_args_by_spec(reader, c.spec);
        if (std::string(c.error).empty()) {
            // The streamed part is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
        } else {
            // Has to be an ASSERT, because the next line reads an error that exists only in a
            // failed result.
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
}

// The null pointer is what run_body passes for a call with a byte body. Reading a key must then
// name the payload as the cause rather than a missing key.
TEST(Arguments, BytesPayload) {
    CommandArgs reader("open_url", nullptr);
    auto url = reader.text("url");
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error(),
              "invalid args `url` for command `open_url`: command open_url expected a value for "
              "key url but the IPC call used a bytes payload");
}

TEST(CommandTable, HoldsTheFixedNamesInOrder) {
    // A table of its own, so the check neither triggers registration nor depends on it.
    CommandTable table;
    const auto& entries = table.entries();
    ASSERT_EQ(entries.size(), 146u);
    // Indexes are one less than the numbers in build_entries: index 54 is row 55. Samples at both
    // ends and in between catch a row that was inserted, removed or moved across one of them.
    EXPECT_EQ(entries[0].name, "clipboard_write");
    EXPECT_EQ(entries[54].name, "tunnel_start");
    EXPECT_EQ(entries[97].name, "get_executable_path");
    EXPECT_EQ(entries[126].name, "db_delete_rows");
    EXPECT_EQ(entries[145].name, "theme_delete_custom");
    std::set<std::string_view> names;
    size_t async = 0;
    for (const auto& e : entries) {
        names.insert(e.name);
        if (e.mode == CommandMode::Async) ++async;
    }
    // As many distinct names as rows means no duplicates. find and set_body stop at the first
    // match, so a second row of the same name could not be reached.
    EXPECT_EQ(names.size(), 146u);
    // 68 asynchronous rows leave 78 synchronous ones. Adding a command or switching a mode means
    // updating these counts.
    EXPECT_EQ(async, 68u);
}

// Turns the callback into a plain return value by waiting for the reply. `handled` passes on what
// invoke_handler returned, for tests that need to tell an unknown name from a failed command.
Reply call(const std::string& command, const char* args, bool* handled = nullptr) {
    // Shared because a std::function must be copyable and a std::promise is not. The callback's
    // share also keeps the promise alive for as long as the queued call holds it.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    InvokeRecord record;
    record.command = command;
    record.args = Json::parse(args);
    record.reply = [promise](Reply r) { promise->set_value(std::move(r)); };
    bool was_handled = invoke_handler(std::move(record));
    if (handled) *handled = was_handled;
    // An unknown name gets no reply, so waiting on the future would not end. The text is built
    // here as a caller of invoke_handler would do it.
    if (!was_handled) return Reply{false, Json(command_not_found_text(command))};
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
}

TEST(InvokeHandler, NameMatchingIsExact) {
    for (const char* name : {"Config_load", "config_load ", " config_load", "config_loa", ""}) {
        // Starts with the opposite of the expected value, so the check below proves that it was
        // written.
        bool handled = true;
        Reply reply = call(name, "{}", &handled);
        EXPECT_FALSE(handled) << name;
        // For the empty name the expected text is "Command  not found", with two spaces.
        EXPECT_EQ(reply.value, fmt::format("Command {} not found", name));
    }
}

TEST(InvokeHandler, ArgumentErrorsFromSyncAndAsyncCommands) {
    // Synchronous and without a session, so the error comes back from the general executor;
    // notes_rename below takes the task route.
    Reply sync = call("set_menu_enabled", "{}");
    EXPECT_FALSE(sync.ok);
    EXPECT_EQ(sync.value,
              "invalid args `enabled` for command `set_menu_enabled`: command set_menu_enabled "
              "missing required key enabled");

    bool handled = false;
    // `oldPath` is present, so the check moves on and reports the next required key, newName.
    Reply async = call("notes_rename", R"({"oldPath":"a.md"})", &handled);
    EXPECT_TRUE(handled);
    EXPECT_FALSE(async.ok);
    EXPECT_EQ(async.value,
              "invalid args `newName` for command `notes_rename`: command notes_rename missing "
              "required key newName");
}

TEST(InvokeHandler, RepeatedArgumentKeysAreRefusedBeforeTheBody) {
    // A repeated field must not reach the body, which would see only the last value.
    for (const char* command : {"git_discard", "notes_rename"}) {
        InvokeRecord record;
        record.command = command;
        record.args = Json::parse(R"({"entries":[{"path":"keepme","untracked":true}]})");
        // Set by hand, because the parsed arguments show no trace of a repeated key. Both calls
        // also lack a required key, repoRoot or oldPath, so the expected text proves that the
        // duplicate is reported first.
        record.repeated_key = "untracked";
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        record.reply = [promise](Reply r) { promise->set_value(std::move(r)); };
        ASSERT_TRUE(invoke_handler(std::move(record)));
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        Reply reply = future.get();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, fmt::format("invalid args `untracked` for command `{}`: duplicate "
                                           "field `untracked`",
                                           command));
    }
}

TEST(InvokeHandler, EveryTableNameIsHandled) {
    // Commands with keyed arguments are called without them, so no body runs; the ones without
    // arguments (or only optional ones) would do real work and are only looked up.
    for (const auto& entry : CommandTable::instance().entries()) {
        bool keyed = false;
        for (const auto& arg : entry.args) {
            // The kinds listed are those whose reader fails when the key is absent. Any belongs
            // here as well: it accepts null, but the key itself must be there.
            switch (arg.kind) {
                case ArgKind::Text:
                case ArgKind::U16:
                case ArgKind::U32:
                case ArgKind::Bool:
                case ArgKind::Texts:
                case ArgKind::Record:
                case ArgKind::Any: keyed = true; break;
                default: break;
            }
        }
        if (!keyed) {
            EXPECT_NE(CommandTable::instance().find(entry.name), nullptr);
            continue;
        }
        bool handled = false;
        Reply reply = call(std::string(entry.name), "{}", &handled);
        EXPECT_TRUE(handled) << entry.name;
        EXPECT_FALSE(reply.ok) << entry.name;
        // rfind with start position 0 can match only at the beginning, so this checks that the
        // text starts with the prefix, whichever key is named.
        EXPECT_EQ(reply.value.get<std::string>().rfind("invalid args `", 0), 0u) << entry.name;
    }
}

// The window's main thread calls invoke_handler: only the two disconnects answer on it; every
// other synchronous body runs (and answers) elsewhere, after invoke_handler has returned.
TEST(InvokeHandler, OnlyTheDisconnectsRunOnTheCallingThread) {
    // The rows cover the general executor, the three kinds of session executor, a task and the
    // calling thread. The id "none" gives the session rows a key, so they are posted to a session
    // executor instead of falling back to the general one.
    struct Case {
        const char* command;
        const char* args;
        bool on_caller;
    } cases[] = {
        {"get_local_shells", "{}", false},
        {"set_menu_enabled", "{}", false},
        {"terminal_resize", R"({"sessionId":"none","cols":1,"rows":1})", false},
        {"sftp_delete_item", R"({"sftpId":"none","path":"/x"})", false},
        {"ftp_create_dir", R"({"ftpId":"none","parentPath":"/","name":"x"})", false},
        {"ftp_list_dir", R"({"ftpId":"none"})", false},
        {"notes_rename", "{}", false},
        {"sftp_disconnect", R"({"sftpId":"none"})", true},
        {"ftp_disconnect", R"({"ftpId":"none"})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto answered = std::make_shared<std::promise<std::thread::id>>();
        auto future = answered->get_future();
        InvokeRecord record;
        record.command = c.command;
        record.args = Json::parse(c.args);
        // answer calls the callback on the thread that ran the body, so the id recorded here tells
        // where the body ran.
        record.reply = [answered](Reply) { answered->set_value(std::this_thread::get_id()); };
        ASSERT_TRUE(invoke_handler(std::move(record)));
        // A wait of zero seconds only polls. For the other rows the result is not checked, since a
        // quick executor may have answered by now.
        const bool answered_before_return =
            future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(future.get() == std::this_thread::get_id(), c.on_caller);
        if (c.on_caller) {
            EXPECT_TRUE(answered_before_return);
        }
    }
}

}  // namespace
}  // namespace vashel
