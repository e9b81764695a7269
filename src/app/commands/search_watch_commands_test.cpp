// search_text and the two watch commands through the dispatcher, as the front end calls them.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands/command_test_support.h"
#include "core/events.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

TEST(SearchCommand, AnswersHitsAsJson) {
    test::TempDir tmp;
    // The two leading spaces show that column and text are measured differently. The column counts
    // from 1 in the line as stored, so world, after eight characters, is at 9, while the text
    // comes back without the indent.
    test::write_file(tmp / "a.txt", "  Hello world\n");
    Reply reply = test::call_command(
        "search_text", {{"rootPath", tmp.path().string()}, {"query", "WORLD"}, {"regex", false}});
    ASSERT_TRUE(reply.ok) << dump_compact(reply.value);
    EXPECT_EQ(dump_compact(reply.value),
              R"([{"path":"a.txt","line":1,"column":9,"text":"Hello world"}])");
    // The pattern keys are left out as well, yet only regex is reported, since they are optional.
    // The arguments fail before any search of / begins.
    Reply missing = test::call_command("search_text", {{"rootPath", "/"}, {"query", "x"}});
    EXPECT_EQ(missing.value,
              "invalid args `regex` for command `search_text`: command search_text missing "
              "required key regex");
    Reply bad = test::call_command("search_text", {{"rootPath", tmp.path().string()},
                                                   {"query", "("},
                                                   {"includePatterns", nullptr},
                                                   {"regex", true}});
    EXPECT_EQ(bad.value, "Invalid search regex: missing ): (");
}

TEST(WatchCommands, StartChangeStop) {
    RecordingEventSink sink;
    // Declared after the sink, so it is destroyed first and never outlives the sink it points to.
    ScopedEventSink scope(&sink);
    test::TempDir tmp;
    Reply started = test::call_command("start_watch_dir",
                                       {{"path", tmp.path().string()}, {"watchId", "pane-1"}});
    ASSERT_TRUE(started.ok) << dump_compact(started.value);
    EXPECT_EQ(started.value, Json());
    test::write_file(tmp / "new.txt", "");
    // The change is reported asynchronously, hence the wait of up to three seconds. ASSERT also
    // guards the [0] below, which needs at least one event.
    ASSERT_TRUE(sink.wait_for("fs-change:pane-1", 1, std::chrono::seconds(3)));
    // The payload is null; the watch id is carried by the event name alone.
    EXPECT_EQ(sink.events_named("fs-change:pane-1")[0].payload, Json());
    EXPECT_EQ(test::call_command("stop_watch_dir", {{"watchId", "pane-1"}}).value, Json());
    const std::string missing = (tmp / "nope").string();
    Reply failed =
        test::call_command("start_watch_dir", {{"path", missing}, {"watchId", "pane-2"}});
    EXPECT_EQ(failed.value, "failed to watch " + missing + ": No path was found.");
}

}  // namespace
}  // namespace vashel
