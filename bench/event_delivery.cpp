// Event delivery benchmark: a native thread emits 4 KiB text events (the size of one terminal
// output read) into a page that only counts them. Phase 1 floods as fast as the emitter can;
// phase 2 emits at a steady 100 MB/s and samples the memory of the window process tree.
// The peer in the same run is the page pulling the same chunks through command round trips
// (one invoke per 4 KiB chunk), the other way data reaches the page.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "framework/window.h"
#include "manifest/description.h"

namespace vashel {
// Sends the same 4 KiB text to a web page in three phases, two by events and one by command
// replies, and prints the rate of each. The page starts it with bench_ready; run_phase then works
// on a thread of its own, and the page answers with bench_result, which prints the figures and
// starts the next phase. One Bench object carries the phase, the start time and the text between
// these steps. The page must send exactly one result per phase, since that call alone moves the
// phase on, and the third one ends the process.
const EmbeddedAssetTable& event_delivery_page_table();
}

namespace vashel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kEventBytes = 4096;
constexpr size_t kFloodEvents = 50000;  // 200 MiB
// Megabytes of 1,000,000 bytes here, as in the printed rates.
constexpr double kSteadyMBps = 100.0;
constexpr int kSteadySeconds = 6;

// Resident memory (KiB) of this process and its descendants (the web and network processes).
long tree_rss_kib() {
    // Shares its index with rss: entry i of both belongs to the same process.
    std::vector<std::pair<int, int>> procs;  // pid, ppid
    std::vector<long> rss;
    DIR* d = opendir("/proc");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        // A process may end between the listing and this read. The file then yields no lines and
        // the entry adds 0.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        int ppid = 0;
        long kib = 0;
        while (std::getline(status, line)) {
            // The offsets 5 and 6 are the lengths of the two labels; the number parser skips the
            // blanks after them.
            if (line.rfind("PPid:", 0) == 0) ppid = std::atoi(line.c_str() + 5);
            if (line.rfind("VmRSS:", 0) == 0) kib = std::atol(line.c_str() + 6);
        }
        procs.emplace_back(pid, ppid);
        rss.push_back(kib);
    }
    closedir(d);
    std::vector<int> tree = {static_cast<int>(::getpid())};
    long total = 0;
    for (size_t round = 0; round < 4; ++round) {
        for (size_t i = 0; i < procs.size(); ++i) {
            for (int p : tree) {
                if (procs[i].second == p &&
                    std::find(tree.begin(), tree.end(), procs[i].first) == tree.end()) {
                    tree.push_back(procs[i].first);
                }
            }
        }
    }
    // VmRSS includes shared pages, so memory shared by several of these processes is counted once
    // for each.
    for (size_t i = 0; i < procs.size(); ++i) {
        if (std::find(tree.begin(), tree.end(), procs[i].first) != tree.end()) total += rss[i];
    }
    return total;
}

struct Bench {
    std::mutex mutex;
    // Set by the emitter thread just before its first event and read when the page's result
    // arrives.
    Clock::time_point started;
    int phase = 0;
    std::string text = std::string(kEventBytes, 'x');
};

// Returns at once, because the work runs on a detached thread. The caller can then answer the
// page's command while events are being sent.
void run_phase(Bench& bench) {
    std::thread([&bench] {
        int phase;
        {
            std::lock_guard<std::mutex> lock(bench.mutex);
            phase = bench.phase;
            bench.started = Clock::now();
        }
        // In the pull phase the page does the work through bench_chunk, so this thread only gives
        // the signal and sends no bench-end.
        if (phase == 2) {
            emit_event("bench-pull", Json());
            return;
        }
        if (phase == 0) {
            for (size_t i = 0; i < kFloodEvents; ++i)
                emit_event("bench-output", Json(bench.text));
        } else {
            const double per_second = kSteadyMBps * 1e6 / kEventBytes;
            auto start = Clock::now();
            size_t sent = 0;
            long first_rss = tree_rss_kib(), max_rss = first_rss;
            for (int tick = 0; tick < kSteadySeconds * 100; ++tick) {
                // Counted from the start and not from the last tick, so a late tick does not delay
                // those after it.
                auto due = start + std::chrono::milliseconds(10 * (tick + 1));
                // The target is a running total, so fractions are not lost. At about 244.14 events
                // a tick, the eighth tick aims at 1,953, where eight times 244 would be 1,952.
                size_t target = static_cast<size_t>(per_second * 0.01 * (tick + 1));
                for (; sent < target; ++sent)
                    emit_event("bench-output", Json(bench.text));
                std::this_thread::sleep_until(due);
                // Every 50 ticks of 10 ms, so one sample each half second.
                if (tick % 50 == 49) {
                    long now = tree_rss_kib();
                    max_rss = std::max(max_rss, now);
                    std::printf("  steady t=%.1fs rss=%ld KiB\n", (tick + 1) / 100.0, now);
                }
            }
            std::printf("  steady rss first=%ld KiB max=%ld KiB growth=%ld KiB\n", first_rss,
                        max_rss, max_rss - first_rss);
        }
        emit_event("bench-end", Json());
    }).detach();
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    using namespace vashel;
    // Static, so it outlives the detached threads and the hooks can use it without capturing it.
    static Bench bench;
    WindowHooks hooks;
    hooks.build_context = [] { return build_application_context(event_delivery_page_table()); };
    hooks.invoke = [](AppInvoke call) {
        if (call.command == "bench_ready") {
            std::printf("event delivery: %zu-byte events, rss at start %ld KiB\n", kEventBytes,
                        tree_rss_kib());
            std::fflush(stdout);
            run_phase(bench);
            call.reply(true, Json());
            return true;
        }
        if (call.command == "bench_chunk") {
            call.reply(true, Json(bench.text));
            return true;
        }
        if (call.command == "bench_result") {
            // The clock stops when the page's result gets here, so the time includes delivery and
            // counting, not just sending.
            double seconds = std::chrono::duration<double>(Clock::now() - bench.started).count();
            double bytes = call.args.value("bytes", 0.0);
            double count = call.args.value("count", 0.0);
            const char* names[] = {"flood", "steady 100 MB/s", "peer: command pull"};
            const char* name = names[bench.phase];
            std::printf(
                "%s: %.0f events, %.1f MB in %.2f s: %.1f MB/s, %.0f events/s, rss %ld KiB\n", name,
                count, bytes / 1e6, seconds, bytes / 1e6 / seconds, count / seconds,
                tree_rss_kib());
            std::fflush(stdout);
            call.reply(true, Json());
            // The reply goes out first. After the third result _exit ends the process without
            // flushing stdio, hence the flush before it.
            if (++bench.phase == 3) {
                std::fflush(stdout);
                ::_exit(0);
            }
            // Started only after the page has reported the phase before, so events of two phases
            // do not mix.
            run_phase(bench);
            return true;
        }
        return false;
    };
    return run_window_mode(argc, argv, std::move(hooks));
}
