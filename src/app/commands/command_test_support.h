// For command tests: one call through the dispatcher, as the front end makes it, waiting (with a
// bound) for the reply of a synchronous or asynchronous command; a direct call of a command's
// body; private directories and a plain shell for terminal tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "testing/test_support.h"

namespace vashel::test {

// A reply written as text reads as the tree the page parses from it; and the text must be
// exactly what the tree writer writes for that tree, so tests comparing trees compare bytes too.
inline Json tree_of_reply_text(const JsonText& text) {
    auto parsed = parse_json(text.view());
    if (!parsed.has_value()) {
        ADD_FAILURE() << "the reply text is not JSON: " << parsed.error();
        return Json();
    }
    EXPECT_EQ(dump_compact(parsed.value()), text.view())
        << "the reply text differs from the tree writer's text of the same value";
    return std::move(parsed).value();
}

inline Reply call_command(const std::string& command, Json args = Json::object(),
                          std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    InvokeRecord record;
    record.command = command;
    record.args = std::move(args);
    record.reply = [promise](Reply r) { promise->set_value(std::move(r)); };
    if (!invoke_handler(std::move(record))) {
        ADD_FAILURE() << "no command named " << command;
        return Reply{false, Json(command_not_found_text(command))};
    }
    if (future.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << command << " did not answer in time";
        return Reply{false, Json("no reply")};
    }
    Reply reply = future.get();
    if (!reply.text.empty()) reply.value = tree_of_reply_text(reply.text);
    return reply;
}

// The body of `command` called on this thread with `args`, as the dispatcher would after
// checking the arguments.
inline Expected<Json> call_body(const std::string& command, const Json& args = Json::object()) {
    const CommandEntry* entry = CommandTable::instance().find(command);
    if (entry == nullptr) return unexpected("no such command");
    CommandArgs extracted(command, &args);
    Expected<ReplyValue> answer = entry->body(extracted);
    if (!answer.has_value()) return unexpected(std::move(answer).error());
    if (!answer->is_text()) return std::move(answer->value);
    return tree_of_reply_text(answer->text);
}

// HOME, XDG_CONFIG_HOME and TMPDIR inside a fresh temporary directory, and /bin/sh as SHELL.
struct ShellTestDirs {
    ShellTestDirs() { std::filesystem::create_directories(dir / "home"); }
    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv tmp{"TMPDIR", dir.path().string()};
    ScopedEnv shell{"SHELL", "/bin/sh"};
};

}  // namespace vashel::test
