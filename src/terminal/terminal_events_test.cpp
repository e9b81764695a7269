/*
 * Installs a recording sink for the test's scope, sends events through the terminal emitters and
 * compares the recorded names and the exact JSON text.
 */
#include <gtest/gtest.h>

#include "core/events.h"
#include "terminal/terminal_events.h"

namespace vashel {
namespace {

TEST(TerminalEventsTest, PayloadsAndEmitters) {
    RecordingEventSink sink;
    ScopedEventSink installed(&sink);
    emit_terminal_status("s1", "ready", std::nullopt);
    emit_terminal_status("s1", "error", std::string("boom"));
    emit_text_event("terminal-output:s1", "hi");
    auto events = sink.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "terminal-status:s1");
    // An absent message is written as null and not left out, so both status payloads carry the
    // same two keys.
    EXPECT_EQ(events[0].payload.dump(), R"({"status":"ready","message":null})");
    EXPECT_EQ(events[1].payload.dump(), R"({"status":"error","message":"boom"})");
    EXPECT_EQ(events[2].payload, Json("hi"));
    EXPECT_EQ(to_json(FingerprintEvent{"h", 22, "fp", true}).dump(),
              R"({"host":"h","port":22,"fingerprint":"fp","isChanged":true})");
}

}  // namespace
}  // namespace vashel
