// The JSON-RPC dispatch line by line, the tool argument decoder, and the two tools on every
// source that needs no SSH server.
#include <gtest/gtest.h>

#include "audit/audit.h"
#include "config/config.h"
#include "core/utf8.h"
#include "mcp/internal/json_text.h"
#include "mcp/internal/mcp_tools.h"
#include "mcp/mcp.h"
#include "ssh/internal/active_sessions.h"
#include "ssh/ssh_registries.h"
#include "terminal/terminal_session.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

std::string reply_to(const std::string& line) {
    auto reply = mcp_reply_line(line);
    return reply ? std::string(reply->text()) : "<none>";
}

// Whole reply lines are compared byte for byte, so member order and spacing count as well as
// content. The first rows fix the order of the checks: a message without `id` gets no reply even
// when its tool arguments are incomplete, and a value that is not an object is refused before its
// content matters.
TEST(McpDispatch, GoldenLines) {
    // The id is null even for the batch [{"id":1,...}]: an array is refused as a whole, and the
    // ids inside it are not looked at.
    constexpr const char* kInvalidRequest =
        R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})";
    struct Case {
        const char* line;
        const char* reply;  // without the line feed; "<none>" for no reply
    };
    // An id of null still counts as present and is answered. Method names are case-sensitive, so
    // PING is unknown, and a method of 7 reads as an empty name. An id may be an object, echoed
    // with sorted keys: {"b":1,"a":2} returns as {"a":2,"b":1}. For `initialize`, three protocol
    // versions are echoed back; an unknown, misspelt, non-string or absent one gets 2025-06-18,
    // and the trailing blank in "2025-06-18 " is enough to make it unknown.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "<none>"},
        {R"({"method":"tools/call","params":{"name":"run_command","arguments":{}}})", "<none>"},
        {R"([{"id":1,"method":"ping"}])", kInvalidRequest},
        {"[]", kInvalidRequest},
        {"null", kInvalidRequest},
        {"42", kInvalidRequest},
        {R"("ping")", kInvalidRequest},
        {"   ", "<none>"},
        {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"a","jsonrpc":"2.0","method":"ping","params":[1]})",
         R"({"id":"a","jsonrpc":"2.0","result":{}})"},
        {R"({"id":1})",
         R"({"error":{"code":-32601,"message":"method not found: "},"id":1,"jsonrpc":"2.0"})"},
        {R"({"id":1,"method":"PING"})",
         R"({"error":{"code":-32601,"message":"method not found: PING"},"id":1,"jsonrpc":"2.0"})"},
        {R"({"id":{"b":1,"a":2},"method":7})",
         R"({"error":{"code":-32601,"message":"method not found: "},"id":{"a":2,"b":1},"jsonrpc":"2.0"})"},
        {R"({"id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"vashel-mcp","version":"1.9.1"}}})"},
        {R"({"id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"vashel-mcp","version":"1.9.1"}}})"},
        {R"({"id":2,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"vashel-mcp","version":"1.9.1"}}})"},
        {R"({"id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"vashel-mcp","version":"1.9.1"}}})"},
        {R"({"id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18 "}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"vashel-mcp","version":"1.9.1"}}})"},
        {R"({"id":2,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"vashel-mcp","version":"1.9.1"}}})"},
        {R"({"id":3,"method":"initialize","params":{"protocolVersion":5}})",
         R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"vashel-mcp","version":"1.9.1"}}})"},
        {R"({"id":4,"method":"initialize"})",
         R"({"id":4,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"vashel-mcp","version":"1.9.1"}}})"},
        {R"({"id":5,"method":"resources/list"})",
         R"({"id":5,"jsonrpc":"2.0","result":{"resources":[]}})"},
        {R"({"id":6,"method":"prompts/list"})",
         R"({"id":6,"jsonrpc":"2.0","result":{"prompts":[]}})"},
        {R"({"id":7,"method":"tools/call"})",
         R"({"error":{"code":-32602,"message":"unknown tool: "},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":8,"method":"tools/call","params":{"name":"rm_rf"}})",
         R"({"error":{"code":-32602,"message":"unknown tool: rm_rf"},"id":8,"jsonrpc":"2.0"})"},
        {R"({"id":9,"method":"tools/call","params":{"name":"run_command","arguments":{}}})",
         R"({"error":{"code":-32602,"message":"invalid params: missing field `session_id`"},"id":9,"jsonrpc":"2.0"})"},
        {R"({"id":10,"method":"tools/call","params":{"name":"run_command"}})",
         R"({"error":{"code":-32602,"message":"invalid params: missing field `session_id`"},"id":10,"jsonrpc":"2.0"})"},
        {R"({"id":11,"method":"tools/call","params":{"name":"run_command","arguments":"ls"}})",
         R"({"error":{"code":-32602,"message":"invalid params: invalid type: string \"ls\", expected struct RunCommandArgs"},"id":11,"jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        std::string expected = c.reply;
        // The table leaves out the line feed that ends a real reply; the marker for no reply must
        // stay without one.
        if (expected != "<none>") expected += "\n";
        EXPECT_EQ(reply_to(c.line), expected) << c.line;
    }
}

// The text after "parse error: " is the parser's own wording, so only the start and the end of the
// reply are fixed. The line does contain an id, but it was cut before it could be parsed, hence
// the null.
TEST(McpDispatch, ParseErrorReplyHasNullId) {
    const std::string reply = reply_to("{\"id\":1,");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(reply.rfind(R"({"error":{"code":-32700,"message":"parse error: )", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"("id":null,"jsonrpc":"2.0"})"), std::string::npos) << reply;
    EXPECT_EQ(reply.back(), '\n');
}

TEST(McpDispatch, ToolDescriptorsAreByteExact) {
    // Raw literals do not process escapes, so the three UTF-8 bytes of the dash sit in an ordinary
    // literal between two raw ones. The backslashes before the quotes around the sudo example
    // belong to the JSON text.
    const std::string expected =
        R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)"
        R"({"description":"List currently-open SSH terminal tabs in Vashel.","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"list_open_connections"},)"
        R"({"description":"Run a shell command on an open SSH connection via a fresh exec channel. Only works against a session_id returned by list_open_connections. There is no PTY and no interactive prompt handling )"
        "\xE2\x80\x94"
        R"( if the command needs input (e.g. a sudo password), construct the command to read from stdin (e.g. \"sudo -S -p '' <cmd>\") and supply that input via the stdin field.",)"
        R"("inputSchema":{"additionalProperties":false,"properties":{"command":{"type":"string"},"session_id":{"type":"string"},"stdin":{"description":"Text written to the command's stdin before EOF, e.g. a sudo password followed by a newline. Never logged.","type":"string"},"timeout_ms":{"minimum":1,"type":"integer"}},"required":["session_id","command"],"type":"object"},"name":"run_command"}]}})"
        "\n";
    EXPECT_EQ(reply_to(R"({"id":1,"method":"tools/list"})"), expected);
    auto parsed = parse_json(expected);
    ASSERT_TRUE(parsed.has_value());
    const std::string description =
        parsed->at("result").at("tools").at(1).at("description").get<std::string>();
    // Counted in bytes after decoding: the dash counts as three and an escaped quote as one. A
    // change to the description's text must update this number along with the literal above.
    EXPECT_EQ(description.size(), 357u);
}

// dump_compact is the reference and mcp_json_text the faster writer, which must not differ from it
// in a single byte.
TEST(McpDispatch, ReplyTextMatchesTheJsonWriter) {
    // The string with \xff is not UTF-8 and takes the fallback to dump_compact. In the long string
    // the first eight letters are skipped as one word; the next word holds the quote at index 13,
    // so bytes 8 to 12 are stepped over singly before the quote is escaped. The numbers include
    // the largest unsigned 64-bit value, and the object has an empty key and empty containers.
    const Json values[] = {
        Json("plain"),
        Json(std::string("ctl \x01\x1f\x7f \b\f\n\r\t \" \\ / \u00e9\u2014\U0001F600")),
        Json(std::string("bad \xff utf-8")),
        // Escapes on and across 8-byte words, and long plain runs.
        Json(std::string(13, 'a') + "\"" + std::string(7, 'b') + "\n\\" + std::string(20, 'c') +
             "\x01" + std::string(8, 'd') + "\x1e\"\t" + std::string(5, '\x1f')),
        Json::parse(R"({"b":[1,-2,3.5,1e300,true,null,{}],"a":{"x":[]},"":"e"})"),
        Json(18446744073709551615ull),
        Json(-9223372036854775807ll),
    };
    for (const Json& value : values)
        EXPECT_EQ(mcp_json_text(value), dump_compact(value)) << dump_compact(value);
}

// The texts whose escaping matters: every control byte, quotes and backslashes on and across
// 8-byte words, multi-byte characters and DEL.
std::vector<std::string> escape_cases() {
    std::string controls;
    // The loop starts at the NUL byte, which a plain C string literal could not carry past its
    // end, so the bytes are pushed one by one.
    for (int c = 0; c < 0x20; ++c)
        controls.push_back(static_cast<char>(c));
    // The last case has six escaped bytes, then 64 plain ones that are skipped as eight whole
    // words, then a backslash at index 70. With fewer than eight bytes left there, it must be
    // caught by the per-byte path.
    return {
        "",
        "plain",
        controls,
        std::string("ctl \x7f \" \\ / \u00e9\u2014\U0001F600"),
        std::string(13, 'a') + "\"" + std::string(7, 'b') + "\n\\" + std::string(20, 'c') + "\x01" +
            std::string(8, 'd') + "\x1e\"\t" + std::string(5, '\x1f'),
        "\\\\\"\"\n\n" + std::string(64, 'x') + "\\",
    };
}

// Escaping at level Two must equal running the JSON writer on its own output. A line feed grows
// from \n to \\n, three characters, and a quote from \" to \\\", four characters.
TEST(McpJsonText, OnePassEscapesMatchTheJsonWriterTwice) {
    for (const std::string& text : escape_cases()) {
        const std::string once = dump_compact(Json(text));
        const std::string twice = dump_compact(Json(once));
        std::string one;
        // The string overload sizes its result with escaped_size before writing. A count too high
        // would leave NUL bytes at the end, and one too low would write past it, so this
        // comparison checks the count as well as the text.
        append_escaped(one, text, EscapeLevels::One);
        EXPECT_EQ('"' + one + '"', once);
        std::string two;
        append_escaped(two, text, EscapeLevels::Two);
        // append_escaped writes bodies without quotes, so both pairs are added here: the outer
        // quote plain, the inner one already escaped as \".
        EXPECT_EQ("\"\\\"" + two + "\\\"\"", twice) << once;
        ReplyBuffer buffer(16);
        // The buffer overload reserves the worst case and keeps only what was written, a different
        // path from the string overload, so its result is compared separately.
        append_escaped(buffer, text, EscapeLevels::Two);
        EXPECT_EQ(buffer.text(), two);
    }
}

// Each text is cut at two places into three pieces. Both loops include the ends, so empty pieces
// occur too. The verdict must equal that of is_valid_utf8 on the whole text, wherever the cuts
// fall.
TEST(McpJsonText, Utf8StreamAgreesWithWholeValidationAtEveryCut) {
    // Besides valid text there is a byte that cannot occur in UTF-8, a sequence missing its last
    // byte, an overlong form of "/", a surrogate (U+D800) and a value just above the last code
    // point (U+110000).
    const std::string cases[] = {
        "a\u00e9b\u2014c\U0001F600d",     "\U0001F600\U0001F600",  std::string("ok \xff"),
        std::string("\xe2\x82"),          std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
        std::string("x\xf4\x90\x80\x80"), "plain ascii",
    };
    for (const std::string& text : cases) {
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            for (size_t second = cut; second <= text.size(); ++second) {
                // A four-byte character cut after its first and second bytes uses the carry across
                // all three calls: one byte is kept, a second joins it, and the third piece
                // supplies the last two, after which the character is handed on in one go.
                Utf8Stream stream;
                std::string passed;
                // The views point into the piece or into the stream's carry, which the next call
                // may overwrite, so the bytes are appended at once.
                auto take = [&](std::string_view valid) { passed += valid; };
                // The results of feed are ignored on purpose: once the stream has failed, later
                // calls hand nothing on and finish() still returns false.
                stream.feed(std::string_view(text).substr(0, cut), take);
                stream.feed(std::string_view(text).substr(cut, second - cut), take);
                stream.feed(std::string_view(text).substr(second), take);
                const bool valid = is_valid_utf8(text);
                EXPECT_EQ(stream.finish(), valid) << cut << " " << second;
                // What an invalid stream has passed on before failing depends on the cuts:
                // "x\xf4\x90\x80\x80" in one piece passes nothing, but cut after the x it passes
                // "x". Only valid text has a fixed result.
                if (valid) {
                    EXPECT_EQ(passed, text);
                }
            }
        }
    }
}

TEST(McpJsonText, ReplyBufferGrowsInPlaceAndPrependsBeforeItsText) {
    ReplyBuffer small_room(4);
    small_room.append("body");
    // A later prepend lands in front of an earlier one, so the expected text shows them in reverse
    // order. The second one has 21 bytes, more than the 4 the buffer was built with, and must not
    // damage what is already there.
    small_room.prepend("ab");
    small_room.prepend("longer than the room ");
    EXPECT_EQ(small_room.text(), "longer than the room abbody");
    ReplyBuffer big;
    // Nine pieces of 1 MiB and one brace make 9437185 bytes. The brace is prepended after the
    // growth, which shows that the space before the text survives it.
    const std::string piece(1 << 20, 'p');
    for (int i = 0; i < 9; ++i)
        big.append(piece);  // past the first reservation, more than once
    big.prepend("{");
    EXPECT_EQ(big.size(), 9u * piece.size() + 1);
    EXPECT_EQ(big.text().substr(0, 3), "{pp");
    // Moving must carry the whole text over to the new buffer; the old one is not used again.
    ReplyBuffer moved = std::move(big);
    EXPECT_EQ(moved.size(), 9u * piece.size() + 1);
}

TEST(RunCommandArgsDecoding, ObjectAndArrayForms) {
    struct Case {
        const char* arguments;
        // A fragment of the message, searched for anywhere in it, so that the decoder's further
        // wording may change without breaking the test.
        const char* error;  // empty when it decodes
        std::optional<std::string> stdin_text;
        std::optional<uint64_t> timeout_ms;
    };
    // An explicit null for an optional field means the same as leaving it out. A timeout of 0
    // decodes as 0, because the range is applied later by effective_timeout_ms, while negative,
    // fractional and quoted numbers are refused here. In the array form the position decides the
    // field, so ["s","ls","in",5] sets stdin and then the timeout, and lengths 1 and 5 fall
    // outside the accepted 2 to 4.
    const Case cases[] = {
        {R"({"session_id":"s","command":"ls"})", "", std::nullopt, std::nullopt},
        {R"({"session_id":"s","command":"ls","extra":1,"stdin":null,"timeout_ms":null})", "",
         std::nullopt, std::nullopt},
        {R"({"session_id":"s","command":"ls","stdin":"pw\n","timeout_ms":0})", "", "pw\n", 0},
        {R"(["s","ls"])", "", std::nullopt, std::nullopt},
        {R"(["s","ls","in",5])", "", "in", 5},
        {R"({"command":"ls"})", "missing field `session_id`", std::nullopt, std::nullopt},
        {R"({"session_id":"s"})", "missing field `command`", std::nullopt, std::nullopt},
        {R"({"session_id":1,"command":"ls"})", "invalid type", std::nullopt, std::nullopt},
        {R"({"session_id":"s","command":"ls","stdin":3})", "invalid type", std::nullopt,
         std::nullopt},
        {R"({"session_id":"s","command":"ls","timeout_ms":-1})", "timeout_ms", std::nullopt,
         std::nullopt},
        {R"({"session_id":"s","command":"ls","timeout_ms":1.5})", "timeout_ms", std::nullopt,
         std::nullopt},
        {R"({"session_id":"s","command":"ls","timeout_ms":"5"})", "timeout_ms", std::nullopt,
         std::nullopt},
        {R"(["s"])", "invalid length 1", std::nullopt, std::nullopt},
        {R"(["s","ls",null,1,2])", "invalid length 5", std::nullopt, std::nullopt},
        {"null", "invalid type: null", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // value() relies on the table holding valid JSON; the failures under test come from the
        // decoder, not from the parser.
        auto args = decode_run_command_args(parse_json(c.arguments).value());
        if (*c.error != '\0') {
            ASSERT_FALSE(args.has_value()) << c.arguments;
            EXPECT_NE(args.error().find(c.error), std::string::npos)
                << c.arguments << ": " << args.error();
            continue;
        }
        ASSERT_TRUE(args.has_value()) << c.arguments << ": " << args.error();
        EXPECT_EQ(args->session_id, "s");
        EXPECT_EQ(args->command, "ls");
        EXPECT_EQ(args->stdin_text, c.stdin_text) << c.arguments;
        EXPECT_EQ(args->timeout_ms, c.timeout_ms) << c.arguments;
    }
}

TEST(RunCommandLimits, EffectiveTimeoutAndPreview) {
    EXPECT_EQ(effective_timeout_ms(std::nullopt), 30000u);
    EXPECT_EQ(effective_timeout_ms(0), 1u);
    EXPECT_EQ(effective_timeout_ms(1), 1u);
    // Values above the limit are cut to 300000. UINT64_MAX is included because arithmetic on it,
    // or a narrower type, could wrap round to a small timeout.
    EXPECT_EQ(effective_timeout_ms(10000000), 300000u);
    EXPECT_EQ(effective_timeout_ms(UINT64_MAX), 300000u);

    const std::string exact(200, 'x');
    // Exactly 200 characters are still returned unchanged; the ellipsis appears only when
    // something was cut off.
    EXPECT_EQ(command_preview(exact), exact);
    EXPECT_EQ(command_preview(std::string(250, 'y')), std::string(200, 'y') + "\u2026");
    // Characters, not bytes: 201 two-byte characters keep 200 of them.
    std::string wide;
    for (int i = 0; i < 201; ++i)
        wide += "\u00e9";
    // The input has 402 bytes, and the 200 characters kept take 400 of them. A cut by bytes at 200
    // would leave only 100 characters here, and at an odd offset would split one.
    EXPECT_EQ(command_preview(wide), wide.substr(0, 400) + "\u2026");
}

// A terminal that does nothing, to stand for an open tab in the registry.
class IdleTerminal : public TerminalSession {
  public:
    Status write(std::string_view) override { return {}; }
    Status resize(uint16_t, uint16_t) override { return {}; }
    void set_paused(bool) override {}
    void close() override {}
    Expected<std::string> cwd() override { return std::string("/"); }
};

// Provides the sources that the tools consult: open terminals, their SSH details, the
// active-sessions file and the saved configuration. The first two are registries that outlive a
// single test, so each test must leave them empty; the files go into private directories.
class McpTools : public ::testing::Test {
  protected:
    // Terminals are closed by the ids noted at opening, and failures to close are ignored. The SSH
    // details are cleared as a whole, which also removes records such as "gone" that have no
    // terminal.
    void TearDown() override {
        for (const std::string& id : m_terminals)
            (void)close_terminal_session(id);
        auto info = lock_mcp_session_info();
        if (info.has_value()) (*info)->clear();
    }

    void open_terminal(const std::string& id) {
        auto guard = terminal_sessions().lock();
        // A failed ASSERT in a helper leaves only the helper, not the test, so the test would go
        // on without the terminal. The id is noted after the insertion, still under the lock.
        ASSERT_TRUE(guard.has_value());
        (void)terminal_sessions_insert(**guard, id, std::make_unique<IdleTerminal>());
        m_terminals.push_back(id);
    }

    // Host, port and user are derived in a fixed way, which the expected listings rely on: "ssh-1"
    // gives host "hssh-1", port 2200 and user "u".
    void record_ssh(const std::string& id, std::optional<std::string> name) {
        SshConnectionInput input;
        input.name = std::move(name);
        input.host = "h" + id;
        input.port = 2200;
        input.user = "u";
        auto guard = lock_mcp_session_info();
        ASSERT_TRUE(guard.has_value());
        mcp_session_info_insert(**guard, id, make_ssh_connect_request(input));
    }

    void write_active_sessions(const std::string& text) {
        std::filesystem::create_directories(m_dirs.config_dir());
        test::write_file(m_dirs.config_dir() / "active-sessions.json", text);
        // Holding this lock stands for a living window; without it the entries of the file are not
        // listed. It is taken at the first call and kept, so later calls can rewrite the file
        // under the same lock.
        if (!m_window) m_window.emplace(active_sessions_lock_path());
    }

    void save_connections(std::vector<ConfigConnection> connections) {
        // Starts from the defaults and not from the stored configuration, so a second call would
        // not keep the connections of the first.
        VashelConfig config = default_config();
        config.connections = std::move(connections);
        ASSERT_TRUE(save_config(config).has_value());
    }

    static ConfigConnection saved(std::string id, std::string name, bool headless) {
        ConfigConnection c;
        c.id = std::move(id);
        c.name = std::move(name);
        c.host = "saved.example";
        c.port = 22;
        c.user = "ops";
        c.security_type = "password";
        c.allow_mcp_headless = headless;
        return c;
    }

    std::vector<AuditEvent> audit() { return read_audit_events(100).value(); }

    // Members are destroyed in reverse order, so the lock in m_window is released before m_dirs is
    // destroyed. Keep m_dirs declared first.
    test::PrivateConfigDirs m_dirs;
    std::vector<std::string> m_terminals;
    std::optional<test::SharedFileLock> m_window;  // a window process that wrote the file
};

TEST_F(McpTools, ListingWithoutSourcesIsEmpty) {
    // An empty listing is an empty array, not an error, and it is still audited. The event belongs
    // to no connection, hence the user "-" and the absent session id.
    EXPECT_EQ(list_open_connections(), "[]");
    auto events = audit();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "mcp_list_connections");
    EXPECT_EQ(events[0].detail, "MCP listed 0 connection(s)");
    EXPECT_EQ(events[0].user, "-");
    EXPECT_FALSE(events[0].session_id.has_value());
}

// The expected order is open terminals, then the file, then saved connections, and the first
// source to name an id wins. "ssh-1" therefore shows the terminal's details and not "dup" from the
// file.
TEST_F(McpTools, ListingMergesTheThreeSources) {
    open_terminal("local");  // a local shell: no SSH details, never listed
    open_terminal("ssh-1");  // open SSH terminal without a display name
    record_ssh("ssh-1", "");
    record_ssh("gone", "Gone");  // its terminal has closed: only the file may list it
    write_active_sessions(R"([
      {"sessionId":"ssh-1","name":"dup","host":"x","port":1,"user":"x","securityType":"password"},
      {"sessionId":"gone","name":"","host":"g","port":2,"user":"gu","securityType":"key"}])");
    // "gone" repeats an id from the file and must not appear twice. "c3" is left out because it
    // does not allow headless use, so four rows remain from the three sources.
    save_connections({saved("gone", "", true), saved("c1", "", true), saved("c2", "Named", true),
                      saved("c3", "Hidden", false)});
    // An empty name becomes user@host for terminals and saved connections, but an entry from the
    // file keeps its empty name, as the row for "gone" shows.
    EXPECT_EQ(
        list_open_connections(),
        R"([{"sessionId":"ssh-1","name":"u@hssh-1","host":"hssh-1","user":"u","port":2200},)"
        R"({"sessionId":"gone","name":"","host":"g","user":"gu","port":2},)"
        R"({"sessionId":"c1","name":"ops@saved.example","host":"saved.example","user":"ops","port":22},)"
        R"({"sessionId":"c2","name":"Named","host":"saved.example","user":"ops","port":22}])");
    EXPECT_EQ(audit()[0].detail, "MCP listed 4 connection(s)");
}

TEST_F(McpTools, TabsOfEndedWindowsAreNotListed) {
    write_active_sessions(R"([
      {"sessionId":"gone","name":"","host":"g","port":2,"user":"gu","securityType":"key"}])");
    EXPECT_EQ(list_open_connections(),
              R"([{"sessionId":"gone","name":"","host":"g","user":"gu","port":2}])");
    // Only the lock goes; the file with its entry stays on disk. The entry must disappear all the
    // same, so the file's content alone does not prove that a tab is open.
    m_window.reset();  // the window has ended, closed or killed
    EXPECT_EQ(list_open_connections(), "[]");
    // Running a command must apply the same rule as listing: the stale id is treated as unknown,
    // not as a connection to try.
    auto out = run_command(RunCommandArgs{"gone", "ls", std::nullopt, std::nullopt});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "session_id gone is not an open connection and not found in config");
}

TEST_F(McpTools, OneMalformedActiveSessionEmptiesTheFile) {
    // The first file has one good entry beside one whose port 70000 exceeds 65535; the good one
    // must not be listed either. The second has text after the array, and the third is an object
    // where an array is expected.
    const char* files[] = {
        R"([{"sessionId":"a","name":"","host":"h","port":1,"user":"u","securityType":"key"},
            {"sessionId":"b","name":"","host":"h","port":70000,"user":"u","securityType":"key"}])",
        R"([{"sessionId":"a","name":"","host":"h","port":1,"user":"u","securityType":"key"}] x)",
        R"({"sessionId":"a"})",
    };
    for (const char* text : files) {
        write_active_sessions(text);
        EXPECT_EQ(list_open_connections(), "[]") << text;
    }
}

TEST_F(McpTools, RunCommandLookupFailures) {
    open_terminal("local");
    save_connections({saved("closed", "Closed", false)});
    struct Case {
        const char* session_id;
        std::string error;
    };
    // Three different reasons: a terminal is open but has no SSH details, the id is known nowhere,
    // or the connection is saved but neither open nor allowed for headless use.
    const Case cases[] = {
        {"local", "session_id not found in mcp session info"},
        {"nowhere", "session_id nowhere is not an open connection and not found in config"},
        {"closed", "session_id is not open and headless access is not allowed for this connection"},
    };
    for (const Case& c : cases) {
        auto out = run_command(RunCommandArgs{c.session_id, "secret-free ls", "pw", std::nullopt});
        ASSERT_FALSE(out.has_value()) << c.session_id;
        EXPECT_EQ(out.error(), c.error);
    }
    // Only the refusal is audited; stdin reaches no detail.
    auto events = audit();
    // Three runs leave one event, for the saved connection that was refused. Its detail quotes the
    // command but not the "pw" passed as stdin, and comparing the whole text would expose a leak.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "mcp_command_denied");
    EXPECT_EQ(events[0].detail,
              "MCP tried to run a command on connection closed, which is not open and headless "
              "not allowed: secret-free ls");
    EXPECT_EQ(events[0].session_id, "closed");
}

TEST_F(McpTools, BrokenConfigurationIsTheLoadError) {
    std::filesystem::create_directories(m_dirs.config_dir());
    // The bracket opens a YAML list that is not closed, so loading fails in the parser.
    test::write_file(m_dirs.config_dir() / "config.yaml", "version: [");
    auto out = run_command(RunCommandArgs{"x", "ls", std::nullopt, std::nullopt});
    ASSERT_FALSE(out.has_value());
    // The id "x" is not open, so the lookup has to reach the configuration. The failure is
    // reported under its own prefix and not as an unknown session; what follows the prefix is left
    // open.
    EXPECT_EQ(out.error().rfind("config load: ", 0), 0u) << out.error();
    EXPECT_EQ(list_open_connections(), "[]");  // the source is skipped
}

TEST_F(McpTools, ToolResultsOfFailedRuns) {
    // A tool that ran and failed is expected to give a JSON-RPC result with isError true, not an
    // `error` member as bad arguments do. The arguments are in array form, which also takes that
    // form through the full dispatch.
    const std::string reply = reply_to(
        R"({"id":1,"method":"tools/call","params":{"name":"run_command","arguments":["nope","ls"]}})");
    EXPECT_EQ(
        reply,
        R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"session_id nope is not an open connection and not found in config","type":"text"}],"isError":true}})"
        "\n");
    // The listing tool takes no arguments, so even the number 5 must not make it fail. Its array
    // arrives as the string "[]" inside the text content, not as nested JSON.
    EXPECT_EQ(
        reply_to(
            R"({"id":2,"method":"tools/call","params":{"name":"list_open_connections","arguments":5}})"),
        R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"[]","type":"text"}],"isError":false}})"
        "\n");
}

}  // namespace
}  // namespace vashel
