// The S3 kinds of transfer job: downloads of one object or a whole prefix, uploads of a file or
// a tree with folder markers, on the S3 module's bucket handle and requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/error_text.h"
#include "s3/s3.h"
#include "transfer/internal/local_paths.h"
#include "transfer/internal/transfer_job_internal.h"

namespace vashel {

namespace {

// Moves data between an S3 bucket and the local disk in two passes per job: the first measures the
// bytes into `counters.total`, the second copies them and adds to the counters as they pass. A
// download asks by HEAD whether its key is one object or a prefix, then streams each object into a
// LocalFileWriter that has to be committed. An upload walks the local tree, stores a marker for
// each directory and sends each file as one put or as multipart parts. Both directions share the
// job's TransferCounters, which also carry the cancellation that the loops test between steps.
constexpr size_t kBodyPiece = 8 * 1024;
// S3 accepts a part below 5 MiB only as the last one of an upload, so this must not drop under
// that. It is also the size of the buffer an upload holds, and a file shorter than it goes up as
// one plain put.
constexpr size_t kPartSize = 8 * 1024 * 1024;
// S3 lists at most this many keys per request, so a prefix of 2,500 objects takes three pages.
constexpr uint32_t kPageKeys = 1000;
constexpr const char* kOctetStream = "application/octet-stream";

// "up//" becomes "up", and "/" becomes empty, which run_s3_upload takes as the top of the bucket.
// Without this the joined key would hold an empty part, as in "up//five.bin".
std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

}  // namespace

// Tells whether a key, taken relative to the target folder, can be joined to it without climbing
// out. It compares whole parts between slashes: "a/../b" is refused at its second part, while
// "a..b" passes. A leading slash is refused too, which is what "photos//x" leaves once the prefix
// "photos/" is removed.
bool key_part_stays_inside(std::string_view relative) {
    if (relative.starts_with('/')) return false;
    size_t start = 0;
    while (start <= relative.size()) {
        const size_t slash = relative.find('/', start);
        const std::string_view part = relative.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return false;
        if (slash == std::string_view::npos) break;
        // After a trailing slash `start` equals the size, which the loop condition still admits
        // and substr() accepts; the last part is then empty and ends the loop.
        start = slash + 1;
    }
    return true;
}

namespace {

// Waits `delay`, answering false when the job was cancelled meanwhile.
bool wait_unless_cancelled(TransferCounters& counters, std::chrono::milliseconds delay) {
    // The steady clock keeps the wait at its length when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < deadline) {
        if (counters.cancelled()) return false;
        // Short naps bound how long a cancellation goes unnoticed to about 50 ms, whatever the
        // delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !counters.cancelled();
}

// Why a GET ended early. `status` is set for Kind::Status alone and `text` for Kind::Request
// alone, so callers must test the kind before they build a message.
struct GetFailure {
    enum class Kind { Request, Status, Cancelled } kind;
    std::string text;  // the client's or writer's text
    long status = 0;
};

// GETs `key` into `out` in 8 KiB pieces. A request that fails before any byte of its body
// arrived is sent once more after a second.
std::optional<GetFailure> get_into(S3Bucket& bucket, const std::string& key, LocalFileWriter& out,
                                   TransferCounters& counters) {
    // The second attempt writes to the same `out`, which works because a retry happens only while
    // nothing has been written to it.
    for (int attempt = 0;; ++attempt) {
        uint64_t received = 0;
        std::optional<GetFailure> failure;
        auto body = s3_get_object_stream(bucket, key);
        if (!body.has_value()) {
            failure = GetFailure{GetFailure::Kind::Request, body.error()};
        } else if (body.value()->status() != 200) {
            // An HTTP answer other than 200 is final and is not retried; only a failed request or
            // read reaches the retry below.
            return GetFailure{GetFailure::Kind::Status, "", body.value()->status()};
        } else {
            char buffer[kBodyPiece];
            while (true) {
                auto n = s3_body_read_buf(*body.value(), buffer, sizeof buffer);
                if (!n.has_value()) {
                    failure = GetFailure{GetFailure::Kind::Request, n.error()};
                    break;
                }
                // Zero bytes mark the end of the body. This comes before the cancellation test, so
                // a cancellation that arrives with the last piece already written does not turn a
                // complete object into a failure here.
                if (n.value() == 0) return std::nullopt;
                if (counters.cancelled()) return GetFailure{GetFailure::Kind::Cancelled, ""};
                auto written = out.write(std::string_view(buffer, n.value()));
                if (!written.has_value()) {
                    return GetFailure{GetFailure::Kind::Request, written.error()};
                }
                received += n.value();
                counters.add(n.value());
            }
        }
        // Once bytes are in the file, a second GET would append the object from its start again
        // and count those bytes twice, so the failure is returned instead.
        if (received > 0 || attempt > 0) return failure;
        if (!wait_unless_cancelled(counters, std::chrono::seconds(1))) {
            return GetFailure{GetFailure::Kind::Cancelled, ""};
        }
    }
}

// What a key stands for: with `single`, `prefix` holds the full object key and `size` its length;
// otherwise `prefix` is empty for the whole bucket or ends with a slash, and `size` stays 0.
struct Listing {
    std::string prefix;
    bool single = false;
    uint64_t size = 0;
};

// Sends a HEAD for a non-empty key and takes it as one object when the answer is 200 with a
// length. A key ending in a slash is a folder even if a marker object of that name exists. A HEAD
// that gets no answer is an error; another status means prefix.
Expected<Listing> classify(S3Bucket& bucket, const std::string& key) {
    if (!key.empty()) {
        auto head = s3_head_object(bucket, key);
        if (!head.has_value()) return unexpected("S3 head failed: " + head.error());
        const auto length = head.value().header("content-length");
        if (head.value().status == 200 && length && !key.ends_with('/')) {
            uint64_t size = 0;
            try {
                // A length that does not parse leaves the size at 0; the key still counts as one
                // object, since the size serves only the progress total.
                size = std::stoull(*length);
            } catch (...) {
            }
            return Listing{key, true, size};
        }
    }
    // The added slash keeps neighbours out: "photos" lists "photos/a.jpg" but not "photos2/a.jpg".
    const std::string prefix = key.empty() || key.ends_with('/') ? key : key + "/";
    return Listing{prefix, false, 0};
}

// Hands each page under `prefix` to `per_page` in listing order, passing the token of one page
// into the request for the next. An error from the callback ends the walk and is returned
// unchanged. `cancel` may be null, and then no cancellation is looked for.
template <typename PerPage>
Status for_each_page(S3Bucket& bucket, const std::string& prefix, TransferCounters* cancel,
                     PerPage per_page) {
    std::optional<std::string> token;
    while (true) {
        // Tested before the first request as well, so a job that is already cancelled lists
        // nothing.
        if (cancel && cancel->cancelled()) return unexpected(kTransferCancelled);
        S3ListRequest request;
        request.prefix = prefix;
        request.continuation_token = token;
        request.max_keys = kPageKeys;
        auto page = s3_list_objects_page(bucket, request);
        if (!page.has_value()) return unexpected("failed to list S3 objects: " + page.error());
        VASHEL_TRY(per_page(page.value()));
        if (!page.value().is_truncated || !page.value().next_continuation_token) {
            return ok_status();
        }
        token = page.value().next_continuation_token;
    }
}

// Recreates the keys below `prefix` under `local_dest`, page by page while listing, so the full
// key list is never held in memory. The first failure ends the walk; objects committed before it
// stay on disk.
Status download_prefix(S3Bucket& bucket, const std::string& prefix, const std::string& local_dest,
                       TransferCounters& counters) {
    return for_each_page(bucket, prefix, &counters, [&](const S3ListPage& page) -> Status {
        for (const S3Object& object : page.objects) {
            if (counters.cancelled()) return unexpected(kTransferCancelled);
            std::string_view relative(object.key);
            if (relative.starts_with(prefix)) relative.remove_prefix(prefix.size());
            // The folder's own marker, such as "photos/" under the prefix "photos/", has nothing
            // left to name locally.
            if (relative.empty()) continue;
            if (!key_part_stays_inside(relative)) {
                transfer_queue_log(fmt::format("{} skipped key outside the target: {}",
                                               counters.progress.job_id, object.key));
                continue;
            }
            const std::string local = join_local(local_dest, relative);
            // A key ending in a slash is a folder marker: it becomes a directory and no GET is
            // sent for it.
            if (object.key.ends_with('/')) {
                if (auto made = create_local_dirs(local); !made.has_value()) {
                    return unexpected(fmt::format("failed to create local dir {}: {}",
                                                  shown_path(local), made.error()));
                }
                continue;
            }
            // Buckets need not hold markers, so "2024/b.jpg" may come without a "2024/" before it
            // and the parent is made here.
            if (auto parent = local_parent(local)) {
                if (auto made = create_local_dirs(*parent); !made.has_value()) {
                    return unexpected(fmt::format("failed to create local dir {}: {}",
                                                  shown_path(*parent), made.error()));
                }
            }
            auto out = LocalFileWriter::create(local);
            if (!out.has_value()) {
                return unexpected(
                    fmt::format("create file {} failed: {}", shown_path(local), out.error()));
            }
            if (auto failure = get_into(bucket, object.key, out.value(), counters)) {
                if (failure->kind == GetFailure::Kind::Cancelled) {
                    return unexpected(kTransferCancelled);
                }
                if (failure->kind == GetFailure::Kind::Status) {
                    return unexpected(fmt::format("S3 download returned HTTP {} for {}",
                                                  failure->status, object.key));
                }
                return unexpected(
                    fmt::format("S3 download failed for {}: {}", object.key, failure->text));
            }
            // Reached only after the whole body was written. The returns above drop the writer
            // uncommitted, which leaves an older file at this path as it was.
            if (auto done = out.value().commit(); !done.has_value()) {
                return unexpected(
                    fmt::format("S3 download failed for {}: {}", object.key, done.error()));
            }
        }
        return ok_status();
    });
}

// Like one step of download_prefix, but `local_dest` is the file's own path and the HTTP and
// request errors leave out the key, as the job has just one.
Status download_single(S3Bucket& bucket, const std::string& key, const std::string& local_dest,
                       TransferCounters& counters) {
    if (auto parent = local_parent(local_dest)) {
        if (auto made = create_local_dirs(*parent); !made.has_value()) {
            return unexpected(fmt::format("failed to create local dir {}: {}", shown_path(*parent),
                                          made.error()));
        }
    }
    auto out = LocalFileWriter::create(local_dest);
    if (!out.has_value()) {
        return unexpected(
            fmt::format("create file {} failed: {}", shown_path(local_dest), out.error()));
    }
    if (auto failure = get_into(bucket, key, out.value(), counters)) {
        if (failure->kind == GetFailure::Kind::Cancelled) return unexpected(kTransferCancelled);
        if (failure->kind == GetFailure::Kind::Status) {
            return unexpected(fmt::format("S3 download returned HTTP {}", failure->status));
        }
        return unexpected("S3 download failed: " + failure->text);
    }
    if (auto done = out.value().commit(); !done.has_value()) {
        return unexpected("S3 download failed: " + done.error());
    }
    return ok_status();
}

// Fills `chunk` with up to kPartSize bytes, testing cancellation before every read.
Status read_part(int fd, const std::string& path, std::string& chunk, TransferCounters& counters) {
    chunk.resize(kPartSize);
    size_t filled = 0;
    while (filled < kPartSize) {
        if (counters.cancelled()) return unexpected(kTransferCancelled);
        // Capped at the room left, so the last read cannot run past the end of `chunk`.
        const size_t want = std::min(kLocalChunk, kPartSize - filled);
        const ssize_t n = ::read(fd, chunk.data() + filled, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(fmt::format("read local file {} failed: {}", shown_path(path),
                                          last_os_error_text()));
        }
        // A short read does not end the part, only end of file does. A result below kPartSize
        // therefore tells upload_file that the file is finished.
        if (n == 0) break;
        filled += static_cast<size_t>(n);
        // Bytes count when read, before they are sent, so upload progress runs ahead of the
        // network by up to one part.
        counters.add(static_cast<uint64_t>(n));
    }
    chunk.resize(filled);
    return ok_status();
}

// Sends one regular file. The multipart upload is opened before the first read; the size of that
// first part then decides between a plain put and parts, so the file's length need not be known
// beforehand.
Status upload_file(S3Bucket& bucket, const std::string& path, const std::string& key,
                   TransferCounters& counters) {
    if (counters.cancelled()) return unexpected(kTransferCancelled);
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. The flag is cleared below once
    // the file is known to be regular.
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    // fstat() is skipped when the open failed, so it cannot replace the errno that the next branch
    // reports.
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return unexpected(
            fmt::format("open local file {} failed: {}", shown_path(path), os_error_text(EINVAL)));
    }
    if (!fd.valid()) {
        return unexpected(
            fmt::format("open local file {} failed: {}", shown_path(path), last_os_error_text()));
    }
    (void)::fcntl(fd.get(), F_SETFL, 0);
    const auto failed = [&](const std::string& text) {
        return unexpected(fmt::format("S3 upload failed for {}: {}", key, text));
    };
    auto upload_id = s3_multipart_create(bucket, key, kOctetStream);
    if (!upload_id.has_value()) return failed(upload_id.error());
    // The result is dropped so that callers report the error that made them give up, not one from
    // the cleanup.
    const auto abort = [&] { (void)s3_multipart_abort(bucket, key, upload_id.value()); };

    std::string chunk;
    if (auto read = read_part(fd.get(), path, chunk, counters); !read.has_value()) {
        abort();
        return read;
    }
    // The whole file is already in `chunk`, so the open multipart upload is given up and one put
    // stores it; this covers the empty file too.
    if (chunk.size() < kPartSize) {
        abort();
        auto put = s3_put_object(bucket, key, chunk, kOctetStream);
        if (!put.has_value()) return failed(put.error());
        if (put.value().status != 200) {
            return unexpected(
                fmt::format("S3 upload returned HTTP {} for {}", put.value().status, key));
        }
        return ok_status();
    }
    std::vector<std::pair<int, std::string>> parts;
    while (true) {
        // S3 numbers parts from 1, and complete needs each number with the ETag its upload
        // returned.
        const int number = static_cast<int>(parts.size()) + 1;
        auto etag = s3_multipart_upload_part(bucket, key, upload_id.value(), number, chunk);
        if (!etag.has_value()) {
            abort();
            return failed(etag.error());
        }
        parts.emplace_back(number, etag.value());
        // A short part was the last. A file of exactly 8 MiB fills part 1, then reads nothing and
        // sends an empty part 2 before it stops here; 20 MiB gives parts of 8, 8 and 4 MiB.
        if (chunk.size() < kPartSize) break;
        if (auto read = read_part(fd.get(), path, chunk, counters); !read.has_value()) {
            abort();
            return read;
        }
    }
    auto completed = s3_multipart_complete(bucket, key, upload_id.value(), parts);
    if (!completed.has_value()) return failed(completed.error());
    return ok_status();
}

// Uploads a file, or a directory depth first with its marker ahead of its contents, so an empty
// directory is kept as well. stat() follows symbolic links, so a link is uploaded as what it
// points to.
Status s3_upload_tree(S3Bucket& bucket, const std::string& path, const std::string& key,
                      TransferCounters& counters, DirAncestry& ancestry) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return unexpected(
            fmt::format("failed to stat {}: {}", shown_path(path), last_os_error_text()));
    }
    if (!S_ISDIR(st.st_mode)) return upload_file(bucket, path, key, counters);
    if (counters.cancelled()) return unexpected(kTransferCancelled);
    VASHEL_TRY(enter_local_dir(ancestry, st.st_dev, st.st_ino, path));
    const std::string folder = key.ends_with('/') ? key : key + "/";
    auto marker = s3_put_octet_stream(bucket, folder);
    if (!marker.has_value()) return unexpected("S3 create folder failed: " + marker.error());
    if (marker.value().status != 200) {
        return unexpected(fmt::format("S3 create folder returned HTTP {}", marker.value().status));
    }
    VASHEL_ASSIGN_OR_RETURN(auto names, read_local_dir(path));
    for (const std::string& name : names) {
        VASHEL_TRY(s3_upload_tree(bucket, join_local(path, name), folder + shown_path(name),
                                  counters, ancestry));
    }
    // `ancestry` holds just the directories between the root and the current one. Left in place,
    // this entry would make a finished directory look like a parent of its siblings.
    ancestry.pop_back();
    return ok_status();
}

}  // namespace

// `local_dest` is the exact target: the source's own name is not added to it. It is also the
// answer of a finished job.
Expected<std::string> run_s3_download(const S3DownloadJob& job, TransferCounters& counters) {
    VASHEL_ASSIGN_OR_RETURN(S3Bucket bucket, build_s3_bucket(job.connection));
    const std::string key = normalize_s3_key(job.remote_path, job.connection.bucket);
    const std::string& local_dest = job.local_dest;

    VASHEL_ASSIGN_OR_RETURN(Listing sizing, classify(bucket, key));
    if (sizing.single) {
        counters.total = sizing.size;
    } else {
        VASHEL_TRY(for_each_page(bucket, sizing.prefix, &counters, [&](const S3ListPage& page) {
            for (const S3Object& object : page.objects)
                counters.total += object.size;
            return ok_status();
        }));
    }
    // The key is classified a second time, so the copy follows the bucket as it is now, while the
    // total stays what the first pass found.
    VASHEL_ASSIGN_OR_RETURN(Listing listing, classify(bucket, key));
    if (listing.single) {
        VASHEL_TRY(download_single(bucket, key, local_dest, counters));
    } else {
        VASHEL_TRY(download_prefix(bucket, listing.prefix, local_dest, counters));
    }
    counters.finish();
    return local_dest;
}

Expected<std::string> run_s3_upload(const S3UploadJob& job, TransferCounters& counters) {
    VASHEL_ASSIGN_OR_RETURN(S3Bucket bucket, build_s3_bucket(job.connection));
    const std::string path = job_local_path(job.local_path);
    std::optional<std::string> name = job_dest_name(job.dest_name);
    // Without a name in the job the last component of the local path is used; a path that has
    // none, with no name given, is an error.
    if (!name) {
        if (auto own = local_last_component(path)) name = shown_path(*own);
    }
    if (!name) return unexpected("invalid local path");
    const std::string folder =
        strip_trailing_slashes(normalize_s3_key(job.remote_dest_dir, job.connection.bucket));
    const std::string key = folder.empty() ? *name : fmt::format("{}/{}", folder, *name);

    // The measuring walk and the upload walk use this one stack in turn, so the first has to leave
    // it empty for the second.
    DirAncestry ancestry;
    VASHEL_ASSIGN_OR_RETURN(counters.total, local_tree_size(path, ancestry, &counters));
    VASHEL_TRY(s3_upload_tree(bucket, path, key, counters, ancestry));
    counters.finish();
    return fmt::format("s3://{}/{}", job.connection.bucket, key);
}

}  // namespace vashel
