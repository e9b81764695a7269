// The client faces the transfer queue builds on, against scripts/s3-test.sh's checking proxy:
// multipart uploads, streamed GETs in small pieces, streamed PUTs.
#include <gtest/gtest.h>

#include <random>

#include "s3/internal/sigv4.h"
#include "s3/s3.h"
#include "testing/test_servers.h"

namespace vashel {
namespace {

// The server starts on the first call and is shared by the tests. A failed start is reported with
// ADD_FAILURE because the fatal ASSERT macros cannot be used in a function that returns a value.
test::ScriptServer& server() {
    static test::ScriptServer* s = [] {
        auto* srv = new test::ScriptServer("s3-test.sh");
        std::string error;
        if (!srv->start(error)) ADD_FAILURE() << error;
        return srv;
    }();
    return *s;
}

// The server object is never deleted, so no destructor runs at exit; this stops it explicitly
// after the last test.
class StopServer : public ::testing::Environment {
  public:
    void TearDown() override { server().stop(); }
};
// The initializer runs before main, early enough for the registration to count. GoogleTest takes
// ownership of the environment.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StopServer);

// Each call makes a new handle with its own connection, so tests share the server but no client
// state.
S3Bucket bucket() {
    auto b = build_s3_bucket(
        server().env("VASHEL_S3_ENDPOINT"), "us-east-1", server().env("VASHEL_S3_ACCESS_KEY"),
        server().env("VASHEL_S3_SECRET_KEY"), server().env("VASHEL_S3_BUCKET"));
    EXPECT_TRUE(b.has_value());
    return std::move(b).value();
}

// A fixed seed gives the same bytes on every run, and different seeds make parts that cannot be
// swapped unnoticed.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(rng());
    return out;
}

// Stops at the end of the body or at the first error, returning what was read so far. Only
// non-empty reads are added to the caller's counter.
std::string read_all(S3BodyReader& reader, size_t piece, size_t& pieces) {
    std::string out;
    std::vector<char> buffer(piece);
    while (true) {
        auto n = s3_body_read_buf(reader, buffer.data(), buffer.size());
        EXPECT_TRUE(n.has_value()) << n.error();
        if (!n.has_value() || n.value() == 0) break;
        EXPECT_LE(n.value(), piece);
        ++pieces;
        out.append(buffer.data(), n.value());
    }
    return out;
}

TEST(S3Client, MultipartUploadRoundTrip) {
    S3Bucket b = bucket();
    // S3 requires at least 5 MiB for every part but the last, hence a large first part and a tiny
    // second one.
    const std::string first = random_bytes(8 * 1024 * 1024, 1);
    const std::string last = random_bytes(4321, 2);
    // The slash, the spaces and the non-ASCII letter check that the key is encoded the same way in
    // each step.
    const std::string key = "multi part/ü big.bin";
    auto id = s3_multipart_create(b, key, "application/octet-stream");
    ASSERT_TRUE(id.has_value()) << id.error();
    auto e1 = s3_multipart_upload_part(b, key, id.value(), 1, first);
    ASSERT_TRUE(e1.has_value()) << e1.error();
    auto e2 = s3_multipart_upload_part(b, key, id.value(), 2, last);
    ASSERT_TRUE(e2.has_value()) << e2.error();
    auto done = s3_multipart_complete(b, key, id.value(), {{1, e1.value()}, {2, e2.value()}});
    ASSERT_TRUE(done.has_value()) << done.error();

    auto reader = s3_get_object_stream(b, key);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    EXPECT_EQ(reader.value()->status(), 200);
    size_t pieces = 0;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(read_all(*reader.value(), 8192, pieces) == first + last);
    // 8388608 + 4321 bytes divided by 8192 is 1024 in whole numbers, so the body must have arrived
    // in at least that many reads.
    EXPECT_GE(pieces, (first.size() + last.size()) / 8192);
}

// (The test server implements no AbortMultipartUpload and accepts parts of unknown uploads, so
// only the refusals it makes are checked.)
TEST(S3Client, RefusedMultipartStepsAreErrors) {
    S3Bucket b = bucket();
    auto done = s3_multipart_complete(b, "never-started.bin", "no-such-upload", {{1, "\"x\""}});
    ASSERT_FALSE(done.has_value());
    // rfind from position 0 tests for a prefix: the error must come from an HTTP answer and not
    // from a failed connection.
    EXPECT_EQ(done.error().rfind("HTTP ", 0), 0u) << done.error();
    auto aborted = s3_multipart_abort(b, "never-started.bin", "no-such-upload");
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error().rfind("HTTP ", 0), 0u) << aborted.error();
    auto head = s3_head_object(b, "never-started.bin");
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(head.value().status, 404);
}

TEST(S3Client, CompletionAnswered200WithAnErrorFails) {
    S3Bucket b = bucket();
    auto id = s3_multipart_create(b, "half done.bin", "application/octet-stream");
    ASSERT_TRUE(id.has_value()) << id.error();
    auto part = s3_multipart_upload_part(b, "half done.bin", id.value(), 1, "abc");
    ASSERT_TRUE(part.has_value()) << part.error();
    ASSERT_TRUE(server().run("fault", "complete-error-200"));
    auto done = s3_multipart_complete(b, "half done.bin", id.value(), {{1, part.value()}});
    // The fault is cleared before the result is checked, because a failed ASSERT leaves the test
    // at once and would leave the shared server faulty for later tests.
    ASSERT_TRUE(server().run("fault", "none"));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "HTTP 200: InternalError");
}

TEST(S3Client, StreamedGetKnowsTheStatusFirst) {
    S3Bucket b = bucket();
    auto reader = s3_get_object_stream(b, "no/such key");
    ASSERT_TRUE(reader.has_value()) << reader.error();
    EXPECT_EQ(reader.value()->status(), 404);
    // The reader uses the bucket's connection, so it has to go before the next request on the same
    // handle.
    reader.value().reset();
    // The handle is reused after a reader is dropped unread.
    auto put = s3_put_object(b, "after.txt", "x", "text/plain");
    ASSERT_TRUE(put.has_value()) << put.error();
    EXPECT_EQ(put.value().status, 200);
}

TEST(S3Client, StreamedPutSignsItsBody) {
    S3Bucket b = bucket();
    const std::string body = random_bytes(3 * 1024 * 1024 + 5, 3);
    size_t at = 0;
    S3BodySource source = [&](char* buffer, size_t size) -> Expected<size_t> {
        // Never gives more than what is left, and gives 0 once the body is used up. The extra 5
        // bytes in the body's size make the last fill a short one.
        const size_t n = std::min(size, body.size() - at);
        std::copy_n(body.data() + at, n, buffer);
        at += n;
        return n;
    };
    auto put = s3_put_object_stream(b, "streamed.bin", "application/octet-stream", body.size(),
                                    s3::sha256_hex(body), source);
    ASSERT_TRUE(put.has_value()) << put.error();
    EXPECT_EQ(put.value().status, 200);
    auto got = s3_get_object(b, "streamed.bin");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got.value().body == body);

    // A wrong hash is refused by the service; an unsigned body needs https.
    at = 0;
    put = s3_put_object_stream(b, "streamed.bin", "application/octet-stream", body.size(),
                               s3::sha256_hex("other"), source);
    // The refusal is a normal response with status 400, unlike the unsigned case below, which
    // yields no response at all.
    ASSERT_TRUE(put.has_value()) << put.error();
    EXPECT_EQ(put.value().status, 400);
    // The source shares this offset by reference. Without the reset it would report the end of the
    // body on its first call.
    at = 0;
    put = s3_put_object_stream(b, "streamed.bin", "application/octet-stream", body.size(),
                               std::nullopt, source);
    EXPECT_FALSE(put.has_value());

    // A source failure aborts the request and stores nothing new.
    S3BodySource failing = [](char*, size_t) -> Expected<size_t> {
        return unexpected("disk gone");
    };
    // Length and hash agree with each other, so the source is the only thing that can fail.
    put = s3_put_object_stream(b, "never.bin", "application/octet-stream", 10,
                               s3::sha256_hex("0123456789"), failing);
    ASSERT_FALSE(put.has_value());
    // The source's own message must reach the caller unchanged.
    EXPECT_EQ(put.error(), "disk gone");
    // Also shows that the handle still works after an aborted upload.
    auto head = s3_head_object(b, "never.bin");
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(head.value().status, 404);
}

}  // namespace
}  // namespace vashel
