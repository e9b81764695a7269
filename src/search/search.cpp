#include "search/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "search/internal/line_scan.h"
#include "search/internal/patterns.h"

namespace vashel {

using search::LineQuery;
using search::PatternList;

namespace {

constexpr size_t kMaxHits = 500;
constexpr uint64_t kMaxFileBytes = 2 * 1024 * 1024;
constexpr int kMaxDepth = 512;
constexpr size_t kMaxWorkers = 12;
constexpr size_t kFilesPerWorker = 16;  // another worker starts every 16 files, up to the cap

bool is_skipped_dir_name(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kSkipped = {
        ".git", "node_modules", "target", ".next", "dist", "build", "vendor"};
    return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FileJob {
    std::string path;
    std::string rel;
};

// One worker's read buffer: grows to the largest file read (at most 2 MiB and one byte), never
// zero-filled.
class ReadBuffer {
  public:
    std::string_view view() const { return {m_data.get(), m_size}; }

    // Reads a regular file of at most 2 MiB; false for anything else. The open never follows a
    // link or blocks on a FIFO swapped in after the listing.
    bool read_small_file(const std::string& path) {
        ScopedFd fd(
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!fd.valid()) return false;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return false;
        // One byte more than the status says tells a file that grew past the limit meanwhile.
        reserve(std::min<size_t>(static_cast<size_t>(st.st_size) + 1, kMaxFileBytes + 1));
        m_size = 0;
        while (true) {
            if (m_size == m_capacity) {
                if (m_capacity > kMaxFileBytes) return false;
                reserve(std::min<size_t>(m_capacity * 2, kMaxFileBytes + 1));
            }
            const ssize_t n = ::read(fd.get(), m_data.get() + m_size, m_capacity - m_size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) break;
            m_size += static_cast<size_t>(n);
        }
        return m_size <= kMaxFileBytes;
    }

  private:
    void reserve(size_t capacity) {
        if (capacity <= m_capacity) return;
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (m_size > 0) std::memcpy(bigger.get(), m_data.get(), m_size);
        m_data = std::move(bigger);
        m_capacity = capacity;
    }

    std::unique_ptr<char[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

bool is_text(std::string_view bytes) {
    return std::memchr(bytes.data(), 0, bytes.size()) == nullptr && is_valid_utf8(bytes);
}

// One file of the walk: what to read, and its hits once a worker is done with it.
struct Slot {
    FileJob job;
    std::vector<SearchMatch> hits;
    std::atomic<bool> done{false};
};

// The walk's files in walk order: appended by the walker, read by the workers while it grows.
// Fixed chunks behind a table that never moves, so a slot never moves once published.
class SlotTable {
  public:
    static constexpr size_t kChunk = 4096;
    static constexpr size_t kChunks = 4096;  // room for 16,777,216 files

    bool ensure(size_t index) {
        const size_t chunk = index / kChunk;
        if (chunk >= kChunks) return false;
        if (!m_chunks[chunk]) m_chunks[chunk] = std::make_unique<Slot[]>(kChunk);
        return true;
    }
    Slot& at(size_t index) { return m_chunks[index / kChunk][index % kChunk]; }

  private:
    std::array<std::unique_ptr<Slot[]>, kChunks> m_chunks;
};

class SearchRun {
  public:
    SearchRun(const LineQuery& query, const PatternList& include, const PatternList& exclude)
        : m_query(query), m_include(include), m_exclude(exclude) {}

    std::vector<SearchMatch> run(const std::string& root) {
        std::vector<std::pair<dev_t, ino_t>> ancestors;
        walk(root, "", 0, ancestors);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_walk_done.store(true);
        }
        m_cv.notify_all();
        work();  // the walking thread helps with what is left, and works alone without threads
        for (std::thread& worker : m_workers)
            worker.join();
        merge(std::unique_lock<std::mutex>(m_merge_mutex));
        return std::move(m_hits);
    }

  private:
    void walk(const std::string& dir, const std::string& rel_prefix, int depth,
              std::vector<std::pair<dev_t, ino_t>>& ancestors) {
        if (m_full.load()) return;
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0);
        const int fd = ::open(dir.c_str(), flags);
        if (fd < 0) return;
        DirHandle reader(::fdopendir(fd));
        if (!reader) {
            ::close(fd);
            return;
        }
        struct stat self {};
        if (::fstat(fd, &self) != 0) return;
        // A bind mount of an ancestor would otherwise lead the walk round in a circle.
        for (const auto& [dev, ino] : ancestors) {
            if (dev == self.st_dev && ino == self.st_ino) return;
        }
        ancestors.emplace_back(self.st_dev, self.st_ino);
        while (!m_full.load()) {
            const dirent* entry = ::readdir(reader.get());
            if (entry == nullptr) break;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type != DT_DIR && type != DT_REG) continue;
            const bool utf8_name = is_valid_utf8(name);
            std::string rel = rel_prefix.empty() ? std::string() : rel_prefix + "/";
            rel += utf8_name ? std::string(name) : utf8_lossy(name);
            std::replace(rel.begin(), rel.end(), '\\', '/');
            std::string child = dir;
            if (child.empty() || child.back() != '/') child.push_back('/');
            child += name;
            if (type == DT_DIR) {
                if (!utf8_name || is_skipped_dir_name(name) || depth + 1 >= kMaxDepth) continue;
                if (search::any_matches(m_exclude, {rel, rel + "/", name})) continue;
                walk(child, rel, depth + 1, ancestors);
                continue;
            }
            const std::string_view tested_name = utf8_name ? name : std::string_view("");
            if (search::any_matches(m_exclude, {rel, tested_name})) continue;
            if (!m_include.empty() && !search::any_matches(m_include, {rel, tested_name})) continue;
            publish(FileJob{std::move(child), std::move(rel)});
        }
        ancestors.pop_back();
    }

    void publish(FileJob job) {
        const size_t index = m_published.load();
        if (!m_slots.ensure(index)) {
            m_full.store(true);  // more files than the table holds: the walk ends here
            return;
        }
        m_slots.at(index).job = std::move(job);
        m_published.store(index + 1);
        if (m_sleepers.load() > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cv.notify_all();
        }
        if (m_workers.size() < m_max_workers && index % kFilesPerWorker == 0) {
            auto worker = start_joinable_thread("vashel-search", [this] { work(); });
            if (worker.has_value()) {
                m_workers.push_back(std::move(worker).value());
            } else {
                m_max_workers = m_workers.size();
            }
        }
    }

    // Waits until file `index` is published; false when the walk ended before it.
    bool wait_for_file(size_t index) {
        if (index < m_published.load()) return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_sleepers.fetch_add(1);
        m_cv.wait(lock, [&] {
            return index < m_published.load() || m_walk_done.load() || m_full.load();
        });
        m_sleepers.fetch_sub(1);
        return index < m_published.load() && !m_full.load();
    }

    void work() {
        ReadBuffer buffer;
        while (!m_full.load()) {
            const size_t index = m_next_claim.fetch_add(1);
            if (!wait_for_file(index)) return;
            Slot& slot = m_slots.at(index);
            try {
                // Only a file with hits is checked for being text: one without has nothing to
                // answer either way.
                if (buffer.read_small_file(slot.job.path)) {
                    search::scan_text(m_query, slot.job.rel, buffer.view(), kMaxHits, slot.hits);
                    if (!slot.hits.empty() && !is_text(buffer.view())) slot.hits.clear();
                }
            } catch (const std::exception& e) {
                log_line("vashel", fmt::format("search of {} failed: {}", slot.job.rel, e.what()));
                slot.hits.clear();
            }
            slot.job = FileJob{};
            slot.done.store(true);
            merge(std::unique_lock<std::mutex>(m_merge_mutex, std::try_to_lock));
        }
    }

    // Files finish in any order; their hits join the answer in walk order. Whoever holds the
    // merge lock moves the finished prefix; the others go on reading.
    void merge(std::unique_lock<std::mutex> lock) {
        if (!lock.owns_lock()) return;
        const size_t published = m_published.load();
        while (m_hits.size() < kMaxHits && m_next_merge < published) {
            Slot& slot = m_slots.at(m_next_merge);
            if (!slot.done.load()) break;
            for (SearchMatch& hit : slot.hits) {
                if (m_hits.size() >= kMaxHits) break;
                m_hits.push_back(std::move(hit));
            }
            slot.hits = {};
            ++m_next_merge;
        }
        if (m_hits.size() >= kMaxHits && !m_full.exchange(true)) {
            std::lock_guard<std::mutex> wake(m_mutex);
            m_cv.notify_all();
        }
    }

    const LineQuery& m_query;
    const PatternList& m_include;
    const PatternList& m_exclude;

    SlotTable m_slots;
    std::atomic<size_t> m_published{0};
    std::atomic<size_t> m_next_claim{0};
    std::atomic<bool> m_walk_done{false};
    std::atomic<bool> m_full{false};
    std::atomic<int> m_sleepers{0};
    std::mutex m_mutex;  // for sleeping workers only
    std::condition_variable m_cv;

    std::mutex m_merge_mutex;
    size_t m_next_merge = 0;
    std::vector<SearchMatch> m_hits;

    std::vector<std::thread> m_workers;
    size_t m_max_workers = std::clamp<size_t>(usable_cpus(), size_t{1}, kMaxWorkers);
};

}  // namespace

Json to_json(const SearchMatch& match) {
    Json out = Json::object();
    out["path"] = match.path;
    out["line"] = match.line;
    out["column"] = match.column;
    out["text"] = match.text;
    return out;
}

Expected<std::vector<SearchMatch>> search_text(const SearchRequest& request) {
    struct stat st {};
    if (::stat(request.root_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return unexpected("Current folder is not available");
    }
    if (trim_white_space(request.query).empty()) return std::vector<SearchMatch>();
    VASHEL_ASSIGN_OR_RETURN(
        PatternList include,
        search::compile_search_patterns(request.include_patterns, request.regex, "include"));
    VASHEL_ASSIGN_OR_RETURN(
        PatternList exclude,
        search::compile_search_patterns(request.exclude_patterns, request.regex, "exclude"));
    VASHEL_ASSIGN_OR_RETURN(LineQuery query, search::make_line_query(request.query, request.regex));
    SearchRun run(query, include, exclude);
    return run.run(request.root_path);
}

}  // namespace vashel
