#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/event_json.h"
#include "core/json.h"
#include "framework/internal/bridge_script.h"
#include "framework/internal/event_batch.h"
#include "framework/internal/invoke_key.h"
#include "framework/internal/updater.h"

namespace vashel {
namespace {

TEST(InvokeKey, Z85MatchesTheReferenceAndKeysAreFresh) {
    const uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
    std::set<std::string> keys;
    for (int i = 0; i < 32; ++i) {
        auto key = make_invoke_key();
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key.value().size(), 20u);
        EXPECT_EQ(key.value().find_first_of("\"'\\\n"), std::string::npos);
        keys.insert(key.value());
    }
    EXPECT_EQ(keys.size(), 32u);
}

TEST(BridgeScript, CarriesTheKeyOnlyForOurTopLevelPages) {
    std::string script = bridge_script("0123456789abcdefghij");
    EXPECT_NE(script.find("const KEY = \"0123456789abcdefghij\";"), std::string::npos);
    EXPECT_EQ(script.find("@@KEY@@"), std::string::npos);
    EXPECT_NE(script.find("location.protocol !== \"vashel:\" || window.top !== window"),
              std::string::npos);
}

// The page parses a batch with JSON.parse: every batch must be one JSON array of the events in
// the order added, also when the buffer of an earlier batch is reused.
TEST(EventBatch, HandsOutEachBatchAsOneJsonArrayEndedByOneNul) {
    struct Case {
        std::vector<std::pair<std::string, Json>> events;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"terminal-output:a", Json("$ ")}}, R"([["terminal-output:a","$ "]])"},
        {{{"a", Json()}, {"b", Json("q\"\n\u2028")}, {"c", Json({{"n", 1}})}},
         R"([["a",null],["b","q\"\n\u2028"],["c",{"n":1}]])"},
    };
    EventBatch batch;
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            for (const auto& [name, payload] : c.events) {
                std::string json;
                append_event_json(json, name, payload);
                batch.add(json);
            }
            EXPECT_EQ(batch.empty(), c.events.empty());
            std::string taken = batch.take();
            EXPECT_TRUE(batch.empty());
            if (c.text.empty()) {
                EXPECT_EQ(taken, "");
                continue;
            }
            ASSERT_FALSE(taken.empty());
            EXPECT_EQ(taken.back(), '\0');
            taken.pop_back();
            EXPECT_EQ(taken.find('\0'), std::string::npos);
            EXPECT_EQ(parse_json(taken).value(), parse_json(c.text).value()) << taken;
            batch.recycle(std::move(taken));
        }
    }
}

TEST(Base64, DecodesStandardTextAndRejectsOtherBytes) {
    EXPECT_EQ(base64_decode_lenient("aGVsbG8=").value(), "hello");
    EXPECT_EQ(base64_decode_lenient("aGVs\nbG8h").value(), "hello!");
    EXPECT_EQ(base64_decode_lenient("").value(), "");
    EXPECT_FALSE(base64_decode_lenient("aGVs*G8=").has_value());
    EXPECT_FALSE(base64_decode_lenient("aG=Vs").has_value());
}

TEST(Minisign, MalformedInputsAreRefused) {
    EXPECT_EQ(minisign_verify("data", "x", "!!").error(), "invalid updater public key");
    // A public-key text whose key line is too short.
    std::string short_key = "dW50cnVzdGVkIGNvbW1lbnQ6IGsKUldRQQo=";
    EXPECT_EQ(minisign_verify("data", "x", short_key).error(), "invalid updater public key");
}

}  // namespace
}  // namespace vashel
