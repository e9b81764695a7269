// The S3 commands' own refusals and their order, without a server: arguments, handles, names
// and local paths are checked before any request (a closed loopback port stands in for the
// store, so a request that was sent would answer a connection error instead).
#include <gtest/gtest.h>

#include "app/commands/command_test_support.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using test::call_command;

// Entries of more are laid over the defaults: a key already there is replaced, a new one is added.
// With {"bucket", nullptr} the bucket key stays but carries null.
Json conn(Json more = Json::object()) {
    Json a = {{"endpoint", "http://127.0.0.1:1"},
              {"region", ""},
              {"accessKey", "AK"},
              {"secretKey", "SK"},
              {"bucket", "photos"}};
    for (auto& [k, v] : more.items())
        a[k] = v;
    return a;
}

// Rows that break one rule pin its wording. The first rename row breaks two, an ftp endpoint and
// an empty new name, and expects the handle error, so the handle must be made before the name is
// checked.
TEST(S3CommandRefusals, TextsAndOrder) {
    test::TempDir tmp;
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // Rename answers this text bare, while the two list commands put their own prefix before it.
    const std::string handle_error =
        "failed to create S3 bucket handle: unsupported scheme 'ftp' in endpoint";
    // A leading photos segment in remotePath is taken as the bucket, not as part of the key:
    // /photos/ leaves no key, and /photos/d/a.txt has the current name a.txt. A new name of only
    // spaces and slashes counts as empty. Error 21 arises because localDest is an existing
    // directory, error 2 because the upload source does not exist.
    const Case cases[] = {
        {"s3_list_dir", conn({{"maxKeys", -1}}),
         "invalid args `maxKeys` for command `s3_list_dir`: invalid value: integer `-1`, expected "
         "u32"},
        {"s3_list_dir", conn({{"endpoint", "ftp://host"}}),
         "failed to create S3 bucket: " + handle_error},
        {"s3_list_buckets", conn({{"endpoint", "ftp://host"}}),
         "failed to create S3 bucket: " + handle_error},
        {"s3_rename_object",
         conn({{"endpoint", "ftp://host"}, {"remotePath", "a"}, {"newName", ""}}), handle_error},
        {"s3_rename_object", conn({{"remotePath", "a"}, {"newName", " // "}}),
         "new name cannot be empty"},
        {"s3_rename_object", conn({{"remotePath", "/photos/"}, {"newName", "b"}}),
         "no object key in remote path '/photos/'"},
        {"s3_rename_object", conn({{"remotePath", "/photos/d/a.txt"}, {"newName", "a.txt"}}),
         "new name is the current name"},
        {"s3_rename_object", conn({{"remotePath", "d"}, {"newName", "d/e"}, {"isDir", true}}),
         "cannot move a folder into itself"},
        {"s3_delete_object", conn({{"remotePath", "photos"}, {"isDir", true}}),
         "no object key in remote path 'photos'"},
        {"s3_create_folder", conn({{"remotePath", "/photos"}}),
         "no object key in remote path '/photos'"},
        {"s3_read_text_file", conn({{"remotePath", ""}}), "no object key in remote path ''"},
        {"s3_write_text_file", conn({{"remotePath", "/photos//"}, {"content", "x"}}),
         "no object key in remote path '/photos//'"},
        {"s3_download_file", conn({{"remotePath", "a"}, {"localDest", tmp.path().string()}}),
         "create file: Is a directory (os error 21)"},
        {"s3_upload_file",
         conn({{"localPath", (tmp / "none").string()}, {"remoteDestDir", "/photos"}}),
         "stat local failed: No such file or directory (os error 2)"},
        {"s3_test_connection", conn({{"endpoint", "ftp://host"}}),
         "failed to create bucket handle: unsupported scheme 'ftp' in endpoint"},
        {"s3_test_connection", conn({{"endpoint", ""}, {"region", "no region"}}),
         "invalid AWS region 'no region': not usable as an endpoint host"},
    };
    for (const Case& c : cases) {
        auto reply = call_command(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.command;
        EXPECT_EQ(reply.value, c.error) << c.command;
    }
}

TEST(S3CommandRefusals, UnreachableStores) {
    // Failing to reach the store still makes a successful reply here; the failure is told by the
    // ok and message fields inside it. With a null bucket the address in the message ends in
    // /test.
    auto reply = call_command("s3_test_connection", conn({{"bucket", nullptr}}));
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value["ok"], false);
    // rfind from position 0 can match only at the start, so this checks a prefix and leaves the
    // connection error after it open.
    EXPECT_EQ(reply.value["message"].get<std::string>().rfind(
                  "Failed to reach http://127.0.0.1:1/test: ", 0),
              0u)
        << reply.value;
    EXPECT_TRUE(reply.value["buckets"].is_null());

    // The same connection failure makes these two commands fail outright, with a plain string as
    // the value.
    reply = call_command("s3_list_dir", conn());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value.get<std::string>().rfind("failed to list S3 objects: ", 0), 0u)
        << reply.value;
    reply = call_command("s3_delete_object", conn({{"remotePath", "a"}}));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value.get<std::string>().rfind("S3 delete failed: ", 0), 0u) << reply.value;
}

}  // namespace
}  // namespace vashel
