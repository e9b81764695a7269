// The signer against results of an independent signer (testdata/sigv4_vectors.py), and the
// request paths and copy sources it is fed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.h"
#include "s3/internal/sigv4.h"
#include "s3/s3_client.h"
#include "testing/test_support.h"

namespace vashel::s3 {
namespace {

Json load_vectors() {
    std::ifstream in(vashel::test::source_dir() / "src/s3/testdata/sigv4_vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = parse_json(text.str());
    EXPECT_TRUE(parsed.has_value());
    return parsed.has_value() ? parsed.value() : Json::array();
}

TEST(SigV4, MatchesIndependentSigner) {
    const Json vectors = load_vectors();
    ASSERT_GE(vectors.size(), 10u);
    for (const Json& v : vectors) {
        SCOPED_TRACE(v["name"].get<std::string>());
        S3Region region;
        region.host = "127.0.0.1:9000";
        S3Bucket bucket(v["bucket"].get<std::string>(), region, {});
        bucket.set_path_style(!v["virtual"].get<bool>());

        SigV4Input in;
        in.method = v["method"].get<std::string>();
        in.canonical_uri = bucket.request_path(v["key"].get<std::string>());
        for (const Json& q : v["query"])
            in.query.emplace_back(q[0], q[1]);
        for (const Json& h : v["headers"])
            in.headers.emplace_back(h[0], h[1]);
        in.payload_hash = v["payload"].get<std::string>();
        in.amz_date = v["date"].get<std::string>();
        in.region = v["region"].get<std::string>();
        in.access_key = v["access"].get<std::string>();
        in.secret_key = v["secret"].get<std::string>();
        const SigV4Output out = sigv4_sign(in);
        EXPECT_EQ(out.canonical_request, v["canonical_request"].get<std::string>());
        EXPECT_EQ(out.string_to_sign, v["string_to_sign"].get<std::string>());
        EXPECT_EQ(out.signature, v["signature"].get<std::string>());
        EXPECT_NE(
            out.authorization.find("Credential=" + in.access_key + "/" + in.amz_date.substr(0, 8) +
                                   "/" + in.region + "/s3/aws4_request, "),
            std::string::npos);
        EXPECT_NE(out.authorization.find("Signature=" + out.signature), std::string::npos);
    }
}

TEST(SigV4, PercentEncoding) {
    struct Case {
        const char* text;
        bool keep_slash;
        const char* encoded;
    };
    const Case cases[] = {
        {"a b+c", true, "a%20b%2Bc"},  {"x/y//z/", true, "x/y//z/"},
        {"x/y", false, "x%2Fy"},       {"~-_.AZaz09", false, "~-_.AZaz09"},
        {"100%", true, "100%25"},      {"\xc3\xbc", true, "%C3%BC"},
        {"a=b&c", false, "a%3Db%26c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uri_encode(c.text, c.keep_slash), c.encoded) << c.text;
}

TEST(SigV4, QueryKeepsEmptyValuesAndSorts) {
    EXPECT_EQ(canonical_query({{"prefix", ""}, {"list-type", "2"}, {"delimiter", "/"}}),
              "delimiter=%2F&list-type=2&prefix=");
    EXPECT_EQ(canonical_query({{"uploads", ""}}), "uploads=");
}

TEST(SigV4, AmzDate) {
    EXPECT_EQ(amz_date_of(0), "19700101T000000Z");
    EXPECT_EQ(amz_date_of(1704164645), "20240102T030405Z");
}

}  // namespace
}  // namespace vashel::s3
