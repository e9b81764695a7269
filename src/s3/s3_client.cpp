/*
 * Turns S3 operations into signed HTTP requests and reads the answers. S3Bucket holds the address
 * parts, the credentials and the connection; the free functions build a Request with method, key,
 * query and headers and hand it to s3::send, s3::send_stream or s3::open_stream. Simple calls
 * return the response whatever its status, while the listing and multipart calls turn a bad status
 * into an error through status_error. A multipart upload runs create, then parts, then complete or
 * abort, joined by the upload id and the parts' ETags. Requests that move or assemble object data
 * use Limit::Inactivity, the others Limit::WholeRequest.
 */
#include "s3/s3_client.h"

#include <fmt/format.h>

#include "s3/internal/s3_http.h"
#include "s3/internal/s3_xml.h"
#include "s3/internal/sigv4.h"

namespace vashel {

using s3::Limit;
using s3::Request;

S3Bucket::S3Bucket(std::string name, S3Region region, S3Credentials credentials)
    : m_name(std::move(name)),
      m_region(std::move(region)),
      m_credentials(std::move(credentials)),
      m_connection(std::make_unique<s3::Connection>()) {}
// The moves and the destructor are defaulted here because s3::Connection is only declared in the
// header, and unique_ptr needs the complete type to delete it.
S3Bucket::S3Bucket(S3Bucket&&) noexcept = default;
S3Bucket& S3Bucket::operator=(S3Bucket&&) noexcept = default;
S3Bucket::~S3Bucket() = default;

// In virtual-host style bucket "pics" on "s3.example" gives "pics.s3.example". An empty name gets
// the plain host, so no stray leading dot appears.
std::string S3Bucket::request_host() const {
    if (m_path_style || m_name.empty()) return m_region.host;
    return m_name + "." + m_region.host;
}

// With bucket "pics" in path style, key "a/b" gives "/pics/a/b", in virtual-host style "/a/b". The
// slash before the key is added even for an empty key, so a bucket-level request gets "/pics/" or
// "/".
std::string S3Bucket::request_path(std::string_view key) const {
    std::string path = m_region.base_path;
    if (m_path_style && !m_name.empty()) path += "/" + s3::uri_encode(m_name, false);
    path += "/" + s3::uri_encode(key, true);
    return path;
}

std::string S3Bucket::base_url() const {
    std::string url = m_region.scheme + "://" + request_host() + m_region.base_path;
    if (m_path_style && !m_name.empty()) url += "/" + m_name;
    return url;
}

// A moved-from handle has lost its connection, so a new one is made on demand and the reference is
// never to null.
s3::Connection& S3Bucket::connection() {
    if (!m_connection) m_connection = std::make_unique<s3::Connection>();
    return *m_connection;
}

// The lookup is exact and the stored names are lower-case, so "etag" finds the header and "ETag"
// would not.
std::optional<std::string> S3Response::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<S3ErrorDoc> s3_error_document(std::string_view body) {
    // The plain text search spares a full XML parse for ordinary bodies. It also matches longer
    // names such as "<Errors", so the root's name is still checked after parsing.
    if (body.find("<Error") == std::string_view::npos) return std::nullopt;
    auto root = s3::parse_xml(body);
    if (!root.has_value() || root.value()->name != "Error") return std::nullopt;
    return S3ErrorDoc{root.value()->child_text("Code").value_or(""),
                      root.value()->child_text("Message").value_or("")};
}

namespace {

// A 404 whose body carries the code NoSuchKey gives "HTTP 404: NoSuchKey". Without an error
// document or with an empty code, only "HTTP 404" is left.
std::string status_error(const S3Response& response) {
    auto doc = s3_error_document(response.body);
    if (doc && !doc->code.empty()) return fmt::format("HTTP {}: {}", response.status, doc->code);
    return fmt::format("HTTP {}", response.status);
}

bool is_2xx(long status) {
    return status >= 200 && status < 300;
}

}  // namespace

// The empty key adds nothing after the slash, so the host decides what is listed: the handle needs
// an empty name to address the service rather than one bucket.
Expected<S3Response> s3_list_buckets_request(S3Bucket& bucket) {
    return s3::send(bucket, Request{"GET", "", {}, {}, Limit::WholeRequest});
}

Expected<S3ListPage> s3_list_objects_page(S3Bucket& bucket, const S3ListRequest& list) {
    Request request{
        "GET", "", {{"list-type", "2"}, {"prefix", list.prefix}}, {}, Limit::WholeRequest};
    // The optional parameters are sent only when set, whereas the prefix goes out even when empty.
    if (list.delimiter) request.query.emplace_back("delimiter", *list.delimiter);
    if (list.continuation_token) {
        request.query.emplace_back("continuation-token", *list.continuation_token);
    }
    if (list.start_after) request.query.emplace_back("start-after", *list.start_after);
    request.query.emplace_back("max-keys", std::to_string(list.max_keys));
    VASHEL_ASSIGN_OR_RETURN(auto response, s3::send(bucket, request));
    // The status is tested before parsing, since a refusal carries an error document and not a
    // listing.
    if (!is_2xx(response.status)) return unexpected(status_error(response));
    auto page = s3::parse_list_page(response.body);
    if (!page.has_value()) return unexpected("invalid listing: " + page.error());
    // The parser sees only the body, so the status has to be filled in afterwards.
    page.value().status = response.status;
    return page;
}

// Keep one cursor for a whole listing, as the seen tokens and the page count build up across
// calls. A truncated page without a token also ends the walk, because there is nothing to follow.
// On an error the request is left unchanged.
Expected<bool> S3ListCursor::advance(const S3ListPage& page, S3ListRequest& request) {
    if (!page.is_truncated || !page.next_continuation_token) return false;
    const auto hash = [](const std::string& token) { return std::hash<std::string>{}(token); };
    // Matters when the caller starts from a token of its own: if the first page hands back that
    // same token, the insert below fails at once instead of one request later.
    if (request.continuation_token) m_seen.insert(hash(*request.continuation_token));
    // Only hashes are kept, so memory does not grow with token length. Two different tokens with
    // equal hashes would also end the walk with this error.
    if (!m_seen.insert(hash(*page.next_continuation_token)).second) {
        return unexpected("continuation token did not advance");
    }
    // The count rises once for each page that has a successor. The 99999th call still moves on, so
    // 100000 pages can be read; the error comes when the 100000th says there are more.
    if (++m_pages >= kMaxS3ListPages) {
        return unexpected(fmt::format("more than {} pages", kMaxS3ListPages));
    }
    request.continuation_token = page.next_continuation_token;
    return true;
}

// A missing object is not an error here: the result holds a response with status 404, and the
// caller must check it.
Expected<S3Response> s3_head_object(S3Bucket& bucket, std::string_view key) {
    return s3::send(bucket, Request{"HEAD", std::string(key), {}, {}, Limit::WholeRequest});
}

Expected<S3Response> s3_get_object(S3Bucket& bucket, std::string_view key) {
    return s3::send(bucket, Request{"GET", std::string(key), {}, {}, Limit::Inactivity});
}

Expected<S3Response> s3_put_object(S3Bucket& bucket, std::string_view key, std::string_view body,
                                   std::string_view content_type) {
    return s3::send(bucket,
                    Request{"PUT",
                            std::string(key),
                            {},
                            {{"content-type", std::string(content_type)}},
                            Limit::Inactivity},
                    body);
}

Expected<S3Response> s3_delete_object_request(S3Bucket& bucket, std::string_view key) {
    return s3::send(bucket, Request{"DELETE", std::string(key), {}, {}, Limit::WholeRequest});
}

Expected<S3Response> s3_copy_object(S3Bucket& bucket, std::string_view source_key,
                                    std::string_view dest_key) {
    std::string source(source_key);
    // The header value supplies its own slash after the bucket name, so for bucket "pics" both
    // "/a/b" and "a/b" become "pics/a/b".
    if (!source.empty() && source.front() == '/') source.erase(0, 1);
    const std::string header = bucket.name() + "/" + s3::uri_encode(source, true);
    // The response is returned unjudged, so the caller checks both the status and, with
    // s3_error_document, the body.
    return s3::send(
        bucket,
        Request{
            "PUT", std::string(dest_key), {}, {{"x-amz-copy-source", header}}, Limit::Inactivity});
}

Expected<std::unique_ptr<S3BodyReader>> s3_get_object_stream(S3Bucket& bucket,
                                                             std::string_view key) {
    return s3::open_stream(bucket, Request{"GET", std::string(key), {}, {}, Limit::Inactivity});
}

// The hash is part of what gets signed, so it must be known before the first byte is pulled. The
// source only moves forward; the caller rewinds it before another attempt.
Expected<S3Response> s3_put_object_stream(S3Bucket& bucket, std::string_view key,
                                          std::string_view content_type, uint64_t length,
                                          std::optional<std::string> payload_sha256,
                                          const S3BodySource& source) {
    return s3::send_stream(bucket,
                           Request{"PUT",
                                   std::string(key),
                                   {},
                                   {{"content-type", std::string(content_type)}},
                                   Limit::Inactivity},
                           length, std::move(payload_sha256), source);
}

Expected<std::string> s3_multipart_create(S3Bucket& bucket, std::string_view key,
                                          std::string_view content_type) {
    VASHEL_ASSIGN_OR_RETURN(auto response,
                            s3::send(bucket, Request{"POST",
                                                     std::string(key),
                                                     {{"uploads", ""}},
                                                     {{"content-type", std::string(content_type)}},
                                                     Limit::WholeRequest}));
    if (response.status != 200) return unexpected(status_error(response));
    auto root = s3::parse_xml(response.body);
    if (!root.has_value()) return unexpected("invalid multipart answer: " + root.error());
    auto id = root.value()->child_text("UploadId");
    // The root's name is not checked, so this also catches a 200 answer holding some other
    // document. An empty id is refused because the later steps could not name the upload with it.
    if (!id || id->empty()) return unexpected("multipart answer without UploadId");
    return *id;
}

// The ETag is returned exactly as received, quotes included, and the caller keeps it with its part
// number for s3_multipart_complete.
Expected<std::string> s3_multipart_upload_part(S3Bucket& bucket, std::string_view key,
                                               std::string_view upload_id, int part_number,
                                               std::string_view body) {
    VASHEL_ASSIGN_OR_RETURN(auto response,
                            s3::send(bucket,
                                     Request{"PUT",
                                             std::string(key),
                                             {{"partNumber", std::to_string(part_number)},
                                              {"uploadId", std::string(upload_id)}},
                                             {},
                                             Limit::Inactivity},
                                     body));
    if (response.status != 200) return unexpected(status_error(response));
    auto etag = response.header("etag");
    // Without an ETag the part cannot be listed in the completion, so this counts as a failure
    // even though the status was 200.
    if (!etag) return unexpected("part answer without ETag");
    return *etag;
}

Status s3_multipart_complete(S3Bucket& bucket, std::string_view key, std::string_view upload_id,
                             const std::vector<std::pair<int, std::string>>& parts) {
    std::string xml = "<CompleteMultipartUpload>";
    // Parts are written in the order given; S3 expects ascending part numbers, so the caller sorts
    // them first.
    for (const auto& [number, etag] : parts) {
        xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", number,
                           s3::xml_escape(etag));
    }
    xml += "</CompleteMultipartUpload>";
    VASHEL_ASSIGN_OR_RETURN(auto response, s3::send(bucket,
                                                    Request{"POST",
                                                            std::string(key),
                                                            {{"uploadId", std::string(upload_id)}},
                                                            {{"content-type", "application/xml"}},
                                                            Limit::Inactivity},
                                                    xml));
    // The service may answer 200 and still report a failure in the body.
    if (response.status != 200 || s3_error_document(response.body)) {
        return unexpected(status_error(response));
    }
    return ok_status();
}

Status s3_multipart_abort(S3Bucket& bucket, std::string_view key, std::string_view upload_id) {
    VASHEL_ASSIGN_OR_RETURN(auto response,
                            s3::send(bucket, Request{"DELETE",
                                                     std::string(key),
                                                     {{"uploadId", std::string(upload_id)}},
                                                     {},
                                                     Limit::WholeRequest}));
    // S3 answers a successful abort with 204, so the test takes the whole 2xx range and not just
    // 200.
    if (!is_2xx(response.status)) return unexpected(status_error(response));
    return ok_status();
}

}  // namespace vashel
