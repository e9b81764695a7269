// The door to the HTTP client's library (s3_http.h).
#include "core/own_library.h"
#include "s3/internal/s3_http.h"

// Defined only where the client is linked in.
extern "C" const vashel::s3::HttpClient* vashel_s3_http_client() __attribute__((weak));

namespace vashel::s3 {

namespace {

Expected<const HttpClient*> client() {
    static const Expected<const HttpClient*> loaded =
        own_library_table(vashel_s3_http_client, kHttpLibraryName, "vashel_s3_http_client");
    return loaded;
}

}  // namespace

// A handle exists only once the client has made it.
void CurlDeleter::operator()(CURL* c) const {
    client().value()->cleanup(c);
}

Expected<S3Response> send(S3Bucket& bucket, const Request& request, std::string_view body) {
    VASHEL_ASSIGN_OR_RETURN(const HttpClient* http, client());
    return http->send(bucket, request, body);
}

Expected<S3Response> send_stream(S3Bucket& bucket, const Request& request, uint64_t length,
                                 std::optional<std::string> payload_sha256,
                                 const S3BodySource& source) {
    VASHEL_ASSIGN_OR_RETURN(const HttpClient* http, client());
    return http->send_stream(bucket, request, length, std::move(payload_sha256), source);
}

Expected<std::unique_ptr<S3BodyReader>> open_stream(S3Bucket& bucket, const Request& request) {
    VASHEL_ASSIGN_OR_RETURN(const HttpClient* http, client());
    return http->open_stream(bucket, request);
}

}  // namespace vashel::s3
