/*
 * Exercises thread start, private directories, the clock and bounded file reads against the real
 * operating system. The file tests build their objects in a temporary directory, call the helper
 * and then compare modes, content or error text. ASSERT guards the steps that later lines depend
 * on, such as a result being present before it is read, while EXPECT lets the remaining checks
 * run.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "core/clock.h"
#include "core/file_read.h"
#include "core/private_dir.h"
#include "core/thread.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

// The promise is fulfilled before the throw, so the wait proves that the body ran, not that it
// ended well. The second body throws an int, which a handler for std::exception alone would miss.
TEST(StartThread, RunsTheBodyAndSurvivesWhatItThrows) {
    std::promise<void> ran;
    ASSERT_TRUE(start_thread("test-throw", [&ran] {
                    ran.set_value();
                    throw std::runtime_error("boom");
                }).has_value());
    // The bound turns a body that never runs into a failure instead of a hang.
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    auto joinable = start_joinable_thread("test-join", [] { throw 42; });
    ASSERT_TRUE(joinable.has_value());
    joinable.value().join();  // the catch-all kept the process alive
}

TEST(StartThread, AFailedStartIsAValue) {
    // In a fresh child (no cached thread stacks) whose address space cannot grow, no thread
    // stack can be mapped.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the death-test child and reports through the exit status: 0 only if the start
    // failed, gave an error text and did not run the body.
    auto start_without_memory = [] {
        // Both the soft and the hard limit become zero; existing mappings stay usable, but new
        // ones are refused.
        struct rlimit limit = {0, 0};
        ::setrlimit(RLIMIT_AS, &limit);
        std::atomic<bool> ran{false};
        auto started = start_thread("test-nomem", [&ran] { ran = true; });
        ::_exit(!started.has_value() && !started.error().empty() && !ran ? 0 : 1);
    };
    // The empty pattern accepts whatever the child prints, so the exit status alone decides.
    EXPECT_EXIT(start_without_memory(), ::testing::ExitedWithCode(0), "");
}

TEST(MakePrivateDir, CreatesNarrowsAndRefuses) {
    test::TempDir tmp;
    const auto fresh = tmp / "a" / "b" / "private";
    ASSERT_TRUE(make_private_dir(fresh).has_value());
    struct stat st = {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto wide = tmp / "wide";
    ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
    ASSERT_TRUE(make_private_dir(wide).has_value());
    ASSERT_EQ(::stat(wide.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto file = tmp / "file";
    test::write_file(file, "x");
    const auto link = tmp / "link";
    // The target was accepted under its own path just above, so a refusal here is due to the link
    // itself.
    ASSERT_EQ(::symlink(wide.c_str(), link.c_str()), 0);
    for (const auto& refused : {file, link, std::filesystem::path()}) {
        EXPECT_FALSE(make_private_dir(refused).has_value()) << refused;
    }
}

// Unlike make_private_dir, an existing directory keeps its mode and a link to a directory is
// accepted.
TEST(EnsurePrivateDir, CreatesMissingKeepsExisting) {
    test::TempDir tmp;
    const auto fresh = tmp / "a" / "private";
    ASSERT_TRUE(ensure_private_dir(fresh).has_value());
    struct stat st = {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto wide = tmp / "wide";
    // The umask applies to this mode, so the 0755 expected below needs one that leaves those bits
    // alone, such as 022.
    ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
    const auto link = tmp / "link";
    ASSERT_EQ(::symlink(wide.c_str(), link.c_str()), 0);
    for (const auto& kept : {wide, link}) {
        ASSERT_TRUE(ensure_private_dir(kept).has_value()) << kept;
        // stat follows links, so both rounds look at the mode of the same directory.
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << kept;
    }

    const auto file = tmp / "file";
    test::write_file(file, "x");
    EXPECT_FALSE(ensure_private_dir(file).has_value());
}

TEST(Clock, TestsCanReplaceTheSource) {
    const uint64_t before = now_unix_ms();
    // A clock counting in seconds would give a value about a thousand times smaller and fail here.
    EXPECT_GT(before, 1'600'000'000'000u);
    set_clock_for_tests([] { return uint64_t{1234}; });
    EXPECT_EQ(now_unix_ms(), 1234u);
    // An empty function brings the real source back; the next check would fail if 1234 were still
    // returned.
    set_clock_for_tests({});
    EXPECT_GE(now_unix_ms(), before);
}

TEST(ReadRegularFile, ReadsBoundedRegularFilesAndRefusesTheRest) {
    test::TempDir tmp;
    const auto small = tmp / "small";
    test::write_file(small, "hello");
    // Nothing ever writes to this FIFO, so a blocking open for reading would hang the test.
    const auto fifo = tmp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The device never reaches an end of file, so it has to be refused by its type and not by
    // reading it.
    const auto zero = tmp / "zero";
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const auto link = tmp / "link";
    ASSERT_EQ(::symlink(small.c_str(), link.c_str()), 0);
    const auto big = tmp / "big";
    // One byte over the limit of 16 used below.
    test::write_file(big, std::string(17, 'x'));

    struct Case {
        std::filesystem::path path;
        FinalLink final_link;
        std::string expected;  // the content, or the error
        bool ok;
    };
    // Nothing creates "sixteen", so that row covers a missing path. An empty text in a failing row
    // means that only the failure is checked, not its wording.
    const std::vector<Case> cases = {
        {small, FinalLink::Follow, "hello", true},
        {link, FinalLink::Follow, "hello", true},
        {tmp / "sixteen", FinalLink::Follow, "", false},
        {fifo, FinalLink::Follow, "not a regular file", false},
        {zero, FinalLink::Follow, "not a regular file", false},
        {tmp.path(), FinalLink::Follow, "Is a directory (os error 21)", false},
        {big, FinalLink::Follow, "file is larger than 16 bytes", false},
        {link, FinalLink::Refuse, "", false},
    };
    for (const Case& c : cases) {
        auto read = read_regular_file(c.path, 16, c.final_link);
        ASSERT_EQ(read.has_value(), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(read.value(), c.expected);
        } else if (!c.expected.empty()) {
            EXPECT_EQ(read.error(), c.expected) << c.path;
        }
    }

    auto missing = read_regular_file_if_present(tmp / "missing", 16);
    ASSERT_TRUE(missing.has_value());
    // The outer result says that the lookup worked, the inner one whether a file was there.
    EXPECT_FALSE(missing->has_value());
    auto present = read_regular_file_if_present(small, 16);
    ASSERT_TRUE(present.has_value() && present->has_value());
    EXPECT_EQ(**present, "hello");
    // A FIFO exists, so it is an error and not an empty optional.
    EXPECT_EQ(read_regular_file_if_present(fifo, 16).error(), "not a regular file");
}

}  // namespace
}  // namespace vashel
