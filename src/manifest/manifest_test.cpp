/*
 * Checks the asset tables, the permission tables and the application description against fixed
 * expectations. The asset tests use two tables: a small fixture bundle whose odd files exercise
 * the request fallbacks, and the real front-end bundle, which is compared with its directory on
 * disk. Both directories are read while the tests run, so they must still be in place then. The
 * permission tests resolve the main window's capability through main_grants and then ask the
 * result about single commands and addresses. Many counts are pinned exactly, so adding a command,
 * a grant or an icon means updating numbers here.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <set>

#include "manifest/assets.h"
#include "manifest/description.h"
#include "manifest/internal/siphash.h"
#include "manifest/permissions.h"
#include "testing/test_support.h"

namespace vashel {
// Declared outside the unnamed namespace below so that it keeps external linkage; inside it, the
// same line would declare a different function local to this file.
const EmbeddedAssetTable& fixture_asset_table();
}

namespace vashel {
namespace {

namespace fs = std::filesystem;

// Copies by range, not as a C string, so zero bytes inside binary assets survive and the
// comparisons cover the full length.
std::string as_text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Builds a digest in the quoted form of a Content-Security-Policy source: 32 hash bytes become 44
// Base64 characters, and the prefix of 8 and the closing quote bring the text to 53.
std::string sha256_digest_text(const std::string& bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    // EVP_EncodeBlock also writes a terminating zero, so 45 bytes are needed here; the returned n
    // leaves that zero out.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

TEST(SipHash, MatchesReferenceVectorForTwoFourRounds) {
    // Reference 128-bit output for key 00..0f and the empty message.
    uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    // Key bytes 00 to 07 read as a little-endian word give k0. The rounds are 2 and 4 because the
    // reference vector is for those; the asset table itself hashes with 1 and 3, through the same
    // function.
    Hash128 h = siphash128(k0, k1, "", 0, 2, 4);
    EXPECT_EQ(h.low, 0xe6a825ba047f81a3ULL);
    EXPECT_EQ(h.high, 0x930255c71472f66dULL);
}

struct ServeCase {
    // The path as asked for, which may be empty, percent-encoded or name no file.
    std::string request;
    // The path of the asset that must answer, with its leading slash; it also locates the file on
    // disk.
    std::string found;
    std::string content_type;
};

class FixtureServing : public ::testing::TestWithParam<ServeCase> {};

TEST_P(FixtureServing, FollowsTheServingOrder) {
    const ServeCase& c = GetParam();
    auto served = serve_asset(fixture_asset_table(), c.request);
    // Stops the case here on failure, since the checks below read the value.
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served.value().path, c.found);
    EXPECT_EQ(served.value().content_type, c.content_type);
    // The leading slash is dropped because joining a path that starts at the root would discard
    // the fixture directory.
    std::string on_disk = test::read_file(fs::path(VASHEL_FIXTURE_BUNDLE) / c.found.substr(1));
    // This page holds invalid UTF-8 and is served with replacement characters, so its bytes differ
    // from the disk; a test of its own pins them.
    if (c.found != "/broken.html") {
        EXPECT_EQ(as_text(served.value().bytes), on_disk);
    }
}

// The cases cover exact paths first, then the fallbacks: "/about" finds "/about.html", "/docs"
// finds "/docs/index.html", and "/settings", which has no file, gets the root page.
// "/ASSETS/style.css" ends at the root page too, as paths are case-sensitive, while "%61" is
// decoded to "a". The empty file must be found and not be taken for a missing one.
INSTANTIATE_TEST_SUITE_P(
    Requests, FixtureServing,
    ::testing::Values(ServeCase{"/", "/index.html", "text/html"},
                      ServeCase{"", "/index.html", "text/html"},
                      ServeCase{"/index.html", "/index.html", "text/html"},
                      ServeCase{"/assets/app-AbC_1-xY.js", "/assets/app-AbC_1-xY.js",
                                "text/javascript"},
                      ServeCase{"/assets/style.css", "/assets/style.css", "text/css"},
                      ServeCase{"/settings", "/index.html", "text/html"},
                      ServeCase{"/settings/", "/index.html", "text/html"},
                      ServeCase{"/ASSETS/style.css", "/index.html", "text/html"},
                      ServeCase{"/about", "/about.html", "text/html"},
                      ServeCase{"/docs/", "/docs/index.html", "text/html"},
                      ServeCase{"/docs", "/docs/index.html", "text/html"},
                      ServeCase{"/%61bout.html", "/about.html", "text/html"},
                      ServeCase{"/logo.svg", "/logo.svg", "image/svg+xml"},
                      ServeCase{"/assets/picture.dat", "/assets/picture.dat", "image/png"},
                      ServeCase{"/data.json", "/data.json", "application/json"},
                      ServeCase{"/blob.bin", "/blob.bin", "application/octet-stream"},
                      ServeCase{"/notes.xyz", "/notes.xyz", "text/html"},
                      ServeCase{"/empty.txt", "/empty.txt", "text/plain"},
                      ServeCase{"/broken.html", "/broken.html", "text/html"}));

TEST(FixtureAssets, HtmlWithInvalidUtf8IsServedAsLossyText) {
    auto served = serve_asset(fixture_asset_table(), "/broken.html");
    ASSERT_TRUE(served.has_value());
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character; the page yields two of
    // them.
    EXPECT_EQ(as_text(served.value().bytes), "not utf8 \xEF\xBF\xBD\xEF\xBF\xBD\n");
}

TEST(FixtureAssets, MissingRootPageFailsWithAssetNotFound) {
    // With no entries, even the last fallback, the root page, is absent. The error then names the
    // request without its outer slashes.
    EmbeddedAssetTable empty{};
    auto served = serve_asset(empty, "/settings/");
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error(), "asset not found: settings");
    EXPECT_FALSE(asset_lookup(empty.assets, "/index.html").has_value());
}

TEST(FixtureAssets, CorruptStreamIsAbsent) {
    const AssetMap& real = fixture_asset_table().assets;
    // Works on a copy of the entries, so the shared fixture table stays intact for the other
    // tests.
    std::vector<AssetEntry> entries(real.entries.begin(), real.entries.end());
    static const uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
    // The slot is computed from the real table; the altered map keeps the same key and
    // displacements, so the lookup below lands on the entry that was spoilt.
    auto slot = asset_slot(real, "/index.html");
    ASSERT_TRUE(slot.has_value());
    entries[*slot].data = garbage;
    entries[*slot].size = sizeof garbage;
    AssetMap broken{real.key, real.displacements, entries};
    EXPECT_FALSE(asset_lookup(broken, "/index.html").has_value());
}

// The embedded bundle: every file of the front-end directory, and nothing else, comes back
// byte for byte; the digests are exactly those of the scripts.
TEST(EmbeddedBundle, HoldsEveryFileAndTheScriptDigests) {
    const EmbeddedAssetTable& table = embedded_asset_table();
    fs::path dist(VASHEL_FRONTEND_DIST);
    size_t files = 0;
    // A multiset, so two scripts with equal content count as two digests, as they must in the
    // table.
    std::multiset<std::string> expected_digests;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // Asset keys are relative to the bundle root with forward slashes on each platform, hence
        // generic_string and the added slash.
        const std::string key =
            std::string("/").append(fs::relative(entry.path(), dist).generic_string());
        std::string bytes = test::read_file(entry.path());
        auto found = asset_lookup(table.assets, key);
        ASSERT_TRUE(found.has_value()) << key;
        EXPECT_EQ(as_text(*found), bytes) << key;
        if (key.ends_with(".js")) expected_digests.insert(sha256_digest_text(bytes));
    }
    // Each file on disk was found above, so an equal count leaves no room for extra entries.
    EXPECT_EQ(table.assets.entries.size(), files);
    // One displacement pair per five entries, rounded up: 11 files would need (11 + 4) / 5 = 3.
    EXPECT_EQ(table.assets.displacements.size(), (files + 4) / 5);
    // Each path must hash to the very index that holds it, which also rules out two entries with
    // one path.
    for (size_t i = 0; i < table.assets.entries.size(); ++i)
        EXPECT_EQ(asset_slot(table.assets, table.assets.entries[i].path), i);
    std::multiset<std::string> digests(table.script_digests.begin(), table.script_digests.end());
    EXPECT_EQ(digests, expected_digests);
    for (const std::string& d : digests)
        EXPECT_EQ(d.size(), 53u);
    EXPECT_EQ(asset_page_digests(table, "/index.html").size(), digests.size());
    auto root = serve_asset(table, "/");
    ASSERT_TRUE(root.has_value());
    std::string page = as_text(root.value().bytes);
    EXPECT_NE(page.find("<title>Vashel</title>"), std::string::npos);
    EXPECT_NE(page.find("vashel-splash-colors"), std::string::npos);
    EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
}

CommandGrantTable main_grants() {
    return resolve_capability(build_permission_catalog(), main_window_capability());
}

// The pinned numbers follow from the command lists: 172 commands give an allow and a deny
// permission each, and the opener's address permission makes 345. The grants exceed the keys by
// one because is_fullscreen is granted both by the window defaults and by an explicit entry.
TEST(Permissions, CatalogueAndGrantTableHaveTheirShape) {
    PluginPermissionCatalog catalog = build_permission_catalog();
    EXPECT_EQ(catalog.size(), 13u);
    size_t permissions = 0;
    for (const auto& [key, manifest] : catalog)
        permissions += manifest.permissions.size();
    EXPECT_EQ(permissions, 345u);
    CommandGrantTable table = main_grants();
    size_t grants = 0;
    for (const auto& [key, list] : table.allowed)
        grants += list.size();
    EXPECT_EQ(table.allowed.size(), 108u);
    EXPECT_EQ(grants, 109u);
    EXPECT_EQ(table.allowed.at("plugin:window|is_fullscreen").size(), 2u);
    EXPECT_TRUE(table.denied.empty());
    EXPECT_FALSE(table.application_commands_checked);
    ASSERT_EQ(table.global_scopes.count("opener"), 1u);
    EXPECT_EQ(table.global_scopes.at("opener").allow.size(), 4u);
}

struct GrantCase {
    std::string key;
    std::string window;
    // Whether the page making the call counts as local to the application.
    bool local;
    bool allowed;
};

class GrantCheck : public ::testing::TestWithParam<GrantCase> {};

TEST_P(GrantCheck, DecidesByKeyWindowAndOrigin) {
    // Static, so the table is resolved once and shared by the parameterised cases.
    static const CommandGrantTable table = main_grants();
    const GrantCase& c = GetParam();
    // The same label serves for window and webview. The address plays no part in these results,
    // since the capability grants to local pages only.
    PluginCaller caller{c.window, c.window, c.local, "https://example.invalid/"};
    EXPECT_EQ(check_plugin_command(table, c.key, caller).has_value(), c.allowed) << c.key;
}

// Covers commands that the catalogue knows but the capability leaves out, such as exit and show,
// and callers that fail on label or origin. "main-2" is refused because the pattern "main" has no
// wildcard. The last key lacks the plugin prefix and so has no entry.
INSTANTIATE_TEST_SUITE_P(
    Calls, GrantCheck,
    ::testing::Values(GrantCase{"plugin:process|restart", "main", true, true},
                      GrantCase{"plugin:process|exit", "main", true, false},
                      GrantCase{"plugin:window|start_dragging", "main", true, true},
                      GrantCase{"plugin:window|start_resize_dragging", "main", true, true},
                      GrantCase{"plugin:window|start_resize_dragging", "main", false, false},
                      GrantCase{"plugin:window|is_fullscreen", "main", true, true},
                      GrantCase{"plugin:window|set_fullscreen", "main", true, false},
                      GrantCase{"plugin:window|show", "main", true, false},
                      GrantCase{"plugin:window|hide", "main", true, false},
                      GrantCase{"plugin:window|set_size", "main", true, false},
                      GrantCase{"plugin:window|create", "main", true, false},
                      GrantCase{"plugin:webview|create_webview_window", "main", true, false},
                      GrantCase{"plugin:opener|open_url", "main", true, true},
                      GrantCase{"plugin:opener|open_path", "main", true, false},
                      GrantCase{"plugin:updater|download_and_install", "main", true, true},
                      GrantCase{"plugin:window|minimize", "other", true, false},
                      GrantCase{"plugin:window|minimize", "main-2", true, false},
                      GrantCase{"plugin:window|minimize", "main", false, false},
                      GrantCase{"terminal_create", "main", true, false}));

TEST(Permissions, OpenerScopeAdmitsFourUrlPatterns) {
    CommandGrantTable table = main_grants();
    // The upper-case samples pass because the scheme is lowered before matching.
    for (const char* url : {"https://example.com/a?b", "http://localhost:8080/", "mailto:x@y.z",
                            "tel:+123", "HTTPS://EXAMPLE.COM", "Mailto:x@y.z"})
        EXPECT_TRUE(opener_url_allowed(table, url)) << url;
    for (const char* url : {"file:///etc/passwd", "ftp://host/file", "javascript:alert(1)",
                            "JavaScript:alert(1)", "https://a.b/\n--help", "https://a.b/\r",
                            "https://a.b/\x7f", "https://a.b/\t", "-–help", ""})
        EXPECT_FALSE(opener_url_allowed(table, url)) << url;
}

TEST(Description, HoldsTheMainWindowAndThePluginSettings) {
    ApplicationContext context = build_application_context(embedded_asset_table());
    const ApplicationDescription& d = context.description;
    EXPECT_EQ(d.product_name, "Vashel");
    EXPECT_EQ(d.identifier, "com.vashel.app");
    // Must hold before the first element is taken below.
    ASSERT_EQ(d.app.windows.size(), 1u);
    const WindowSettings& w = d.app.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Vashel");
    EXPECT_EQ(w.min_width, 1058.0);
    EXPECT_EQ(w.min_height, 720.0);
    EXPECT_TRUE(w.maximized);
    EXPECT_FALSE(w.decorations);
    EXPECT_EQ(w.background_color, "#101010");
    EXPECT_TRUE(w.drag_drop_enabled);
    EXPECT_EQ(d.bundle.icons.size(), 12u);
    ASSERT_EQ(d.plugins.size(), 1u);
    const Json& updater = d.plugins.at("updater");
    ASSERT_EQ(updater.size(), 2u);
    EXPECT_EQ(updater.begin().key(), "endpoints");
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    EXPECT_TRUE(updater["endpoints"][0].get<std::string>().starts_with("https://"));
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(context.package_info.name, "Vashel");
    EXPECT_EQ(context.package_info.version, (SemanticVersion{1, 9, 1, "", ""}));
    EXPECT_EQ(context.default_icon.width, 16u);
    // 1024 bytes are 16 by 16 pixels of four channels; the loop below starts at 3 and steps by 4
    // to visit the alpha bytes, so the icon must be fully opaque.
    ASSERT_EQ(context.default_icon.rgba.size(), 1024u);
    for (size_t i = 3; i < 1024; i += 4)
        EXPECT_EQ(context.default_icon.rgba[i], 0xff);
    EXPECT_EQ(context.grants.allowed.size(), 108u);
}

TEST(Description, ParsesSemanticVersions) {
    EXPECT_EQ(parse_semantic_version("2.0.10-beta.1+abc").value(),
              (SemanticVersion{2, 0, 10, "beta.1", "abc"}));
    // Numbers compare as numbers: as plain text, "1.10.0" would sort before "1.9.1".
    EXPECT_LT(parse_semantic_version("1.9.1").value(), parse_semantic_version("1.10.0").value());
    // Rejected in turn for a missing part, a non-digit, a leading zero and emptiness.
    for (const char* bad : {"1.9", "1.x.1", "01.2.3", ""})
        EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vashel
