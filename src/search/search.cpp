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
#include <deque>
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

// Reads a regular file of at most 2 MiB into `buffer`; false for anything else. The open never
// follows a link or blocks on a FIFO swapped in after the listing.
bool read_small_file(const std::string& path, std::string& buffer) {
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return false;
    buffer.resize(static_cast<size_t>(st.st_size) + 1);
    size_t used = 0;
    while (true) {
        if (used == buffer.size()) {
            if (buffer.size() > kMaxFileBytes) return false;  // grew past the limit
            buffer.resize(std::min<size_t>(buffer.size() * 2, kMaxFileBytes + 1));
        }
        const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    if (used > kMaxFileBytes) return false;
    buffer.resize(used);
    return true;
}

bool is_text(std::string_view bytes) {
    if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return false;
    size_t i = 0;
    // ASCII runs are checked eight bytes at a time; the rest goes through the full validator.
    while (i + 8 <= bytes.size()) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
    }
    return is_valid_utf8(bytes.substr(i));
}

class SearchRun {
  public:
    SearchRun(const LineQuery& query, const PatternList& include, const PatternList& exclude)
        : m_query(query), m_include(include), m_exclude(exclude) {}

    std::vector<SearchMatch> run(const std::string& root) {
        std::vector<std::pair<dev_t, ino_t>> ancestors;
        walk(root, "", 0, ancestors);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_walk_done = true;
        }
        m_cv.notify_all();
        work();  // the walking thread helps with what is left, and works alone without threads
        for (std::thread& worker : m_workers)
            worker.join();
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
            add_job(FileJob{std::move(child), std::move(rel)});
        }
        ancestors.pop_back();
    }

    void add_job(FileJob job) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(std::move(job));
            m_results.emplace_back();
        }
        m_cv.notify_one();
        if (m_workers.size() < m_max_workers) {
            auto worker = start_joinable_thread("vashel-search", [this] { work(); });
            if (worker.has_value()) {
                m_workers.push_back(std::move(worker).value());
            } else {
                m_max_workers = m_workers.size();
            }
        }
    }

    void work() {
        std::string buffer;
        while (true) {
            size_t index = 0;
            FileJob job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [&] {
                    return m_full.load() || m_next_claim < m_jobs.size() || m_walk_done;
                });
                if (m_full.load() || m_next_claim >= m_jobs.size()) return;
                index = m_next_claim++;
                job = std::move(m_jobs[index]);
            }
            std::vector<SearchMatch> hits;
            try {
                if (read_small_file(job.path, buffer) && is_text(buffer)) {
                    search::scan_text(m_query, job.rel, buffer, kMaxHits, hits);
                }
            } catch (const std::exception& e) {
                log_line("vashel", fmt::format("search of {} failed: {}", job.rel, e.what()));
                hits.clear();
            }
            finish(index, std::move(hits));
        }
    }

    // Files finish in any order; their hits join the answer in walk order.
    void finish(size_t index, std::vector<SearchMatch> hits) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results[index] = std::move(hits);
        while (m_next_merge < m_results.size() && m_results[m_next_merge].has_value()) {
            for (SearchMatch& hit : *m_results[m_next_merge]) {
                if (m_hits.size() >= kMaxHits) break;
                m_hits.push_back(std::move(hit));
            }
            m_results[m_next_merge].reset();
            ++m_next_merge;
            if (m_hits.size() >= kMaxHits) {
                m_full.store(true);
                m_cv.notify_all();
                break;
            }
        }
    }

    const LineQuery& m_query;
    const PatternList& m_include;
    const PatternList& m_exclude;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<FileJob> m_jobs;
    std::deque<std::optional<std::vector<SearchMatch>>> m_results;
    size_t m_next_claim = 0;
    size_t m_next_merge = 0;
    bool m_walk_done = false;
    std::atomic<bool> m_full{false};
    std::vector<SearchMatch> m_hits;
    std::vector<std::thread> m_workers;
    size_t m_max_workers =
        std::clamp<size_t>(std::thread::hardware_concurrency(), size_t{1}, kMaxWorkers);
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
