// The document's readers and writers: golden texts, round trips through every form, the
// differences between the three readers, and the YAML writer's choice of text style.
// Records are built with partial aggregate initialisers; the rest take their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/internal/document.h"
#include "config/internal/yaml_tree.h"

namespace vashel {
namespace {

using config_internal::ReadMode;

// The value-tree reader, as the store uses it after parsing config.yaml.
Expected<VashelConfig> read_tree(std::string_view text) {
    // Parsing gives a list of documents. The parser's error text is passed on unchanged, so cases
    // can match it the same way as an error from the later steps.
    auto documents = config_internal::parse_yaml_documents(text);
    if (!documents.has_value()) return unexpected(documents.error());
    // Text that holds no document yields the default configuration rather than an error. The check
    // must come before front(), which needs at least one element.
    if (documents->empty()) return default_config();
    // Duplicates are looked for over the parsed tree before any field is matched, so a repeated
    // key fails even when no record knows it. `x: 1` twice gives "duplicate entry" here, while the
    // text reader accepts it.
    VASHEL_TRY(config_internal::check_duplicate_keys(*documents->front()));
    // Only the first document is deserialised; any further ones are ignored on this path, unlike
    // in the text reader, which reports "more than one document".
    return config_internal::deserialize_config_from_value(*documents->front());
}

// Bad JSON syntax returns from the parse step with its error; only a well-formed value reaches the
// deserialiser.
Expected<VashelConfig> read_json_text(std::string_view text) {
    VASHEL_ASSIGN_OR_RETURN(Json value, parse_json(text));
    return deserialize_config_json(value);
}

// Sends one input down one of three paths, so a table of cases can name its reader as data. Text
// goes straight to the public YAML function, Tree through the parse, duplicate check and value
// steps of read_tree, and Json through the JSON parser.
Expected<VashelConfig> read_in(ReadMode mode, std::string_view text) {
    switch (mode) {
        case ReadMode::Text: return deserialize_config_yaml(text);
        case ReadMode::Tree: return read_tree(text);
        case ReadMode::Json: return read_json_text(text);
    }
    // Reached only for a value outside the three enumerators. With no default label in the switch,
    // a compiler's switch warning can still point out a newly added mode.
    return unexpected("unknown mode");
}

// Labels a failure with its reader; loops over several modes would otherwise not show which one
// broke.
const char* mode_name(ReadMode mode) {
    switch (mode) {
        case ReadMode::Text: return "yaml text";
        case ReadMode::Tree: return "yaml tree";
        case ReadMode::Json: return "json";
    }
    return "?";
}

// A document with every record and every settings key set.
VashelConfig full_document() {
    // The values here are paired with kFullYaml, so a change to one needs the same change in the
    // other. Many sit on an edge (zero, false, empty text, the largest value of a type), because a
    // writer that mistook such a value for "not set" would drop the key and fail the comparison.
    VashelConfig c;
    // The first group has no parent and its YAML has no `parent` key; the second has one. Both the
    // absent and the present form of the optional field are covered.
    c.groups = {{"g1", "Équipe", std::nullopt}, {"g2", "Sub", std::string("g1")}};
    ConfigConnection ssh{"c1", "web 1", "10.0.0.1", 2222, "deploy", "key"};
    ssh.group_id = "g1";
    ssh.key_path = "~/.ssh/id_ed25519";
    ssh.vault_id = "v1";
    // 18446744073709551615 fits neither a signed 64-bit integer nor a double exactly, so a reader
    // or writer passing it through either type would change it.
    ssh.keep_alive_interval_ms = UINT64_MAX;
    ssh.max_keep_alive_count = UINT32_MAX;
    // An optional number set to zero differs from one left unset: it must appear as
    // `readyTimeoutMs: 0`.
    ssh.ready_timeout_ms = 0;
    ssh.detected_os_code = "deb";
    ssh.connection_type = "ssh";
    // Set but empty is also different from unset, and is written as `s3Endpoint: ''`. Left plain,
    // the empty value would read as null in YAML.
    ssh.s3_endpoint = "";
    ssh.s3_region = "eu-west-1";
    ssh.s3_subtype = "aws";
    ssh.s3_access_key = "AKIA";
    ssh.s3_bucket = "bucket";
    ssh.ftp_host = "ftp.example";
    ssh.ftp_port = 21;
    ssh.ftp_user = "anonymous";
    // An optional boolean holding false still counts as set, so the key is written.
    ssh.allow_mcp_headless = false;
    // Only the six leading fields are given, so the writer must leave out the optional keys. The
    // name looks like a number and has to be quoted: the tree reader rejects a plain 8080 where
    // text is expected.
    ConfigConnection minimal{"c2", "8080", "", 22, "root", "password"};
    c.connections = {ssh, minimal};
    c.vault = VaultBlob{"c2FsdA==", "bm9uY2U=", "Y2lwaGVy"};
    c.known_hosts = {{"10.0.0.1", 2222, "AAAA+/=="}};
    // The second shortcut has no keys. It stays in the list with `keys: []` instead of being
    // dropped or losing the key.
    c.shortcuts = {{"new-tab", {"Ctrl+T", "Cmd+T"}}, {"none", {}}};
    c.terminal_settings = TerminalSettings{false, "/bin/zsh", "Fira Code", 14, "block", 0, true};
    c.file_transfer_settings = FileTransferSettings{true, false, 0};
    // The tag "true" must be quoted to stay text. The command has a line indented deeper than its
    // first and ends in one line break, so it tests that a literal block keeps both the extra
    // spaces and the final break.
    c.snippets = {{"s1", "disk", "free space", {"ops", "true"}, "df -h\n  | sort\n"},
                  {"s2", "plain", std::nullopt, {}, "ls"}};
    c.appearance_settings = AppearanceSettings{"t1", "dark", "auto", 65535};
    PortForwardConfig pf{"p1", "db", "tunnel", "c1", TunnelKind::Remote};
    pf.listen_host = "127.0.0.1";
    // Zero here and 65535 for the remote port are the two ends of the unsigned 16-bit range.
    pf.listen_port = 0;
    pf.remote_host = "db.internal";
    pf.remote_port = 65535;
    pf.enabled = true;
    // The second forward repeats the id p1 and names c9, which is not among the connections. Since
    // the document must still round-trip, neither the writers nor the readers may insist on unique
    // ids or on references that resolve.
    c.port_forwards = {pf, PortForwardConfig{"p1", "dup", std::nullopt, "c9", TunnelKind::Dynamic}};
    c.audit_settings = AuditSettings{10};
    c.connection_settings = ConnectionSettings{"focus", 5001, 20000, true, true};
    c.mcp_settings = McpSettings{true};
    ConfigDbConnection db{"d1", "pg", "postgres", "localhost", 5432, "app"};
    db.database = "app";
    db.ssl = "require";
    db.vault_id = "v2";
    db.password = "s3cret";
    c.db_connections = {db};
    c.db_client_settings = DbClientSettings{50, 20, 0};
    // The startup view is a tilde as text, which has to be quoted because a plain one is null in
    // YAML. The negative duration shows that this field is signed.
    c.general_settings = GeneralSettings{"~", false, true, -5};
    return c;
}

// The exact bytes expected for full_document(), including key order, the final line break and list
// dashes level with their parent key. The text starts right after the opening parenthesis, since a
// break there would become part of the string.
constexpr std::string_view kFullYaml = R"(version: 2
groups:
- id: g1
  name: Équipe
- id: g2
  name: Sub
  parent: g1
connections:
- id: c1
  name: web 1
  host: 10.0.0.1
  port: 2222
  user: deploy
  securityType: key
  groupId: g1
  keyPath: ~/.ssh/id_ed25519
  vaultId: v1
  keepAliveIntervalMs: 18446744073709551615
  maxKeepAliveCount: 4294967295
  readyTimeoutMs: 0
  detectedOsCode: deb
  connectionType: ssh
  s3Endpoint: ''
  s3Region: eu-west-1
  s3Subtype: aws
  s3AccessKey: AKIA
  s3Bucket: bucket
  ftpHost: ftp.example
  ftpPort: 21
  ftpUser: anonymous
  allowMcpHeadless: false
- id: c2
  name: '8080'
  host: ''
  port: 22
  user: root
  securityType: password
vault:
  salt: c2FsdA==
  nonce: bm9uY2U=
  ciphertext: Y2lwaGVy
knownHosts:
- host: 10.0.0.1
  port: 2222
  fingerprint: AAAA+/==
shortcuts:
- action: new-tab
  keys:
  - Ctrl+T
  - Cmd+T
- action: none
  keys: []
terminalSettings:
  enableWebgl: false
  localShell: /bin/zsh
  fontFamily: Fira Code
  fontSize: 14
  cursorStyle: block
  scrollbackLines: 0
  audibleBell: true
fileTransferSettings:
  doubleClickToOpenDirectory: true
  enterToRenameFileOrDirectory: false
  maxParallelJobTransferQueue: 0
snippets:
- id: s1
  label: disk
  description: free space
  tags:
  - ops
  - 'true'
  command: |
    df -h
      | sort
- id: s2
  label: plain
  tags: []
  command: ls
appearanceSettings:
  themeId: t1
  theme: dark
  colorScheme: auto
  appZoomLevel: 65535
portForwards:
- id: p1
  label: db
  description: tunnel
  connectionId: c1
  kind: remote
  listenHost: 127.0.0.1
  listenPort: 0
  remoteHost: db.internal
  remotePort: 65535
  enabled: true
- id: p1
  label: dup
  connectionId: c9
  kind: dynamic
auditSettings:
  maxAuditLogLines: 10
connectionSettings:
  duplicateTabBehavior: focus
  keepAliveIntervalMs: 5001
  connectionTimeoutMs: 20000
  autoReconnect: true
  compression: true
mcpSettings:
  enabled: true
dbConnections:
- id: d1
  name: pg
  driver: postgres
  host: localhost
  port: 5432
  user: app
  database: app
  ssl: require
  vaultId: v2
  password: s3cret
dbClientSettings:
  defaultPageSize: 50
  maxPoolSizePerConnection: 20
  queryTimeoutMs: 0
generalSettings:
  startupView: '~'
  confirmBeforeDisconnect: false
  rememberVault: true
  rememberVaultDuration: -5
)";

// Groups, connections and appearanceSettings are written even when empty, while the other sections
// disappear at their defaults. Both output forms are pinned, so a change to the omission rule
// shows up in each.
TEST(ConfigGolden, DefaultDocument) {
    EXPECT_EQ(*serialize_config_yaml(default_config()),
              "version: 2\ngroups: []\nconnections: []\nappearanceSettings: {}\n");
    EXPECT_EQ(dump_compact(to_json(default_config())),
              R"({"version":2,"groups":[],"connections":[],"appearanceSettings":{}})");
}

// One comparison of the whole text covers order, indentation, quoting and the absence of unset
// keys. An added field that is set in full_document() must be added to the golden text too.
TEST(ConfigGolden, FullDocumentYaml) {
    EXPECT_EQ(*serialize_config_yaml(full_document()), kFullYaml);
}

// Checks the start, one escaped text and the end instead of the whole JSON. The last fragment
// closes both the section and the root object, which also proves that generalSettings comes last.
TEST(ConfigGolden, FullDocumentJsonKeepsOrderAndEscapes) {
    const std::string json = dump_compact(to_json(full_document()));
    EXPECT_TRUE(json.starts_with(R"({"version":2,"groups":[{"id":"g1","name":"Équipe"},)")) << json;
    // In a raw string `\n` is a backslash and a letter, so this looks for the escaped form in the
    // output and not for real line breaks.
    EXPECT_NE(json.find(R"("command":"df -h\n  | sort\n")"), std::string::npos);
    EXPECT_NE(json.find(R"("generalSettings":{"startupView":"~","confirmBeforeDisconnect":false,)"
                        R"("rememberVault":true,"rememberVaultDuration":-5}})"),
              std::string::npos);
    VashelConfig tab = default_config();
    tab.groups = {{"g", "a\tb\x01", std::nullopt}};
    EXPECT_EQ(dump_compact(to_json(tab)),
              R"({"version":2,"groups":[{"id":"g","name":"a\tb\u0001"}],"connections":[],)"
              R"("appearanceSettings":{}})");
}

// The same record must come back equal from YAML text, from the YAML tree and from JSON. Equality
// covers the whole record, so a field that a reader forgets fails here as long as full_document()
// sets it to something other than its default.
TEST(ConfigRoundTrip, FullDocumentThroughEveryReader) {
    const VashelConfig original = full_document();
    const std::string yaml = *serialize_config_yaml(original);
    const std::string json = dump_compact(to_json(original));
    for (ReadMode mode : {ReadMode::Text, ReadMode::Tree}) {
        auto read = read_in(mode, yaml);
        // A fatal assertion is needed because the next line dereferences the result, which holds
        // no value after an error.
        ASSERT_TRUE(read.has_value()) << mode_name(mode) << ": " << read.error();
        EXPECT_EQ(*read, original) << mode_name(mode);
    }
    auto from_json = read_json_text(json);
    ASSERT_TRUE(from_json.has_value()) << from_json.error();
    EXPECT_EQ(*from_json, original);
    // Writing the record that came from JSON must give the first YAML byte for byte, so crossing
    // between the forms loses nothing the writer can show.
    EXPECT_EQ(*serialize_config_yaml(*from_json), yaml);
}

// Which sections the writers leave out, and what reads back.
TEST(ConfigWriter, SectionOmission) {
    // The edit is a plain function pointer, so its lambdas cannot capture anything. The two lists
    // name top-level keys only, and a key in neither list is not checked.
    struct Case {
        const char* name;
        void (*edit)(VashelConfig&);
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // A section may be left out only if its absence reads back as the same value. A default
    // document has WebGL on, but TerminalSettings{} has it off, so that case must write the
    // section. Disabled mcpSettings equals what absence gives and vanishes. Audit settings are
    // written even at their defaults, because being present is itself something to keep.
    const std::vector<Case> cases = {
        {"defaults",
         [](VashelConfig&) {},
         {"version", "groups", "connections", "appearanceSettings"},
         {"vault", "knownHosts", "shortcuts", "terminalSettings", "fileTransferSettings",
          "snippets", "portForwards", "auditSettings", "connectionSettings", "mcpSettings",
          "dbConnections", "dbClientSettings", "generalSettings"}},
        {"webgl on with a font size",
         [](VashelConfig& c) { c.terminal_settings.font_size = 14; },
         {"terminalSettings"},
         {}},
        {"terminal settings at key defaults",
         [](VashelConfig& c) { c.terminal_settings = TerminalSettings{}; },
         {"terminalSettings"},
         {}},
        {"mcp disabled",
         [](VashelConfig& c) { c.mcp_settings.enabled = false; },
         {},
         {"mcpSettings"}},
        {"audit at its default but present",
         [](VashelConfig& c) { c.audit_settings = AuditSettings{}; },
         {"auditSettings"},
         {}},
        {"keepalive 5001",
         [](VashelConfig& c) { c.connection_settings.keep_alive_interval_ms = 5001; },
         {"connectionSettings"},
         {}},
        {"one known host",
         [](VashelConfig& c) {
             c.known_hosts.push_back({"h", 22, "f"});
         },
         {"knownHosts"},
         {}},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh default document, so edits do not add up across cases.
        VashelConfig config = default_config();
        c.edit(config);
        const Json json = to_json(config);
        for (const auto& key : c.present)
            EXPECT_TRUE(json.contains(key)) << c.name << ": " << key;
        for (const auto& key : c.absent)
            EXPECT_FALSE(json.contains(key)) << c.name << ": " << key;
        // Reading back checks the other half of the rule: whatever the writer left out has to be
        // filled in with the very value it had.
        for (ReadMode mode : {ReadMode::Text, ReadMode::Tree}) {
            auto back = read_in(mode, *serialize_config_yaml(config));
            ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error();
            EXPECT_EQ(*back, config) << c.name << " " << mode_name(mode);
        }
        EXPECT_EQ(*deserialize_config_json(json), config) << c.name;
    }
    // Only the font size is changed, yet `enableWebgl: true` must be written beside it. A section
    // that is present without that key reads as WebGL off, so leaving it out would turn the
    // setting off on the next load.
    VashelConfig webgl;
    webgl.terminal_settings.font_size = 14;
    EXPECT_NE(serialize_config_yaml(webgl)->find("terminalSettings:\n  enableWebgl: true\n  "
                                                 "fontSize: 14\n"),
              std::string::npos);
}

// The YAML writer's style for texts, and that each reads back unchanged in every reader.
TEST(ConfigWriter, TextStyles) {
    // The expected part begins directly after the colon, so it includes the separating space, the
    // block header if there is one, and the closing line break. Block lines are indented by four:
    // two for the list item's keys and two more for the block.
    struct Case {
        std::string text;
        std::string written;  // what follows "name:" on the group's line(s)
    };
    // Single quotes guard text that would read as another type or as YAML syntax. Inner quotes are
    // doubled, so 'quoted' becomes '''quoted'''. Tabs, control characters, carriage returns and a
    // space before a break need double quotes with escapes. Other multi-line text becomes a
    // literal block: `|-` for no final break, `|` for one, `|+` for more. When the block starts
    // with a space or a break, a digit gives its indentation, as in `|2-`; otherwise leading
    // spaces would be taken for indentation.
    const std::vector<Case> cases = {
        {"", " ''\n"},
        {"plain text", " plain text\n"},
        {"true", " 'true'\n"},
        {"False", " 'False'\n"},
        {"~", " '~'\n"},
        {"null", " 'null'\n"},
        {"123", " '123'\n"},
        {"-7", " '-7'\n"},
        {"0123", " '0123'\n"},
        {"0x1F", " '0x1F'\n"},
        {"0o17", " '0o17'\n"},
        {"1e3", " '1e3'\n"},
        {"2.5", " '2.5'\n"},
        {".inf", " '.inf'\n"},
        {"-.INF", " '-.INF'\n"},
        {".nan", " '.nan'\n"},
        {"1_000", " 1_000\n"},
        {"10.0.0.1", " 10.0.0.1\n"},
        {"yes", " yes\n"},
        {"  leading", " '  leading'\n"},
        {"trailing ", " 'trailing '\n"},
        {"a: b", " 'a: b'\n"},
        {"- item", " '- item'\n"},
        {"#hash", " '#hash'\n"},
        {"it's", " it's\n"},
        {"'quoted'", " '''quoted'''\n"},
        {"tab\there", " \"tab\\there\"\n"},
        {"line\nfeed", " |-\n    line\n    feed\n"},
        {"ends\n", " |\n    ends\n"},
        {"two\n\n", " |+\n    two\n\n"},
        {"  indented\nnext", " |2-\n      indented\n    next\n"},
        {"\nstarts with break", " |2-\n\n    starts with break\n"},
        {"space \nbreak", " \"space \\nbreak\"\n"},
        {"crlf\r\n", " \"crlf\\r\\n\"\n"},
        {"ünïcödé", " ünïcödé\n"},
        {"a:b", " a:b\n"},
        {"key:", " 'key:'\n"},
        {"x #y", " 'x #y'\n"},
        {"x#y", " x#y\n"},
        {"{x}", " '{x}'\n"},
        {"[x]", " '[x]'\n"},
        {"!tag", " '!tag'\n"},
        {"*ref", " '*ref'\n"},
        {"&anchor", " '&anchor'\n"},
        {"%", " '%'\n"},
        {"@at", " '@at'\n"},
        {"`tick", " '`tick'\n"},
        {"---", " '---'\n"},
        {"...", " '...'\n"},
        {"-", " '-'\n"},
        {"?", " '?'\n"},
        {":", " ':'\n"},
        {"-x", " -x\n"},
        {"del\x7f", " \"del\\x7F\"\n"},
        {"nel\u0085", " \"nel\\x85\"\n"},
        {"quote\"back\\", " quote\"back\\\n"},
        {std::string(300, 'x'), " " + std::string(300, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        VashelConfig config = default_config();
        config.groups = {{"g", c.text, std::nullopt}};
        const std::string yaml = *serialize_config_yaml(config);
        // The text sits between fixed lines. A block that ended too early or swallowed a following
        // line would therefore disturb the `connections` line and not go unnoticed.
        const std::string expected = "version: 2\ngroups:\n- id: g\n  name:" + c.written +
                                     "connections: []\nappearanceSettings: {}\n";
        EXPECT_EQ(yaml, expected) << "text: " << c.text;
        for (ReadMode mode : {ReadMode::Text, ReadMode::Tree}) {
            auto back = read_in(mode, yaml);
            ASSERT_TRUE(back.has_value())
                << c.text << " " << mode_name(mode) << ": " << back.error();
            // The golden text alone could pin a wrong style; this shows that the chosen style
            // gives back the original text in both YAML readers.
            EXPECT_EQ(back->groups.at(0).name, c.text) << mode_name(mode);
        }
    }
}

// Texts built from the characters that matter to YAML's styles all read back unchanged.
TEST(ConfigWriter, TrickyTextsReadBack) {
    // The entries are strings, not single characters, because é takes two bytes in UTF-8. Adding
    // it whole keeps each text valid; a split one would be written lossily and could not read back
    // equal.
    const std::vector<std::string> alphabet = {" ", "\n", ":", "#", "-", "'", "\"", "a",  "0",
                                               "1", ".",  "e", "~", "|", ">", "\t", "é",  "!",
                                               "&", "*",  "[", "{", ",", "?", "%",  "\r", "\\"};
    // With a fixed seed, and with the engine's raw output reduced by a remainder, the same 3000
    // texts come up on each run and platform. The standard fixes this engine's sequence, but not
    // the results of its distributions.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Lengths run from 0 to 9, so the empty text is among them.
        const int length = static_cast<int>(random() % 10);
        for (int i = 0; i < length; ++i)
            text += alphabet[random() % alphabet.size()];
        VashelConfig config = default_config();
        config.groups = {{"g", text, std::nullopt}};
        // The same text is tried as a list item and, with an x added, as the last value of a
        // record, besides the group name above. Each place has its own indentation and its own
        // following line. The added x also turns trailing spaces and breaks into inner ones.
        config.snippets = {{"s", "l", std::nullopt, {text}, text + "x"}};
        const std::string yaml = *serialize_config_yaml(config);
        for (ReadMode mode : {ReadMode::Text, ReadMode::Tree}) {
            auto back = read_in(mode, yaml);
            // A fatal check stops at the first failing text and prints the YAML that caused it,
            // instead of flooding the log from later rounds.
            ASSERT_TRUE(back.has_value()) << mode_name(mode) << "\n" << yaml << back.error();
            ASSERT_EQ(*back, config) << mode_name(mode) << "\n" << yaml;
        }
    }
}

TEST(ConfigWriter, InvalidUtf8IsWrittenLossily) {
    VashelConfig config = default_config();
    // The byte 0xFF cannot occur in UTF-8. The writer puts the replacement character U+FFFD in its
    // place, so the four bytes written come back as six: `bad` and the three bytes EF BF BD. Such
    // text does not survive a round trip unchanged.
    config.groups = {{"g", "bad\xff", std::nullopt}};
    auto back = read_tree(*serialize_config_yaml(config));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->groups.at(0).name, "bad\xef\xbf\xbd");
}

// Literal blocks inside list items of nested records keep their text.
TEST(ConfigWriter, BlocksInsideListsReadBack) {
    VashelConfig config = default_config();
    // The texts begin with a break or spaces, or end in two breaks, and are followed by another
    // key or list item. If the indentation digit or the kept final breaks were wrong, the text
    // would change or the next entry would be read as part of it.
    config.snippets = {{"s", "l", "\n lead", {" x\ny", "z\n\n"}, "  two\n lines  x"}};
    const std::string yaml = *serialize_config_yaml(config);
    for (ReadMode mode : {ReadMode::Text, ReadMode::Tree}) {
        auto back = read_in(mode, yaml);
        ASSERT_TRUE(back.has_value()) << yaml << back.error();
        EXPECT_EQ(*back, config) << yaml;
    }
}

// One input for one reader. The error is matched as a substring, so a case may give just the
// telling part, or the full message when the path and position matter too.
struct ReaderCase {
    const char* name;
    ReadMode mode;
    std::string input;
    // Empty: the read succeeds; else a part of the error text.
    std::string error;
};

// Ten levels of nine aliases each: 9^10 nodes once expanded.
std::string alias_bomb() {
    // The lowest level holds nine plain items. Each level above refers nine times to the one
    // below, so a1 stands for 81 items and a2 for 729, while the text itself has only eleven short
    // lines. The reader must stop by counting repetitions, not by the input's size.
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
    // The levels are written upwards because an alias may only refer to an anchor that came
    // earlier. For i = 1 the line is `a1: &a1 [*a0, *a0, ...]` with nine references.
    for (int i = 1; i <= 10; ++i) {
        std::string ref = "*a" + std::to_string(i - 1);
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 9; ++k)
            text += (k == 0 ? "" : ", ") + ref;
        text += "]\n";
    }
    return text;
}

// 100,000 plain connections: more nodes than the reader takes, without a single alias.
std::string large_plain_document() {
    // Each connection is one map with five keys and five values: 11 nodes, or about 1.1 million in
    // all, just over the limit of 1,000,000. Many fewer entries would slip under it. The entries
    // also lack securityType, which is an error of its own, so the expected message shows that the
    // size limit is met first.
    std::string text = "connections:\n";
    for (int i = 0; i < 100000; ++i)
        text += "- {id: c" + std::to_string(i) + ", name: n, host: h, port: 22, user: u}\n";
    return text;
}

// The readers disagree on purpose-built inputs. `groups: ~` fails as text but passes as a tree,
// and a plain 8080 as a name passes as text but fails in the tree and in JSON. Code that switches
// from one reader to another changes which documents load, and this table shows where.
TEST(ConfigReader, DifferencesBetweenReaders) {
    // A complete, valid connection that ends with a line break. A case can append a further key at
    // two spaces, or a new section at the margin, and any error then comes from the added part.
    const std::string conn =
        "connections:\n- id: a\n  name: n\n  host: h\n  port: 22\n  user: u\n"
        "  securityType: key\n";
    // In the JSON array forms, values fill the fields by position. A root array of four passes and
    // the rest take defaults, but with three the vault, fourth in order, is missing and the read
    // fails, though the key may be absent from an object. The short snippet has three items yet
    // reports length 4: the tags, fourth in order, may be missing, so the error comes at the
    // command. Version 7 passes because reading does not judge the version.
    const std::vector<ReaderCase> cases = {
        // Optional values given as null.
        {"vault ~ text", ReadMode::Text, "vault: ~\n", ""},
        {"vault ~ tree", ReadMode::Tree, "vault: ~\n", ""},
        {"vault null json", ReadMode::Json, R"({"vault":null})", ""},
        {"quoted null is not null", ReadMode::Text, "vault: '~'\n",
         "vault: invalid type: string \"~\", expected struct VaultBlob at line 1 column 8"},
        {"tagged null", ReadMode::Text, conn + "  groupId: !!null ~\n", ""},
        {"tagged null with text", ReadMode::Text, conn + "  groupId: !!null x\n", "invalid value"},
        // Lists given as null.
        {"groups empty text", ReadMode::Text, "groups:\n", ""},
        {"groups ~ text", ReadMode::Text, "groups: ~\n",
         "groups: invalid type: null, expected a sequence at line 1 column 9"},
        {"groups ~ tree", ReadMode::Tree, "groups: ~\n", ""},
        {"groups null json", ReadMode::Json, R"({"groups":null})",
         "invalid type: null, expected a sequence"},
        // Records that are not optional given as null.
        {"terminal ~ text", ReadMode::Text, "terminalSettings: ~\n",
         "invalid type: null, expected struct TerminalSettings"},
        {"terminal ~ tree", ReadMode::Tree, "terminalSettings: ~\n", ""},
        {"terminal null json", ReadMode::Json, R"({"terminalSettings":null})",
         "invalid type: null, expected struct TerminalSettings"},
        {"general null json", ReadMode::Json, R"({"generalSettings":null})", ""},
        {"empty list item text", ReadMode::Text, "groups:\n-\n", "missing field `id`"},
        {"null list item tree", ReadMode::Tree, "groups:\n- ~\n", "missing field `id`"},
        // Numbers where text is expected.
        {"number as name text", ReadMode::Text, "groups:\n- id: g\n  name: 8080\n", ""},
        {"number as name tree", ReadMode::Tree, "groups:\n- id: g\n  name: 8080\n",
         "invalid type: integer `8080`, expected a string"},
        {"number as name json", ReadMode::Json, R"({"groups":[{"id":"g","name":8080}]})",
         "invalid type: integer `8080`, expected a string"},
        {"startupView ~ text", ReadMode::Text, "generalSettings:\n  startupView: ~\n", ""},
        {"startupView 123 tree", ReadMode::Tree, "generalSettings:\n  startupView: 123\n",
         "expected a string"},
        // Keys.
        {"duplicate root key text", ReadMode::Text, "version: 2\nversion: 2\n",
         "duplicate field `version`"},
        {"duplicate unknown key tree", ReadMode::Tree, "x: 1\nx: 2\n", "duplicate entry"},
        {"duplicate unknown key text", ReadMode::Text, "x: 1\nx: 2\n", ""},
        {"number key text", ReadMode::Text, "1: x\n", ""},
        {"number key tree", ReadMode::Tree, "1: x\n", "expected field identifier"},
        {"sequence key text", ReadMode::Text, "? [a]\n: x\n", "expected field identifier"},
        {"case differs", ReadMode::Text, "Version: x\n", ""},
        {"missing port", ReadMode::Text,
         "connections:\n- id: a\n  name: n\n  host: h\n  user: u\n"
         "  securityType: key\n",
         "connections[0]: missing field `port` at line 2 column 3"},
        {"missing securityType json", ReadMode::Json,
         R"({"connections":[{"id":"a","name":"n","host":"h","port":1,"user":"u"}]})",
         "missing field `securityType`"},
        // Booleans.
        {"bool True", ReadMode::Tree, "mcpSettings:\n  enabled: True\n", ""},
        {"bool yes", ReadMode::Tree, "mcpSettings:\n  enabled: yes\n",
         "invalid type: string \"yes\", expected a boolean"},
        {"bool quoted", ReadMode::Text, "mcpSettings:\n  enabled: 'true'\n", "expected a boolean"},
        {"bool string json", ReadMode::Json, R"({"mcpSettings":{"enabled":"true"}})",
         "expected a boolean"},
        // Integer spellings and ranges.
        {"hex port", ReadMode::Tree,
         conn + "knownHosts:\n- {host: h, port: 0x16, fingerprint: f}\n", ""},
        {"octal and binary", ReadMode::Text,
         "dbClientSettings:\n  defaultPageSize: 0o17\n  maxPoolSizePerConnection: 0b11\n", ""},
        {"leading zero", ReadMode::Tree, "version: 0123\n",
         "invalid type: string \"0123\", expected u32"},
        {"plus sign", ReadMode::Tree, "version: +2\n", ""},
        {"quoted number", ReadMode::Tree, "version: '2'\n", "expected u32"},
        {"version negative", ReadMode::Text, "version: -1\n",
         "invalid value: integer `-1`, expected u32"},
        {"version too large", ReadMode::Tree, "version: 4294967296\n",
         "invalid value: integer `4294967296`, expected u32"},
        {"version 7 passes", ReadMode::Tree, "version: 7\n", ""},
        {"u8 300", ReadMode::Tree, "fileTransferSettings:\n  maxParallelJobTransferQueue: 300\n",
         "expected u8"},
        {"port fraction", ReadMode::Json,
         R"({"knownHosts":[{"host":"h","port":22.0,"fingerprint":"f"}]})",
         "invalid type: floating point `22.0`, expected u16"},
        {"zoom -1", ReadMode::Json, R"({"appearanceSettings":{"appZoomLevel":-1}})",
         "invalid value: integer `-1`, expected u16"},
        {"duration exponent", ReadMode::Json,
         R"({"generalSettings":{"startupView":"home","confirmBeforeDisconnect":true,)"
         R"("rememberVault":true,"rememberVaultDuration":1.7e12}})",
         "expected i64"},
        {"i64 min", ReadMode::Tree,
         "generalSettings:\n  rememberVaultDuration: -9223372036854775808\n", ""},
        // Tunnel kinds.
        {"kind tag", ReadMode::Tree,
         "portForwards:\n- {id: p, label: l, connectionId: c, kind: !remote }\n", ""},
        {"kind untagged map", ReadMode::Text,
         "portForwards:\n- {id: p, label: l, connectionId: c, kind: {remote: ~}}\n",
         "expected a YAML tag starting with '!'"},
        {"kind capital", ReadMode::Text,
         "portForwards:\n- {id: p, label: l, connectionId: c, kind: Local}\n",
         "unknown variant `Local`, expected one of `local`, `remote`, `dynamic`"},
        {"kind json map", ReadMode::Json,
         R"({"portForwards":[{"id":"p","label":"l","connectionId":"c","kind":{"local":null}}]})",
         ""},
        {"kind json map value", ReadMode::Json,
         R"({"portForwards":[{"id":"p","label":"l","connectionId":"c","kind":{"local":1}}]})",
         "invalid type"},
        {"kind json two keys", ReadMode::Json,
         R"({"portForwards":[{"id":"p","label":"l","connectionId":"c","kind":{"local":null,)"
         R"("remote":null}}]})",
         "invalid value: map, expected map with a single key"},
        {"kind json number", ReadMode::Json,
         R"({"portForwards":[{"id":"p","label":"l","connectionId":"c","kind":1}]})",
         "expected string or map"},
        {"forward missing label first", ReadMode::Json,
         R"({"portForwards":[{"id":"p","connectionId":"c"}]})", "missing field `label`"},
        // Root shapes.
        {"root list", ReadMode::Text, "- a\n", "expected struct VashelConfig"},
        {"root quoted text", ReadMode::Text, "'x'\n", "expected struct VashelConfig"},
        {"root ~ text", ReadMode::Text, "~\n", "expected struct VashelConfig"},
        {"root ~ tree", ReadMode::Tree, "~\n", ""},
        {"comments only", ReadMode::Text, "# nothing\n", ""},
        {"two documents", ReadMode::Text, "a: 1\n---\nb: 2\n", "more than one document"},
        {"deep nesting", ReadMode::Text, std::string(200, '[') + std::string(200, ']'),
         "recursion limit exceeded"},
        {"alias bomb", ReadMode::Tree, alias_bomb(), "repetition limit exceeded"},
        {"large plain document", ReadMode::Tree, large_plain_document(),
         "document too large: more than 1000000 nodes"},
        // JSON array forms.
        {"root array of four", ReadMode::Json, R"([2,[],[],null])", ""},
        {"root array of three", ReadMode::Json, R"([2,[],[]])",
         "invalid length 3, expected struct VashelConfig with 17 elements"},
        {"root array of eighteen", ReadMode::Json,
         "[2,[],[],null,[],[],{},{},[],{},[],null,{},{},[],{},null,1]",
         "invalid length 18, expected fewer elements in array"},
        {"db settings array", ReadMode::Json, R"({"dbClientSettings":[50]})", ""},
        {"general settings of three", ReadMode::Json, R"({"generalSettings":["home",true,false]})",
         "invalid length 3, expected struct GeneralSettings with 4 elements"},
        {"general settings of four", ReadMode::Json,
         R"({"generalSettings":["home",true,false,null]})", ""},
        {"connection settings empty array", ReadMode::Json, R"({"connectionSettings":[]})",
         "invalid length 0, expected struct ConnectionSettings with 5 elements"},
        {"appearance of two", ReadMode::Json, R"({"appearanceSettings":[null,null]})",
         "invalid length 2, expected struct AppearanceSettings with 4 elements"},
        {"connection of 22", ReadMode::Json,
         R"({"connections":[["a","n","h",22,"u","key",null,null,null,null,null,null,null,null,)"
         R"(null,null,null,null,null,null,null,null]]})",
         "invalid length 22, expected struct ConfigConnection with 23 elements"},
        {"snippet short array", ReadMode::Json, R"({"snippets":[["i","l",null]]})",
         "invalid length 4, expected struct Snippet with 5 elements"},
        {"vault array", ReadMode::Json, R"({"vault":["a","b"]})",
         "invalid length 2, expected struct VaultBlob with 3 elements"},
    };
    for (const auto& c : cases) {
        auto read = read_in(c.mode, c.input);
        // An empty expected text has to be handled apart: searching for it succeeds in any string,
        // so the check below would prove nothing.
        if (c.error.empty()) {
            // The error is read only when the check fails, because gtest evaluates the streamed
            // message just in that case.
            EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error();
            continue;
        }
        // The read must have failed before its error can be inspected, so this check is fatal and
        // ends the table at the first unexpected success.
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_NE(read.error().find(c.error), std::string::npos)
            << c.name << ": got " << read.error();
    }
}

// The table above shows only whether a read succeeds; these checks pin the values that come out
// where the readers or the input forms differ.
TEST(ConfigReader, ValuesOfTheDifferences) {
    // A missing terminalSettings section has WebGL on; a present empty one has it off.
    EXPECT_TRUE(deserialize_config_yaml("version: 2\n")->terminal_settings.enable_webgl);
    // An empty value is accepted here although the text reader rejects an explicit `~` for this
    // section. That is why the null form below goes through the tree reader.
    EXPECT_FALSE(deserialize_config_yaml("terminalSettings:\n")->terminal_settings.enable_webgl);
    EXPECT_FALSE(deserialize_config_yaml("terminalSettings: {}\n")->terminal_settings.enable_webgl);
    EXPECT_FALSE(read_tree("terminalSettings: ~\n")->terminal_settings.enable_webgl);
    // Where text is expected, the text reader takes a plain scalar as spelled, so `1` and `true`
    // become strings without quotes.
    EXPECT_EQ(deserialize_config_yaml("groups:\n- id: 1\n  name: true\n")->groups.at(0).name,
              "true");
    // For a text field a plain tilde is kept as the character itself, whereas the check after this
    // one shows the same tilde as the value of the whole section meaning "absent".
    EXPECT_EQ(deserialize_config_yaml("generalSettings:\n  startupView: ~\n")
                  ->general_settings->startup_view,
              "~");
    EXPECT_FALSE(deserialize_config_yaml("generalSettings: ~\n")->general_settings.has_value());
    // An empty map makes the section present with its defaults, unlike null, which leaves it
    // unset. The two must not be merged.
    EXPECT_EQ(*deserialize_config_yaml("generalSettings: {}\n")->general_settings,
              GeneralSettings{});
    EXPECT_EQ(read_tree("version: 0x10\n")->version, 16u);
    auto db = deserialize_config_json(*parse_json(R"({"dbClientSettings":[50]})"));
    // The single array element goes to the first field, and the other two keep their defaults of 5
    // and 30000.
    EXPECT_EQ(db->db_client_settings, (DbClientSettings{50, 5, 30000}));
    // The tag alone selects the kind; the value after it is empty.
    auto kind = read_tree("portForwards:\n- {id: p, label: l, connectionId: c, kind: !remote }\n");
    EXPECT_EQ(kind->port_forwards.at(0).kind, TunnelKind::Remote);
    // Unknown keys, both inside a section and at the root, are accepted and then forgotten, so
    // reading and writing a document drops them. The rewritten section also gains `enableWebgl:
    // false`, the value its missing key was read as, and keeps the explicit font size of 0.
    auto unknown =
        deserialize_config_yaml("terminalSettings:\n  fontWeight: bold\n  fontSize: 0\nExtra: 1\n");
    EXPECT_EQ(*serialize_config_yaml(*unknown),
              "version: 2\ngroups: []\nconnections: []\nterminalSettings:\n  enableWebgl: false\n"
              "  fontSize: 0\nappearanceSettings: {}\n");
    // An ordinary alias is expanded into a full copy: the result is two groups with the same id,
    // which the reader accepts.
    auto alias = read_tree("groups:\n- &g {id: a, name: b}\n- *g\n");
    ASSERT_TRUE(alias.has_value()) << alias.error();
    EXPECT_EQ(alias->groups.size(), 2u);
}

TEST(ConfigRecords, KnownHostEditsAndLookups) {
    // Host a on port 22 appears twice, beside entries that differ only in port or in letter case.
    // This shows that the match uses host and port together and that case matters.
    std::vector<KnownHost> hosts = {
        {"a", 22, "1"}, {"b", 22, "2"}, {"a", 2222, "3"}, {"a", 22, "4"}, {"A", 22, "5"}};
    // Of the two matching entries the earlier one wins, so the answer is "1" and not "4".
    EXPECT_EQ(find_known_host(hosts, "a", 22)->fingerprint, "1");
    EXPECT_FALSE(find_known_host(hosts, "a", 23).has_value());
    // Replacing removes both entries for this host and port and appends the new one at the end, so
    // five entries become four and the others keep their order. Had the later duplicate stayed, it
    // would have come first in a lookup.
    replace_known_host(hosts, "a", 22, "new");
    EXPECT_EQ(hosts, (std::vector<KnownHost>{
                         {"b", 22, "2"}, {"a", 2222, "3"}, {"A", 22, "5"}, {"a", 22, "new"}}));
    // Removing a host that is not in the list is harmless and leaves all four entries.
    remove_known_host(hosts, "c", 22);
    EXPECT_EQ(hosts.size(), 4u);
    remove_known_host(hosts, "A", 22);
    EXPECT_EQ(hosts.size(), 3u);

    // Two connections share an id. The lookup returns the first, and an id that differs in case
    // finds nothing.
    std::vector<ConfigConnection> connections = {{"x", "first", "", 1, "", ""},
                                                 {"x", "second", "", 1, "", ""}};
    EXPECT_EQ(find_connection(connections, "x")->name, "first");
    EXPECT_FALSE(find_connection(connections, "X").has_value());
}

TEST(ConfigRecords, FieldIndex) {
    // The index is the field's position in the record, counted from zero, with the last of the 17
    // root fields at 16. An unknown name gives the number of fields, so a caller must compare
    // against that count before using the result as a position.
    EXPECT_EQ(config_field_index("version"), 0u);
    EXPECT_EQ(config_field_index("vault"), 3u);
    EXPECT_EQ(config_field_index("generalSettings"), 16u);
    // Names are matched with their case, so this spelling counts as unknown and gives 17.
    EXPECT_EQ(config_field_index("GeneralSettings"), 17u);
    EXPECT_EQ(vault_entry_field_index("secret"), 2u);
    EXPECT_EQ(vault_entry_field_index("other"), 3u);
}

TEST(ConfigRecords, VaultPayloadRoundTrip) {
    EXPECT_EQ(*serialize_vault_payload_yaml({}), "entries: []\n");
    // The first entry has an empty name and a multi-line value whose final line break must
    // survive. The second value has quotes and outer spaces, which plain YAML would lose.
    const std::vector<VaultEntry> entries = {
        {"1", "", "-----BEGIN KEY-----\nabc\n-----END KEY-----\n"}, {"2", "pw", " 'x' "}};
    auto back = deserialize_vault_payload_yaml(*serialize_vault_payload_yaml(entries));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, entries);
    // A missing name reads as empty text, but a missing `secret` is an error, as the next check
    // shows.
    EXPECT_EQ(deserialize_vault_payload_yaml("entries:\n- {id: a, secret: s}\n")->at(0).name, "");
    EXPECT_NE(deserialize_vault_payload_yaml("entries:\n- {id: a}\n")
                  .error()
                  .find("missing field `secret`"),
              std::string::npos);
}

}  // namespace
}  // namespace vashel
