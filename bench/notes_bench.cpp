// The notes index on generated folders of 2,000 and 20,000 notes (front matter, tags, links,
// 2-20 KiB bodies): a full reindex into an empty index, a reindex with nothing changed, and
// search latency over 200 varied prefix queries, against the sqlite3 shell loading the same
// titles and bodies into an FTS5 table in one transaction. Run by hand: build/bench/notes_bench
// [count]; without a count it runs 2000 and 20000, each in a process of its own (the index is
// opened once per process). Search latency is printed as median and p99, beside the same queries
// run as one statement with excerpts for every candidate.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/json.h"
#include "notes/notes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Titles and first tags draw from this short list, while bodies use Vocabulary.
const std::vector<std::string> kWords = {
    "project", "deploy",   "server",  "network", "database", "backup", "kernel",  "release",
    "meeting", "customer", "invoice", "design",  "rollout",  "metric", "latency", "cluster",
    "storage", "keyring",  "tunnel",  "gateway", "schema",   "index",  "journal", "planning"};

// A vocabulary of pseudo-words drawn with a Zipf-like distribution, as prose has.
class Vocabulary {
  public:
    // Advances the caller's rng, so a fixed seed gives the same words in the same order, and the
    // order matters because a word's position is its frequency rank.
    explicit Vocabulary(std::mt19937& rng) {
        const char* syllables[] = {"ka",  "lo",  "mi",  "ne",  "ru",  "sa",  "te",  "vo",  "zi",
                                   "pra", "sto", "gle", "dri", "mon", "tal", "ber", "qui", "fen"};
        while (m_words.size() < 30000) {
            std::string w;
            // Two to four syllables, so words run from 4 letters to 12.
            const int n = 2 + static_cast<int>(rng() % 3);
            for (int i = 0; i < n; ++i)
                w += syllables[rng() % 18];
            // Repeats are kept, so one spelling can hold several ranks and be drawn more often
            // than its first rank suggests.
            m_words.push_back(w);
        }
        double total = 0;
        // Rank r weighs 1/r, and the running totals go 1, 1.5, 1.83 and so on up to about 10.9, so
        // the first entry takes roughly 9% of the draws. Ranks start at 1 to avoid dividing by
        // zero.
        for (size_t r = 1; r <= m_words.size(); ++r)
            m_cumulative.push_back(total += 1.0 / r);
    }
    // Inverts the running totals: x = 1.2 lies above 1 and below 1.5, so the search stops at index
    // 1, the second word. x cannot exceed the last total, so the iterator never reaches the end.
    const std::string& pick(std::mt19937& rng) const {
        const double x = std::uniform_real_distribution<double>(0, m_cumulative.back())(rng);
        const auto it = std::lower_bound(m_cumulative.begin(), m_cumulative.end(), x);
        return m_words[static_cast<size_t>(it - m_cumulative.begin())];
    }
    // Low indexes are the frequent words; larger ones wrap around.
    const std::string& at(size_t i) const { return m_words[i % m_words.size()]; }

  private:
    std::vector<std::string> m_words;
    std::vector<double> m_cumulative;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Makes an SQL string literal by doubling each single quote, so it's becomes 'it''s'. Newlines
// pass through unchanged, which SQL literals allow.
std::string sql_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Title and body of each note in creation order, kept in memory so that peer_load inserts the text
// that went to disk, without its front matter.
struct Generated {
    std::vector<std::pair<std::string, std::string>> title_body;
};

Generated generate(const fs::path& notes, int count, const Vocabulary& vocab) {
    // The fixed seed makes runs with the same count and vocabulary build identical folders.
    std::mt19937 rng(42);
    Generated out;
    for (int i = 0; i < count; ++i) {
        // Spreads the notes over 40 folders, so note 85 lands in area5.
        const std::string folder = "area" + std::to_string(i % 40);
        fs::create_directories(notes / folder);
        const std::string title = "Note " + std::to_string(i) + " " + kWords[rng() % kWords.size()];
        std::string body = "# " + title + "\n\n";
        // Between 2048 and 20479 bytes. The loop below adds whole lines, so a body can end
        // slightly past its target.
        const size_t target = 2048 + rng() % (18 * 1024);
        while (body.size() < target) {
            for (int w = 0; w < 12; ++w)
                body += vocab.pick(rng) + " ";
            // About one line in five links to a random note number below count, possibly the
            // note's own.
            if (rng() % 5 == 0) body += "[[Note " + std::to_string(rng() % count) + "]] ";
            body += "\n";
        }
        const std::string text = "---\ntitle: \"" + title + "\"\ntags: [" +
                                 kWords[rng() % kWords.size()] + ", t" + std::to_string(i % 50) +
                                 "]\n---\n" + body;
        // The temporary stream closes at the end of the statement, so each file is complete before
        // anything is timed.
        std::ofstream(notes / folder / ("note-" + std::to_string(i) + ".md")) << text;
        out.title_body.emplace_back(title, body);
    }
    return out;
}

// Returns the seconds the shell takes, including its startup and the parsing of the script.
// Writing the script happens before the clock starts.
double peer_load(const fs::path& dir, const Generated& g) {
    const fs::path sql = dir / "peer.sql";
    {
        // The inner scope closes the stream, which flushes the script before the shell reads it.
        std::ofstream f(sql);
        // The same table shape as the notes index, prefix indexes included.
        f << "CREATE VIRTUAL TABLE t USING fts5(path UNINDEXED, title, body, tokenize='porter "
             "unicode61', prefix='2 3 4');\nBEGIN;\n";
        // The path column gets just the note's number; it is UNINDEXED, so its content adds no
        // terms to the index.
        for (size_t i = 0; i < g.title_body.size(); ++i) {
            f << "INSERT INTO t VALUES (" << sql_quote(std::to_string(i)) << ","
              << sql_quote(g.title_body[i].first) << "," << sql_quote(g.title_body[i].second)
              << ");\n";
        }
        f << "COMMIT;\n";
    }
    const std::string cmd = "sqlite3 " + (dir / "peer.db").string() + " < " + sql.string();
    const auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sqlite3 shell failed\n");
    return seconds_since(start);
}

int run_one(int count) {
    // The process id keeps the folders of separate runs apart.
    const fs::path dir =
        fs::temp_directory_path() / ("vashel-notes-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    // notes_reindex takes no path, so XDG_CONFIG_HOME has to point at the new folder before the
    // first call into vashel.
    const fs::path notes = dir / "vashel" / "notes";
    std::mt19937 vocab_rng(1);
    const Vocabulary vocab(vocab_rng);
    const Generated g = generate(notes, count, vocab);

    const double peer = peer_load(dir, g);
    auto start = Clock::now();
    // The folder is new, so this first call has every note to index. The second call below sees
    // the same files and times the unchanged case.
    auto full = vashel::notes_reindex();
    const double full_s = seconds_since(start);
    if (!full.has_value()) {
        std::fprintf(stderr, "reindex failed: %s\n", full.error().c_str());
        return 1;
    }
    start = Clock::now();
    (void)vashel::notes_reindex();
    const double unchanged_s = seconds_since(start);

    // Each query also runs as the one statement that ranks with bm25() and cuts excerpts for
    // every candidate, straight through SQLite on the same index, interleaved with ours; the
    // answers must be the same.
    sqlite3* reference_db = nullptr;
    // Opened after the reindex because a read-only open does not create the database, and the
    // statement below needs its table to exist.
    sqlite3_open_v2((dir / "vashel" / "metadata.db").c_str(), &reference_db, SQLITE_OPEN_READONLY,
                    nullptr);
    sqlite3_stmt* reference = nullptr;
    // Prepared once, outside the timings. Column 2 in snippet() is the body, and bm25() gives
    // better matches lower values, so ascending order puts the best first.
    sqlite3_prepare_v2(reference_db,
                       "SELECT path, title, snippet(notes_fts, 2, '<mark>', '</mark>', '\u2026', "
                       "30) AS excerpt, bm25(notes_fts) AS rank FROM notes_fts f WHERE notes_fts "
                       "MATCH ?1 ORDER BY rank LIMIT 50",
                       -1, &reference, nullptr);
    std::vector<double> latencies;
    std::vector<double> reference_latencies;
    int differing = 0;
    std::mt19937 rng(7);
    for (int q = 0; q < 200; ++q) {
        // Picks among the 5000 most frequent ranks, so queries tend to have many candidates.
        const std::string& word = vocab.at(rng() % 5000);
        // Takes 3 to 6 letters, capped at the word's length: a 4-letter word asked for 5 stays
        // whole. Lengths 3 and 4 have a prefix index in the table, 5 and 6 do not.
        const std::string prefix = word.substr(0, std::min<size_t>(word.size(), 3 + rng() % 4));
        start = Clock::now();
        auto hits = vashel::notes_search(prefix);
        latencies.push_back(seconds_since(start) * 1000.0);
        if (!hits.has_value()) {
            std::fprintf(stderr, "search failed: %s\n", hits.error().c_str());
            continue;
        }
        // The quotes make the text a plain FTS5 string and the star makes it a prefix, so kalo
        // becomes "kalo"*.
        const std::string match = "\"" + prefix + "\"*";
        start = Clock::now();
        // SQLite refuses to bind a statement that has been stepped and not reset, so the reset
        // comes first; on the first query it does nothing.
        sqlite3_reset(reference);
        sqlite3_bind_text(reference, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        vashel::Json expected = vashel::Json::array();
        while (sqlite3_step(reference) == SQLITE_ROW) {
            // Copies the text, as SQLite's pointer is good only until the next step or reset.
            auto text = [&](int column) {
                return std::string(
                    reinterpret_cast<const char*>(sqlite3_column_text(reference, column)));
            };
            expected.push_back({{"path", text(0)},
                                {"title", text(1)},
                                {"excerpt", text(2)},
                                {"rank", sqlite3_column_double(reference, 3)}});
        }
        reference_latencies.push_back(seconds_since(start) * 1000.0);
        // Compared as text outside both timings, so a difference in row order, excerpt or rank
        // counts.
        if (vashel::dump_compact(expected) != vashel::dump_compact(*hits)) ++differing;
    }
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(reference);
    sqlite3_close(reference_db);
    // The figures below are read by position, which needs sorted lists.
    std::sort(latencies.begin(), latencies.end());
    std::sort(reference_latencies.begin(), reference_latencies.end());
    std::printf("notes=%d full_reindex=%.3fs peer_fts_load=%.3fs ratio=%.2f (goal <= 3)\n", count,
                full_s, peer, full_s / peer);
    std::printf("notes=%d unchanged_reindex=%.3fs%s\n", count, unchanged_s,
                count == 2000 ? " (goal <= 0.3 s)" : "");
    // With 200 sorted samples, index 100 is the upper of the two middle values and index 197 the
    // third largest.
    std::printf("notes=%d search_ms median=%.2f p99=%.2f%s\n", count, latencies[100],
                latencies[197], count == 20000 ? " (goal median <= 10 ms, p99 <= 50 ms)" : "");
    std::printf("notes=%d one_statement_search_ms median=%.2f p99=%.2f answers_differing=%d\n",
                count, reference_latencies[100], reference_latencies[197], differing);
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) return run_one(std::atoi(argv[1]));
    for (const char* count : {"2000", "20000"}) {
        // The child runs this program again with the count as its argument and so takes the branch
        // above. _exit is reached only if that fails, and it skips the exit handlers inherited
        // from the parent.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(argv[0], argv[0], count, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waiting here keeps the two sizes from running at once and disturbing each other's times.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return 0;
}
