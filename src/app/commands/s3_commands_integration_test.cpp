// The S3 commands against the private S3 server of scripts/s3-test.sh, through its proxy that
// checks every signature and injects faults; an independent client (boto3) reads back what we
// stored and stores what we read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/commands/command_test_support.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;
using test::call_command;

// Starts the test server once for the whole program and stops it after the last test. Tests
// therefore share buckets and request log, which is why they use key prefixes of their own and
// compare log counts as differences.
class S3Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        // The pointer is stored before the start, so TearDown also frees a server whose start
        // failed.
        server() = new test::ScriptServer("s3-test.sh");
        std::string error;
        ASSERT_TRUE(server()->start(error)) << error;
    }
    void TearDown() override {
        delete server();
        server() = nullptr;
    }
    // Returns a reference to the pointer so that SetUp and TearDown can assign through it. Being a
    // local static, it is initialised at first use and does not depend on the order in which
    // globals are set up.
    static test::ScriptServer*& server() {
        static test::ScriptServer* s = nullptr;
        return s;
    }
};

// The variable exists to run the registration before main starts the tests. GoogleTest takes
// ownership of the environment, so it is not deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new S3Environment);

// Reads a value that the server script announced. It needs a running server, so it may be used
// inside tests but not in the initialiser of a global.
std::string env(const char* key) {
    return S3Environment::server()->env(key);
}

// Reads in binary mode, so no byte is changed. A file that cannot be opened gives an empty string.
std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream is closed on return, so a command called next sees the
// complete file.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Gives the tests their connection arguments, the fault switch of the proxy and the independent
// client. The fault is cleared before and after each test because it is state of the shared
// server: a test that stops at a failed assertion would otherwise leave its fault to the next one.
class S3Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The assertion has to come first, since the call below goes through this pointer. When it
        // fails, GoogleTest skips the test body.
        ASSERT_NE(S3Environment::server(), nullptr);
        fault("none");
    }
    void TearDown() override { fault("none"); }

    // The connection arguments for the checking proxy, plus `more`.
    Json args(Json more = Json::object(), const std::string& bucket = "") const {
        // The defaults describe a working connection to the main bucket.
        Json a = {{"endpoint", env("VASHEL_S3_ENDPOINT")},
                  {"region", "us-east-1"},
                  {"accessKey", env("VASHEL_S3_ACCESS_KEY")},
                  {"secretKey", env("VASHEL_S3_SECRET_KEY")},
                  {"bucket", bucket.empty() ? env("VASHEL_S3_BUCKET") : bucket}};
        // Entries of `more` are applied last and replace defaults of the same name, so
        // {"secretKey": "wrong"} spoils just the key. To leave an argument out altogether a test
        // erases it from the result.
        for (auto& [k, v] : more.items())
            a[k] = v;
        return a;
    }

    // Switches the proxy to a fault that lasts until the next call, except for the modes that end
    // in "-once". The assertion leaves only this helper; the test goes on with the failure
    // recorded.
    void fault(const std::string& mode) {
        ASSERT_TRUE(S3Environment::server()->run("fault", mode)) << mode;
    }

    // Runs the independent client against s3rver directly.
    std::string peer(const std::vector<std::string>& op) {
        // Because this client goes round the proxy, it can look at the stored objects while a
        // fault is active. Its arguments are the script, the endpoint, the keys and the bucket,
        // followed by the operation and its operands.
        std::vector<std::string> argv = {
            "/usr/bin/python3",
            (test::source_dir() / "src/s3/testdata/s3_peer.py").string(),
            env("VASHEL_S3_DIRECT_ENDPOINT"),
            env("VASHEL_S3_ACCESS_KEY"),
            env("VASHEL_S3_SECRET_KEY"),
            env("VASHEL_S3_BUCKET")};
        argv.insert(argv.end(), op.begin(), op.end());
        auto result = test::run_process(argv, "", std::chrono::seconds(120));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // The trailing newlines are removed so that answers such as "missing" or "0" can be
        // compared as they are.
        while (!result.out.empty() && result.out.back() == '\n')
            result.out.pop_back();
        return result.out;
    }

    // Stores text through the command under test, with the path in its full /bucket/key form. A
    // key that ends in a slash, such as "list/", makes the marker object of a folder.
    void put_text(const std::string& key, const std::string& text) {
        auto reply = call_command(
            "s3_write_text_file",
            args({{"remotePath", "/" + env("VASHEL_S3_BUCKET") + "/" + key}, {"content", text}}));
        ASSERT_TRUE(reply.ok) << reply.value;
    }

    // Folders get a slash appended, which keeps a folder "x/" apart from an object "x" in the same
    // listing.
    std::vector<std::string> names(const Json& snapshot) {
        std::vector<std::string> out;
        for (const Json& e : snapshot["entries"]) {
            out.push_back(e["name"].get<std::string>() + (e["isDir"].get<bool>() ? "/" : ""));
        }
        return out;
    }

    // Counts the lines of the request log that contain the text; a line counts once however often
    // it occurs there. The log also holds the requests of earlier tests, so take the count before
    // and after and use the difference.
    size_t logged(const std::string& needle) {
        std::ifstream in(env("VASHEL_S3_REQUEST_LOG"));
        size_t count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find(needle) != std::string::npos;
        return count;
    }

    test::TempDir m_tmp;
};

// Gives repeat times 256 bytes, 1024 for a repeat of 4, including NUL, CR and LF, which a transfer
// in text mode would damage.
std::string all_byte_values(size_t repeat) {
    std::string out;
    for (size_t r = 0; r < repeat; ++r) {
        for (int b = 0; b < 256; ++b)
            out.push_back(static_cast<char>(b));
    }
    return out;
}

TEST_F(S3Commands, UploadAndDownloadAreByteExact) {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // This is 6291579 bytes, and the odd 123 keep the size off any round block boundary.
    std::string big(6 * 1024 * 1024 + 123, '\0');
    for (char& c : big)
        c = static_cast<char>(rng());
    struct Case {
        std::string dest_dir;
        std::string name;
        std::string bytes;
        std::string key;
    };
    const std::string b = env("VASHEL_S3_BUCKET");
    // The folder is written in three ways: with the bucket and no final slash, as the bucket root,
    // and as a bare key prefix with a final slash. Each must lead to the key in the last column,
    // without a doubled or missing slash.
    const Case cases[] = {
        {"/" + b + "/bytes", "all 256 values+ü.bin", all_byte_values(4),
         "bytes/all 256 values+ü.bin"},
        {"/" + b + "/", "big file.bin", big, "big file.bin"},
        {"sub dir/deeper/", "empty", "", "sub dir/deeper/empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const fs::path local = m_tmp / "upload.bin";
        write_bytes(local, c.bytes);
        // The spaces around the name must be trimmed, while those inside, as in "big file.bin",
        // stay part of the key.
        auto up = call_command("s3_upload_file", args({{"localPath", local.string()},
                                                       {"remoteDestDir", c.dest_dir},
                                                       {"destName", "  " + c.name + " "}}));
        ASSERT_TRUE(up.ok) << up.value;
        EXPECT_EQ(up.value, "s3://" + b + "/" + c.key);

        // The parent folders do not exist in the first round, so the download has to create them.
        // The later rounds replace the file of the round before, the last one with an empty file.
        const fs::path down = m_tmp / "nested" / "dirs" / "down.bin";
        auto got = call_command("s3_download_file", args({{"remotePath", "/" + b + "/" + c.key},
                                                          {"localDest", down.string()}}));
        ASSERT_TRUE(got.ok) << got.value;
        EXPECT_EQ(got.value, down.string());
        // The bytes are compared inside EXPECT_TRUE so that a mismatch does not print megabytes of
        // binary data.
        EXPECT_TRUE(bytes_of(down) == c.bytes);

        // The independent client reads the same bytes.
        const fs::path theirs = m_tmp / "theirs.bin";
        peer({"get", c.key, theirs.string()});
        EXPECT_TRUE(bytes_of(theirs) == c.bytes);
    }
    // What the independent client stored, we read back exactly.
    const fs::path theirs = m_tmp / "from-peer.bin";
    // These are 256 + 100000 bytes, starting with each byte value once.
    write_bytes(theirs, all_byte_values(1) + big.substr(0, 100000));
    peer({"put", "peer/stored by them.bin", theirs.string()});
    const fs::path down = m_tmp / "peer-down.bin";
    // The path is a bare key here, without the bucket in front; both forms must reach the same
    // object.
    auto got = call_command("s3_download_file", args({{"remotePath", "peer/stored by them.bin"},
                                                      {"localDest", down.string()}}));
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_TRUE(bytes_of(down) == bytes_of(theirs));
}

TEST_F(S3Commands, UploadNamesAndRefusals) {
    const fs::path local = m_tmp / "report.JPG";
    write_bytes(local, "jpeg");
    // Without destName the local name is used and keeps its capitals. The content type is still
    // found, so the extension is matched without regard to case.
    auto up = call_command(
        "s3_upload_file",
        args({{"localPath", local.string()}, {"remoteDestDir", "/" + env("VASHEL_S3_BUCKET")}}));
    ASSERT_TRUE(up.ok) << up.value;
    EXPECT_EQ(up.value, "s3://" + env("VASHEL_S3_BUCKET") + "/report.JPG");
    EXPECT_EQ(peer({"head", "report.JPG"}), "image/jpeg");

    struct Case {
        std::string local;
        std::string error;
    };
    // The three paths fail for different reasons: the first is a directory, the second has no file
    // name, and the third does not exist. Giving destName as null must count as leaving it out.
    const Case cases[] = {
        {(m_tmp.path()).string() + "/", "only file uploads are supported for S3"},
        {"/", "invalid local path"},
        {(m_tmp / "missing.txt").string(),
         "stat local failed: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        auto reply = call_command(
            "s3_upload_file",
            args({{"localPath", c.local}, {"remoteDestDir", "x"}, {"destName", nullptr}}));
        EXPECT_FALSE(reply.ok) << c.local;
        EXPECT_EQ(reply.value, c.error);
    }
    EXPECT_EQ(peer({"head", "x/status"}), "missing");
}

TEST_F(S3Commands, ListingPagesPrefixesAndMarkers) {
    const std::string b = env("VASHEL_S3_BUCKET");
    // The keys collide on purpose: "list/" is the marker of the listed folder itself, "x" is both
    // an object and a folder, and the folder holds another one with its own name.
    for (const char* key : {"list/", "list/x", "list/x/inner.txt", "list/B.txt", "list/a.txt",
                            "list/list/deep.txt"}) {
        put_text(key, "v");
    }
    auto first =
        call_command("s3_list_dir", args({{"path", "/" + b + "/list/"}, {"maxKeys", 1000}}));
    ASSERT_TRUE(first.ok) << first.value;
    // The final slash of the request is gone from the answer, so a folder has one spelling however
    // it was asked for.
    EXPECT_EQ(first.value["path"], "/" + b + "/list");
    EXPECT_EQ(first.value["parentPath"], "/" + b);
    // Folders come first, and objects follow without regard to case, since byte order would put
    // B.txt before a.txt. The entry "list/" is the inner folder; the marker of the listed folder
    // is left out.
    EXPECT_EQ(names(first.value), (std::vector<std::string>{"list/", "x/", "a.txt", "B.txt", "x"}));
    for (const Json& e : first.value["entries"]) {
        if (e["isDir"].get<bool>()) {
            EXPECT_TRUE(e["etag"].is_null());
            continue;
        }
        // Each object holds the single byte "v".
        EXPECT_EQ(e["size"], 1);
        EXPECT_TRUE(e["etag"].is_string());
        EXPECT_TRUE(e["modifiedMs"].is_number_unsigned());
    }
    EXPECT_EQ(first.value["entries"][0]["path"], "/" + b + "/list/list");

    // The same folder as a bare key, two keys a page.
    std::vector<std::string> seen;
    // A null token asks for the first page, as if no token were given.
    Json token = nullptr;
    int pages = 0;
    // The limit of ten rounds makes a listing that never finishes fail on the comparison below
    // instead of hanging the test.
    for (int page = 0; page < 10; ++page) {
        ++pages;
        auto reply = call_command(
            "s3_list_dir", args({{"path", "list"}, {"maxKeys", 2}, {"continuationToken", token}}));
        ASSERT_TRUE(reply.ok) << reply.value;
        for (const auto& n : names(reply.value))
            seen.push_back(n);
        if (!reply.value["isTruncated"].get<bool>()) break;
        token = reply.value["nextContinuationToken"];
        // A truncated page must bring a token, or there would be no way to ask for the rest.
        ASSERT_TRUE(token.is_string());
    }
    EXPECT_GE(pages, 2);
    // Joining the pages promises no overall order, so the names are sorted by bytes, which
    // explains why B.txt now stands before a.txt. The comparison then shows that no name was lost
    // or given twice at a page border.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"B.txt", "a.txt", "list/", "x", "x/"}));

    // Null, blanks, a lone slash and the bucket alone all mean the root, which has no parent.
    for (Json path : {Json(nullptr), Json("  "), Json("/"), Json("/" + b)}) {
        auto root = call_command("s3_list_dir", args({{"path", path}}));
        ASSERT_TRUE(root.ok) << root.value;
        EXPECT_EQ(root.value["path"], "/" + b);
        EXPECT_TRUE(root.value["parentPath"].is_null());
    }
}

TEST_F(S3Commands, BucketsAndConnectionTest) {
    auto buckets = call_command("s3_list_buckets", args());
    ASSERT_TRUE(buckets.ok) << buckets.value;
    // args() sends a bucket here too, but the command does not read it and lists both buckets.
    EXPECT_EQ(buckets.value, Json({env("VASHEL_S3_EMPTY_BUCKET"), env("VASHEL_S3_BUCKET")}));

    Json empty = args({{"bucket", env("VASHEL_S3_EMPTY_BUCKET")}});
    auto tested = call_command("s3_test_connection", empty);
    ASSERT_TRUE(tested.ok) << tested.value;
    // The whole reply is compared, so an additional field would fail as well. The bucket list is
    // empty but present here, unlike the null of the failed check below.
    EXPECT_EQ(tested.value,
              Json({{"ok", true},
                    {"message", "Connected — bucket '" + env("VASHEL_S3_EMPTY_BUCKET") +
                                    "' exists but is empty"},
                    {"buckets", Json::array()}}));

    // The bucket needs at least one object for the plain success message, and this test must not
    // rely on another having stored one.
    put_text("conn/one.txt", "1");
    tested = call_command("s3_test_connection", args());
    ASSERT_TRUE(tested.ok) << tested.value;
    EXPECT_EQ(tested.value["message"], "Connection successful");

    // With no bucket given, the check tries one called "test", as the address in the message
    // shows. This server has none, so the command succeeds and its result says "ok" false.
    Json missing = args();
    missing.erase("bucket");
    tested = call_command("s3_test_connection", missing);
    ASSERT_TRUE(tested.ok) << tested.value;
    EXPECT_EQ(tested.value["ok"], false);
    EXPECT_EQ(tested.value["message"],
              "Failed to reach " + env("VASHEL_S3_ENDPOINT") + "/test: HTTP 404: NoSuchBucket");
    EXPECT_TRUE(tested.value["buckets"].is_null());
}

TEST_F(S3Commands, ErrorsOfTheService) {
    const std::string b = env("VASHEL_S3_BUCKET");
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // The file exists before the failing download that targets it, so that the check after the
    // loop can tell whether its content survived.
    const fs::path local = m_tmp / "kept.txt";
    write_bytes(local, "keep me");
    // Some of these are answers of the service, others are refused from the arguments alone. An
    // error about a missing key quotes the path as it came, so ' / ' keeps its spaces, whereas the
    // new name " / " counts as empty once blanks and slashes are trimmed. The TLS case shows that
    // a self-signed certificate is not accepted.
    const Case cases[] = {
        {"s3_list_dir", args({{"secretKey", "wrong"}}),
         "failed to list S3 objects: HTTP 403: SignatureDoesNotMatch"},
        {"s3_list_dir", args({{"accessKey", "NOBODY"}}),
         "failed to list S3 objects: HTTP 403: InvalidAccessKeyId"},
        {"s3_list_buckets", args({{"secretKey", "wrong"}}), "list buckets returned HTTP 403"},
        {"s3_list_dir", args({}, "no-such-bucket"),
         "failed to list S3 objects: HTTP 404: NoSuchBucket"},
        {"s3_download_file",
         args({{"remotePath", "missing/object"}, {"localDest", local.string()}}),
         "S3 download returned HTTP 404"},
        {"s3_read_text_file", args({{"remotePath", "missing/object"}}),
         "S3 read returned HTTP 404"},
        {"s3_rename_object", args({{"remotePath", "missing/object"}, {"newName", "other"}}),
         "S3 rename (copy) failed: HTTP 404"},
        {"s3_delete_object", args({{"remotePath", "/" + b}}),
         "no object key in remote path '/" + b + "'"},
        {"s3_create_file", args({{"remotePath", " / "}}), "no object key in remote path ' / '"},
        {"s3_download_file", args({{"remotePath", "x"}, {"localDest", m_tmp.path().string()}}),
         "create file: Is a directory (os error 21)"},
        {"s3_rename_object", args({{"remotePath", "a/b.txt"}, {"newName", " / "}}),
         "new name cannot be empty"},
        {"s3_list_dir", args({{"endpoint", env("VASHEL_S3_TLS_ENDPOINT")}}),
         "failed to list S3 objects: SSL certificate problem: self-signed certificate"},
    };
    for (const Case& c : cases) {
        auto reply = call_command(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.command << " " << c.error;
        EXPECT_EQ(reply.value, c.error) << c.command;
    }
    // A failed download leaves an existing file as it was and no partial sibling.
    EXPECT_EQ(bytes_of(local), "keep me");
    for (const auto& entry : fs::directory_iterator(m_tmp.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
            << entry.path();
    }
}

TEST_F(S3Commands, NoKeyReachesTheLog) {
    // The expectations wait until the capture has ended, because their own messages would
    // otherwise be captured too.
    testing::internal::CaptureStderr();
    auto reply =
        call_command("s3_list_buckets",
                     args({{"accessKey", "AKIDLEAKCHECK"}, {"secretKey", "leak/check+secret"}}));
    // This call pairs the working access key with a wrong secret, so the last check below covers a
    // real key as well as the invented one.
    auto listed = call_command("s3_list_dir", args({{"secretKey", "leak/check+secret"}}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(reply.ok);
    EXPECT_FALSE(listed.ok);
    EXPECT_NE(log.find("[s3] list_buckets HTTP 403 after "), std::string::npos) << log;
    // These two finds prove that the refusal was logged and its key masked. Without them the
    // checks for absent keys would also pass on an empty log.
    EXPECT_NE(log.find("<AWSAccessKeyId>***</AWSAccessKeyId>"), std::string::npos) << log;
    EXPECT_EQ(log.find("AKIDLEAKCHECK"), std::string::npos) << log;
    EXPECT_EQ(log.find("leak/check+secret"), std::string::npos) << log;
    EXPECT_EQ(log.find(env("VASHEL_S3_ACCESS_KEY")), std::string::npos) << log;
}

TEST_F(S3Commands, TextFilesKeepBytesAndContentTypes) {
    const std::string b = env("VASHEL_S3_BUCKET");
    // The text starts with a UTF-8 byte order mark and mixes both kinds of line ending; reading
    // must return all of it unchanged.
    const std::string bom = "\xef\xbb\xbfline one\r\nline two\n";
    put_text("text/notes.md", bom);
    auto read =
        call_command("s3_read_text_file", args({{"remotePath", "/" + b + "/text/notes.md"}}));
    ASSERT_TRUE(read.ok) << read.value;
    EXPECT_EQ(read.value, bom);
    EXPECT_EQ(peer({"head", "text/notes.md"}), "text/markdown");

    // An existing object keeps its content type whatever the key says.
    const fs::path local = m_tmp / "data.bin";
    // The byte e9 stands at index 3, after "caf". In UTF-8 it would open a three-byte sequence,
    // but a space follows, so the error names 1 byte from index 3.
    write_bytes(local, "caf\xe9 au lait");
    // The independent client stores the object with a general type, which differs from the
    // text/markdown that the .md key would give. That difference is what makes the check after the
    // overwrite meaningful.
    peer({"put", "text/latin1.md", local.string()});
    EXPECT_EQ(peer({"head", "text/latin1.md"}), "binary/octet-stream");
    read = call_command("s3_read_text_file", args({{"remotePath", "text/latin1.md"}}));
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.value, "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
    put_text("text/latin1.md", "café");
    EXPECT_EQ(peer({"head", "text/latin1.md"}), "binary/octet-stream");

    put_text("text/empty.txt", "");
    read = call_command("s3_read_text_file", args({{"remotePath", "text/empty.txt"}}));
    ASSERT_TRUE(read.ok) << read.value;
    EXPECT_EQ(read.value, "");

    auto created = call_command("s3_create_file", args({{"remotePath", "/" + b + "/text/new.md"}}));
    ASSERT_TRUE(created.ok) << created.value;
    EXPECT_EQ(peer({"head", "text/new.md"}), "text/markdown");
    created = call_command("s3_create_folder", args({{"remotePath", "/" + b + "/text/folder/"}}));
    ASSERT_TRUE(created.ok) << created.value;
    // A folder is an object whose key ends in a slash, and the count of 1 shows that nothing else
    // was stored below it.
    EXPECT_EQ(peer({"head", "text/folder/"}), "application/octet-stream");
    EXPECT_EQ(peer({"count", "text/folder/"}), "1");
}

TEST_F(S3Commands, RenamesObjectsAndFolders) {
    const std::string b = env("VASHEL_S3_BUCKET");
    put_text("ren/docs/a.txt", "a");
    // Blanks and slashes around the new name are trimmed, giving "b c ü.txt"; what stands inside
    // stays, including the non-ASCII letter.
    auto renamed = call_command(
        "s3_rename_object",
        args({{"remotePath", "/" + b + "/ren/docs/a.txt"}, {"newName", " /b c ü.txt/ "}}));
    ASSERT_TRUE(renamed.ok) << renamed.value;
    EXPECT_EQ(renamed.value, "/" + b + "/ren/docs/b c ü.txt");
    EXPECT_EQ(peer({"head", "ren/docs/a.txt"}), "missing");

    // With the object renamed above, the folder now holds four keys. In "ren/docs/docs/y.md" the
    // folder name occurs twice, and only the first may change: the result must be
    // "ren/manuals/docs/y.md".
    for (const char* key : {"ren/docs/", "ren/docs/x.md", "ren/docs/docs/y.md"})
        put_text(key, "d");
    renamed =
        call_command("s3_rename_object",
                     args({{"remotePath", "ren/docs"}, {"newName", "manuals"}, {"isDir", true}}));
    ASSERT_TRUE(renamed.ok) << renamed.value;
    EXPECT_EQ(renamed.value, "/" + b + "/ren/manuals");
    // Zero keys under the old prefix and four under the new one show that objects were moved,
    // marker included, and not merely copied.
    EXPECT_EQ(peer({"count", "ren/docs/"}), "0");
    EXPECT_EQ(peer({"count", "ren/manuals/"}), "4");
    for (const char* key :
         {"ren/manuals/", "ren/manuals/x.md", "ren/manuals/docs/y.md", "ren/manuals/b c ü.txt"}) {
        EXPECT_NE(peer({"head", key}), "missing") << key;
    }

    struct Case {
        Json more;
        std::string error;
    };
    const Case refusals[] = {
        {{{"remotePath", "ren/manuals"}, {"newName", "manuals"}, {"isDir", true}},
         "new name is the current name"},
        {{{"remotePath", "ren/manuals/x.md"}, {"newName", "x.md"}}, "new name is the current name"},
        {{{"remotePath", "ren/manuals"}, {"newName", "manuals/inner"}, {"isDir", true}},
         "cannot move a folder into itself"},
    };
    // The header stands in the log for each copy request, so an unchanged count after the loop
    // proves that the refusals came before anything was copied.
    const size_t copies = logged("x-amz-copy-source");
    for (const Case& c : refusals) {
        auto reply = call_command("s3_rename_object", args(c.more));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.error);
    }
    EXPECT_EQ(logged("x-amz-copy-source"), copies);
    EXPECT_EQ(peer({"count", "ren/manuals/"}), "4");
}

TEST_F(S3Commands, FaultsAreErrorsAndLoseNothing) {
    const std::string b = env("VASHEL_S3_BUCKET");
    put_text("faults/a.txt", std::string(100000, 'a'));
    put_text("faults/dir/one.txt", "1");

    // S3 can answer a copy with status 200 and still put an error in the body. Taking the status
    // for success would delete the source with no copy made, so both sources are looked up
    // afterwards.
    fault("copy-error-200");
    auto reply = call_command("s3_rename_object",
                              args({{"remotePath", "faults/a.txt"}, {"newName", "b.txt"}}));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value,
              "S3 rename (copy) failed: InternalError: We encountered an internal error. Please "
              "try again.");
    // A folder rename names the key that failed, since a folder may hold many.
    reply =
        call_command("s3_rename_object",
                     args({{"remotePath", "faults/dir"}, {"newName", "dir2"}, {"isDir", true}}));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value,
              "S3 rename (copy) failed for faults/dir/one.txt: InternalError: We "
              "encountered an internal error. Please try again.");
    EXPECT_NE(peer({"head", "faults/a.txt"}), "missing");
    EXPECT_NE(peer({"head", "faults/dir/one.txt"}), "missing");

    // Here the copy succeeds and deleting the source is refused. The command reports an error, yet
    // the new object stays: a rename that breaks off leaves two copies and not none.
    fault("delete-403-once");
    reply = call_command("s3_rename_object",
                         args({{"remotePath", "faults/a.txt"}, {"newName", "b.txt"}}));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "S3 rename (cleanup) failed: HTTP 403");
    EXPECT_NE(peer({"head", "faults/b.txt"}), "missing");

    // The fault has to be set again because the refusal above used it up. The folder holds one
    // object, hence "1 of 1" in the message.
    fault("delete-403-once");
    reply =
        call_command("s3_rename_object",
                     args({{"remotePath", "faults/dir"}, {"newName", "dir2"}, {"isDir", true}}));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value,
              "S3 rename (cleanup) failed for 1 of 1 objects: faults/dir/one.txt: HTTP 403");
    EXPECT_NE(peer({"head", "faults/dir2/one.txt"}), "missing");

    // The same fault meets three commands that list: two fail with their own wording, and the
    // connection test succeeds with "ok" false.
    fault("list-500");
    reply = call_command("s3_list_dir", args({{"path", "faults"}}));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "failed to list S3 objects: HTTP 500: InternalError");
    reply = call_command("s3_delete_object", args({{"remotePath", "faults/dir"}, {"isDir", true}}));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "failed to list objects for delete: HTTP 500: InternalError");
    reply = call_command("s3_test_connection", args());
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value["ok"], false);

    fault("cut-body");
    const fs::path local = m_tmp / "existing.txt";
    write_bytes(local, "old bytes");
    // The object is the copy that the refused cleanup left behind, so this part depends on the
    // steps before it.
    reply = call_command("s3_download_file",
                         args({{"remotePath", "faults/b.txt"}, {"localDest", local.string()}}));
    EXPECT_FALSE(reply.ok);
    // Only the start of the message is fixed here; what follows describes how the transfer broke.
    EXPECT_EQ(reply.value.get<std::string>().rfind("S3 download failed: ", 0), 0u) << reply.value;
    EXPECT_EQ(bytes_of(local), "old bytes");
    reply = call_command("s3_read_text_file", args({{"remotePath", "faults/b.txt"}}));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value.get<std::string>().rfind("S3 read failed: ", 0), 0u) << reply.value;
}

// Listing answers of a hostile service: nested past any S3 document, larger than any listing
// page, or with continuation tokens that lead back to themselves.
TEST_F(S3Commands, HostileListingsAreRefused) {
    put_text("hostile/a.txt", "a");
    put_text("hostile/b.txt", "b");
    struct Case {
        const char* fault;
        const char* command;
        Json more;
        std::string error;
    };
    const Json list = {{"path", "hostile"}};
    const Json remove = {{"remotePath", "hostile"}, {"isDir", true}};
    const Json rename = {{"remotePath", "hostile"}, {"newName", "moved"}, {"isDir", true}};
    // The chunked modes announce no length, so the limit has to work on the bytes as they arrive.
    // The token cases differ in kind: one repeats the token just used, the other returns to an
    // earlier one, which a comparison with the last token alone would miss.
    const Case cases[] = {
        {"list-deep", "s3_list_dir", list,
         "failed to list S3 objects: invalid listing: S3 XML answer nested too deeply"},
        {"list-huge", "s3_list_dir", list,
         "failed to list S3 objects: S3 answer too large: more than 16 MiB"},
        {"list-huge-chunked", "s3_list_dir", list,
         "failed to list S3 objects: S3 answer too large: more than 16 MiB"},
        {"list-huge-chunked", "s3_delete_object", remove,
         "failed to list objects for delete: S3 answer too large: more than 16 MiB"},
        {"list-token-same", "s3_rename_object", rename,
         "failed to list objects for rename: continuation token did not advance"},
        {"list-token-same", "s3_delete_object", remove,
         "failed to list objects for delete: continuation token did not advance"},
        {"list-token-cycle", "s3_delete_object", remove,
         "failed to list objects for delete: continuation token did not advance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.command);
        fault(c.fault);
        // The time limit turns paging without end into a failure of this call.
        auto reply = call_command(c.command, args(c.more), std::chrono::seconds(60));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.error);
    }
    fault("none");
    // With the fault gone a normal listing must work again in the same process.
    auto listing = call_command("s3_list_dir", args({{"path", "hostile"}}));
    ASSERT_TRUE(listing.ok) << listing.value;
}

// The editor's limit holds for S3 as for the other editors: by the announced length, and by the
// bytes that arrive when no length is announced.
TEST_F(S3Commands, TextReadsStopAtTheEditLimit) {
    // 2097152 is 2 * 1024 * 1024, exactly the limit, and must still be readable. The second object
    // has 3145733 bytes, which the message rounds to 3 MB.
    put_text("limit/at.txt", std::string(2097152, 'x'));
    put_text("limit/over.txt", std::string(3 * 1024 * 1024 + 5, 'y'));
    struct Case {
        const char* fault;
        const char* error;  // the size named is what was known when the read stopped
    };
    // With an announced length the full size is known and named. Without one the reading stops
    // just past the limit, so the message can name no more than 2 MB.
    const Case cases[] = {
        {"none", "File is too large to edit (3 MB). Limit is 2 MB."},
        {"get-chunked", "File is too large to edit (2 MB). Limit is 2 MB."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The fault is set before both reads, so the object at the limit must pass in chunked form
        // too.
        fault(c.fault);
        auto at = call_command("s3_read_text_file", args({{"remotePath", "limit/at.txt"}}));
        ASSERT_TRUE(at.ok) << at.value;
        EXPECT_EQ(at.value.get<std::string>().size(), 2097152u);
        auto over = call_command("s3_read_text_file", args({{"remotePath", "limit/over.txt"}}));
        EXPECT_FALSE(over.ok);
        EXPECT_EQ(over.value, c.error);
    }
}

TEST_F(S3Commands, FolderDeleteWalksEveryPageAndReportsRefusals) {
    // At 1000 keys a page, 2500 objects need three listings of 1000, 1000 and 500, which is the
    // page count expected below.
    peer({"fill", "bulk/", "2500"});
    // This key starts with the same letters but lacks the slash. Listing by "bulk" in place of
    // "bulk/" would delete it along with the folder.
    put_text("bulk", "the object beside the folder");
    fault("delete-403-once");
    const size_t deletes = logged("DELETE /" + env("VASHEL_S3_BUCKET") + "/bulk/");
    const size_t pages = logged("prefix=bulk%2F");
    // The objects are deleted with a request each, so the call gets much more time than the
    // others.
    auto reply = call_command("s3_delete_object", args({{"remotePath", "bulk"}, {"isDir", true}}),
                              std::chrono::seconds(280));
    EXPECT_FALSE(reply.ok);
    // One refusal does not end the walk: all 2500 deletes are sent, and the error counts the
    // failures and names the first. One object is then left.
    EXPECT_EQ(reply.value, "S3 delete failed for 1 of 2500 objects: bulk/obj-00000: HTTP 403");
    EXPECT_EQ(logged("DELETE /" + env("VASHEL_S3_BUCKET") + "/bulk/") - deletes, 2500u);
    EXPECT_EQ(logged("prefix=bulk%2F") - pages, 3u);
    EXPECT_EQ(peer({"count", "bulk/"}), "1");
    EXPECT_NE(peer({"head", "bulk"}), "missing");

    // The fault was used up by the first run, so repeating the command removes the remaining
    // object and succeeds.
    reply = call_command("s3_delete_object", args({{"remotePath", "bulk"}, {"isDir", true}}));
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(peer({"count", "bulk/"}), "0");
    // Without isDir the same path means the single object, which the two folder deletes had to
    // leave in place.
    reply = call_command("s3_delete_object", args({{"remotePath", "bulk"}}));
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(peer({"head", "bulk"}), "missing");
}

}  // namespace
}  // namespace vashel
