// Request signing with AWS Signature Version 4 for the S3 service: canonical request, string to
// sign, signature and Authorization header. Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vashel::s3 {

using NameValues = std::vector<std::pair<std::string, std::string>>;

struct SigV4Input {
    std::string method;
    std::string canonical_uri;  // already percent-encoded, as sent on the request line
    NameValues query;           // raw (not encoded) names and values; empty values are kept
    NameValues headers;         // every header to sign (host, x-amz-*, content-type, ...)
    std::string payload_hash;   // lower-case hex SHA-256 of the body, or UNSIGNED-PAYLOAD
    std::string amz_date;       // YYYYMMDDTHHMMSSZ
    std::string region;
    std::string access_key;
    std::string secret_key;
};

struct SigV4Output {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;
    std::string authorization;
    std::string signed_headers;
};

// RFC 3986 percent-encoding of every byte outside A-Z a-z 0-9 - _ . ~ (upper-case hex); "/" is
// kept when `keep_slash` is true, so each path segment is encoded on its own.
std::string uri_encode(std::string_view text, bool keep_slash);

// The query string in canonical order (sorted by encoded name, then value), "name=value" joined
// with "&"; the same text is used on the request line.
std::string canonical_query(const NameValues& query);

std::string sha256_hex(std::string_view data);

// SHA-256 over data given in pieces.
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view data);
    std::string finish();  // lower-case hex

  private:
    void* m_ctx;
};

SigV4Output sigv4_sign(const SigV4Input& input);

// "YYYYMMDDTHHMMSSZ" for a time in seconds since the epoch (UTC).
std::string amz_date_of(long long unix_seconds);

}  // namespace vashel::s3
