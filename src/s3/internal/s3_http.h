// The HTTP exchange under the S3 client: one libcurl easy handle per bucket handle (its
// connection is reused), TLS always verified, every request signed. One thread at a time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "s3/internal/sigv4.h"
#include "s3/s3_client.h"

namespace vashel::s3 {

// Through the loaded client (below).
struct CurlDeleter {
    void operator()(CURL* c) const;
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct Connection {
    CurlPtr easy;
};

// How long a request may take: a whole-request limit for control requests, or a connect limit
// plus a limit on inactivity for requests that move object bodies.
enum class Limit { WholeRequest, Inactivity };

struct Request {
    std::string method;
    std::string key;  // the object key; empty for a bucket (or, with no bucket, the service)
    NameValues query;
    NameValues headers;  // extra headers to sign and send (content-type, x-amz-*)
    Limit limit = Limit::WholeRequest;
};

// Answers collected in memory are XML documents (or empty); a larger one, announced or sent, ends
// the request with "S3 answer too large: more than 16 MiB".
inline constexpr uint64_t kMaxAnswerBytes = 16 * 1024 * 1024;

// A request with its body in memory and its answer collected in memory.
Expected<S3Response> send(S3Bucket& bucket, const Request& request, std::string_view body = {});

// A streamed upload of `length` bytes pulled from `source`; its answer is bounded as above.
Expected<S3Response> send_stream(S3Bucket& bucket, const Request& request, uint64_t length,
                                 std::optional<std::string> payload_sha256,
                                 const S3BodySource& source);

// A GET whose body is pulled by the reader.
Expected<std::unique_ptr<S3BodyReader>> open_stream(S3Bucket& bucket, const Request& request);

// The client over libcurl is a library of its own (libvashel_s3_http.so, see
// core/own_library.h) that the first request loads, so that a process without S3 work maps no
// libcurl; the three calls above go through its table.
using SendCall = decltype(&send);
using SendStreamCall = decltype(&send_stream);
using OpenStreamCall = decltype(&open_stream);
struct HttpClient {
    SendCall send;
    SendStreamCall send_stream;
    OpenStreamCall open_stream;
    void (*cleanup)(CURL* easy);
};
inline constexpr const char* kHttpLibraryName = "libvashel_s3_http.so";

}  // namespace vashel::s3

// The one symbol the client library exports; linked into tests as well.
extern "C" const vashel::s3::HttpClient* vashel_s3_http_client();
