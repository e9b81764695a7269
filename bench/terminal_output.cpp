// Terminal output throughput: the local shell's real output path (pseudo-terminal reads, UTF-8
// decoding, one JSON event per read, serialised by a counting sink) against a bare reader that
// only counts the bytes of the same pseudo-terminal, in the same run. Also shows that memory
// stays flat while output is paused.
//
// Run: build/bench/vashel_terminal_output_bench [--mib N] [--lines N] [--rounds N]
//   --mib     size of the file that `cat` writes (default 256)
//   --lines   number of short lines written one write() each (default 2000000)
//   --rounds  interleaved repetitions of each measurement; the median counts (default 5)
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/event_json.h"
#include "core/events.h"
#include "core/fd.h"
#include "core/json.h"
#include "terminal/local_shell.h"
#include "terminal/pty.h"

namespace vashel {
namespace {

using Clock = std::chrono::steady_clock;

// Serialises every event with the window's own event serialiser, and counts.
class CountingSink : public EventSink {
  public:
    void emit(std::string_view name, Json payload) override {
        // Only output events are counted; other names, such as the exit event, return before any
        // serialising.
        if (name.rfind("terminal-output:", 0) != 0) return;
        // The buffer keeps its capacity between events, so the sink does not allocate for each
        // one, and being per thread it needs no lock.
        thread_local std::string text;
        text.clear();
        append_event_json(text, name, payload);
        // The two totals are independent and nothing else is published through them, so relaxed
        // order is enough.
        serialized_bytes.fetch_add(text.size(), std::memory_order_relaxed);
        events.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> serialized_bytes{0};
    std::atomic<uint64_t> events{0};
};

struct Source {
    std::string program;
    std::vector<std::string> args;
};

struct Run {
    double seconds = 0;
    uint64_t bytes = 0;  // bytes read from the terminal
};

long rss_kib() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    // The second field of statm counts pages: with pages of 4096 bytes, 2500 resident pages are
    // 2500 * 4 = 10000 KiB.
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "terminal_output_bench: %s\n", what.c_str());
    std::exit(1);
}

struct Spawned {
    PtyPair pair;
    std::shared_ptr<ChildProcess> child;
};

// Both readers start their child through this function, so the cost of the start is the same on
// either side of a comparison.
Spawned spawn(const Source& source) {
    auto pair = open_pty(PtySize{50, 200});
    if (!pair.has_value()) fail(pair.error());
    auto child =
        spawn_on_pty(PtyCommand{source.program, source.args, {}, std::nullopt}, pair->slave.get());
    if (!child.has_value()) fail(child.error());
    // The parent has to give up its slave end once the child holds it. While any slave descriptor
    // stays open, the master reports no hang-up, and the readers would wait for ever after the
    // child has ended.
    pair->slave.reset();
    return {std::move(pair).value(), std::move(child).value()};
}

// Blocking 4096-byte reads that only count.
Run bare_reader(const Source& source) {
    auto start = Clock::now();
    Spawned s = spawn(source);
    // With O_NONBLOCK cleared, read waits for data. Otherwise an empty terminal would answer
    // EAGAIN, which the loop below would take for the end.
    int flags = ::fcntl(s.pair.master.get(), F_GETFL);
    ::fcntl(s.pair.master.get(), F_SETFL, flags & ~O_NONBLOCK);
    char buffer[4096];
    Run run;
    for (;;) {
        ssize_t n = ::read(s.pair.master.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        // On Linux a master whose last slave end has closed fails with EIO, so a negative result
        // is the normal end of output here, as is 0.
        if (n <= 0) break;
        run.bytes += static_cast<uint64_t>(n);
    }
    // The child is reaped only after its output has been drained; waiting first could hang, since
    // a child that faces a full terminal buffer blocks in write.
    s.child->wait_and_reap();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

// The session's own reader, decoder and events into the counting sink.
Run full_path(const Source& source, CountingSink& sink) {
    auto start = Clock::now();
    Spawned s = spawn(source);
    // The sink's total runs on over all rounds and sources, so this run's share is the difference
    // of two readings.
    uint64_t before = sink.serialized_bytes.load();
    // The reader runs on this thread and returns at the end of the output. The sink is not an
    // argument: events reach it because run() has installed it with ScopedEventSink.
    run_local_pty_reader(std::move(s.pair.master), make_shared_flag(), "terminal-output:bench",
                         "terminal-exit:bench", make_shared_flag());
    s.child->wait_and_reap();
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // These are bytes of serialised JSON and not of terminal output, which is why compare() bases
    // no rate on them.
    run.bytes = sink.serialized_bytes.load() - before;
    return run;
}

// Takes a copy because it sorts, and needs at least one value. An even count averages the middle
// two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void compare(const char* label, const Source& source, int rounds, CountingSink& sink) {
    std::vector<double> bare_times, full_times;
    uint64_t bare_bytes = 0, full_bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        // The two readers take turns within each round, so changes in the machine's load touch
        // both.
        Run bare = bare_reader(source);
        Run full = full_path(source, sink);
        bare_times.push_back(bare.seconds);
        full_times.push_back(full.seconds);
        bare_bytes = bare.bytes;
        full_bytes = full.bytes;
    }
    double bare_s = median(bare_times), full_s = median(full_times);
    // Both runs carry the same terminal bytes; the rate is measured on those.
    double bare_rate = static_cast<double>(bare_bytes) / bare_s / (1024.0 * 1024.0);
    // As both rates share the same byte count, the printed ratio is just the bare time over the
    // full time: medians of 0.5 s and 1.0 s give 0.50.
    double full_rate = static_cast<double>(bare_bytes) / full_s / (1024.0 * 1024.0);
    std::printf(
        "%-12s bare reader %8.1f MiB/s (%.3f s) | full path %8.1f MiB/s (%.3f s, %llu "
        "JSON bytes) | ratio %.2f\n",
        label, bare_rate, bare_s, full_rate, full_s, static_cast<unsigned long long>(full_bytes),
        full_rate / bare_rate);
}

// Checks that a paused reader holds back: the child produces far more than the terminal can
// buffer, so anything the process collected during the pause would show as growth of its resident
// memory.
void paused_memory(const Source& source) {
    Spawned s = spawn(source);
    SharedFlag paused = make_shared_flag();
    // The flag is set before the reader thread exists, so there is no moment in which it could
    // read unpaused.
    paused->store(true);
    // A separate sink starts its counts at zero, apart from the totals of the comparisons.
    CountingSink sink;
    ScopedEventSink scoped(&sink);
    // A lambda's copied captures are const in its body; holding the descriptor through a pointer
    // still lets the thread move it out.
    auto fd = std::make_shared<ScopedFd>(std::move(s.pair.master));
    std::thread reader([fd, paused] {
        run_local_pty_reader(std::move(*fd), paused, "terminal-output:p", "terminal-exit:p",
                             make_shared_flag());
    });
    // The child gets time to start and the reader to settle before the base value is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long rss_start = rss_kib();
    long rss_max = rss_start;
    // Twenty steps of 50 ms make up the one second named in the printed line.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rss_max = std::max(rss_max, rss_kib());
    }
    uint64_t while_paused = sink.serialized_bytes.load();
    // Resuming has to come before the join, which would otherwise wait for a reader that is still
    // paused. The reader then drains the rest of the output and returns.
    paused->store(false);
    reader.join();
    s.child->wait_and_reap();
    std::printf(
        "paused 1 s   RSS %ld KiB -> max %ld KiB (+%ld KiB), events while paused %llu, "
        "after resume %llu JSON bytes\n",
        rss_start, rss_max, rss_max - rss_start, static_cast<unsigned long long>(while_paused),
        static_cast<unsigned long long>(sink.serialized_bytes.load()));
}

// Writes `lines` short lines, one write() each (a program printing line by line).
int emit_lines(long lines) {
    // The longest line has 5 characters, up to 19 digits and 4 more, 28 in all with room for the
    // terminator, so snprintf never cuts it and n is its true length.
    char line[32];
    for (long i = 0; i < lines; ++i) {
        int n = std::snprintf(line, sizeof(line), "line %ld ok\n", i);
        if (::write(1, line, static_cast<size_t>(n)) != n) return 1;
    }
    return 0;
}

std::filesystem::path make_text_file(long mib) {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / fmt::format("vashel-bench-{}.txt", ::getpid());
    // The escapes are UTF-8 sequences of two, three and four bytes, so the decoder is measured on
    // more than plain ASCII.
    std::string line =
        "The quick brown fox jumps over the lazy dog; caf\xC3\xA9 \xE2\x82\xAC 12345 "
        "\xF0\x9F\x98\x80 "
        "ls -la /var/log\n";
    std::string block;
    while (block.size() < 1024 * 1024)
        block += line;
    // Cutting to exactly 1 MiB makes the file mib times 1048576 bytes long. The cut may fall
    // inside a line or a character, so the joins between blocks are not always clean text.
    block.resize(1024 * 1024);
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) fail("cannot create the text file");
    for (long i = 0; i < mib; ++i) {
        if (::write(fd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            fail("cannot write the text file");
        }
    }
    return path;
}

int run(int argc, char** argv) {
    long mib = 256, lines = 2000000;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        // In this mode the program is its own test child: it returns before a sink or a text file
        // is made, so the terminal carries nothing but the lines.
        if (flag == "--emit-lines") return emit_lines(std::atol(argv[i + 1]));
        if (flag == "--mib") mib = std::atol(argv[i + 1]);
        if (flag == "--lines") lines = std::atol(argv[i + 1]);
        if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    CountingSink sink;
    // Installed before the first comparison, because full_path() depends on it to count anything.
    ScopedEventSink scoped(&sink);
    std::filesystem::path file = make_text_file(mib);
    std::printf("terminal output: %ld MiB through cat, %ld short lines, medians of %d rounds\n",
                mib, lines, rounds);
    compare("cat", Source{"cat", {"--", file.string()}}, rounds, sink);
    // The running executable serves as the line writer, so the measurement needs no helper
    // program.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    compare("short lines", Source{self, {"--emit-lines", std::to_string(lines)}}, rounds, sink);
    paused_memory(Source{"cat", {"--", file.string()}});
    // The paused run above still reads the file, so it is removed last.
    std::filesystem::remove(file);
    return 0;
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    return vashel::run(argc, argv);
}
