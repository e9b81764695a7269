// The transfer queue commands through the dispatcher: the id and its "queued" event, a bad job
// failing later as its own event, argument errors before the queue, and cancellation requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/commands/command_test_support.h"
#include "testing/test_support.h"
#include "transfer/internal/transfer_test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

// Members are built in the order they are declared, and the tests rely on that: dir exists before
// tmp points TMPDIR at it, and scoped installs the sink last, so it is also the first to be taken
// down.
class TransferQueueCommands : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::PrivateConfigDirs config;
    // Sends the queue's log into this test's own directory, where CancelAnyIdAnswersNull reads it
    // back.
    test::ScopedEnv tmp{"TMPDIR", dir.path().string()};
    // The sink outlives each test, so events left by an earlier one would break the checks that
    // expect none.
    void SetUp() override { sink.clear(); }
    test::JobEventSink& sink = test::lasting_job_sink();
    ScopedEventSink scoped{&sink};
};

TEST_F(TransferQueueCommands, EnqueueAnswersTheIdAndJobsReportLater) {
    test::write_file(dir / "a.txt", "alpha");
    fs::create_directories(dir / "out");
    // A null destName is accepted as "no new name": the copy is looked for below as out/a.txt.
    Reply good = test::call_command("transfer_enqueue_local_copy",
                                    {{"sourcePath", (dir / "a.txt").string()},
                                     {"destinationDir", (dir / "out").string()},
                                     {"destName", nullptr}});
    ASSERT_TRUE(good.ok) << dump_compact(good.value);
    const std::string id = good.value.get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("tx-[0-9]+-[0-9]+")));
    const auto events = sink.until_end(id);
    ASSERT_FALSE(events.empty());
    // Compares the whole object, so a field added to or missing from the first event fails as
    // well.
    EXPECT_EQ(events.front(), (Json{{"jobId", id},
                                    {"status", "queued"},
                                    {"progress", 0},
                                    {"message", "Queued"},
                                    {"resultPath", nullptr}}));
    EXPECT_EQ(events.back()["status"], "completed");
    EXPECT_EQ(test::read_file(dir / "out" / "a.txt"), "alpha");

    Reply bad = test::call_command(
        "transfer_enqueue_sftp_download",
        {{"sftpId", "nobody"}, {"remotePath", "/etc"}, {"localDestDir", "/tmp"}});
    // The unknown session does not fail the command. The job looks it up later, so the caller gets
    // an id first and learns of the failure only through the event.
    ASSERT_TRUE(bad.ok);
    const auto failed = sink.until_end(bad.value.get<std::string>());
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back()["status"], "error");
    EXPECT_EQ(failed.back()["message"], "SFTP session not found");
}

TEST_F(TransferQueueCommands, ArgumentErrorsQueueNothing) {
    Reply reply = test::call_command("transfer_enqueue_s3_download", {{"endpoint", ""},
                                                                      {"region", "us-east-1"},
                                                                      {"accessKey", "a"},
                                                                      {"secretKey", "s"},
                                                                      {"bucket", "b"},
                                                                      {"remotePath", "k"}});
    ASSERT_FALSE(reply.ok);
    // The empty endpoint is present and raises no complaint here; the error names localDest, the
    // one left out of the call.
    EXPECT_NE(reply.value.get<std::string>().find("localDest"), std::string::npos);
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(TransferQueueCommands, CancelAnyIdAnswersNull) {
    // The id has the right form but was not queued here. Asking twice shows that a repeated
    // request gets the same null answer.
    for (int i = 0; i < 2; ++i) {
        Reply reply = test::call_command("transfer_cancel_job", {{"jobId", "tx-1-999999"}});
        ASSERT_TRUE(reply.ok);
        EXPECT_TRUE(reply.value.is_null());
    }
    EXPECT_TRUE(sink.events().empty());
    // The leading space and the newline pin the text to the end of a log line, so a longer id or
    // message would not match.
    EXPECT_NE(
        test::read_file(dir / "vashel-transfer-queue.log").find(" tx-1-999999 cancel requested\n"),
        std::string::npos);
}

}  // namespace
}  // namespace vashel
