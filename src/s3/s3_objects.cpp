/*
 * Carries out the object and folder operations on an S3 bucket: upload, download, delete, rename,
 * create, and reading or writing text. A call builds its own bucket handle, turns the remote path
 * into a key, sends its requests and maps transport errors and unexpected statuses to an error
 * text. Calls share no state except the counter behind temporary file names. A folder is just a
 * key prefix ending in '/', so folder delete and rename list the keys page by page and treat them
 * one at a time.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include "core/error_text.h"
#include "core/fd_io.h"
#include "core/text_edit_limit.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "s3/internal/s3_text.h"
#include "s3/internal/sigv4.h"
#include "s3/s3.h"

namespace vashel {

namespace {

constexpr size_t kBodyPiece = 8192;
// 1 MiB, used on the heap for the hashing pass of an upload; the 8 KiB pieces above live on the
// stack.
constexpr size_t kUploadChunk = 1 << 20;

// "a/b" and "a/b/" both give "a/b/". The closing slash keeps a listing for "a/b" from also
// matching "a/bc". An empty key would give "/", so callers run require_key first.
std::string folder_prefix(const std::string& key) {
    if (!key.empty() && key.back() == '/') return key;
    return key + "/";
}

// "docs/a.txt" gives "docs/" and "a.txt" gives "", so a name can be appended directly. A folder
// key must lose its trailing slash first, or "docs/x/" would yield itself instead of "docs/".
std::string parent_prefix(std::string_view text) {
    auto split = rsplit_once_slash(text);
    if (!split) return "";
    return std::string(split->first) + "/";
}

std::string strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return std::string(text);
}

// An empty key means the path named the bucket itself, which none of the object operations can act
// on.
Status require_key(const std::string& key, const std::string& remote_path) {
    if (key.empty())
        return unexpected(fmt::format("no object key in remote path '{}'", remote_path));
    return ok_status();
}

// The last component of a local path: trailing "/" and "." components do not count, ".." or
// "/" alone has none.
std::optional<std::string> last_component(const std::string& path) {
    std::string_view rest = path;
    std::optional<std::string_view> last;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        // For "a/b/./" the pieces are "a", "b" and ".", so "b" stays the last one; the empty piece
        // of a doubled slash is passed over in the same way.
        if (!piece.empty() && piece != ".") last = piece;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (!last || *last == "..") return std::nullopt;
    return utf8_lossy(*last);
}

// S3 normally answers a delete with 204; a plain 200 is accepted as well.
bool delete_ok(long status) {
    return status == 200 || status == 204;
}

// Why a copy failed, or nothing for a copy that succeeded (a 200 without an error document).
std::optional<std::string> copy_failure(const Expected<S3Response>& response) {
    if (!response.has_value()) return response.error();
    if (response.value().status != 200) return fmt::format("HTTP {}", response.value().status);
    // S3 can send status 200 for a copy and still report a failure in the body, so the status
    // alone does not prove that the copy exists.
    if (auto doc = s3_error_document(response.value().body)) {
        return fmt::format("{}: {}", doc->code, doc->message);
    }
    return std::nullopt;
}

// Meant for a response that delete_ok has already refused or that never arrived; it does not test
// for success itself.
std::string delete_failure(const Expected<S3Response>& response) {
    if (!response.has_value()) return response.error();
    return fmt::format("HTTP {}", response.value().status);
}

// Counts refused deletes and keeps the first one.
struct DeleteTally {
    size_t total = 0;
    size_t failed = 0;
    std::string first_key;
    std::string first_reason;

    // A refused delete is recorded and the caller goes on with the next key, so one locked object
    // does not keep the others from being removed.
    void add(S3Bucket& bucket, const std::string& key) {
        ++total;
        auto response = s3_delete_object_request(bucket, key);
        if (response.has_value() && delete_ok(response.value().status)) return;
        // The counter is read before it is raised, so only the first failure sees 0 and stores its
        // key and reason.
        if (failed++ == 0) {
            first_key = key;
            first_reason = delete_failure(response);
        }
    }

    // With 5 deletes tried and 2 refused the text reads "<lead> failed for 2 of 5 objects",
    // followed by the first key and its reason. No deletes at all counts as success.
    Status result(std::string_view lead) const {
        if (failed == 0) return ok_status();
        return unexpected(fmt::format("{} failed for {} of {} objects: {}: {}", lead, failed, total,
                                      first_key, first_reason));
    }
};

// Calls `each` with every page under `prefix` (no delimiter, 1000 keys a page).
template <typename Each>
Status walk_prefix(S3Bucket& bucket, const std::string& prefix, std::string_view list_error,
                   Each each) {
    S3ListRequest request;
    request.prefix = prefix;
    request.max_keys = 1000;
    S3ListCursor cursor;
    for (;;) {
        auto page = s3_list_objects_page(bucket, request);
        if (!page.has_value()) return unexpected(fmt::format("{}: {}", list_error, page.error()));
        // The page is handled before the next one is requested, and an error from the callback
        // ends the walk with that error unchanged.
        VASHEL_TRY(each(page.value()));
        // Besides telling whether to go on, the cursor puts the next continuation token into the
        // request, which the following round sends.
        auto more = cursor.advance(page.value(), request);
        if (!more.has_value()) return unexpected(fmt::format("{}: {}", list_error, more.error()));
        if (!more.value()) return ok_status();
    }
}

// The temporary file lies in the directory of the destination so that the final rename stays on
// one file system. Process id and counter keep parallel downloads of the same file apart: "a.txt"
// in process 412 may give ".a.txt.412-0.part".
std::string temp_sibling(const std::filesystem::path& dest) {
    static std::atomic<uint64_t> counter{0};
    const std::string name =
        fmt::format(".{}.{}-{}.part", dest.filename().string(), ::getpid(), counter.fetch_add(1));
    return (dest.parent_path() / name).string();
}

// Removes the temporary file on any return that comes before keep is set. An empty path means
// there is nothing to remove.
struct SiblingGuard {
    std::string path;
    bool keep = false;
    ~SiblingGuard() {
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

Expected<std::string> s3_upload_file(const S3ConnectionArgs& args, const std::string& local_path,
                                     const std::string& remote_dest_dir,
                                     const std::optional<std::string>& dest_name) {
    VASHEL_ASSIGN_OR_RETURN(S3Bucket bucket, build_s3_bucket(args));
    std::optional<std::string> name;
    // A destination name made of white space counts as not given, and the local file's own name is
    // used.
    if (dest_name && !trim_white_space(*dest_name).empty()) {
        name = std::string(trim_white_space(*dest_name));
    } else {
        name = last_component(local_path);
    }
    if (!name) return unexpected("invalid local path");
    const std::string prefix =
        strip_trailing_slashes(normalize_s3_key(remote_dest_dir, args.bucket));
    // At the bucket root the prefix is empty and the key is just the name; joining anyway would
    // create a key that starts with '/'.
    const std::string key = prefix.empty() ? *name : prefix + "/" + *name;

    struct stat st {};
    // The type is checked before opening because opening a FIFO for reading would block until a
    // writer appears.
    if (::stat(local_path.c_str(), &st) != 0) {
        return unexpected("stat local failed: " + last_os_error_text());
    }
    if (!S_ISREG(st.st_mode)) return unexpected("only file uploads are supported for S3");
    ScopedFd fd(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return unexpected("read local file: " + last_os_error_text());
    // Measured again on the open descriptor, since the path may name a different file by now; this
    // length is the one announced to the store.
    if (::fstat(fd.get(), &st) != 0) return unexpected("read local file: " + last_os_error_text());
    const uint64_t length = static_cast<uint64_t>(st.st_size);

    std::string read_error;
    // Retries reads that a signal interrupted. It may return fewer bytes than asked for, and 0
    // means end of file.
    auto read_some = [&](char* buffer, size_t size) -> Expected<size_t> {
        while (true) {
            const ssize_t n = ::read(fd.get(), buffer, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return unexpected(last_os_error_text());
        }
    };

    // Over plain http the body's hash is signed, so the file is read once before sending.
    std::optional<std::string> payload_hash;
    if (bucket.region().scheme != "https") {
        auto hash = s3::Sha256Stream();
        std::vector<char> chunk(kUploadChunk);
        uint64_t seen = 0;
        while (true) {
            auto n = read_some(chunk.data(), chunk.size());
            if (!n.has_value()) return unexpected("read local file: " + n.error());
            if (n.value() == 0) break;
            seen += n.value();
            hash.update(std::string_view(chunk.data(), n.value()));
        }
        // Catches a file that grew or shrank during hashing, where the hash would no longer match
        // the announced length.
        if (seen != length) return unexpected("read local file: the file changed size");
        payload_hash = hash.finish();
        // Sending uses the same descriptor, so without the rewind its first read would already
        // find the end of the file.
        if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
            return unexpected("read local file: " + last_os_error_text());
        }
    }

    uint64_t sent = 0;
    S3BodySource source = [&](char* buffer, size_t size) -> Expected<size_t> {
        // Reads are capped at what is left of the announced length, so bytes appended later are
        // not sent.
        const uint64_t left = length - sent;
        if (left == 0) return size_t{0};
        auto n = read_some(buffer, static_cast<size_t>(std::min<uint64_t>(size, left)));
        if (!n.has_value()) {
            // Kept outside the callback so that the local cause can be reported in place of the
            // transport error it leads to.
            read_error = n.error();
            return unexpected(read_error);
        }
        sent += n.value();
        struct stat now {};
        // A read of 0 here means the file became shorter. The size is compared once more with the
        // last piece: for 10 bytes read as 6 and 4, fstat runs on the second call only.
        if (n.value() == 0 || (sent == length && (::fstat(fd.get(), &now) != 0 ||
                                                  static_cast<uint64_t>(now.st_size) != length))) {
            // Stop before the last byte leaves, so the store keeps nothing.
            read_error = "the file changed size";
            return unexpected(read_error);
        }
        return n.value();
    };
    auto response =
        s3_put_object_stream(bucket, key, content_type_for_key(key), length, payload_hash, source);
    // Tested before the response, because a failed read also makes the request fail and the
    // response would hide the reason.
    if (!read_error.empty()) return unexpected("read local file: " + read_error);
    if (!response.has_value()) return unexpected("S3 upload failed: " + response.error());
    if (response.value().status != 200) {
        return unexpected(fmt::format("S3 upload returned HTTP {}", response.value().status));
    }
    return fmt::format("s3://{}/{}", args.bucket, key);
}

// Writes the object to a temporary sibling and renames it over local_dest once it is complete, so
// a broken transfer leaves an existing file as it was. Returns local_dest unchanged.
Expected<std::string> s3_download_file(const S3ConnectionArgs& args, const std::string& remote_path,
                                       const std::string& local_dest) {
    VASHEL_ASSIGN_OR_RETURN(S3Bucket bucket, build_s3_bucket(args));
    const std::string key = normalize_s3_key(remote_path, args.bucket);
    VASHEL_TRY(require_key(key, remote_path));
    const std::filesystem::path dest(local_dest);
    if (dest.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(dest.parent_path(), ec);
        if (ec) return unexpected("failed to create local dir: " + error_code_text(ec));
    }
    struct stat st {};
    // Refused before any request; otherwise the rename would fail only after the whole body had
    // been fetched. A destination that does not exist yet makes stat fail and passes.
    if (::stat(local_dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return unexpected("create file: " + os_error_text(EISDIR));
    }
    // Declared before the file so that it is destroyed after it: the descriptor closes first, then
    // the name is unlinked.
    SiblingGuard sibling{temp_sibling(dest)};
    auto file = file_create(sibling.path);
    if (!file.has_value()) {
        // This call created nothing, so the guard must not unlink whatever may be at that path.
        sibling.path.clear();
        return unexpected("create file: " + file.error());
    }
    // Declared outside the block so that the status outlives the body reader, which is gone before
    // the file is closed and renamed.
    long status = 0;
    {
        auto body = s3_get_object_stream(bucket, key);
        if (!body.has_value()) return unexpected("S3 download failed: " + body.error());
        status = body.value()->status();
        if (status == 200) {
            char buffer[kBodyPiece];
            while (true) {
                auto n = s3_body_read_buf(*body.value(), buffer, sizeof buffer);
                if (!n.has_value()) return unexpected("S3 download failed: " + n.error());
                if (n.value() == 0) break;
                auto written =
                    write_all_fd(file.value().get(), std::string_view(buffer, n.value()));
                if (!written.has_value())
                    return unexpected("S3 download failed: " + written.error());
            }
        }
    }
    if (status != 200) return unexpected(fmt::format("S3 download returned HTTP {}", status));
    // Closed by hand because a write error may surface only at close. Taking the descriptor out of
    // its owner prevents a second close.
    if (::close(file.value().release()) != 0) {
        return unexpected("S3 download failed: " + last_os_error_text());
    }
    if (::rename(sibling.path.c_str(), local_dest.c_str()) != 0) {
        return unexpected("create file: " + last_os_error_text());
    }
    // Set only after the rename, when the temporary name no longer exists and the guard has
    // nothing left to do.
    sibling.keep = true;
    return local_dest;
}

// Deletes one key, or for a folder each key listed under its prefix. A folder with no keys under
// it succeeds.
Status s3_delete_object(const S3ConnectionArgs& args, const std::string& remote_path, bool is_dir) {
    VASHEL_ASSIGN_OR_RETURN(S3Bucket bucket, build_s3_bucket(args));
    const std::string key = normalize_s3_key(remote_path, args.bucket);
    VASHEL_TRY(require_key(key, remote_path));
    if (!is_dir) {
        auto response = s3_delete_object_request(bucket, key);
        if (!response.has_value()) return unexpected("S3 delete failed: " + response.error());
        if (!delete_ok(response.value().status)) {
            return unexpected(fmt::format("S3 delete returned HTTP {}", response.value().status));
        }
        return ok_status();
    }
    DeleteTally tally;
    // A listing error returns at once, ahead of any refused deletes counted so far. A marker
    // object named exactly like the prefix is listed too, and so is deleted with the rest.
    VASHEL_TRY(walk_prefix(bucket, folder_prefix(key), "failed to list objects for delete",
                           [&](const S3ListPage& page) -> Status {
                               for (const S3Object& object : page.objects)
                                   tally.add(bucket, object.key);
                               return ok_status();
                           }));
    return tally.result("S3 delete");
}

// Copies to the new key and then deletes the old one, since the rename is made of separate
// requests and is not atomic. Returns "/<bucket>/<new key>", for folders without the trailing
// slash.
Expected<std::string> s3_rename_object(const S3ConnectionArgs& args, const std::string& remote_path,
                                       const std::string& new_name, bool is_dir) {
    VASHEL_ASSIGN_OR_RETURN(S3Bucket bucket, build_s3_bucket(args));
    const std::string source = normalize_s3_key(remote_path, args.bucket);
    std::string_view name = trim_white_space(new_name);
    // Only outer slashes go: "/b/" becomes "b", while "x/y" keeps its inner slash and names a
    // deeper key.
    while (!name.empty() && name.front() == '/')
        name.remove_prefix(1);
    while (!name.empty() && name.back() == '/')
        name.remove_suffix(1);
    if (name.empty()) return unexpected("new name cannot be empty");
    VASHEL_TRY(require_key(source, remote_path));

    if (!is_dir) {
        const std::string target = parent_prefix(source) + std::string(name);
        // Without this check the object would be copied onto itself and then deleted.
        if (target == source) return unexpected("new name is the current name");
        if (auto failure = copy_failure(s3_copy_object(bucket, source, target))) {
            return unexpected("S3 rename (copy) failed: " + *failure);
        }
        // Reached only after a confirmed copy. If this delete fails, the object exists under both
        // keys and the error says it was the cleanup.
        auto removed = s3_delete_object_request(bucket, source);
        if (!removed.has_value())
            return unexpected("S3 rename (cleanup) failed: " + removed.error());
        if (!delete_ok(removed.value().status)) {
            return unexpected(
                fmt::format("S3 rename (cleanup) failed: HTTP {}", removed.value().status));
        }
        return fmt::format("/{}/{}", args.bucket, target);
    }

    const std::string from = folder_prefix(source);
    // For source "a/b" and name "c": from is "a/b/", its parent prefix is "a/", and to becomes
    // "a/c/".
    const std::string to = parent_prefix(strip_trailing_slashes(from)) + std::string(name) + "/";
    if (to == from) return unexpected("new name is the current name");
    // The name "b/x" for "a/b" would give "a/b/x/", inside the prefix being walked, so the walk
    // could meet its own copies.
    if (to.rfind(from, 0) == 0) return unexpected("cannot move a folder into itself");
    DeleteTally tally;
    VASHEL_TRY(walk_prefix(
        bucket, from, "failed to list objects for rename", [&](const S3ListPage& page) -> Status {
            for (const S3Object& object : page.objects) {
                // "a/b/x/y.txt" leaves "x/y.txt". The folder's marker object leaves an empty
                // string and is copied to the new prefix itself.
                const std::string relative = object.key.substr(from.size());
                if (auto failure =
                        copy_failure(s3_copy_object(bucket, object.key, to + relative))) {
                    // Stops before any original of this page is deleted. Earlier pages have
                    // already been through their deletes, so a failed rename can leave the folder
                    // split between both names.
                    return unexpected(
                        fmt::format("S3 rename (copy) failed for {}: {}", object.key, *failure));
                }
            }
            for (const S3Object& object : page.objects)
                tally.add(bucket, object.key);
            return ok_status();
        }));
    VASHEL_TRY(tally.result("S3 rename (cleanup)"));
    return fmt::format("/{}/{}", args.bucket, strip_trailing_slashes(to));
}

// Stores an object whose key ends in '/', which makes an otherwise empty prefix show up in
// listings.
Status s3_create_folder(const S3ConnectionArgs& args, const std::string& remote_path) {
    VASHEL_ASSIGN_OR_RETURN(S3Bucket bucket, build_s3_bucket(args));
    const std::string key = normalize_s3_key(remote_path, args.bucket);
    VASHEL_TRY(require_key(key, remote_path));
    auto response = s3_put_octet_stream(bucket, folder_prefix(key));
    if (!response.has_value()) return unexpected("S3 create folder failed: " + response.error());
    if (response.value().status != 200) {
        return unexpected(
            fmt::format("S3 create folder returned HTTP {}", response.value().status));
    }
    return ok_status();
}

// Puts an empty object with the content type of its extension. It does not look for an existing
// object first.
Status s3_create_file(const S3ConnectionArgs& args, const std::string& remote_path) {
    VASHEL_ASSIGN_OR_RETURN(S3Bucket bucket, build_s3_bucket(args));
    const std::string key = normalize_s3_key(remote_path, args.bucket);
    VASHEL_TRY(require_key(key, remote_path));
    auto response = s3_put_object(bucket, key, "", content_type_for_key(key));
    if (!response.has_value()) return unexpected("S3 create file failed: " + response.error());
    if (response.value().status != 200) {
        return unexpected(fmt::format("S3 create file returned HTTP {}", response.value().status));
    }
    return ok_status();
}

// Returns the whole object as text, provided it stays within the edit limit and is valid UTF-8.
Expected<std::string> s3_read_text_file(const S3ConnectionArgs& args,
                                        const std::string& remote_path) {
    VASHEL_ASSIGN_OR_RETURN(S3Bucket bucket, build_s3_bucket(args));
    const std::string key = normalize_s3_key(remote_path, args.bucket);
    VASHEL_TRY(require_key(key, remote_path));
    auto body = s3_get_object_stream(bucket, key);
    if (!body.has_value()) return unexpected("S3 read failed: " + body.error());
    S3BodyReader& reader = *body.value();
    if (reader.status() != 200) {
        return unexpected(fmt::format("S3 read returned HTTP {}", reader.status()));
    }
    // The announced length is checked first; a body that runs past it (or announces nothing)
    // is cut off at the limit.
    if (auto length = reader.header("content-length")) {
        uint64_t announced = 0;
        const auto [end, ec] =
            std::from_chars(length->data(), length->data() + length->size(), announced);
        // The number must fill the whole header: "12x" stops early and is ignored, leaving the
        // check in the read loop to decide.
        if (ec == std::errc() && end == length->data() + length->size()) {
            VASHEL_TRY(check_text_edit_limit(announced));
        }
    }
    std::string content;
    char buffer[kBodyPiece];
    while (true) {
        auto n = s3_body_read_buf(reader, buffer, sizeof buffer);
        if (!n.has_value()) return unexpected("S3 read failed: " + n.error());
        if (n.value() == 0) break;
        // Checked before appending, so the text held in memory does not grow past the limit.
        VASHEL_TRY(check_text_edit_limit(content.size() + n.value()));
        content.append(buffer, n.value());
    }
    // Runs on the complete text because a character of several bytes may be split between two
    // pieces.
    if (auto bad = s3::utf8_error_message(content)) {
        return unexpected("invalid UTF-8: " + *bad);
    }
    return content;
}

// Replaces the object's text and keeps the content type it is stored with, falling back to the
// type for the extension.
Status s3_write_text_file(const S3ConnectionArgs& args, const std::string& remote_path,
                          const std::string& content) {
    VASHEL_ASSIGN_OR_RETURN(S3Bucket bucket, build_s3_bucket(args));
    const std::string key = normalize_s3_key(remote_path, args.bucket);
    VASHEL_TRY(require_key(key, remote_path));
    std::string content_type = content_type_for_key(key);
    auto head = s3_head_object(bucket, key);
    // A failed or refused HEAD is no error: the object may simply not exist yet, and the put
    // decides the outcome.
    if (head.has_value() && head.value().status == 200) {
        if (auto kept = head.value().header("content-type")) content_type = *kept;
    }
    auto response = s3_put_object(bucket, key, content, content_type);
    if (!response.has_value()) return unexpected("S3 write failed: " + response.error());
    if (response.value().status != 200) {
        return unexpected(fmt::format("S3 write returned HTTP {}", response.value().status));
    }
    return ok_status();
}

}  // namespace vashel
