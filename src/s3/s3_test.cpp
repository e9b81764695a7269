// Region choice, handles, key rules, content types, text forms and the XML readers.
#include <gtest/gtest.h>

#include <chrono>

#include "s3/internal/s3_text.h"
#include "s3/internal/s3_xml.h"
#include "s3/s3.h"

namespace vashel {
namespace {

// Covers how endpoint and region text combine. A blank endpoint leaves the choice to the region
// name, with us-east-1 as the default; another endpoint gives a custom region with path-style
// addresses.
TEST(S3Region, Resolution) {
    struct Case {
        const char* endpoint;
        const char* region;
        const char* name;
        // The region that goes into the signature can differ from the name: "yandex" signs as
        // "ru-central1" and "wa-eu-west-1" as "eu-west-1".
        const char* signing;
        // Separate from path_style: "Moon-1" is an unknown region and therefore custom, yet
        // without an endpoint it is still addressed by host name.
        bool custom;
        bool path_style;
    };
    // The regional AWS endpoint is not custom and yields to the given region, "nyc3", whereas the
    // upper-case AWS host counts as a custom endpoint. Names are lower-cased without an endpoint
    // ("Moon-1" to "moon-1") but kept as typed with a custom one ("Lab"), where an empty region
    // also stays empty.
    const Case cases[] = {
        {"", "", "us-east-1", "us-east-1", false, false},
        {"   ", "  EU-West-1 ", "eu-west-1", "eu-west-1", false, false},
        {"https://s3.eu-west-2.amazonaws.com", "nyc3", "nyc3", "nyc3", false, false},
        {"", "Moon-1", "moon-1", "moon-1", true, false},
        {"", "yandex", "yandex", "ru-central1", false, false},
        {"", "wa-eu-west-1", "wa-eu-west-1", "eu-west-1", false, false},
        {"https://S3.AMAZONAWS.COM", "us-east-1", "us-east-1", "us-east-1", true, true},
        {"http://127.0.0.1:9000", "", "", "", true, true},
        {" minio.local ", "Lab", "Lab", "Lab", true, true},
    };
    for (const Case& c : cases) {
        // Names the failing row, as several rows share an endpoint or a region.
        SCOPED_TRACE(std::string(c.endpoint) + " / " + c.region);
        auto resolved = resolve_s3_region(c.endpoint, c.region);
        ASSERT_TRUE(resolved.has_value()) << resolved.error();
        EXPECT_EQ(resolved.value().region.name, c.name);
        EXPECT_EQ(resolved.value().region.signing_region, c.signing);
        EXPECT_EQ(resolved.value().region.custom, c.custom);
        EXPECT_EQ(resolved.value().path_style, c.path_style);
    }
}

// Guards the table of known regions: a name that falls out of it would still resolve, only as a
// custom region.
TEST(S3Region, EveryKnownNameIsKnown) {
    const char* names[] = {"us-east-1",
                           "us-east-2",
                           "us-west-1",
                           "us-west-2",
                           "ca-central-1",
                           "af-south-1",
                           "ap-east-1",
                           "ap-south-1",
                           "ap-northeast-1",
                           "ap-northeast-2",
                           "ap-northeast-3",
                           "ap-southeast-1",
                           "ap-southeast-2",
                           "cn-north-1",
                           "cn-northwest-1",
                           "eu-north-1",
                           "eu-central-1",
                           "eu-central-2",
                           "eu-west-1",
                           "eu-west-2",
                           "eu-west-3",
                           "sa-east-1",
                           "il-central-1",
                           "me-central-1",
                           "me-south-1",
                           "nyc3",
                           "ams3",
                           "sgp1",
                           "fra1",
                           "yandex",
                           "ru-central1",
                           "wa-us-east-1",
                           "wa-us-east-2",
                           "wa-us-central-1",
                           "wa-us-west-1",
                           "wa-ca-central-1",
                           "wa-eu-central-1",
                           "wa-eu-central-2",
                           "wa-eu-west-1",
                           "wa-eu-west-2",
                           "wa-ap-northeast-1",
                           "wa-ap-northeast-2",
                           "wa-ap-southeast-1",
                           "wa-ap-southeast-2"};
    // Makes a change to the list deliberate; adding or dropping a name has to change this number
    // too.
    EXPECT_EQ(std::size(names), 44u);
    for (const char* name : names) {
        auto resolved = resolve_s3_region("", name);
        ASSERT_TRUE(resolved.has_value()) << name;
        // This is the real test of being known, because a made-up name such as "moon-1" also
        // resolves successfully.
        EXPECT_FALSE(resolved.value().region.custom) << name;
        EXPECT_FALSE(resolved.value().region.host.empty()) << name;
    }
}

TEST(S3Region, UnusableNameIsRefused) {
    auto resolved = resolve_s3_region("", "eu west");
    ASSERT_FALSE(resolved.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test; the reason
    // after the colon is left open.
    EXPECT_EQ(resolved.error().rfind("invalid AWS region 'eu west': ", 0), 0u) << resolved.error();
}

// Shows the two address forms: the bucket as the first host label when no endpoint is given, and
// as a path component behind a custom endpoint.
TEST(S3Bucket, HandlesAndUrls) {
    struct Case {
        const char* endpoint;
        const char* region;
        const char* bucket;
        const char* base_url;
        const char* host;
        // Expected path for the key "a b". The space must become "%20", not '+', and the '/'
        // between components stays.
        const char* path_of_a_b;
    };
    // The endpoint's trailing slash is dropped, a missing scheme becomes https, and an endpoint
    // path such as "/s3" comes before the bucket. The host keeps its port but no path. An empty
    // bucket adds no label, and an unknown region name serves as the host itself.
    const Case cases[] = {
        {"", "", "photos", "https://photos.s3.us-east-1.amazonaws.com",
         "photos.s3.us-east-1.amazonaws.com", "/a%20b"},
        {"", "", "", "https://s3.us-east-1.amazonaws.com", "s3.us-east-1.amazonaws.com", "/a%20b"},
        {"http://127.0.0.1:9000/", "", "photos", "http://127.0.0.1:9000/photos", "127.0.0.1:9000",
         "/photos/a%20b"},
        {"minio.local:9000", "x", "photos", "https://minio.local:9000/photos", "minio.local:9000",
         "/photos/a%20b"},
        {"https://gw.example/s3", "x", "photos", "https://gw.example/s3/photos", "gw.example",
         "/s3/photos/a%20b"},
        {"", "moon-1", "photos", "https://photos.moon-1", "photos.moon-1", "/a%20b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto bucket = build_s3_bucket(c.endpoint, c.region, "AK", "SK", c.bucket);
        ASSERT_TRUE(bucket.has_value()) << bucket.error();
        EXPECT_EQ(bucket.value().base_url(), c.base_url);
        EXPECT_EQ(bucket.value().request_host(), c.host);
        EXPECT_EQ(bucket.value().request_path("a b"), c.path_of_a_b);
        // No timeout is passed to this overload, so 30 seconds is its default.
        EXPECT_EQ(bucket.value().timeout(), std::chrono::seconds(30));
        EXPECT_EQ(bucket.value().credentials().access_key, "AK");
    }
}

TEST(S3Bucket, UnreadableEndpointFails) {
    // One endpoint per kind of failure: a scheme other than http or https, no host at all, and a
    // space inside the host.
    for (const char* endpoint : {"ftp://host", "http://", "http://a b"}) {
        auto bucket = build_s3_bucket(endpoint, "", "", "", "b");
        ASSERT_FALSE(bucket.has_value()) << endpoint;
        EXPECT_EQ(bucket.error().rfind("failed to create S3 bucket handle: ", 0), 0u)
            << bucket.error();
    }
}

// Pins the path-to-key rule that the object operations start with; an empty key stands for the
// bucket itself.
TEST(S3Keys, Normalize) {
    struct Case {
        const char* path;
        const char* bucket;
        const char* key;
    };
    // Outer white space and leading slashes go, then the bucket name if it is the whole first
    // component: "photosx/a" keeps its start and "/other/a" is taken as a key. The slashes right
    // after the bucket go as well, but "x//y" inside the key and the trailing slash of "a/b/"
    // stay. Percent signs and '+' are not decoded.
    const Case cases[] = {
        {"/photos/a/b.jpg", "photos", "a/b.jpg"},
        {"  //photos//a  ", "photos", "a"},
        {"photos", "photos", ""},
        {"/photos/", "photos", ""},
        {"/other/a", "photos", "other/a"},
        {"photosx/a", "photos", "photosx/a"},
        {"a/b/", "photos", "a/b/"},
        {" /a%20b+c ", "", "a%20b+c"},
        {"/photos/x//y", "photos", "x//y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalize_s3_key(c.path, c.bucket), c.key) << c.path;
}

TEST(S3Keys, RsplitOnceSlash) {
    // No slash gives no value, which differs from "docs/" below, where the split succeeds with an
    // empty second half.
    EXPECT_FALSE(rsplit_once_slash("abc").has_value());
    auto split = rsplit_once_slash("a/b/c.txt");
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->first, "a/b");
    EXPECT_EQ(split->second, "c.txt");
    // The trailing slash is the one split on, so the first half is the folder itself and not its
    // parent.
    split = rsplit_once_slash("docs/");
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->first, "docs");
    EXPECT_EQ(split->second, "");
}

TEST(S3ContentType, ByExtension) {
    struct Case {
        const char* key;
        const char* type;
    };
    // Only the last extension counts and its case does not: "x.tar.gz" falls to the default, as
    // "gz" has no type here. A name without a dot is looked up whole, so "json" has a type and
    // "README" has none. The dot in "dir.v2/file" belongs to a folder and is ignored.
    const Case cases[] = {
        {"a/photo.JPG", "image/jpeg"},
        {"x.tar.gz", "application/octet-stream"},
        {"json", "application/json"},
        {"README", "application/octet-stream"},
        {"dir.v2/file", "application/octet-stream"},
        {"notes.md", "text/markdown"},
        {"c.yml", "application/x-yaml"},
        {"s.Bash", "application/x-sh"},
        {"m.mjs", "application/javascript"},
        {"i.svg", "image/svg+xml"},
        {"t.text", "text/plain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(content_type_for_key(c.key), c.type) << c.key;
}

TEST(S3Text, Durations) {
    using namespace std::chrono;
    struct Case {
        nanoseconds d;
        const char* text;
    };
    // The largest unit that gives at least 1 is used and trailing zeros are cut: 12034
    // microseconds read "12.034ms", while 850 stay in microseconds. A single extra nanosecond on
    // one second keeps its nine decimals, so nothing is rounded away. Zero is written in
    // nanoseconds.
    const Case cases[] = {
        {milliseconds(1500), "1.5s"},
        {microseconds(12034), "12.034ms"},
        {microseconds(850), "850µs"},
        {nanoseconds(0), "0ns"},
        {nanoseconds(999), "999ns"},
        {seconds(2), "2s"},
        {nanoseconds(1000000001), "1.000000001s"},
        {nanoseconds(1500), "1.5µs"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s3::format_duration(c.d), c.text);
}

TEST(S3Text, QuotedAndOptionalForms) {
    EXPECT_EQ(s3::quoted("a/b"), "\"a/b\"");
    // Quotes, backslashes, newlines and tabs get short escapes; another control character is
    // written as its hexadecimal code point in braces, without padding.
    EXPECT_EQ(s3::quoted("say \"hi\"\\\n\t\x01"), "\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\"");
    EXPECT_EQ(s3::quoted(""), "\"\"");
    // A missing value is bare while a present one is wrapped and quoted, so the text "None" could
    // not be confused with no value.
    EXPECT_EQ(s3::optional_form(std::nullopt), "None");
    EXPECT_EQ(s3::optional_form(std::string("x y")), "Some(\"x y\")");
}

TEST(S3Text, LastModified) {
    // Milliseconds for the time without a fraction; the rows below add their fraction to it.
    const uint64_t whole = 1714558830000u;  // 2024-05-01T10:20:30Z
    struct Case {
        const char* text;
        std::optional<uint64_t> ms;
    };
    // A fraction has one to nine digits and is scaled by place: ".1" is 100 ms and ".12" is 120
    // ms. Digits past the third are cut, not rounded, so ".999999999" gives 999. An empty or
    // ten-digit fraction, a missing 'Z', a numeric offset and a space in place of 'T' all give no
    // value.
    const Case cases[] = {
        {"2024-05-01T10:20:30Z", whole},
        {"2024-05-01T10:20:30.123Z", whole + 123},
        {"2024-05-01T10:20:30.1Z", whole + 100},
        {"2024-05-01T10:20:30.12Z", whole + 120},
        {"2024-05-01T10:20:30.123456Z", whole + 123},
        {"2024-05-01T10:20:30.999999999Z", whole + 999},
        {"2024-05-01T10:20:30.000000001Z", whole},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-05-01T10:20:30.Z", std::nullopt},
        {"2024-05-01T10:20:30.1234567890Z", std::nullopt},
        {"2024-05-01T10:20:30.12a4Z", std::nullopt},
        {"2024-05-01T10:20:30.123", std::nullopt},
        {"2024-05-01T10:20:30+02:00", std::nullopt},
        {"2024-05-01 10:20:30Z", std::nullopt},
        {"", std::nullopt},
        {"2024-02-30T00:00:00Z", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s3::parse_last_modified(c.text), c.ms) << c.text;
    // 2024 is a leap year, so 29 February is accepted while the 30th above is not: the day is
    // checked against the calendar.
    EXPECT_TRUE(s3::parse_last_modified("2024-02-29T00:00:00Z").has_value());
}

TEST(S3Text, StrictUtf8Messages) {
    struct Case {
        std::string bytes;
        std::optional<std::string> message;
    };
    // The index is the byte offset where the bad sequence starts, and the length counts the bytes
    // that could still begin a character. "ab\xe2\x82" ends inside one and is incomplete; with "x"
    // after it the same two bytes are invalid. In "\xed\xa0\x80", a surrogate, the second byte is
    // already not allowed, so one byte is reported. A byte order mark passes as text.
    const Case cases[] = {
        {"plain \xc3\xa9t\xc3\xa9", std::nullopt},
        {"\xef\xbb\xbftext", std::nullopt},
        {"caf\xe9 au lait", "invalid utf-8 sequence of 1 bytes from index 3"},
        {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"ab\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
        {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xc3", "incomplete utf-8 byte sequence from index 1"},
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s3::utf8_error_message(c.bytes), c.message) << c.bytes;
}

// A signature error can echo the access key and the signed text, so those must not reach a log.
TEST(S3Text, RedactsEchoedCredentials) {
    const std::string body =
        "<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>AKIAXYZ</AWSAccessKeyId>"
        "<StringToSign>AWS4 line</StringToSign><StringToSignBytes>41 57</StringToSignBytes>"
        "<CanonicalRequest>GET /</CanonicalRequest>"
        "<CanonicalRequestBytes>47 45</CanonicalRequestBytes></Error>";
    const std::string out = s3::redact_logged_body(body);
    // Element names and the error code survive, which keeps the line useful for diagnosis. The
    // variants ending in "Bytes" repeat the same content in hexadecimal and are masked as elements
    // of their own.
    EXPECT_EQ(out,
              "<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>***</AWSAccessKeyId>"
              "<StringToSign>***</StringToSign><StringToSignBytes>***</StringToSignBytes>"
              "<CanonicalRequest>***</CanonicalRequest>"
              "<CanonicalRequestBytes>***</CanonicalRequestBytes></Error>");
}

// Shows where the reader is lenient and where it is not: unknown elements and a missing list are
// tolerated, an ambiguous or incomplete record is not.
TEST(S3Xml, LenientBucketRecords) {
    struct Case {
        const char* name;
        std::string xml;
        std::optional<std::vector<std::string>> names;  // nullopt: the reading fails
    };
    // A missing or empty Buckets element means no buckets, but two of them fail. A Bucket must
    // have a Name, though that may be empty and then yields "". Names keep the document's order,
    // and "a&amp;b" is read as "a&b".
    const Case cases[] = {
        {"no Buckets", "<ListAllMyBucketsResult><Owner><ID>1</ID></Owner></ListAllMyBucketsResult>",
         std::vector<std::string>{}},
        {"empty Buckets", "<R><Buckets/></R>", std::vector<std::string>{}},
        {"names in order, entities resolved, extras skipped",
         "<?xml version=\"1.0\"?><ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/"
         "2006-03-01/\"><Buckets><Bucket><Name>B</Name><CreationDate>x</CreationDate></Bucket>"
         "<Other/><Bucket><Name>a&amp;b</Name></Bucket><Bucket><Name></Name></Bucket></Buckets>"
         "</ListAllMyBucketsResult>",
         std::vector<std::string>{"B", "a&b", ""}},
        {"Bucket without Name", "<R><Buckets><Bucket><CreationDate/></Bucket></Buckets></R>",
         std::nullopt},
        {"two Buckets", "<R><Buckets/><Buckets/></R>", std::nullopt},
        {"DOCTYPE", "<!DOCTYPE R [<!ENTITY x \"y\">]><R><Buckets/></R>", std::nullopt},
        {"not XML", "<R><Buckets>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto names = s3::parse_bucket_names(c.xml);
        // Has to stop the row on a mismatch, because the value is read next on the strength of the
        // expected result alone.
        ASSERT_EQ(names.has_value(), c.names.has_value());
        if (c.names) {
            EXPECT_EQ(names.value(), *c.names);
        }
    }
}

TEST(S3Text, BucketNamesSortByLowerCaseAndKeepTies) {
    std::vector<std::string> names = {"B", "a", "C", "b", "", "Ä", "a"};
    s3::sort_by_lower_case(names);
    // "B" stands before "b" only because it came first in the input: both compare as "b", so the
    // sort has to be stable. The empty name leads, and the non-ASCII one follows the ASCII
    // letters.
    EXPECT_EQ(names, (std::vector<std::string>{"", "a", "a", "B", "b", "C", "Ä"}));
}

TEST(S3Xml, DoctypeIsRefusedBeforeAnyExpansion) {
    // Entity b repeats a ten times and a holds ten characters, so "&b;" would expand to 100;
    // further levels would multiply that again.
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
    bomb += "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><l>&b;</l>";
    auto parsed = s3::parse_xml(bomb);
    ASSERT_FALSE(parsed.has_value());
    // The exact text matters: it shows that the declaration itself was refused, not some later
    // fault in the document.
    EXPECT_EQ(parsed.error(), "document type declarations are not accepted");
}

// A document nested past 64 elements is refused while it is read, so no deep tree is ever built
// (or torn down recursively); 64 levels still read.
TEST(S3Xml, DeepNestingIsRefused) {
    // Builds the given number of opening tags followed by as many closing ones, so the result is
    // well formed and only its depth can be at fault.
    auto nested = [](size_t depth) {
        std::string xml;
        for (size_t i = 0; i < depth; ++i)
            xml += "<a>";
        for (size_t i = 0; i < depth; ++i)
            xml += "</a>";
        return xml;
    };
    EXPECT_TRUE(s3::parse_xml(nested(64)).has_value());
    // 65 is the first depth past the limit. The huge one has to end with the same plain error,
    // where a recursive reader could run out of stack.
    for (size_t depth : {65u, 400000u}) {
        auto parsed = s3::parse_xml(nested(depth));
        ASSERT_FALSE(parsed.has_value()) << depth;
        EXPECT_EQ(parsed.error(), "S3 XML answer nested too deeply");
    }
    // The key comes before the deep part and would be readable alone, yet the page fails as a
    // whole: a partial list could pass for a complete one.
    auto page = s3::parse_list_page("<R><Contents><Key>k</Key></Contents>" + nested(70) + "</R>");
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), "S3 XML answer nested too deeply");
}

TEST(S3Xml, ListPage) {
    // KeyCount is 3 because it counts the two objects and the one common prefix together.
    const std::string xml =
        "<ListBucketResult><Name>b</Name><Prefix>a/</Prefix><KeyCount>3</KeyCount>"
        "<IsTruncated>true</IsTruncated><NextContinuationToken>1/x+y=</NextContinuationToken>"
        "<Contents><Key>a/x y.txt</Key><LastModified>2024-05-01T10:20:30.123Z</LastModified>"
        "<ETag>&quot;abc&quot;</ETag><Size>12</Size></Contents>"
        "<Contents><Key>a/</Key><Size>0</Size></Contents>"
        "<CommonPrefixes><Prefix>a/a/</Prefix></CommonPrefixes></ListBucketResult>";
    auto page = s3::parse_list_page(xml);
    ASSERT_TRUE(page.has_value()) << page.error();
    ASSERT_EQ(page.value().objects.size(), 2u);
    EXPECT_EQ(page.value().objects[0].key, "a/x y.txt");
    // The entities are resolved but the quotes remain, as they are part of the ETag value.
    EXPECT_EQ(page.value().objects[0].etag, "\"abc\"");
    EXPECT_EQ(page.value().objects[0].size, 12u);
    // An absent ETag is kept apart from an empty one.
    EXPECT_EQ(page.value().objects[1].etag, std::nullopt);
    EXPECT_EQ(page.value().common_prefixes, std::vector<std::string>{"a/a/"});
    EXPECT_TRUE(page.value().is_truncated);
    // The token is opaque, so '/', '+' and '=' must come through unchanged; encoding it for the
    // next request is a separate step.
    EXPECT_EQ(page.value().next_continuation_token, "1/x+y=");

    // An object without a key cannot be addressed, so the page is refused rather than the entry
    // skipped.
    EXPECT_FALSE(s3::parse_list_page("<R><Contents><Size>1</Size></Contents></R>").has_value());
    // The key is fine here; the negative size alone makes the reading fail.
    EXPECT_FALSE(
        s3::parse_list_page("<R><Contents><Key>k</Key><Size>-1</Size></Contents></R>").has_value());
}

// Protects list walks from going round forever when a server repeats a continuation token.
TEST(S3Listing, CursorStopsWhenTheTokenDoesNotAdvance) {
    struct Case {
        const char* name;
        std::optional<std::string> first;                // the token the walk starts with
        std::vector<std::optional<std::string>> tokens;  // each page's next token, all truncated
        // How many times the cursor agreed to go on, which is one less than the pages read when
        // the walk ends normally.
        size_t pages_followed;
        std::optional<std::string> error;
    };
    // "a", "b", "a" fails on its third page although the neighbouring tokens differ, so a token is
    // compared with those seen earlier and not just the last. The token the walk started with
    // counts as seen. An empty token is a token too: accepted once, refused when it returns.
    const Case cases[] = {
        {"distinct tokens, then the last page", std::nullopt, {"a", "b", std::nullopt}, 2, {}},
        {"the token just sent comes back",
         std::nullopt,
         {"a", "a"},
         1,
         "continuation token did not advance"},
        {"the starting token comes back", "s", {"s"}, 0, "continuation token did not advance"},
        {"a cycle of two", std::nullopt, {"a", "b", "a"}, 2, "continuation token did not advance"},
        {"an empty token, then again",
         std::nullopt,
         {"", ""},
         1,
         "continuation token did not advance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S3ListCursor cursor;
        S3ListRequest request;
        request.continuation_token = c.first;
        size_t followed = 0;
        std::optional<std::string> error;
        for (const auto& token : c.tokens) {
            S3ListPage page;
            // A row's missing token stands for the last page, so no separate flag is needed in the
            // table.
            page.is_truncated = token.has_value();
            page.next_continuation_token = token;
            auto more = cursor.advance(page, request);
            if (!more.has_value()) {
                error = more.error();
                break;
            }
            if (!more.value()) break;
            // The cursor must have moved the page's token into the request, since callers send the
            // same request object again.
            EXPECT_EQ(request.continuation_token, token);
            ++followed;
        }
        EXPECT_EQ(followed, c.pages_followed);
        EXPECT_EQ(error, c.error);
    }

    // A page that is not truncated ends the walk even with a token.
    S3ListCursor cursor;
    S3ListRequest request;
    S3ListPage last;
    last.next_continuation_token = "x";
    // The truncation flag decides; the leftover token alone must not cause another request.
    EXPECT_EQ(cursor.advance(last, request).value(), false);

    // Every token new, the walk still ends at the page bound.
    S3ListPage page;
    page.is_truncated = true;
    int followed = 0;
    // The condition allows a few more rounds than should be needed, so the test still ends if the
    // page bound fails to hold.
    for (; followed <= kMaxS3ListPages; ++followed) {
        // A fresh token each round keeps the repeated-token check out of the way, leaving the page
        // bound as the only reason to stop.
        page.next_continuation_token = std::to_string(followed);
        auto more = cursor.advance(page, request);
        if (!more.has_value()) {
            EXPECT_EQ(more.error(), "more than 100000 pages");
            break;
        }
    }
    // The first page needs no advance, so one successful advance fewer than the bound already
    // makes the full number of pages. With a bound of 3, two advances would succeed and the next
    // would be refused.
    EXPECT_EQ(followed, kMaxS3ListPages - 1);
}

TEST(S3Xml, ErrorDocuments) {
    auto doc = s3_error_document(
        "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message></Error>");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->code, "NoSuchKey");
    EXPECT_EQ(doc->message, "gone");
    // Another root element is not an error, which is how a successful copy answer is told from a
    // failed one sent with the same status.
    EXPECT_FALSE(s3_error_document("<CopyObjectResult><ETag>x</ETag></CopyObjectResult>"));
    // An empty body counts as no error document, so a copy answered with status 200 and no body is
    // taken as done.
    EXPECT_FALSE(s3_error_document(""));
}

TEST(S3Json, SnapshotWritesEveryKey) {
    S3DirSnapshot snapshot;
    snapshot.path = "/b";
    // Only name, path and the folder flag are set; the other fields keep their defaults and must
    // still appear in the output.
    S3DirEntry dir;
    dir.name = "x";
    dir.path = "/b/x";
    dir.is_dir = true;
    snapshot.entries.push_back(dir);
    const Json json = to_json(snapshot);
    // Comparing the whole text also fixes the camel-case names and the order of the keys. Unset
    // values are written as null instead of being left out, so a reader finds the same keys for
    // files and folders.
    EXPECT_EQ(dump_compact(json),
              "{\"path\":\"/b\",\"parentPath\":null,\"entries\":[{\"name\":\"x\",\"path\":\"/b/x\","
              "\"isDir\":true,\"isSymlink\":false,\"size\":null,\"modifiedMs\":null,"
              "\"permissions\":null,\"etag\":null}],\"isTruncated\":false,"
              "\"nextContinuationToken\":null}");
}

}  // namespace
}  // namespace vashel
