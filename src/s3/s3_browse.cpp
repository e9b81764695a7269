/*
 * Answers the browsing requests: the bucket list, one page of a directory view, and a connection
 * test. Each of the three builds its own handle, sends one request, logs its progress with timings
 * and turns the answer into a plain result; the to_json overloads shape two of those results for
 * output. S3 has only flat keys, so s3_list_dir makes directories out of them by asking for a
 * prefix and a delimiter and reading the common prefixes as subdirectories. Nothing is kept
 * between calls, so further pages depend on the caller handing back the continuation token.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "s3/internal/s3_text.h"
#include "s3/internal/s3_xml.h"
#include "s3/s3.h"

namespace vashel {

namespace {

using Clock = std::chrono::steady_clock;

std::string since(Clock::time_point start) {
    return s3::format_duration(Clock::now() - start);
}

void log(const std::string& message) {
    log_line("s3", message);
}

std::string strip_trailing_slashes(std::string_view text) {
    // Removes all of them, so "a//" gives "a" and text made only of slashes gives "".
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return std::string(text);
}

// Directories first, then by lower-cased name; stable.
void sort_entries(std::vector<S3DirEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const S3DirEntry& a, const S3DirEntry& b) {
        // For a mixed pair the directory comes first whatever the names; names decide only between
        // two entries of the same kind. "A" and "a" compare equal and keep their order.
        if (a.is_dir != b.is_dir) return a.is_dir;
        return unicode_lower(a.name) < unicode_lower(b.name);
    });
}

// Keeps an unknown value distinct from 0, which is a real size for an empty object.
Json opt_u64(const std::optional<uint64_t>& v) {
    return v ? Json(*v) : Json();
}

}  // namespace

Json to_json(const S3DirSnapshot& snapshot) {
    Json entries = Json::array();
    for (const S3DirEntry& e : snapshot.entries) {
        Json entry = Json::object();
        entry["name"] = e.name;
        entry["path"] = e.path;
        entry["isDir"] = e.is_dir;
        // Links and permissions have no counterpart in an object listing, so these two fields are
        // the same for each entry.
        entry["isSymlink"] = false;
        entry["size"] = opt_u64(e.size);
        entry["modifiedMs"] = opt_u64(e.modified_ms);
        entry["permissions"] = Json();
        entry["etag"] = json_or_null(e.etag);
        entries.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["path"] = snapshot.path;
    out["parentPath"] = json_or_null(snapshot.parent_path);
    out["entries"] = std::move(entries);
    out["isTruncated"] = snapshot.is_truncated;
    out["nextContinuationToken"] = json_or_null(snapshot.next_continuation_token);
    return out;
}

Json to_json(const S3TestResult& result) {
    Json out = Json::object();
    out["ok"] = result.ok;
    out["message"] = result.message;
    out["buckets"] = result.buckets ? Json(*result.buckets) : Json();
    return out;
}

Expected<std::vector<std::string>> s3_list_buckets(const S3ConnectionArgs& args) {
    const auto start = Clock::now();
    log(fmt::format("list_buckets start endpoint={} region={}", args.endpoint, args.region));
    // The bucket name is left empty because the request concerns the account; `args.bucket` is not
    // used.
    auto handle = build_s3_bucket(args.endpoint, args.region, args.access_key, args.secret_key, "");
    if (!handle.has_value()) {
        log(fmt::format("list_buckets build_bucket error: {}", handle.error()));
        return unexpected("failed to create S3 bucket: " + handle.error());
    }
    auto response = s3_list_buckets_request(handle.value());
    if (!response.has_value()) {
        log(fmt::format("list_buckets request error after {}: {}", since(start), response.error()));
        return unexpected("failed to list buckets: " + response.error());
    }
    // A reference into `response`, which therefore has to stay alive until parsing is done.
    const std::string& body = response.value().body;
    if (response.value().status != 200) {
        // The body goes to the log only, after redact_logged_body, and bytes that are not UTF-8
        // are replaced by a marker; the caller learns just the status.
        const std::string text =
            is_valid_utf8(body) ? s3::redact_logged_body(body) : "<non-utf8 body>";
        log(fmt::format("list_buckets HTTP {} after {}: {}", response.value().status, since(start),
                        text));
        return unexpected(fmt::format("list buckets returned HTTP {}", response.value().status));
    }
    // Checked before parsing, so that bad bytes are reported as an encoding fault rather than as
    // an XML error.
    if (auto bad = s3::utf8_error_message(body)) {
        return unexpected("invalid UTF-8 in list-buckets response: " + *bad);
    }
    auto names = s3::parse_bucket_names(body);
    if (!names.has_value()) {
        log(fmt::format("list_buckets XML parse error: {}\nBody: {}", names.error(),
                        s3::redact_logged_body(body)));
        return unexpected("failed to parse bucket list: " + names.error());
    }
    std::vector<std::string> out = std::move(names).value();
    s3::sort_by_lower_case(out);
    log(fmt::format("list_buckets OK in {} — {} buckets", since(start), out.size()));
    return out;
}

Expected<S3DirSnapshot> s3_list_dir(const S3ConnectionArgs& args, const S3ListDirArgs& list) {
    const auto start = Clock::now();
    log(fmt::format("list_dir start endpoint={} region={} bucket={} path={}", args.endpoint,
                    args.region, args.bucket, s3::optional_form(list.path)));
    auto handle = build_s3_bucket(args);
    if (!handle.has_value()) {
        log(fmt::format("build_bucket error: {}", handle.error()));
        return unexpected("failed to create S3 bucket: " + handle.error());
    }
    S3Bucket& bucket = handle.value();
    log(fmt::format("bucket handle ready url={} ({})", bucket.base_url(), since(start)));

    // Only an absent delimiter becomes "/"; an empty one given by the caller is passed on as it
    // is.
    const std::string delimiter = list.delimiter.value_or("/");
    std::string prefix;
    // A missing, blank or "/" path means the bucket's root and leaves the prefix empty.
    if (list.path && !trim_white_space(*list.path).empty() && *list.path != "/") {
        const std::string key = normalize_s3_key(*list.path, args.bucket);
        // The closing slash keeps siblings out: "/bucket/photos" gives "photos/", which does not
        // match "photos2/cat.png". A path of just "/bucket" yields an empty key and so the root.
        if (!key.empty()) prefix = key.back() == '/' ? key : key + "/";
    }

    log(fmt::format("list_page request prefix={} delimiter={} continuation_token={}",
                    s3::quoted(prefix), s3::quoted(delimiter),
                    s3::optional_form(list.continuation_token)));
    const auto request_start = Clock::now();
    S3ListRequest request;
    request.prefix = prefix;
    request.delimiter = delimiter;
    // Fetches one page only; the token from an earlier snapshot continues that listing.
    request.continuation_token = list.continuation_token;
    request.max_keys = list.max_keys.value_or(1000);
    auto page = s3_list_objects_page(bucket, request);
    if (!page.has_value()) {
        log(fmt::format("list_page error after {}: {}", since(request_start), page.error()));
        return unexpected("failed to list S3 objects: " + page.error());
    }
    const S3ListPage& p = page.value();
    log(fmt::format("list_page OK in {} — status={} objects={} prefixes={} truncated={}",
                    since(request_start), p.status, p.objects.size(), p.common_prefixes.size(),
                    p.is_truncated));

    S3DirSnapshot snapshot;
    const std::string root = "/" + args.bucket + "/";
    for (const std::string& common : p.common_prefixes) {
        std::string_view rest = common;
        // Names are shown relative to the listed directory: with prefix "photos/", the group
        // "photos/cats/" gives "cats/" and then "cats". The comparison guards against cutting a
        // text that does not start with the prefix.
        if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
        const std::string name = strip_trailing_slashes(rest);
        // A group such as "photos//" has nothing left but slashes and would be an entry without a
        // name.
        if (name.empty()) continue;
        S3DirEntry entry;
        entry.name = name;
        // The path is built from the full prefix, not the shortened name, so it can be passed back
        // in to list that directory.
        entry.path = root + strip_trailing_slashes(common);
        entry.is_dir = true;
        snapshot.entries.push_back(std::move(entry));
    }
    for (const S3Object& object : p.objects) {
        std::string_view rest = object.key;
        if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
        // The key equals the prefix itself, as with the empty object that marks a folder; it is
        // the directory being listed, not an entry in it.
        if (rest.empty()) continue;
        S3DirEntry entry;
        // May contain slashes when the delimiter is not "/", since keys are then not grouped by
        // directory.
        entry.name = std::string(rest);
        entry.path = root + object.key;
        entry.size = object.size;
        entry.etag = object.etag;
        entry.modified_ms = s3::parse_last_modified(object.last_modified);
        snapshot.entries.push_back(std::move(entry));
    }
    // Orders this page only; entries of later pages are not merged in.
    sort_entries(snapshot.entries);

    // No trailing slash in either form: "/bucket" at the root, "/bucket/photos" for the prefix
    // "photos/".
    snapshot.path = prefix.empty() ? "/" + args.bucket : root + strip_trailing_slashes(prefix);
    // The pieces are views into `snapshot.path`, so that string must not change until the parent
    // is built.
    std::vector<std::string_view> pieces;
    std::string_view rest = snapshot.path;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // "/bucket/a/b" has three pieces and gets the parent "/bucket/a"; the bucket's root has one
    // piece and gets none.
    if (pieces.size() >= 2) {
        std::string parent;
        for (size_t i = 0; i + 1 < pieces.size(); ++i)
            parent += "/" + std::string(pieces[i]);
        snapshot.parent_path = parent;
    }
    snapshot.is_truncated = p.is_truncated;
    snapshot.next_continuation_token = p.next_continuation_token;
    log(fmt::format("list_dir done in {} total", since(start)));
    return snapshot;
}

Expected<S3TestResult> s3_test_connection(const S3ConnectionArgs& args,
                                          const std::optional<std::string>& bucket_arg) {
    const auto start = Clock::now();
    log(fmt::format("test_connection start endpoint={} region={} bucket={}", args.endpoint,
                    args.region, s3::optional_form(bucket_arg)));
    VASHEL_ASSIGN_OR_RETURN(ResolvedS3Region resolved,
                            resolve_s3_region(args.endpoint, args.region));
    S3Credentials credentials{args.access_key, args.secret_key};
    // Without a bucket argument the request still needs a name, so "test" stands in; `args.bucket`
    // is not consulted.
    const std::string name = bucket_arg.value_or("test");
    // A custom region from resolve_s3_region holds only the raw endpoint text. build_s3_bucket
    // reads the scheme, host and base path out of it, and the finished region is taken over from
    // that handle.
    if (resolved.region.custom) {
        auto built =
            build_s3_bucket(args.endpoint, args.region, args.access_key, args.secret_key, name);
        if (!built.has_value()) {
            // The endpoint text could not be read into a handle.
            std::string cause = built.error();
            const std::string_view lead = "failed to create S3 bucket handle: ";
            // Drops the lead that build_s3_bucket puts before its cause, so the message does not
            // carry two. The text has to match the one used there.
            if (cause.rfind(lead, 0) == 0) cause.erase(0, lead.size());
            return unexpected("failed to create bucket handle: " + cause);
        }
        resolved.region = built.value().region();
    }
    S3Bucket bucket(name, std::move(resolved.region), std::move(credentials));
    // Depends on the `custom` flag, which is also set for a region name outside the table, so such
    // a name gets path style here too.
    if (bucket.region().custom) bucket.set_path_style(true);
    // Shorter than the 30 seconds of build_s3_bucket, so a dead endpoint is reported sooner.
    bucket.set_timeout(std::chrono::seconds(10));
    log(fmt::format("test_connection requesting {} ({} elapsed)", bucket.base_url(), since(start)));

    S3ListRequest request;
    request.delimiter = "/";
    request.max_keys = 5;
    auto page = s3_list_objects_page(bucket, request);
    S3TestResult result;
    if (!page.has_value()) {
        log(fmt::format("test_connection FAILED after {}: {}", since(start), page.error()));
        // A failed request is a normal answer with `ok` false; the error return is kept for a
        // region or endpoint that cannot be made into a handle.
        result.ok = false;
        result.message = fmt::format("Failed to reach {}: {}", bucket.base_url(), page.error());
        return result;
    }
    log(fmt::format("test_connection OK in {}", since(start)));
    std::vector<std::string> keys;
    for (const S3Object& object : page.value().objects) {
        // Holds the sample to five even if the server sends more than `max_keys`.
        if (keys.size() == 5) break;
        keys.push_back(object.key);
    }
    result.ok = true;
    if (!bucket_arg || !keys.empty() || !page.value().common_prefixes.empty()) {
        result.message = "Connection successful";
    } else {
        result.message = fmt::format("Connected — bucket '{}' exists but is empty", name);
    }
    // The `buckets` field carries the sampled object keys here, not bucket names.
    result.buckets = std::move(keys);
    return result;
}

}  // namespace vashel
