/*
 * Computes AWS Signature Version 4 for S3 requests, along with the encodings and hashes it rests
 * on. sigv4_sign normalises and sorts the headers, builds the canonical request, hashes it into
 * the string to sign, and signs that with a key derived from the secret, the day, the region and
 * the service. The server repeats the same steps, so a single differing byte in order, case,
 * blanks or encoding makes the signature fail. Sha256Stream gives the same kind of digest as
 * sha256_hex for data that arrives in pieces, and is the only part that holds state between calls.
 */
#include "s3/internal/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

namespace vashel::s3 {

namespace {

// Spelled out as ASCII ranges so that the locale cannot change which bytes are encoded.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

std::string hex(const unsigned char* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first, so the byte 0xAF becomes "af".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xf]);
    }
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
    // Raw digest bytes, 32 of them, which may include zeros; the explicit size keeps them all, so
    // the result can serve as the next key.
    return std::string(reinterpret_cast<const char*>(out), size);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Trimmed, with every run of blanks inside collapsed to one space.
std::string canonical_header_value(std::string_view value) {
    std::string out;
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        // The space is written only once another character follows, which drops blanks at both
        // ends: "  a \t b " becomes "a b".
        if (blank && !out.empty()) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Without the unsigned cast, a byte above 0x7F could be negative and index outside
        // `digits`.
        const auto c = static_cast<unsigned char>(ch);
        // Works byte by byte: "a b/c" gives "a%20b/c" with `keep_slash` and "a%20b%2Fc" without
        // it.
        if (is_unreserved(c) || (keep_slash && c == '/')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xf]);
        }
    }
    return out;
}

std::string canonical_query(const NameValues& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) {
        encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
    }
    // Sorting has to follow encoding, which can change the order: a raw "é" sorts after "a", but
    // its encoded form starts with "%" and sorts before it.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out.push_back('&');
        out += name;
        // Written for empty values too, so a bare name appears as "name=".
        out.push_back('=');
        out += value;
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return hex(digest, sizeof digest);
}

// The context is owned by this object from here to the destructor and is ready for update at once.
Sha256Stream::Sha256Stream() : m_ctx(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
}

void Sha256Stream::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data.data(), data.size());
}

// Ends the digest: call it once, after the last update, since the context is not set up again for
// more data.
std::string Sha256Stream::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest, &size);
    return hex(digest, size);
}

SigV4Output sigv4_sign(const SigV4Input& input) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : input.headers) {
        headers.emplace_back(lower_ascii(name), canonical_header_value(value));
    }
    // Stable, so that values of a repeated header stay in the order given when they are joined
    // below.
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string canonical_headers;
    std::string signed_headers;
    for (size_t i = 0; i < headers.size(); ++i) {
        // Repeated names are joined with commas under one line.
        if (i > 0 && headers[i].first == headers[i - 1].first) {
            // Takes off the line end of the previous value so this one can join it: values 1 and 2
            // of "x-amz-meta-a" become "x-amz-meta-a:1,2". The name is already in `signed_headers`
            // and is not added twice.
            canonical_headers.pop_back();
            canonical_headers += "," + headers[i].second + "\n";
            continue;
        }
        canonical_headers += headers[i].first + ":" + headers[i].second + "\n";
        if (!signed_headers.empty()) signed_headers.push_back(';');
        signed_headers += headers[i].first;
    }

    SigV4Output out;
    out.signed_headers = signed_headers;
    // `canonical_headers` already ends in a line break, so the one added after it makes the blank
    // line that the format requires before the signed names.
    out.canonical_request = input.method + "\n" + input.canonical_uri + "\n" +
                            canonical_query(input.query) + "\n" + canonical_headers + "\n" +
                            signed_headers + "\n" + input.payload_hash;
    // The day part of the stamp, the eight characters before the "T"; scope and signing key must
    // use the same day.
    const std::string date = input.amz_date.substr(0, 8);
    const std::string scope = date + "/" + input.region + "/s3/aws4_request";
    out.string_to_sign = "AWS4-HMAC-SHA256\n" + input.amz_date + "\n" + scope + "\n" +
                         sha256_hex(out.canonical_request);
    // Each result is the key of the next step, so the order day, region, service, terminator is
    // fixed, and the values must match those in `scope`.
    std::string key = hmac_sha256("AWS4" + input.secret_key, date);
    key = hmac_sha256(key, input.region);
    key = hmac_sha256(key, "s3");
    key = hmac_sha256(key, "aws4_request");
    const std::string mac = hmac_sha256(key, out.string_to_sign);
    out.signature = hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
    out.authorization = "AWS4-HMAC-SHA256 Credential=" + input.access_key + "/" + scope +
                        ", SignedHeaders=" + signed_headers + ", Signature=" + out.signature;
    return out;
}

std::string amz_date_of(long long unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // The reentrant form writes into the local `tm`, which keeps concurrent callers apart.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace vashel::s3
