// S3 transfer jobs against the private server of scripts/s3-test.sh (through its checking proxy);
// `aws s3` reads back what the jobs stored, straight from the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "s3/s3.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"
#include "transfer/internal/transfer_test_support.h"
#include "transfer/transfer_job.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

// Runs real download and upload jobs against a local S3 server and compares disk, bucket and
// request log with what each job should leave. One global environment starts the server and keeps
// it in the static pointer behind server(), which is returned by reference so that set-up and
// tear-down can assign it. The fixture switches faults on by name, seeds objects through the S3
// module and reads them back with the `aws` tool. Server, bucket and log are shared by the tests,
// so each works under key prefixes of its own.
test::ScriptServer*& server() {
    static test::ScriptServer* s = nullptr;
    return s;
}

class S3Environment : public ::testing::Environment {
  public:
    // TMPDIR is changed before the script starts, so the server process can inherit it.
    void SetUp() override {
        m_tmp = std::make_unique<test::TempDir>();
        m_env = std::make_unique<test::ScopedEnv>("TMPDIR", m_tmp->path().string());
        server() = new test::ScriptServer("s3-test.sh");
        std::string error;
        ASSERT_TRUE(server()->start(error)) << error;
    }
    // Takes things down in reverse: the server goes first, while its TMPDIR directory still
    // exists.
    void TearDown() override {
        delete server();
        server() = nullptr;
        m_env.reset();
        m_tmp.reset();
    }

  private:
    std::unique_ptr<test::TempDir> m_tmp;
    std::unique_ptr<test::ScopedEnv> m_env;
};
// Registered during static initialisation, before RUN_ALL_TESTS. GoogleTest takes ownership of the
// environment, so nothing here may delete it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new S3Environment);

std::string env(const char* key) {
    return server()->env(key);
}

// Clears the fault mode both before and after a test, since the mode lives in the shared server
// and would otherwise reach the next test. Stored objects are not removed here.
class S3Jobs : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(server(), nullptr);
        fault("none");
    }
    void TearDown() override { fault("none"); }

    void fault(const std::string& mode) { ASSERT_TRUE(server()->run("fault", mode)) << mode; }

    // An empty `secret` means the server's real key; a test passes another one to provoke a
    // refused signature.
    S3ConnectionArgs conn(std::string secret = "") const {
        return {env("VASHEL_S3_ENDPOINT"), "us-east-1", env("VASHEL_S3_ACCESS_KEY"),
                secret.empty() ? env("VASHEL_S3_SECRET_KEY") : secret, env("VASHEL_S3_BUCKET")};
    }

    // The assertions return from this helper only, so after a failed put the test body goes on
    // with its failure already recorded.
    void put(const std::string& key, const std::string& body) {
        auto bucket = build_s3_bucket(conn());
        ASSERT_TRUE(bucket.has_value()) << bucket.error();
        auto r = s3_put_object(bucket.value(), key, body, "application/octet-stream");
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(r.value().status, 200) << key;
    }

    // Runs the job to its end on the test's own thread. The id is new for each call, so a
    // cancellation aimed at an earlier job cannot hit this one.
    Expected<std::string> run(TransferJobKind kind) {
        const std::string id = next_transfer_job_id();
        TransferProgress progress{id, 0};
        return run_transfer_job(TransferJob{id, std::move(kind)}, progress);
    }

    // `aws s3` on the server itself: its standard output, or a failure.
    std::string aws(std::vector<std::string> args) {
        // Talks to the direct endpoint, so the fault modes do not touch it and what it reads does
        // not depend on the code under test.
        std::vector<std::string> argv = {"/usr/bin/aws", "--endpoint-url",
                                         env("VASHEL_S3_DIRECT_ENDPOINT"), "s3"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Credentials come from these variables alone: the config files point at /dev/null and
        // HOME at the test's directory, which keeps the settings of the machine's user out.
        auto r = test::run_process(
            argv, "", std::chrono::seconds(120),
            {"AWS_ACCESS_KEY_ID=" + env("VASHEL_S3_ACCESS_KEY"),
             "AWS_SECRET_ACCESS_KEY=" + env("VASHEL_S3_SECRET_KEY"), "AWS_DEFAULT_REGION=us-east-1",
             "AWS_CONFIG_FILE=/dev/null", "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
             "HOME=" + m_tmp.path().string()});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return r.out;
    }

    // The object's bytes as `aws s3 cp` reads them.
    std::string aws_get(const std::string& key) {
        // The counter gives each call a file of its own, so a later read cannot pick up an earlier
        // object's bytes.
        const fs::path file = m_tmp / ("aws-" + std::to_string(m_count++));
        aws({"cp", "--only-show-errors", "s3://" + env("VASHEL_S3_BUCKET") + "/" + key,
             file.string()});
        return test::read_file(file);
    }

    // Counts the log lines that hold `needle`, not its occurrences. Requests of earlier tests
    // count as well, so a needle should name a key that just one test uses.
    size_t logged(const std::string& needle) {
        std::ifstream in(env("VASHEL_S3_REQUEST_LOG"));
        size_t count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find(needle) != std::string::npos;
        return count;
    }

    test::TempDir m_tmp;
    int m_count = 0;
};

// Lists paths relative to `root` with a slash after directories. Sorting is needed because the
// directory iterator gives no fixed order.
std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(S3Jobs, DownloadObjectPrefixAndFolderPath) {
    put("photos/", "");
    put("photos/a.jpg", "aaa");
    put("photos/2024/b.jpg", "bb");
    put("photos/photos/c.jpg", "c");
    // The marker "photos/" itself is missing from the list because its relative key is empty. The
    // inner "photos/" shows that the prefix is taken off once: "photos/photos/c.jpg" becomes
    // "photos/c.jpg".
    const std::vector<std::string> expected = {"2024/", "2024/b.jpg", "a.jpg", "photos/",
                                               "photos/c.jpg"};
    const std::string bucket = env("VASHEL_S3_BUCKET");
    struct Case {
        std::string remote;
        std::string dest;
    };
    // The same folder in both accepted spellings. The second drops its bucket name and becomes
    // "photos", which is no object, so it is classified as the prefix "photos/".
    for (const Case& c :
         {Case{"photos/", "by-prefix"}, Case{"/" + bucket + "/photos", "by-path"}}) {
        const fs::path dest = m_tmp / c.dest;
        auto result = run(S3DownloadJob{conn(), c.remote, dest.string()});
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result.value(), dest.string());
        EXPECT_EQ(tree_of(dest), expected) << c.remote;
        EXPECT_EQ(test::read_file(dest / "photos" / "c.jpg"), "c");
    }
    // Nothing may appear under the source's own name beside the chosen targets.
    EXPECT_FALSE(fs::exists(m_tmp / "photos"));

    // The directory "single" does not exist yet, so this also checks that a one-object download
    // makes its parent and keeps the new file name.
    const fs::path single = m_tmp / "single" / "a-copy.jpg";
    auto one = run(S3DownloadJob{conn(), "/" + bucket + "/photos/a.jpg", single.string()});
    ASSERT_TRUE(one.has_value()) << one.error();
    EXPECT_EQ(test::read_file(single), "aaa");
}

TEST_F(S3Jobs, UploadPartCountsAndTree) {
    const std::string bucket = env("VASHEL_S3_BUCKET");
    struct Case {
        std::string name;
        size_t size;
        size_t parts;  // 0: aborted, then one ordinary put
    };
    // With parts of 8 MiB, 5 bytes need no part, 8 MiB fill one and add an empty second, and 20
    // MiB split into 8, 8 and 4.
    const Case cases[] = {
        {"five.bin", 5, 0}, {"eight.bin", 8u << 20, 2}, {"twenty.bin", 20u << 20, 3}};
    for (const auto& c : cases) {
        const std::string bytes = test::random_bytes(c.size, static_cast<unsigned>(c.size));
        test::write_file(m_tmp / c.name, bytes);
        auto result = run(
            S3UploadJob{conn(), (m_tmp / c.name).string(), "/" + bucket + "/up/", std::nullopt});
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result.value(), "s3://" + bucket + "/up/" + c.name);
        EXPECT_EQ(logged("/up/" + c.name + "?partNumber="), c.parts) << c.name;
        // The small file still opened a multipart upload before its first read, so exactly one
        // abort must show in the log.
        if (c.parts == 0) {
            EXPECT_EQ(logged("DELETE /" + bucket + "/up/" + c.name + "?uploadId="), 1u);
        }
        // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing up to 20 MiB of random
        // bytes.
        EXPECT_TRUE(aws_get("up/" + c.name) == bytes) << c.name;
    }

    fs::create_directories(m_tmp / "docs" / "img");
    test::write_file(m_tmp / "docs" / "readme.md", "# hi");
    test::write_file(m_tmp / "docs" / "img" / "x.png", "png");
    // This target has no bucket in front, unlike the cases above, and the directory's own name is
    // added to it, which gives "backup/docs".
    auto tree = run(S3UploadJob{conn(), (m_tmp / "docs").string(), "backup/", std::nullopt});
    ASSERT_TRUE(tree.has_value()) << tree.error();
    EXPECT_EQ(tree.value(), "s3://" + bucket + "/backup/docs");
    const std::string listing = aws({"ls", "--recursive", "s3://" + bucket + "/backup/"});
    // The key is the last column of a line, so the space before and the newline after pin the
    // whole of it: "backup/docs/" cannot be satisfied by the line for "backup/docs/img/".
    for (const char* key : {"backup/docs/\n", "backup/docs/img/\n", "backup/docs/readme.md\n",
                            "backup/docs/img/x.png\n"}) {
        EXPECT_NE(listing.find(std::string(" ") + key), std::string::npos) << key << listing;
    }
    EXPECT_EQ(aws_get("backup/docs/img/x.png"), "png");
}

// Goes through a refused, a dropped and a cut GET, then a wrong secret, and checks after the
// refused and the cut one that the file already on disk kept its bytes.
TEST_F(S3Jobs, RefusedGetKeepsTheOldFile) {
    put("keep/obj.txt", "new body");
    const fs::path dest = m_tmp / "keep";
    fs::create_directories(dest);
    test::write_file(dest / "obj.txt", "old body");
    fault("get-403");
    auto result = run(S3DownloadJob{conn(), "keep/obj.txt", (dest / "obj.txt").string()});
    ASSERT_FALSE(result.has_value());
    // The text without a key comes from download_single, so the HEAD was still answered with 200
    // and just the GET was refused.
    EXPECT_EQ(result.error(), "S3 download returned HTTP 403");
    EXPECT_EQ(test::read_file(dest / "obj.txt"), "old body");
    // The directory holds nothing but the old file, so the failed download left no partial file
    // behind.
    EXPECT_EQ(tree_of(dest), std::vector<std::string>{"obj.txt"});

    // A GET that fails before any byte arrived is sent once more.
    fault("get-drop-once");
    auto again = run(S3DownloadJob{conn(), "keep/obj.txt", (m_tmp / "again.txt").string()});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(test::read_file(m_tmp / "again.txt"), "new body");

    // A body cut off after its first bytes is not sent again: the job fails, the old file stays.
    put("keep/long.bin", test::random_bytes(1u << 20, 9));
    test::write_file(dest / "long.bin", "old long");
    fault("cut-body");
    auto cut = run(S3DownloadJob{conn(), "keep/long.bin", (dest / "long.bin").string()});
    ASSERT_FALSE(cut.has_value());
    // Just the start is compared, as the rest is the S3 client's own text.
    EXPECT_EQ(cut.error().rfind("S3 download failed: ", 0), 0u) << cut.error();
    // The method in the needle leaves out the put and the HEADs for the same key, and the space
    // after the key ends the match at the full path.
    EXPECT_EQ(logged("GET /" + env("VASHEL_S3_BUCKET") + "/keep/long.bin "), 1u);
    EXPECT_EQ(test::read_file(dest / "long.bin"), "old long");
    EXPECT_EQ(tree_of(dest), (std::vector<std::string>{"long.bin", "obj.txt"}));

    fault("none");
    auto bad = run(S3DownloadJob{conn("wrong-secret"), "keep/obj.txt", (dest / "x").string()});
    ASSERT_FALSE(bad.has_value());
    // The exact error is left open; what matters is that the secret does not show up in it.
    EXPECT_EQ(bad.error().find("wrong-secret"), std::string::npos) << bad.error();
}

// A service that marks every page truncated and hands back a token it gave before would keep the
// folder download listing for ever.
TEST_F(S3Jobs, FolderDownloadStopsWhenTheTokenDoesNotAdvance) {
    put("looping/a.txt", "a");
    // The mode also names the target directory, so the two runs do not share one.
    for (const char* mode : {"list-token-same", "list-token-cycle"}) {
        SCOPED_TRACE(mode);
        fault(mode);
        const fs::path dest = m_tmp / mode;
        auto result = run(S3DownloadJob{conn(), "looping/", dest.string()});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "failed to list S3 objects: continuation token did not advance");
    }
}

TEST_F(S3Jobs, CancelEachKind) {
    test::JobEventSink sink;
    // Declared after the sink, so it is destroyed first and the sink outlives it.
    ScopedEventSink scoped(&sink);
    sink.set_hook([](const Json& e) {
        // Waiting for a percent above 0 puts the cancellation in the middle of the copy. Of 20
        // MiB, or 20,971,520 bytes, 1 percent is reached at 209,716 bytes, long before the end.
        if (e["status"] == "copying" && e["progress"].get<int>() > 0)
            (void)transfer_cancel_job(e["jobId"].get<std::string>());
    });
    const std::string bytes = test::random_bytes(20u << 20, 7);
    test::write_file(m_tmp / "big.bin", bytes);
    auto up = run(S3UploadJob{conn(), (m_tmp / "big.bin").string(), "cancel", std::nullopt});
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error(), "CANCELLED");

    put("cancel/big.bin", bytes);
    fs::create_directories(m_tmp / "down");
    auto down = run(S3DownloadJob{conn(), "cancel/big.bin", (m_tmp / "down" / "big.bin").string()});
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error(), "CANCELLED");
    // The cancelled download must take its unfinished file away with it. This is checked before
    // the prefix download, which creates "tree" in the same directory.
    EXPECT_TRUE(fs::is_empty(m_tmp / "down"));
    auto prefix = run(S3DownloadJob{conn(), "cancel/", (m_tmp / "down" / "tree").string()});
    ASSERT_FALSE(prefix.has_value());
    EXPECT_EQ(prefix.error(), "CANCELLED");
}

// A job cancelled before it starts counting a prefix lists no page at all: the sizing walk
// notices the cancellation like the copy does.
TEST_F(S3Jobs, CancelledWhileCountingListsNothing) {
    put("counted/a.bin", "a");
    const fs::path log = env("VASHEL_S3_REQUEST_LOG");
    // Counts listing requests alone: the HEAD that classifies the key is not a GET and carries no
    // "list-type".
    auto listings = [&] {
        std::ifstream in(log);
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            if (line.rfind("GET ", 0) == 0 && line.find("list-type") != std::string::npos) {
                ++count;
            }
        }
        return count;
    };
    // Earlier tests have listed prefixes too, so the check compares with this count instead of
    // zero.
    const int before = listings();
    // The fixture's run() makes its id inside, but here the id is needed first so that the
    // cancellation is in place before the job starts.
    const std::string id = next_transfer_job_id();
    ASSERT_TRUE(transfer_cancel_job(id).has_value());
    TransferProgress progress{id, 0};
    auto result = run_transfer_job(
        TransferJob{id, S3DownloadJob{conn(), "counted/", (m_tmp / "counted").string()}}, progress);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "CANCELLED");
    EXPECT_EQ(listings(), before);
    // No local directory either, since those are made while objects are being copied.
    EXPECT_FALSE(fs::exists(m_tmp / "counted"));
}

}  // namespace
}  // namespace vashel
