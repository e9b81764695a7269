// The S3 client: bucket handles and the signed requests on them (listings, HEAD, GET whole or
// streamed, PUT from memory or a stream, copy, delete, multipart uploads). A handle is used by
// one thread at a time and owns its HTTP connection; nothing is shared between handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/expected.h"

namespace vashel {

struct S3Region {
    std::string name;            // the region's name ("eu-west-1", "nyc3", or a custom name)
    std::string signing_region;  // the region in the signature's scope
    std::string scheme;          // "https" or "http"
    std::string host;            // host[:port] of the service
    std::string base_path;       // a path before the bucket ("" or "/prefix"), custom only
    bool custom = false;
    std::string endpoint;  // a custom region's endpoint text, read into the fields above when a
                           // handle is made
};

struct S3Credentials {
    std::string access_key;
    std::string secret_key;
};

namespace s3 {
struct Connection;
}

class S3Bucket {
  public:
    S3Bucket(std::string name, S3Region region, S3Credentials credentials);
    S3Bucket(S3Bucket&&) noexcept;
    S3Bucket& operator=(S3Bucket&&) noexcept;
    ~S3Bucket();

    const std::string& name() const { return m_name; }
    const S3Region& region() const { return m_region; }
    const S3Credentials& credentials() const { return m_credentials; }
    bool path_style() const { return m_path_style; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

    void set_path_style(bool on) { m_path_style = on; }
    void set_timeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

    // scheme://host, and in path style "/" and the bucket name.
    std::string base_url() const;
    // The request host (the bucket as the first label in virtual-host style).
    std::string request_host() const;
    // The percent-encoded request path of `key` (each segment encoded on its own).
    std::string request_path(std::string_view key) const;

    s3::Connection& connection();

  private:
    std::string m_name;
    S3Region m_region;
    S3Credentials m_credentials;
    bool m_path_style = false;
    std::chrono::milliseconds m_timeout{30000};
    std::unique_ptr<s3::Connection> m_connection;
};

struct S3Response {
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::optional<std::string> header(const std::string& lower_name) const;
};

struct S3Object {
    std::string key;
    std::string last_modified;
    std::optional<std::string> etag;
    uint64_t size = 0;
};

struct S3ListPage {
    long status = 0;
    std::vector<S3Object> objects;
    std::vector<std::string> common_prefixes;
    bool is_truncated = false;
    std::optional<std::string> next_continuation_token;
};

struct S3ListRequest {
    std::string prefix;
    std::optional<std::string> delimiter;
    std::optional<std::string> continuation_token;
    std::optional<std::string> start_after;
    uint32_t max_keys = 1000;
};

// Follows the continuation tokens of one listing. A service that hands back a token it gave
// before (or the one just sent) would be followed for ever: the walk stops with "continuation
// token did not advance"; past kMaxS3ListPages pages it stops with "more than 100000 pages".
inline constexpr int kMaxS3ListPages = 100000;
class S3ListCursor {
  public:
    // After `page` was read for `request`: false at the last page, else true with the request's
    // token moved on to the page's.
    Expected<bool> advance(const S3ListPage& page, S3ListRequest& request);

  private:
    std::unordered_set<size_t> m_seen;  // hashes of the tokens sent so far
    int m_pages = 0;
};

// An S3 error document's code and message (both empty when the body is none).
struct S3ErrorDoc {
    std::string code;
    std::string message;
};
std::optional<S3ErrorDoc> s3_error_document(std::string_view body);

// The service-level bucket listing; the caller checks the status and reads the body.
Expected<S3Response> s3_list_buckets_request(S3Bucket& bucket);

// One ListObjectsV2 page. A status other than 2xx is an error: "HTTP {status}: {Code}".
Expected<S3ListPage> s3_list_objects_page(S3Bucket& bucket, const S3ListRequest& request);

Expected<S3Response> s3_head_object(S3Bucket& bucket, std::string_view key);
// GET with the whole body collected in memory (bounded like every in-memory answer, 16 MiB).
Expected<S3Response> s3_get_object(S3Bucket& bucket, std::string_view key);
Expected<S3Response> s3_put_object(S3Bucket& bucket, std::string_view key, std::string_view body,
                                   std::string_view content_type);
Expected<S3Response> s3_delete_object_request(S3Bucket& bucket, std::string_view key);
// CopyObject within the bucket; the answer may be 200 with an error document.
Expected<S3Response> s3_copy_object(S3Bucket& bucket, std::string_view source_key,
                                    std::string_view dest_key);

// A streamed GET: the status and headers are known when it opens, the body is pulled in pieces.
// The reader uses the bucket's connection: the bucket outlives it and serves no other request
// meanwhile. Dropping a reader before the end abandons the rest of the body.
class S3BodyReader {
  public:
    virtual ~S3BodyReader() = default;
    virtual long status() const = 0;
    virtual std::optional<std::string> header(const std::string& lower_name) const = 0;
    // Fills up to `size` bytes; 0 at the end of the body.
    virtual Expected<size_t> read(char* buffer, size_t size) = 0;
};
Expected<std::unique_ptr<S3BodyReader>> s3_get_object_stream(S3Bucket& bucket,
                                                             std::string_view key);

// Supplies the next bytes of a streamed upload body: fills up to `size` bytes and answers how
// many (0 only at the end), or an error that aborts the request.
using S3BodySource = std::function<Expected<size_t>(char* buffer, size_t size)>;

// A PUT of `length` bytes pulled from `source`. `payload_sha256` is the body's hex SHA-256, or
// nullopt for an unsigned payload (https only; over http it is an error).
Expected<S3Response> s3_put_object_stream(S3Bucket& bucket, std::string_view key,
                                          std::string_view content_type, uint64_t length,
                                          std::optional<std::string> payload_sha256,
                                          const S3BodySource& source);

// Multipart uploads. Each answers the service's error ("HTTP {status}: {Code}") for a refused
// request, also for a completion answered 200 with an error document.
Expected<std::string> s3_multipart_create(S3Bucket& bucket, std::string_view key,
                                          std::string_view content_type);
// Answers the part's ETag.
Expected<std::string> s3_multipart_upload_part(S3Bucket& bucket, std::string_view key,
                                               std::string_view upload_id, int part_number,
                                               std::string_view body);
Status s3_multipart_complete(S3Bucket& bucket, std::string_view key, std::string_view upload_id,
                             const std::vector<std::pair<int, std::string>>& parts);
Status s3_multipart_abort(S3Bucket& bucket, std::string_view key, std::string_view upload_id);

}  // namespace vashel
