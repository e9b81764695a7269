/*
 * Turns connection settings into a ready S3 handle and holds small helpers for keys, content types
 * and files. resolve_s3_region decides between a custom endpoint, a row of the region table and an
 * unlisted region name used as a host. build_s3_bucket calls it first and then, for the custom
 * cases, has read_endpoint split the endpoint text into scheme, host and base path, which table
 * rows bring with them. The handle is created last and then gets its path style and time limit.
 * The helpers after that work on their arguments alone and share no state.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <array>

#include "core/error_text.h"
#include "core/unicode.h"
#include "s3/s3.h"

namespace vashel {

namespace {

// The domain under which the public AWS endpoints lie.
constexpr std::string_view kAwsServiceDomain = "amazonaws.com";

// `name` is what the user's region is matched against, `signing_region` is what goes into the
// signature. They differ for prefixed names: "wa-us-east-1" signs as "us-east-1" but is sent to
// its own host.
struct KnownRegion {
    std::string_view name;
    std::string_view signing_region;
    std::string_view host;
};

// clang-format off
constexpr std::array<KnownRegion, 44> kKnownRegions{{
    {"us-east-1", "us-east-1", "s3.us-east-1.amazonaws.com"},
    {"us-east-2", "us-east-2", "s3.us-east-2.amazonaws.com"},
    {"us-west-1", "us-west-1", "s3.us-west-1.amazonaws.com"},
    {"us-west-2", "us-west-2", "s3.us-west-2.amazonaws.com"},
    {"ca-central-1", "ca-central-1", "s3.ca-central-1.amazonaws.com"},
    {"af-south-1", "af-south-1", "s3.af-south-1.amazonaws.com"},
    {"ap-east-1", "ap-east-1", "s3.ap-east-1.amazonaws.com"},
    {"ap-south-1", "ap-south-1", "s3.ap-south-1.amazonaws.com"},
    {"ap-northeast-1", "ap-northeast-1", "s3.ap-northeast-1.amazonaws.com"},
    {"ap-northeast-2", "ap-northeast-2", "s3.ap-northeast-2.amazonaws.com"},
    {"ap-northeast-3", "ap-northeast-3", "s3.ap-northeast-3.amazonaws.com"},
    {"ap-southeast-1", "ap-southeast-1", "s3.ap-southeast-1.amazonaws.com"},
    {"ap-southeast-2", "ap-southeast-2", "s3.ap-southeast-2.amazonaws.com"},
    {"cn-north-1", "cn-north-1", "s3.cn-north-1.amazonaws.com.cn"},
    {"cn-northwest-1", "cn-northwest-1", "s3.cn-northwest-1.amazonaws.com.cn"},
    {"eu-north-1", "eu-north-1", "s3.eu-north-1.amazonaws.com"},
    {"eu-central-1", "eu-central-1", "s3.eu-central-1.amazonaws.com"},
    {"eu-central-2", "eu-central-2", "s3.eu-central-2.amazonaws.com"},
    {"eu-west-1", "eu-west-1", "s3.eu-west-1.amazonaws.com"},
    {"eu-west-2", "eu-west-2", "s3.eu-west-2.amazonaws.com"},
    {"eu-west-3", "eu-west-3", "s3.eu-west-3.amazonaws.com"},
    {"sa-east-1", "sa-east-1", "s3.sa-east-1.amazonaws.com"},
    {"il-central-1", "il-central-1", "s3.il-central-1.amazonaws.com"},
    {"me-central-1", "me-central-1", "s3.me-central-1.amazonaws.com"},
    {"me-south-1", "me-south-1", "s3.me-south-1.amazonaws.com"},
    {"nyc3", "nyc3", "nyc3.digitaloceanspaces.com"},
    {"ams3", "ams3", "ams3.digitaloceanspaces.com"},
    {"sgp1", "sgp1", "sgp1.digitaloceanspaces.com"},
    {"fra1", "fra1", "fra1.digitaloceanspaces.com"},
    {"yandex", "ru-central1", "storage.yandexcloud.net"},
    {"ru-central1", "ru-central1", "storage.yandexcloud.net"},
    {"wa-us-east-1", "us-east-1", "s3.us-east-1.wasabisys.com"},
    {"wa-us-east-2", "us-east-2", "s3.us-east-2.wasabisys.com"},
    {"wa-us-central-1", "us-central-1", "s3.us-central-1.wasabisys.com"},
    {"wa-us-west-1", "us-west-1", "s3.us-west-1.wasabisys.com"},
    {"wa-ca-central-1", "ca-central-1", "s3.ca-central-1.wasabisys.com"},
    {"wa-eu-central-1", "eu-central-1", "s3.eu-central-1.wasabisys.com"},
    {"wa-eu-central-2", "eu-central-2", "s3.eu-central-2.wasabisys.com"},
    {"wa-eu-west-1", "eu-west-1", "s3.eu-west-1.wasabisys.com"},
    {"wa-eu-west-2", "eu-west-2", "s3.eu-west-2.wasabisys.com"},
    {"wa-ap-northeast-1", "ap-northeast-1", "s3.ap-northeast-1.wasabisys.com"},
    {"wa-ap-northeast-2", "ap-northeast-2", "s3.ap-northeast-2.wasabisys.com"},
    {"wa-ap-southeast-1", "ap-southeast-1", "s3.ap-southeast-1.wasabisys.com"},
    {"wa-ap-southeast-2", "ap-southeast-2", "s3.ap-southeast-2.wasabisys.com"},
}};
// clang-format on

bool is_host_text(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        // Accepts lower-case letters only, so the text has to be lower-cased first, as
        // resolve_s3_region does. The colon admits a port, as in "localhost:9000".
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                        c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// Reads a custom endpoint ("host[:port]", "http://host:port/", "https://host/base") into the
// scheme, host and base path; no scheme means https.
Status read_endpoint(S3Region& region) {
    std::string_view text = trim_white_space(region.endpoint);
    region.scheme = "https";
    const size_t sep = text.find("://");
    if (sep != std::string_view::npos) {
        std::string scheme = unicode_lower(text.substr(0, sep));
        if (scheme != "http" && scheme != "https") {
            return unexpected(fmt::format("unsupported scheme '{}' in endpoint", scheme));
        }
        region.scheme = scheme;
        text.remove_prefix(sep + 3);
    }
    const size_t slash = text.find('/');
    // Without a slash the position is npos, and substr then takes the whole text as host.
    std::string_view host = text.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : text.substr(slash);
    // Leaves the base path either empty or starting with a slash and not ending in one, so "host/"
    // and "host" give the same result.
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (host.empty()) return unexpected(fmt::format("no host in endpoint '{}'", region.endpoint));
    for (char c : host) {
        // Refuses control characters, spaces, user info, and a query or fragment directly after
        // the host. The cast keeps bytes above 0x7F from turning negative and falling under the
        // 0x20 limit.
        if (static_cast<unsigned char>(c) <= 0x20 || c == '@' || c == '?' || c == '#') {
            return unexpected(fmt::format("invalid host in endpoint '{}'", region.endpoint));
        }
    }
    if (path.find_first_of("?# ") != std::string_view::npos) {
        return unexpected(fmt::format("invalid path in endpoint '{}'", region.endpoint));
    }
    // Host and path are stored only after the checks pass, but the scheme is already set by then,
    // so a region is not to be used after an error.
    region.host = std::string(host);
    region.base_path = std::string(path);
    return ok_status();
}

}  // namespace

Expected<ResolvedS3Region> resolve_s3_region(std::string_view endpoint, std::string_view region) {
    const std::string_view trimmed = trim_white_space(endpoint);
    // An endpoint that contains the AWS domain is not used as such: the region name picks the host
    // instead, the same as with a blank endpoint.
    if (!trimmed.empty() && endpoint.find(kAwsServiceDomain) == std::string_view::npos) {
        S3Region custom;
        custom.name = std::string(region);
        // The region is taken as given here, without trimming, lower-casing or the default that
        // applies below.
        custom.signing_region = std::string(region);
        custom.endpoint = std::string(endpoint);
        custom.custom = true;
        // The `true` asks for path style, which puts the bucket in the path, so a custom host
        // needs no DNS name per bucket.
        return ResolvedS3Region{std::move(custom), true};
    }
    std::string name = unicode_lower(trim_white_space(region));
    // The default has to be set before the search, so that a blank region finds its row in the
    // table.
    if (name.empty()) name = "us-east-1";
    for (const KnownRegion& known : kKnownRegions) {
        if (known.name == name) {
            S3Region out;
            out.name = name;
            out.signing_region = std::string(known.signing_region);
            out.scheme = "https";
            out.host = std::string(known.host);
            return ResolvedS3Region{std::move(out), false};
        }
    }
    // The name is about to serve as the endpoint host, so something like "my region" is refused
    // here with a message about the region.
    if (!is_host_text(name)) {
        return unexpected(
            fmt::format("invalid AWS region '{}': not usable as an endpoint host", name));
    }
    S3Region custom;
    custom.name = name;
    custom.signing_region = name;
    // The name itself becomes the endpoint: "localhost:9000" is later read as host
    // "localhost:9000" with the scheme https.
    custom.endpoint = name;
    custom.custom = true;
    return ResolvedS3Region{std::move(custom), false};
}

Expected<S3Bucket> build_s3_bucket(std::string_view endpoint, std::string_view region,
                                   std::string_view access_key, std::string_view secret_key,
                                   std::string_view bucket) {
    VASHEL_ASSIGN_OR_RETURN(ResolvedS3Region resolved, resolve_s3_region(endpoint, region));
    S3Credentials credentials{std::string(access_key), std::string(secret_key)};
    // Table rows already have scheme and host; only custom regions still carry unread endpoint
    // text.
    if (resolved.region.custom) {
        auto read = read_endpoint(resolved.region);
        if (!read.has_value()) {
            // s3_test_connection strips this exact lead from the message, so the two texts must
            // change together.
            return unexpected("failed to create S3 bucket handle: " + read.error());
        }
    }
    S3Bucket handle(std::string(bucket), std::move(resolved.region), std::move(credentials));
    // `path_style` is a separate member and still valid after `region` has been moved out. When it
    // is false, the handle's own default stays.
    if (resolved.path_style) handle.set_path_style(true);
    handle.set_timeout(std::chrono::seconds(30));
    return handle;
}

Expected<S3Bucket> build_s3_bucket(const S3ConnectionArgs& args) {
    return build_s3_bucket(args.endpoint, args.region, args.access_key, args.secret_key,
                           args.bucket);
}

std::string normalize_s3_key(std::string_view path, std::string_view bucket) {
    std::string_view text = trim_white_space(path);
    while (!text.empty() && text.front() == '/')
        text.remove_prefix(1);
    // The bucket name counts only as a whole first segment. For the bucket "photos",
    // "/photos/cat.png" gives "cat.png" while "photos2/cat.png" stays unchanged. A bare key whose
    // first segment equals the bucket name is read as a path and loses that segment.
    if (!bucket.empty() && text.substr(0, bucket.size()) == bucket &&
        (text.size() == bucket.size() || text[bucket.size()] == '/')) {
        text.remove_prefix(bucket.size());
        while (!text.empty() && text.front() == '/')
            text.remove_prefix(1);
    }
    // Trailing slashes are kept, and "/bucket" alone gives an empty key, so callers have to handle
    // both.
    return std::string(text);
}

std::string content_type_for_key(std::string_view key) {
    const size_t dot = key.rfind('.');
    // Without a dot the whole key is compared, so a key named "json" counts as JSON. Only the last
    // dot matters: "a.tar.gz" looks for "gz", finds no row and falls back to the general type.
    const std::string ext =
        unicode_lower(dot == std::string_view::npos ? key : key.substr(dot + 1));
    struct Row {
        std::string_view ext;
        std::string_view type;
    };
    // Keep the count equal to the number of rows: a larger one adds empty rows, and a key ending
    // in a dot would match those and get an empty type.
    static constexpr std::array<Row, 23> table{{
        {"json", "application/json"},
        {"yaml", "application/x-yaml"},
        {"yml", "application/x-yaml"},
        {"txt", "text/plain"},
        {"text", "text/plain"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "application/javascript"},
        {"mjs", "application/javascript"},
        {"ts", "application/typescript"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"pdf", "application/pdf"},
        {"xml", "application/xml"},
        {"sh", "application/x-sh"},
        {"bash", "application/x-sh"},
        {"py", "text/x-python"},
        {"rs", "text/x-rust"},
        {"md", "text/markdown"},
    }};
    for (const Row& row : table) {
        if (row.ext == ext) return std::string(row.type);
    }
    return "application/octet-stream";
}

Expected<ScopedFd> file_create(const std::string& path) {
    // An existing file loses its content as soon as this succeeds, before anything is written.
    // O_CLOEXEC keeps the descriptor from passing to programs started later.
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    // The error text is fetched at once, since a later system call could overwrite errno.
    if (!fd.valid()) return unexpected(last_os_error_text());
    return fd;
}

Expected<size_t> s3_body_read_buf(S3BodyReader& body, char* buffer, size_t size) {
    return body.read(buffer, size);
}

Expected<S3Response> s3_put_octet_stream(S3Bucket& bucket, std::string_view key) {
    // The body is empty, so this creates an object of zero length.
    return s3_put_object(bucket, key, "", "application/octet-stream");
}

// Splits at the last slash: "a/b/c" gives "a/b" and "c", "a/" gives "a" and "", and text without a
// slash gives nullopt. Both parts are views into the caller's text and must not outlive it.
std::optional<std::pair<std::string_view, std::string_view>> rsplit_once_slash(
    std::string_view text) {
    const size_t at = text.rfind('/');
    if (at == std::string_view::npos) return std::nullopt;
    return std::make_pair(text.substr(0, at), text.substr(at + 1));
}

}  // namespace vashel
