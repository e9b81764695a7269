#include "app/entry.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include "core/json.h"
#include "testing/test_support.h"
#include "transfer/dir_snapshot.h"
#include "transfer/local_listing.h"

namespace vashel {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
    struct rlimit original = {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    struct rlimit lowered = {std::min<rlim_t>(original.rlim_max / 2, 1024), original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    raise_descriptor_limit();
    struct rlimit raised = {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, original.rlim_max);
    EXPECT_EQ(raised.rlim_max, original.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

TEST(ModeChoice, OnlyTheExactSwitchSelectsHeadless) {
    struct Case {
        std::vector<std::string> args;
        bool headless;
    };
    const Case cases[] = {
        {{"vashel", "--mcp"}, true},    {{"vashel", "x", "--mcp", "y"}, true},
        {{"vashel", "--MCP"}, false},   {{"vashel", "-mcp"}, false},
        {{"vashel", "--mcp=1"}, false}, {{"vashel"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wants_headless_mode(c.args), c.headless);
}

class HeadlessLoop : public ::testing::Test {
  protected:
    test::ProcessResult run(const std::string& input) {
        // A private configuration directory, so the start-up never touches the user's files.
        return test::run_process(
            {(test::binary_dir() / "src/app/vashel").string(), "--mcp"}, input,
            std::chrono::seconds(30),
            {"HOME=" + m_home.path().string(), "XDG_CONFIG_HOME=" + (m_home / "config").string()});
    }
    test::TempDir m_home;
};

TEST_F(HeadlessLoop, LinesAndReplies) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    const std::string parse_prefix = R"({"error":{"code":-32700,"message":"parse error: )";
    const Case cases[] = {
        {"blank lines", "\n   \t\r\n\n", ""},
        {"notification", "{\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n", ""},
        {"array and number", "[]\n42\n",
         R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"
         "\n"
         R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"
         "\n"},
        {"request with null id", "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"nope\"}\r\n",
         R"({"error":{"code":-32601,"message":"method not found: nope"},"id":null,"jsonrpc":"2.0"})"
         "\n"},
        {"last line without line feed", "{\"id\":7,\"method\":\"m\"}",
         R"({"error":{"code":-32601,"message":"method not found: m"},"id":7,"jsonrpc":"2.0"})"
         "\n"},
        {"end of input", "", ""},
    };
    for (const Case& c : cases) {
        auto result = run(c.input);
        EXPECT_EQ(result.exit_code, 0) << c.name;
        EXPECT_EQ(result.out, c.output) << c.name;
    }
}

TEST_F(HeadlessLoop, ParseErrors) {
    // An id nested far too deep is refused as it is read, never written back.
    const std::string deep_id =
        "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(70000, '[') + std::string(70000, ']') + "}";
    for (const std::string& line :
         {std::string("{\"id\":1"), std::string("{} {}"), std::string("nonsense"), deep_id}) {
        auto result = run(line + "\n");
        EXPECT_EQ(result.exit_code, 0);
        auto reply = parse_json(result.out);
        ASSERT_TRUE(reply.has_value()) << result.out;
        EXPECT_EQ(result.out.back(), '\n');
        EXPECT_EQ(reply->at("error").at("code"), -32700);
        EXPECT_TRUE(reply->at("id").is_null());
        EXPECT_EQ(reply->at("jsonrpc"), "2.0");
        const std::string message = reply->at("error").at("message").get<std::string>();
        EXPECT_EQ(message.rfind("parse error: ", 0), 0u);
        EXPECT_NE(message.find("line 1"), std::string::npos) << message;
        // Key order: error, id, jsonrpc; inside error: code, message.
        EXPECT_EQ(result.out.rfind(R"({"error":{"code":-32700,"message":)", 0), 0u);
    }
}

TEST_F(HeadlessLoop, LongLineAndInvalidUtf8) {
    std::string big = "{\"id\":1,\"method\":\"" + std::string(100000, 'a') + "\"}\n";
    auto result = run(big);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find(std::string(100000, 'a')), std::string::npos);

    // Invalid UTF-8 ends the loop even though a valid request follows.
    auto stopped = run("{\"id\":1,\"method\":\"\xff\"}\n{\"id\":2,\"method\":\"m\"}\n");
    EXPECT_EQ(stopped.exit_code, 0);
    EXPECT_EQ(stopped.out, "");
}

TEST(InvokeDriver, CallsEventsAndUnknownNames) {
    test::TempDir home;
    auto result = test::run_process(
        {(test::binary_dir() / "src/app/vashel-invoke").string()},
        "{\"id\":1,\"cmd\":\"set_menu_enabled\"}\n"
        "{\"id\":2,\"cmd\":\"no_such_command\",\"args\":{}}\n"
        "{\"id\":3,\"cmd\":\"notes_read\",\"args\":{}}\n"
        "{\"id\":4,\"cmd\":\"notes_read\",\"args\":{\"path\":\"a.md\",\"path\":\"b.md\"}}\n"
        "{\"wait_event\":\"never\",\"timeout_ms\":50}\n",
        std::chrono::seconds(30),
        {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find(R"({"id":2,"err":"Command no_such_command not found"})"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(R"({"id":1,"err":"invalid args `enabled`)"), std::string::npos);
    EXPECT_NE(result.out.find(R"({"id":3,"err":"invalid args `path`)"), std::string::npos);
    EXPECT_NE(result.out.find(R"({"id":4,"err":"invalid args `path` for command `notes_read`: )"
                              R"(duplicate field `path`"})"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(R"({"timeout":"never"})"), std::string::npos);
}

// A reply written as text leaves the driver as it stands: the same line, byte for byte, as the
// tree of the same listing would have made, odd names and an odd call id included.
TEST(InvokeDriver, WrittenRepliesLeaveAsTheTreeWouldHaveThem) {
    test::TempDir home;
    test::TempDir dir;
    for (const std::string& name :
         std::vector<std::string>{"plain.txt", "quote\"and\\back", "new\nline",
                                  std::string("caf\xe9", 4), "\xF0\x9F\x98\x80"}) {
        test::write_file(dir / name, name);
    }
    std::filesystem::create_directories(dir / "sub");
    const Json call = {{"id", "x\"y"},
                       {"cmd", "transfer_list_local_dir"},
                       {"args", {{"path", dir.path().string()}}}};
    auto result = test::run_process(
        {(test::binary_dir() / "src/app/vashel-invoke").string()}, dump_compact(call) + "\n",
        std::chrono::seconds(30),
        {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string()});
    EXPECT_EQ(result.exit_code, 0);
    auto listing = list_local_dir(dir.path().string());
    ASSERT_TRUE(listing.has_value()) << listing.error();
    const Json line = {{"id", "x\"y"}, {"ok", to_json(listing.value())}};
    EXPECT_EQ(result.out, dump_compact(line) + "\n");
}

}  // namespace
}  // namespace vashel
