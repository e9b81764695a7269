/*
 * Exercises the core helpers through their public functions: text decoding, file replacement, JSON
 * reading, locking, channels, background work and events. Many tests walk a table of cases and
 * print the input on a mismatch. The file tests work on real files in a temporary directory, and
 * the threading tests make tasks wait for each other under a time limit, so that missing
 * concurrency ends the wait instead of hanging the run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "core/atomic_write.h"
#include "core/channel.h"
#include "core/error_text.h"
#include "core/events.h"
#include "core/json.h"
#include "core/registry.h"
#include "core/runtime.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

// Feeds each case's chunks through one pending buffer and checks the text given out after every
// chunk. With "a" and E2 first, the output is "a" and E2 is held back; 82 AC in the next chunk
// completes the euro sign.
TEST(Utf8Chunk, CarriesIncompleteSequencesAcrossReads) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> outputs;
        size_t pending_after;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    // Some literals are split because a hex escape takes in as many hex digits as follow: "\xAC"
    // directly followed by b would be read as one longer escape.
    const Case cases[] = {
        {{"ab"}, {"ab"}, 0},
        {{"a\xE2",
          "\x82\xAC"
          "b"},
         {"a", euro + "b"},
         0},
        {{"\xE2\x82", "\xAC"}, {"", euro}, 0},
        {{"x\xF0\x9F\x98"}, {"x"}, 3},
        // A stray continuation byte is not carried: it is replaced at once.
        {{"a\x80"}, {"a\xEF\xBF\xBD"}, 0},
        // Invalid lead in the middle: one replacement per maximal invalid subpart.
        {{"a\xE2\x82z"}, {"a\xEF\xBF\xBDz"}, 0},
        {{"\xF0\x80\x80z"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"}, 0},
        // A four-byte lead with only two continuation bytes so far waits for more.
        {{"\xF0\x80\x80"}, {""}, 3},
    };
    for (const Case& c : cases) {
        // Fresh for each case but kept across its chunks, since it carries the unfinished bytes
        // from one call to the next.
        std::vector<uint8_t> pending;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(decode_utf8_chunk(pending, c.chunks[i]), c.outputs[i]) << "chunk " << i;
        }
        EXPECT_EQ(pending.size(), c.pending_after);
    }
}

TEST(Utf8, ValidationAndLossyDecoding) {
    EXPECT_TRUE(is_valid_utf8("plain ascii"));
    EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    // Would decode to U+110000, one past the last Unicode code point.
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // With no later chunk to wait for, a cut-off sequence becomes one replacement character here,
    // whereas decode_utf8_chunk would hold its two bytes back.
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
}

TEST(Unicode, LowerAndTrim) {
    EXPECT_EQ(unicode_lower("ÄBC Straße"), "äbc straße");
    // Lower case depends on position: the sigma that ends the word becomes ς, the one that starts
    // it σ.
    EXPECT_EQ(unicode_lower("ΣΑΣ"), "σας");
    EXPECT_EQ(trim_white_space(" \t\r\n x y \xE3\x80\x80"), "x y");  // ideographic space
    EXPECT_EQ(trim_white_space("\xC2\xA0z\xE2\x80\xA8"), "z");       // NBSP, line separator
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                               "a"),
              "\xE2\x80\x8B"
              "a");  // ZWSP is not White_Space
}

// The expected texts are the C library's English messages and Linux error numbers, so this relies
// on the locale the tests run in.
TEST(ErrorText, OsErrorForm) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(AtomicWrite, ReplacesTargetWithRequestedMode) {
    test::TempDir dir;
    auto target = dir / "config.yaml";
    test::write_file(target, "old");
    ASSERT_TRUE(atomic_write_file(target, "new content", "yaml.tmp", 0600).has_value());
    EXPECT_EQ(test::read_file(target), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file-type bits that stat returns in the same field. The permissions are
    // those of the new file, not of the one test::write_file made.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "config.yaml.tmp"));
    // Just the last extension is exchanged, so "audit.log" stays in the name.
    EXPECT_EQ(with_extension(dir / "audit.log.jsonl", "jsonl.tmp"), dir / "audit.log.jsonl.tmp");
}

TEST(AtomicWrite, FailureLeavesOldFileIntact) {
    test::TempDir dir;
    auto target = dir / "active-sessions.json";
    test::write_file(target, "keep me");
    // The sibling's place is taken by a directory, so the temporary file cannot be created.
    std::filesystem::create_directory(dir / "active-sessions.json.tmp");
    // unlink does not remove a directory, so the name is still taken when open asks for O_EXCL,
    // and the call fails before any byte is written. The child also keeps the directory from being
    // removable as an empty one.
    std::filesystem::create_directory(dir / "active-sessions.json.tmp" / "x");
    auto result = atomic_write_file(target, "replacement", "json.tmp", 0600,
                                    {"failed to write tmp: {}", "failed to commit: {}"});
    ASSERT_FALSE(result.has_value());
    // rfind with position 0 can match at the start alone, which makes this a prefix test; the rest
    // of the text depends on the system.
    EXPECT_EQ(result.error().rfind("failed to write tmp: ", 0), 0u) << result.error();
    EXPECT_EQ(test::read_file(target), "keep me");

    // A target that cannot be renamed over (a non-empty directory) fails at commit.
    auto dir_target = dir / "sub.json";
    std::filesystem::create_directories(dir_target / "inner");
    // The sibling is written in full this time and the rename is what fails, so the commit
    // template is used instead of the write_tmp one.
    auto commit = atomic_write_file(dir_target, "x", "json.tmp", 0600,
                                    {"failed to write tmp: {}", "failed to commit: {}"});
    ASSERT_FALSE(commit.has_value());
    EXPECT_EQ(commit.error().rfind("failed to commit: ", 0), 0u) << commit.error();
    // A failed commit must not leave its temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "sub.json.tmp"));
}

TEST(Json, TypeMessagesAndRanges) {
    struct Case {
        const char* json;
        Expected<uint16_t> (*reader)(const Json&);
        const char* message;  // empty = accepted
    };
    // An integer outside 0 to 65535 is an "invalid value", while a fraction, string or null is an
    // "invalid type". The string "7" is refused, not converted.
    const Case cases[] = {
        {"65535", json_read_u16, ""},
        {"65536", json_read_u16, "invalid value: integer `65536`, expected u16"},
        {"-1", json_read_u16, "invalid value: integer `-1`, expected u16"},
        {"22.5", json_read_u16, "invalid type: floating point `22.5`, expected u16"},
        {"\"7\"", json_read_u16, "invalid type: string \"7\", expected u16"},
        {"null", json_read_u16, "invalid type: null, expected u16"},
    };
    for (const Case& c : cases) {
        auto value = parse_json(c.json);
        ASSERT_TRUE(value.has_value());
        auto read = c.reader(value.value());
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(read.has_value()) << c.json;
        } else {
            ASSERT_FALSE(read.has_value()) << c.json;
            EXPECT_EQ(read.error(), c.message);
        }
    }
    EXPECT_EQ(json_read_string(Json::parse("{}")).error(), "invalid type: map, expected a string");
    EXPECT_EQ(json_read_bool(Json::parse("[1]")).error(),
              "invalid type: sequence, expected a boolean");
}

// The limit is inclusive: kMaxJsonDepth levels parse and one more fails. The error must name the
// depth and position even when the text has other faults.
TEST(Json, NestingIsBoundedWhereTextIsRead) {
    auto nested = [](std::size_t depth, const std::string& inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, "1")).has_value());
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, "\"\\\"[[[[\"")).has_value());
    // The second text is far past the limit and also lacks its closing brace; the nesting error
    // has to be the one reported.
    for (const std::string& text :
         {nested(kMaxJsonDepth + 1, ""), "{\"a\":\n" + nested(70000, "")}) {
        auto deep = parse_json(text);
        ASSERT_FALSE(deep.has_value());
        EXPECT_NE(deep.error().find("nesting deeper than 512 levels"), std::string::npos)
            << deep.error();
    }
    EXPECT_EQ(parse_json("{\"a\":\n" + nested(600, "")).error(),
              "parse error at line 2, column 512: nesting deeper than 512 levels");
}

TEST(Json, RepeatedKeysAreFoundAtAnyDepth) {
    struct Case {
        const char* text;
        const char* member;
        std::optional<std::string> repeated;
    };
    // An empty member searches the whole text, and "args" limits the search to that top-level
    // member: a repeated "id" beside it, or a repeat inside "other", is not reported. Text that is
    // not valid JSON gives no key, even if one was already seen twice.
    const Case cases[] = {
        {R"({"a":1,"b":2})", "", std::nullopt},
        {R"({"a":1,"a":2})", "", "a"},
        {R"([{"x":[{"k":1,"k":2}]}])", "", "k"},
        // The same key in sibling objects is no repeat.
        {R"([{"k":1},{"k":2}])", "", std::nullopt},
        {R"({"args":{"e":[{"path":"p","untracked":false,"untracked":true}]}})", "args",
         "untracked"},
        {R"({"id":1,"id":2,"args":{"a":1}})", "args", std::nullopt},
        {R"({"other":{"a":1,"a":2},"args":{}})", "args", std::nullopt},
        {R"({"args":{"a":1,"a")", "args", std::nullopt},  // not JSON
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_repeated_key(c.text, c.member), c.repeated) << c.text;
    }
}

TEST(Json, SortedAndDeclarationOrder) {
    Json record = Json::object();
    record["zeta"] = 1;
    record["alpha"] = Json::object({{"b", 1}, {"a", 2}});
    // Compact output keeps the order of insertion, in nested objects too; dump_sorted orders the
    // keys at both levels.
    EXPECT_EQ(dump_compact(record), R"({"zeta":1,"alpha":{"b":1,"a":2}})");
    EXPECT_EQ(dump_sorted(record), R"({"alpha":{"a":2,"b":1},"zeta":1})");
    // The first object is complete, but anything other than white space after it makes the whole
    // text invalid.
    auto bad = parse_json("{\"a\":1} {");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("line 1"), std::string::npos) << bad.error();
}

// An exception that leaves a scope holding the guard marks the registry as failed, because the
// data may be half changed. A guard released normally leaves it usable, as the second lock shows.
TEST(Registry, FailedHolderPoisonsLaterLockers) {
    LockedRegistry<std::map<std::string, int>> registry("failed to access terminal sessions");
    {
        // The inner scope releases the lock before the next one is taken on the same thread.
        auto guard = registry.lock();
        ASSERT_TRUE(guard.has_value());
        (*guard.value())["a"] = 1;
    }
    try {
        auto guard = registry.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // The holder's exception is not passed on; later lockers get the text given to the
    // constructor.
    auto later = registry.lock();
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), "failed to access terminal sessions");
}

TEST(Channel, BoundedAndClosing) {
    // With capacity 2 the third send is refused and its value dropped, leaving 1 and 2 queued in
    // that order.
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_FALSE(tx.try_send(1).has_value());
    EXPECT_FALSE(tx.try_send(2).has_value());
    EXPECT_EQ(tx.try_send(3), SendError::Full);
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Value);
    EXPECT_EQ(v, 1);
    {
        // The sender moves into a local whose destructor drops the sender count to zero. From here
        // tx holds no state and must not be used.
        auto moved = std::move(tx);
        (void)moved;
    }
    // Values queued before the last sender went are still delivered; Closed comes once the queue
    // is empty.
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Value);
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Closed);
}

TEST(Runtime, BlockingPoolGrowsAndReportsFailures) {
    // Eight tasks that wait for each other only finish if the pool grows past eight threads.
    std::atomic<int> arrived{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 8; ++i) {
        auto p = std::make_shared<std::promise<void>>();
        done.push_back(p->get_future());
        // The promise is shared because a std::function must be copyable and a promise is not. The
        // counter is captured by reference, so the test has to wait for the tasks before it
        // returns.
        Runtime::instance().spawn_blocking([&arrived, p] {
            arrived++;
            // The deadline lets a task give up if the others cannot start beside it.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (arrived.load() < 8 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            p->set_value();
        });
    }
    for (auto& f : done)
        f.wait();
    EXPECT_EQ(arrived.load(), 8);

    // An exception thrown on the pool comes back as an error, with its what() text put into the
    // given template.
    Expected<int> failed = run_blocking(
        "upload task panicked: {}", []() -> Expected<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "upload task panicked: boom");

    std::promise<void> fired;
    Runtime::instance().after(std::chrono::milliseconds(20), [&] { fired.set_value(); });
    // Five seconds is a ceiling for a slow machine; the wait ends as soon as the 20 ms timer
    // fires.
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Runtime, JobsRunTogetherEachOnceAndAllEndBeforeTheReturn) {
    // Four jobs that wait for each other only finish when they run at once; one throws.
    constexpr int kJobs = 4;
    std::atomic<int> arrived{0};
    // Each job writes its own element, so the vector needs no lock, and it is read once
    // run_together has returned.
    std::vector<int> runs(kJobs, 0);
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < kJobs; ++i) {
        jobs.push_back([&arrived, &runs, i] {
            arrived++;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (arrived.load() < kJobs && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Counted only when the others had started too.
            if (arrived.load() == kJobs) ++runs[static_cast<size_t>(i)];
            // Thrown after the count, so job 2 must show one run like the rest. The exception has
            // to stay inside run_together, since nothing here catches it.
            if (i == 2) throw std::runtime_error("boom");
        });
    }
    run_together(std::move(jobs));
    // A job that ran twice would show 2, and one that never met the others 0.
    EXPECT_EQ(runs, std::vector<int>(kJobs, 1));
    // An empty list must return at once instead of waiting for jobs that do not exist.
    run_together({});
}

TEST(Events, RecordingSinkSeesEventsFromThreads) {
    RecordingEventSink sink;
    // Installs the sink for this scope, and must be declared after the sink so that it is
    // destroyed first.
    ScopedEventSink scoped(&sink);
    std::thread t([] { emit_event("terminal-exit:a"); });
    t.join();
    // The name is matched by prefix, so "terminal-exit:a" counts. Stopping on failure keeps the
    // next line from indexing an empty list.
    ASSERT_TRUE(sink.wait_for("terminal-exit:", 1, std::chrono::seconds(1)));
    // An event emitted without a payload is recorded with JSON null.
    EXPECT_TRUE(sink.events()[0].payload.is_null());
}

}  // namespace
}  // namespace vashel
