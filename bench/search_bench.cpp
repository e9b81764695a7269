// Search and watch benchmark, one run on this machine, warm cache:
//   - search_text against ripgrep (`rg -uu --max-filesize 2M -g '!{.git,...}/'`, with -F -i for
//     the plain queries) on a large real tree, for rare plain queries and rare regular
//     expressions with and without line assertions (under 500 hits, so both read everything),
//     in interleaved rounds; goal: at most ripgrep's time with its default threads; the ratio to
//     `rg -j1` is printed too, and the peak RSS;
//   - a watched directory receiving 10,000 creations: the delay from the last creation to the
//     final "fs-change" event (goal <= 350 ms) and the number of events.
//
// Run: build/bench/vashel-search-bench [root ...] (default: /usr/include and /usr/share/doc; an
// unpacked kernel source tree is the larger alternative). Each root is searched in turn and the
// times are summed, for both programs.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/events.h"
#include "core/fd.h"
#include "fs_watch/watch_registry.h"
#include "search/search.h"
#include "testing/measure.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Seven interleaved rounds after a warm-up of each side: per round our time over ripgrep's
// (default threads) and over `rg -j1`; the medians of those ratios with their min-max.
void compare(const std::vector<std::string>& roots, const std::string& query, bool regex) {
    size_t hits = 0;
    auto ours = [&] {
        hits = 0;
        for (const auto& root : roots) {
            auto found = search_text({root, query, std::nullopt, std::nullopt, regex});
            if (found.has_value()) hits += found->size();
        }
    };
    auto rg = [&](bool one_thread) {
        for (const auto& root : roots) {
            std::vector<std::string> argv = {
                "/usr/bin/rg",  "-uu", "--max-filesize",
                "2M",           "-g",  "!{.git,node_modules,target,.next,dist,build,vendor}/",
                "--no-messages"};
            if (!regex) argv.insert(argv.end(), {"-F", "-i"});
            if (one_thread) argv.push_back("-j1");
            argv.insert(argv.end(), {"-e", query, root});
            test::run_process(argv, "", std::chrono::minutes(5));
        }
    };
    ours();
    rg(false);
    std::vector<double> ratios, single_ratios, our_times;
    for (int round = 0; round < 7; ++round) {
        const double t_ours = seconds(ours);
        const double t_rg = seconds([&] { rg(false); });
        const double t_single = seconds([&] { rg(true); });
        our_times.push_back(t_ours);
        ratios.push_back(t_ours / t_rg);
        single_ratios.push_back(t_ours / t_single);
    }
    std::printf(
        "%s \"%s\": vashel %.3f s (%zu hits); time ratio to rg %s (goal <= 1.0), to rg -j1 %s\n",
        regex ? "regex" : "plain", query.c_str(), test::median_of(our_times), hits,
        test::spread_text(test::ratio_spread(ratios)).c_str(),
        test::spread_text(test::ratio_spread(single_ratios)).c_str());
}

class LastEventSink : public EventSink {
  public:
    void emit(std::string_view, Json) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_last = Clock::now();
    }
    std::pair<size_t, Clock::time_point> snapshot() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_count, m_last};
    }

  private:
    std::mutex m_mutex;
    size_t m_count = 0;
    Clock::time_point m_last{};
};

void watch_figure() {
    test::TempDir tmp;
    LastEventSink sink;
    ScopedEventSink scope(&sink);
    if (!start_watch_dir(tmp.path().string(), "bench").has_value()) return;
    for (int i = 0; i < 10000; ++i) {
        ScopedFd fd(
            ::open((tmp / fmt::format("f{}", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    const auto last_creation = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto [count, last_event] = sink.snapshot();
    (void)stop_watch_dir("bench");
    std::printf(
        "watch 10,000 creations: last event %.0f ms after the last creation (goal <= 350), "
        "%zu events\n",
        std::chrono::duration<double, std::milli>(last_event - last_creation).count(), count);
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    std::vector<std::string> roots;
    for (int i = 1; i < argc; ++i)
        roots.emplace_back(argv[i]);
    if (roots.empty()) roots = {"/usr/include", "/usr/share/doc"};
    vashel::compare(roots, "deprecated since", false);
    vashel::compare(roots, "struct kvm_s390_pv", false);
    vashel::compare(roots, "pthread_[a-z]+_timed[a-z]+", true);
    vashel::compare(roots, "\\bmsleep\\(1500\\)", true);
    vashel::compare(roots, "^\\s*return -EDEADLK;$", true);
    std::printf("peak RSS %ld KiB (goal < 102400)\n", vashel::status_kib("VmHWM"));
    vashel::watch_figure();
    return 0;
}
