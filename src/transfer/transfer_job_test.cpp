// Local copy jobs run directly: names, merge and overwrite, refused sources and targets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/events.h"
#include "testing/test_support.h"
#include "transfer/internal/transfer_job_internal.h"
#include "transfer/internal/transfer_test_support.h"
#include "transfer/transfer_job.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

// Runs a copy on the calling thread under a fixed id. The tests that cancel use ids of their own,
// so no recorded cancellation reaches these copies.
Expected<std::string> run_copy(const std::string& source, const std::string& dest,
                               std::optional<std::string> name = std::nullopt) {
    TransferProgress progress{"tx-test-local", 0};
    return run_transfer_job(TransferJob{"tx-test-local", LocalCopyJob{source, dest, name}},
                            progress);
}

// Counts files and directories at every depth, hidden names included, so temporary leftovers raise
// the number.
size_t entries_in(const fs::path& dir) {
    return static_cast<size_t>(
        std::distance(fs::recursive_directory_iterator(dir), fs::recursive_directory_iterator()));
}

// The cases share one destination and run in order, so the later checks see the result of all
// three copies together.
TEST(LocalCopyJob, NamesAndMerge) {
    test::TempDir dir;
    fs::create_directories(dir / "out" / "tree");
    fs::create_directories(dir / "tree" / "sub");
    test::write_file(dir / "a.txt", "alpha");
    test::write_file(dir / "tree" / "same.txt", "new");
    test::write_file(dir / "tree" / "sub" / "x", "x");
    test::write_file(dir / "out" / "tree" / "same.txt", "old and longer");
    test::write_file(dir / "out" / "tree" / "keep.txt", "keep");
    const std::string out = (dir / "out").string();

    struct Case {
        std::string source;
        std::optional<std::string> name;
        std::string result;
    };
    // A blank name counts as none and falls back to the source's own, "a.txt"; " b.txt " is
    // trimmed to "b.txt"; a slash at the end of the source is ignored, so the tree still lands in
    // "tree".
    const Case cases[] = {
        {"  " + (dir / "a.txt").string() + " ", std::string("   "), out + "/a.txt"},
        {(dir / "a.txt").string(), std::string(" b.txt "), out + "/b.txt"},
        {(dir / "tree").string() + "/", std::nullopt, out + "/tree"},
    };
    for (const auto& c : cases) {
        auto result = run_copy(c.source, out, c.name);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result.value(), c.result);
    }
    EXPECT_EQ(test::read_file(dir / "out" / "a.txt"), "alpha");
    EXPECT_EQ(test::read_file(dir / "out" / "b.txt"), "alpha");
    // The old text was longer than "new", so an exact match also shows that nothing of it remains
    // at the end.
    EXPECT_EQ(test::read_file(dir / "out" / "tree" / "same.txt"), "new");
    EXPECT_EQ(test::read_file(dir / "out" / "tree" / "keep.txt"), "keep");
    EXPECT_EQ(test::read_file(dir / "out" / "tree" / "sub" / "x"), "x");
    // a.txt, b.txt, tree, and inside it same.txt, keep.txt, sub and sub/x make 7.
    EXPECT_EQ(entries_in(dir / "out"), 7u);  // no temporary file left

    // An overwritten file keeps its permission bits.
    fs::permissions(dir / "out" / "a.txt", fs::perms(0640));
    // Copies over the a.txt left by the first case, whose mode has just been set to 0640.
    ASSERT_TRUE(run_copy((dir / "a.txt").string(), out).has_value());
    EXPECT_EQ(fs::status(dir / "out" / "a.txt").permissions(), fs::perms(0640));
}

// Each case must fail with its exact message and leave the destination empty.
TEST(LocalCopyJob, RefusedBeforeAnythingIsWritten) {
    test::TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "fifo_tree");
    ASSERT_EQ(::mkfifo((dir / "fifo_tree" / "pipe").c_str(), 0600), 0);
    fs::create_directories(dir / "loop_tree" / "inner");
    // Points from inside the tree back to its top, so a walk that followed it would never reach an
    // end.
    fs::create_directory_symlink(dir / "loop_tree", dir / "loop_tree" / "inner" / "up");
    test::write_file(dir / "a.txt", "alpha");
    const std::string d = dir.path().string();

    struct Case {
        std::string source, dest;
        std::string error;
    };
    // The target is the destination joined with the source's last component. Copying a.txt into
    // its own directory therefore names the source itself, and copying "out" into "out" gives
    // "out/out", inside the source. "/" has no last component, so no target can be formed.
    const Case cases[] = {
        {d + "/nope", d + "/out", "source does not exist: " + d + "/nope"},
        {d + "/a.txt", d + "/missing", "destination does not exist: " + d + "/missing"},
        {d + "/a.txt", d + "/a.txt", "destination is not a directory: " + d + "/a.txt"},
        {"/", d + "/out", "invalid source path: /"},
        {d + "/a.txt", d, "source and target are the same: " + d + "/a.txt"},
        {d + "/out", d + "/out", "cannot copy a directory into itself: " + d + "/out/out"},
        {d + "/fifo_tree", d + "/out", "unsupported source type: " + d + "/fifo_tree/pipe"},
        {d + "/loop_tree", d + "/out", "symbolic link loop: " + d + "/loop_tree/inner/up"},
    };
    for (const auto& c : cases) {
        auto result = run_copy(c.source, c.dest);
        ASSERT_FALSE(result.has_value()) << c.source;
        EXPECT_EQ(result.error(), c.error);
    }
    // Nothing was written: the refused tree was built out of sight and removed again.
    EXPECT_FALSE(fs::exists(dir / "out" / "out"));
    EXPECT_FALSE(fs::exists(dir / "out" / "fifo_tree"));
    EXPECT_FALSE(fs::exists(dir / "out" / "loop_tree"));
    // Zero entries covers more than the three names above: a temporary tree under another name
    // would be counted too.
    EXPECT_EQ(entries_in(dir / "out"), 0u);
    EXPECT_EQ(test::read_file(dir / "a.txt"), "alpha");
}

// A tree whose top is new shows under its name only when whole; cancelling at any point, the
// sizing pass included, leaves nothing under the destination.
TEST(LocalCopyJob, ANewTreeAppearsWholeOrNotAtAll) {
    test::TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "tree" / "sub");
    // Four files of 1 MiB each, so progress passes 0 percent well before the copy is complete.
    // Each file is filled with one letter, "a" for f0 up to "d" for f3.
    for (int i = 0; i < 4; ++i) {
        test::write_file(dir / "tree" / "sub" / ("f" + std::to_string(i)),
                         std::string(1 << 20, char('a' + i)));
    }
    test::JobEventSink sink;
    ScopedEventSink scoped(&sink);
    const struct {
        const char* name;
        bool cancel_first;  // cancelled before the job starts counting
    } cases[] = {{"while counting", true}, {"while copying", false}};
    for (const auto& c : cases) {
        const std::string id = next_transfer_job_id();
        if (c.cancel_first) {
            // The cancel is recorded by id before the job runs, and the request does not ask
            // whether such a job exists.
            ASSERT_TRUE(transfer_cancel_job(id).has_value());
        }
        // The id is captured by value because the sink keeps the hook after this round of the loop
        // has ended.
        sink.set_hook([id](const Json& e) {
            if (e["status"] == "copying" && e["progress"].get<int>() > 0) {
                (void)transfer_cancel_job(id);
            }
        });
        TransferProgress progress{id, 0};
        auto result = run_transfer_job(
            TransferJob{id, LocalCopyJob{(dir / "tree").string(), (dir / "out").string(), {}}},
            progress);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), "CANCELLED") << c.name;
        // Checked at every depth, so neither a partial tree nor a temporary one may remain.
        EXPECT_EQ(entries_in(dir / "out"), 0u) << c.name;
    }
    // Without this the last hook would go on requesting a cancel for its old id during the next
    // copy.
    sink.set_hook({});
    ASSERT_TRUE(run_copy((dir / "tree").string(), (dir / "out").string()).has_value());
    // tree, sub and the four files make 6, which shows that the earlier cancelled runs do not
    // hinder a complete one.
    EXPECT_EQ(entries_in(dir / "out"), 6u);
    EXPECT_EQ(test::read_file(dir / "out" / "tree" / "sub" / "f3"), std::string(1 << 20, 'd'));

    // The sizing walk alone stops too.
    const std::string id = next_transfer_job_id();
    ASSERT_TRUE(transfer_cancel_job(id).has_value());
    TransferProgress progress{id, 0};
    TransferCounters counters{0, 0, progress};
    DirAncestry ancestry;
    // Calling the walk directly proves that it notices the cancel itself; through a whole job, a
    // later check could produce the same error.
    auto size = local_tree_size((dir / "tree").string(), ancestry, &counters);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error(), "CANCELLED");
}

// Checks which relative key parts may be joined below a target directory.
TEST(S3KeyParts, OnlyPartsBelowTheTarget) {
    // "a/../../x" goes down one level and up two, so it ends outside; "a/.." ends at the target
    // itself and is refused as well. Dots that belong to a longer name, as in "..a/b..", are
    // ordinary characters.
    const std::pair<const char*, bool> cases[] = {
        {"a.jpg", true},   {"2024/b.jpg", true}, {"dir/", true},  {"..", false},
        {"../x", false},   {"a/../../x", false}, {"a/..", false}, {"/etc/passwd", false},
        {"..a/b..", true}, {"./x", true},        {"a//b", true},
    };
    for (const auto& [part, inside] : cases) {
        EXPECT_EQ(key_part_stays_inside(part), inside) << part;
    }
}

}  // namespace
}  // namespace vashel
