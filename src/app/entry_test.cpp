/*
 * Tests start-up, the headless loop, the invoke driver and which shared libraries get loaded when.
 * The descriptor limit and the mode choice are checked by calling the functions directly; the
 * other tests start the built programs as child processes and judge them by exit code, output and,
 * for LoaderReport, the dynamic loader's own log. Each child gets HOME and XDG_CONFIG_HOME inside
 * a temporary directory. A LoaderReport test that runs several cases must empty that directory
 * between them, because the logs of all runs collect there.
 */
#include "app/entry.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "testing/test_net.h"
#include "testing/test_support.h"
#include "transfer/dir_snapshot.h"
#include "transfer/local_listing.h"

namespace vashel {
namespace {

// Changes the limit of the test process itself, so the original value is put back at the end for
// the tests that follow.
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
    struct rlimit original = {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    // The soft limit has to start strictly below the hard one, or raise_descriptor_limit returns
    // early and nothing is tested. A hard limit of 4096 gives min(2048, 1024) = 1024; one of 100
    // gives 50. The hard limit stays as it is, since an unprivileged process could not raise it
    // again.
    struct rlimit lowered = {std::min<rlim_t>(original.rlim_max / 2, 1024), original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    raise_descriptor_limit();
    struct rlimit raised = {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, original.rlim_max);
    EXPECT_EQ(raised.rlim_max, original.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

// The switch counts at any position, but other case, a single dash or an attached value such as
// "--mcp=1" does not match.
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
    // Starts a new process per call and closes the conversation with the end of `input`, so an
    // exit code of 0 also shows that the loop stopped by itself at end of input.
    test::ProcessResult run(const std::string& input) {
        // A private configuration directory, so the start-up never touches the user's files.
        return test::run_process(
            {(test::binary_dir() / "src/app/vashel").string(), "--mcp"}, input,
            std::chrono::seconds(30),
            {"HOME=" + m_home.path().string(), "XDG_CONFIG_HOME=" + (m_home / "config").string()});
    }
    // Made anew for each test, but shared by all runs within one test.
    test::TempDir m_home;
};

TEST_F(HeadlessLoop, LinesAndReplies) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    const std::string parse_prefix = R"({"error":{"code":-32700,"message":"parse error: )";
    // Outputs are compared whole, so a case with "" proves that nothing at all was written. A
    // message without an id is a notification and stays unanswered, while an explicit null id is
    // answered with a null id. The "\r\n" case shows that a carriage return before the line feed
    // does no harm.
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
    // In turn: an object cut short, two values on one line, no JSON at all, and nesting 70000
    // levels deep.
    for (const std::string& line :
         {std::string("{\"id\":1"), std::string("{} {}"), std::string("nonsense"), deep_id}) {
        auto result = run(line + "\n");
        EXPECT_EQ(result.exit_code, 0);
        auto reply = parse_json(result.out);
        // Must hold before the checks below: they dereference the reply and take the last
        // character of the output, which needs it to be non-empty.
        ASSERT_TRUE(reply.has_value()) << result.out;
        EXPECT_EQ(result.out.back(), '\n');
        EXPECT_EQ(reply->at("error").at("code"), -32700);
        // Null even for the input that starts with "id":1, because a line that does not parse
        // yields no id to answer with.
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
    // 18 bytes before the name, 100000 in it and 3 after make 100021 bytes, so LineReader needs at
    // least 13 fills of its 8192-byte buffer to put the line together. The unknown method name
    // comes back in the error message, which shows that no piece was lost or doubled.
    std::string big = "{\"id\":1,\"method\":\"" + std::string(100000, 'a') + "\"}\n";
    auto result = run(big);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find(std::string(100000, 'a')), std::string::npos);

    // Invalid UTF-8 ends the loop even though a valid request follows.
    auto stopped = run("{\"id\":1,\"method\":\"\xff\"}\n{\"id\":2,\"method\":\"m\"}\n");
    EXPECT_EQ(stopped.exit_code, 0);
    // Empty output means that neither the bad line nor the valid request with id 2 was answered.
    EXPECT_EQ(stopped.out, "");
}

// Calls 1 and 3 lack a required argument, call 2 names no known command, and call 4 gives the same
// key twice, which must be refused rather than settled by taking one of the values. The last line
// waits 50 ms for an event that does not come.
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
    // Replies are searched for one by one instead of comparing the whole output, because the
    // driver prints them in the order the calls end.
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
    // Names that need care in JSON: a quote and a backslash, a line feed, a lone byte 0xE9 that is
    // not valid UTF-8, and a character of four UTF-8 bytes.
    for (const std::string& name :
         std::vector<std::string>{"plain.txt", "quote\"and\\back", "new\nline",
                                  std::string("caf\xe9", 4), "\xF0\x9F\x98\x80"}) {
        // The name doubles as the content, so files with names of different length also differ in
        // size: "plain.txt" holds 9 bytes.
        test::write_file(dir / name, name);
    }
    // A directory among the files, so that both kinds of entry are compared.
    std::filesystem::create_directories(dir / "sub");
    const Json call = {{"id", "x\"y"},
                       {"cmd", "transfer_list_local_dir"},
                       {"args", {{"path", dir.path().string()}}}};
    auto result = test::run_process(
        {(test::binary_dir() / "src/app/vashel-invoke").string()}, dump_compact(call) + "\n",
        std::chrono::seconds(30),
        {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string()});
    EXPECT_EQ(result.exit_code, 0);
    // The same directory is listed again in the test process; nothing may change in it between the
    // two listings, or the comparison would fail for the wrong reason.
    auto listing = list_local_dir(dir.path().string());
    ASSERT_TRUE(listing.has_value()) << listing.error();
    const Json line = {{"id", "x\"y"}, {"ok", to_json(listing.value())}};
    // Equality of the whole output also rules out any extra line, such as an event.
    EXPECT_EQ(result.out, dump_compact(line) + "\n");
}

// What the dynamic loader reports of one run (LD_DEBUG written to files in a private directory).
class LoaderReport : public ::testing::Test {
  protected:
    // `what` picks the loader's topic: "libs", "scopes" or "bindings". The caller's variables come
    // first in the list and the fixture's own are added after them.
    test::ProcessResult run(const std::vector<std::string>& argv, const std::string& what,
                            std::vector<std::string> env = {}, const std::string& input = "") {
        env.push_back("HOME=" + m_home.path().string());
        env.push_back("XDG_CONFIG_HOME=" + (m_home / "config").string());
        env.push_back("LD_DEBUG=" + what);
        // The loader appends a dot and the process id to this name, giving one file per process,
        // such as ld.1234. It also keeps the log out of standard error, so `err` holds what the
        // program itself wrote.
        env.push_back("LD_DEBUG_OUTPUT=" + (m_home / "ld").string());
        return test::run_process(argv, input, std::chrono::seconds(30), env);
    }
    // Every line the loader wrote, from all processes of the run.
    std::string report() {
        // Files are joined in directory order, which is unspecified, so callers may rely on the
        // order of lines within one process only.
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(m_home.path())) {
            // Skips whatever else the run left in the home directory, such as the config
            // directory.
            if (entry.path().filename().string().rfind("ld.", 0) != 0) continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }
    static std::string program(const char* name) {
        return (test::binary_dir() / "src/app" / name).string();
    }
    test::TempDir m_home;
};

// Headless work maps no GTK or WebKit; window mode loads them with the window part.
TEST_F(LoaderReport, OnlyWindowModeLoadsTheWindowPart) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool window_part;
    };
    // The headless cases get empty input and so end at once. The last case asks for a window with
    // no display to open it on, which gets far enough to load the libraries.
    const std::vector<Case> cases = {
        {"vashel --mcp", {program("vashel"), "--mcp"}, false},
        {"vashel-invoke", {program("vashel-invoke")}, false},
        {"vashel without a display", {program("vashel")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every symbol bound at load: the window part finds all it needs in the executable.
        auto result = run(c.argv, "libs",
                          {"DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11", "LD_BIND_NOW=1"});
        std::string loaded = report();
        // Without this check an empty report would pass every "not loaded" expectation below.
        ASSERT_NE(loaded.find("calling init:"), std::string::npos) << "no loader report";
        for (const char* library : {"libgtk-3.so", "libwebkit2gtk-4.1.so", "libvashel_window.so"})
            EXPECT_EQ(loaded.find(library) != std::string::npos, c.window_part) << library;
        // Nor do the database and HTTP clients start with any of them.
        for (const char* library : {"libpq.so", "libmariadb.so", "libcurl.so", "libvashel_pg.so",
                                    "libvashel_mysql.so", "libvashel_s3_http.so"})
            EXPECT_EQ(loaded.find(library), std::string::npos) << library;
        if (c.window_part) {
            // The window part was found beside the program and started GTK, which had no display.
            EXPECT_EQ(result.exit_code, 101);
            EXPECT_NE(result.err.find("error while running the application: "), std::string::npos)
                << result.err;
            // With LD_BIND_NOW a symbol missing from the executable fails while the window part is
            // being loaded, and the loader's message would show up here.
            EXPECT_EQ(result.err.find("undefined symbol"), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.exit_code, 0) << result.err;
        }
        // The config directory goes first because filesystem::remove throws on a directory that is
        // not empty. Without this clean-up the next case would read this one's log as well.
        std::filesystem::remove_all(m_home / "config");
        for (const auto& entry : std::filesystem::directory_iterator(m_home.path()))
            std::filesystem::remove(entry.path());
    }
}

// The window part's own libraries are searched before the program's (WebKit loads much faster
// so), unless a library is preloaded: that one must stay what every library binds to.
TEST_F(LoaderReport, TheWindowPartSearchesItsOwnLibrariesFirstUnlessOneIsPreloaded) {
    // `first` is the expected end of the first path in the search scope, as the directory in front
    // of a library may differ.
    struct Case {
        const char* name;
        std::string preload;
        std::string first;
    };
    // An empty LD_PRELOAD preloads nothing. With libz.so.1 preloaded the program itself must lead
    // the scope again.
    const std::vector<Case> cases = {
        {"nothing preloaded", "", "libvashel_window.so"},
        {"a library preloaded", "libz.so.1", program("vashel")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result =
            run({program("vashel")}, "scopes",
                {"DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11", "LD_PRELOAD=" + c.preload});
        EXPECT_EQ(result.exit_code, 101) << result.err;
        std::istringstream lines(report());
        std::string line;
        std::string scope;
        // The loader writes an "object=" line for a library and its scopes on the lines after it.
        // From "scope 0: a b c" the 9 characters of "scope 0: " are cut, leaving "a b c", and the
        // part up to the first space is the object searched first.
        while (std::getline(lines, line)) {
            if (line.find("object=") != std::string::npos &&
                line.find("/libwebkit2gtk-4.1.so") != std::string::npos) {
                std::getline(lines, line);
                scope = line.substr(line.find("scope 0: ") + 9);
                break;
            }
        }
        // An empty scope means the loop found no WebKit line, so there would be nothing to judge.
        ASSERT_FALSE(scope.empty()) << "WebKit was not loaded";
        std::string first = scope.substr(0, scope.find(' '));
        EXPECT_TRUE(first.ends_with(c.first)) << first;
        for (const auto& entry : std::filesystem::directory_iterator(m_home.path()))
            std::filesystem::remove_all(entry.path());
    }
}

// A request that loads the HTTP client and fails at once: nothing listens on the port.
std::string s3_request_line(uint16_t port) {
    const Json call = {{"id", "s3"},
                       {"cmd", "s3_test_connection"},
                       {"args",
                        {{"endpoint", "http://127.0.0.1:" + std::to_string(port)},
                         {"region", ""},
                         {"accessKey", "AK"},
                         {"secretKey", "SK"}}}};
    return dump_compact(call) + "\n";
}

// The first use of each client loads its library into the program, which holds everything the
// library needs of it (every symbol bound at load), and the client then answers.
TEST_F(LoaderReport, EachClientLoadsOnItsFirstUse) {
    const uint16_t port = test::free_port();
    // The driver name serves as the call id too. Both database cases use the same port, where a
    // refused connection is the expected answer.
    auto db_call = [&](const char* driver) {
        const Json call = {{"id", driver},
                           {"cmd", "db_test_connection"},
                           {"args",
                            {{"id", "t"},
                             {"name", "t"},
                             {"driver", driver},
                             {"host", "127.0.0.1"},
                             {"port", port},
                             {"user", "u"}}}};
        return dump_compact(call) + "\n";
    };
    // `answer` is part of the client's own error text: finding it shows that the library was not
    // just loaded but also called.
    struct Case {
        const char* name;
        std::string line;
        std::vector<const char*> loaded;
        std::vector<const char*> not_loaded;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"postgres",
         db_call("postgres"),
         {"libvashel_pg.so", "libpq.so"},
         {"libmariadb.so", "libcurl.so"},
         "Connection refused"},
        {"mysql",
         db_call("mysql"),
         {"libvashel_mysql.so", "libmariadb.so"},
         {"libpq.so", "libcurl.so"},
         "Can't connect to server"},
        {"s3",
         s3_request_line(port),
         {"libvashel_s3_http.so", "libcurl.so"},
         {"libpq.so", "libmariadb.so"},
         "Couldn't connect to server"},
    };
    // A new process for each case, so each one sees a true first use.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At end of input the driver waits for outstanding replies before it exits, so the answer
        // is in the output although the call runs on another thread.
        auto result = run({program("vashel-invoke")}, "libs", {"LD_BIND_NOW=1"}, c.line);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.out.find(c.answer), std::string::npos) << result.out;
        std::string loaded = report();
        for (const char* library : c.loaded)
            EXPECT_NE(loaded.find(library), std::string::npos) << library;
        for (const char* library : c.not_loaded)
            EXPECT_EQ(loaded.find(library), std::string::npos) << library;
        // Otherwise libpq.so from the first case's log would break the "not loaded" check of the
        // second.
        for (const auto& entry : std::filesystem::directory_iterator(m_home.path()))
            std::filesystem::remove_all(entry.path());
    }
}

// The system's libcurl brings its own libssh2: its calls must reach that one, never the copy
// linked into our program.
TEST_F(LoaderReport, TheSystemLibssh2StaysTheOneLibcurlCalls) {
    // Binding at load makes the loader report every function libcurl takes from libssh2; with lazy
    // binding only those really called would appear.
    auto result = run({program("vashel-invoke")}, "bindings", {"LD_BIND_NOW=1"},
                      s3_request_line(test::free_port()));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string bindings = report();
    std::istringstream lines(bindings);
    std::string line;
    int libcurl_to_libssh2 = 0;
    while (std::getline(lines, line)) {
        // Keeps only lines that bind a libssh2 function and mention libcurl, of the form "binding
        // file A [0] to B [0]: normal symbol `libssh2_...'".
        if (line.find("binding file ") == std::string::npos ||
            line.find("libcurl") == std::string::npos ||
            line.find("`libssh2_") == std::string::npos) {
            continue;
        }
        // Skips the 5 characters of "] to ", so `target` starts with the path of the object that
        // provides the function.
        std::string target = line.substr(line.find("] to ") + 5);
        // The space after the path makes it match the whole file name, not a longer one that
        // starts the same way.
        EXPECT_EQ(target.rfind(program("vashel-invoke") + " ", 0), std::string::npos) << line;
        EXPECT_NE(target.find("/libssh2.so"), std::string::npos) << line;
        ++libcurl_to_libssh2;
    }
    // With no matching line the checks in the loop would never have run, and the test would pass
    // without proving anything.
    EXPECT_GT(libcurl_to_libssh2, 0) << "libcurl bound no libssh2 function at all";
}

}  // namespace
}  // namespace vashel
