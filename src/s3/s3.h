// The S3 storage operations behind the eleven S3 commands, plus the shared steps that the
// transfer queue's S3 jobs use (bucket handle, key rule, content types, file creation). Every
// call is blocking, builds its own handle and keeps nothing; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"
#include "core/json.h"
#include "s3/s3_client.h"

namespace vashel {

struct S3ConnectionArgs {
    std::string endpoint;
    std::string region;
    std::string access_key;
    std::string secret_key;
    std::string bucket;
};

struct ResolvedS3Region {
    S3Region region;
    bool path_style = false;
};

Expected<ResolvedS3Region> resolve_s3_region(std::string_view endpoint, std::string_view region);
// A handle with a 30-second request limit, path style for a custom endpoint.
Expected<S3Bucket> build_s3_bucket(std::string_view endpoint, std::string_view region,
                                   std::string_view access_key, std::string_view secret_key,
                                   std::string_view bucket);
Expected<S3Bucket> build_s3_bucket(const S3ConnectionArgs& args);
// The object key of a remote path ("/bucket/key") or a bare key.
std::string normalize_s3_key(std::string_view path, std::string_view bucket);

std::string content_type_for_key(std::string_view key);
// Opens `path` for writing (created 0666 before the umask, truncated); the error is the
// system's text.
Expected<ScopedFd> file_create(const std::string& path);
Expected<size_t> s3_body_read_buf(S3BodyReader& body, char* buffer, size_t size);
Expected<S3Response> s3_put_octet_stream(S3Bucket& bucket, std::string_view key);
std::optional<std::pair<std::string_view, std::string_view>> rsplit_once_slash(
    std::string_view text);

struct S3DirEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    std::optional<uint64_t> size;
    std::optional<uint64_t> modified_ms;
    std::optional<std::string> etag;
};

struct S3DirSnapshot {
    std::string path;
    std::optional<std::string> parent_path;
    std::vector<S3DirEntry> entries;
    bool is_truncated = false;
    std::optional<std::string> next_continuation_token;
};

struct S3TestResult {
    bool ok = false;
    std::string message;
    std::optional<std::vector<std::string>> buckets;
};

Json to_json(const S3DirSnapshot& snapshot);
Json to_json(const S3TestResult& result);

struct S3ListDirArgs {
    std::optional<std::string> path;
    std::optional<std::string> delimiter;
    std::optional<std::string> continuation_token;
    std::optional<uint32_t> max_keys;
};

Expected<std::vector<std::string>> s3_list_buckets(const S3ConnectionArgs& args);
Expected<S3DirSnapshot> s3_list_dir(const S3ConnectionArgs& args, const S3ListDirArgs& list);
Expected<S3TestResult> s3_test_connection(const S3ConnectionArgs& args,
                                          const std::optional<std::string>& bucket);

// Answers "s3://{bucket}/{key}".
Expected<std::string> s3_upload_file(const S3ConnectionArgs& args, const std::string& local_path,
                                     const std::string& remote_dest_dir,
                                     const std::optional<std::string>& dest_name);
// Answers `local_dest`; the file is replaced only by a complete 200 answer.
Expected<std::string> s3_download_file(const S3ConnectionArgs& args, const std::string& remote_path,
                                       const std::string& local_dest);

Status s3_delete_object(const S3ConnectionArgs& args, const std::string& remote_path, bool is_dir);
// Answers the new remote path.
Expected<std::string> s3_rename_object(const S3ConnectionArgs& args, const std::string& remote_path,
                                       const std::string& new_name, bool is_dir);
Status s3_create_folder(const S3ConnectionArgs& args, const std::string& remote_path);
Status s3_create_file(const S3ConnectionArgs& args, const std::string& remote_path);

Expected<std::string> s3_read_text_file(const S3ConnectionArgs& args,
                                        const std::string& remote_path);
Status s3_write_text_file(const S3ConnectionArgs& args, const std::string& remote_path,
                          const std::string& content);

}  // namespace vashel
