// SSH terminal benchmark, in one run against the loopback sshd of scripts/sshd-test.sh, like
// for like with OpenSSH's client and interleaved rounds (medians printed):
//   terminal: `cat` of a large text file in an SSH terminal (remote pseudo-terminal, a shell,
//   the connect sequence's session worker, every "terminal-output" event serialised as the
//   window serialises it), timed from terminal_create until the end marker, against
//   `ssh -tt host cat FILE > /dev/null` (also a remote pseudo-terminal; also with its connect);
//   worker alone: the same worker on an exec channel without a pseudo-terminal, timed from the
//   connect until the channel ends, against `ssh -T host cat FILE > /dev/null`;
//   connect time: terminal_create until the "ready" status, against `ssh host true`.
// Both sides authenticate with the same ed25519 key.
//
// Run: VASHEL_SOURCE_DIR=. build/bench/vashel_ssh_terminal_bench [--mib N] [--rounds N]
//   --mib     size of the file (default 256)
//   --rounds  interleaved repetitions of each measurement (default 5)
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "config/config.h"
#include "config/paths.h"
#include "core/event_json.h"
#include "core/events.h"
#include "core/json.h"
#include "ssh/ssh_connect.h"
#include "ssh/ssh_registries.h"
#include "ssh/ssh_terminal_worker.h"
#include "testing/measure.h"
#include "testing/test_net.h"
#include "testing/test_servers.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Must equal what the shell prints for the echo command typed in run. That command spells the
// number as $((40+2)), so the terminal's echo of the typed line doesn't contain this text and
// can't end the timing early.
constexpr const char* kMarker = "BENCH-42-DONE";

// Serialises every event with the window's own event serialiser, counts the output bytes and
// notices the end marker; also notices "ready" and the exit.
class BenchSink : public EventSink {
  public:
    // Runs on whichever thread emits. Only the prefix of the name is tested, not the session id
    // after the colon, so two sessions must not overlap between two resets.
    void emit(std::string_view name, Json payload) override {
        // Keeps its capacity between events, and serialising before the lock is taken keeps that
        // work out of the waiters' way. Its cost falls on the emitting thread and so counts in the
        // measured time.
        thread_local std::string serialised;
        serialised.clear();
        append_event_json(serialised, name, payload);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_serialised += serialised.size();
        if (name.rfind("terminal-status:", 0) == 0 && payload["status"] == "ready") {
            m_ready = true;
        } else if (name.rfind("terminal-exit:", 0) == 0) {
            m_exited = true;
        } else if (name.rfind("terminal-output:", 0) == 0) {
            const std::string& text = payload.get_ref<const std::string&>();
            m_bytes += text.size();
            // The marker can be split over two events, such as "BENCH-4" and "2-DONE", so the
            // search runs over joined text. Only the last 4096 bytes of an event are added and at
            // most 8192 kept, which bounds each search however large the file is. That is enough
            // because the marker comes at the end of the output.
            m_tail += text.size() > 4096 ? text.substr(text.size() - 4096) : text;
            if (m_tail.size() > 8192) m_tail.erase(0, m_tail.size() - 8192);
            if (m_tail.find(kMarker) != std::string::npos) m_done = true;
            ++m_events;
        }
        m_cv.notify_all();
    }
    // Call it before a session starts. The flags stay set once raised, so a leftover m_done or
    // m_exited would end the next wait at once.
    void reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ready = m_done = m_exited = false;
        m_bytes = m_serialised = m_events = 0;
        m_tail.clear();
    }
    // False means the time ran out. The predicate is checked before waiting, so an event that came
    // earlier isn't missed, and wake-ups for other events simply wait on. The two waits below work
    // the same way.
    bool wait_ready(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_ready; });
    }
    bool wait_exit(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_exited; });
    }
    bool wait_done(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_done; });
    }
    uint64_t bytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    uint64_t events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

  private:
    // Guards all fields below: the emitting threads write them while the benchmark thread waits
    // and reads.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ready = false;
    bool m_done = false;
    bool m_exited = false;
    uint64_t m_bytes = 0;
    uint64_t m_serialised = 0;
    uint64_t m_events = 0;
    // End of the received text, at most 8192 bytes between events, in which emit looks for the
    // marker.
    std::string m_tail;
};

// Runs a command's body directly on the calling thread. `command` must be a registered name,
// because the entry is used without a test. `args` is handed over by pointer and lives until the
// body has returned.
Expected<Json> call(const char* command, Json args) {
    const CommandEntry* entry = CommandTable::instance().find(command);
    CommandArgs extracted(command, &args);
    return entry->body(extracted);
}

// Printable lines of 100 bytes, readable by the test user.
void write_text_file(const std::filesystem::path& path, uint64_t mib) {
    std::string line;
    // Stepping by 7 modulo 90 stays between '!' and 'z', so there are no spaces or control
    // characters. 99 of these and the newline make 100 bytes.
    for (int i = 0; i < 99; ++i)
        line.push_back(static_cast<char>('!' + (i * 7) % 90));
    line.push_back('\n');
    std::string block;
    while (block.size() < (1u << 20))
        block += line;
    // 100 doesn't divide 1048576: the loop stops at 10486 lines, 1048600 bytes, and the cut takes
    // 24 off. The last line of a block therefore has 76 bytes and no newline, and runs into the
    // next block's first line. In exchange the file is exactly `mib` MiB, which the rates rely on.
    block.resize(1u << 20);
    std::ofstream out(path, std::ios::binary);
    for (uint64_t i = 0; i < mib; ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(int argc, char** argv) {
    uint64_t mib = 256;
    int rounds = 5;
    // Options come in pairs of name and value. A last argument without a partner is ignored, and
    // so is a pair with an unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }

    // Started before HOME and the other variables are replaced below, so the script runs with the
    // caller's environment.
    test::ScriptServer sshd("sshd-test.sh");
    std::string error;
    if (!sshd.start(error)) {
        std::fprintf(stderr, "sshd did not start: %s\n", error.c_str());
        return 1;
    }
    test::TempDir dir;
    test::ScopedEnv home("HOME", (dir / "home").string());
    test::ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "config").string());
    test::ScopedEnv agent("SSH_AUTH_SOCK", std::nullopt);
    // An address that leads nowhere, so that code in this process can't reach the user's session
    // bus.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    std::filesystem::create_directories(dir / "home");
    // Comes after XDG_CONFIG_HOME has been replaced, so that the directory is made under the
    // temporary one and not in the user's own configuration.
    std::filesystem::create_directories(config_dir());

    const std::string host = sshd.env("VASHEL_SSHD_HOST");
    const auto port = static_cast<uint16_t>(std::stoi(sshd.env("VASHEL_SSHD_PORT")));
    const std::string user = sshd.env("VASHEL_SSHD_USER");
    const std::string key = sshd.env("VASHEL_SSHD_KEY_ED25519");
    VashelConfig config = default_config();
    // The server's key is recorded in advance. The saved file is what saved_known_hosts reads for
    // the worker measurement below.
    config.known_hosts.push_back(KnownHost{host, port, sshd.env("VASHEL_SSHD_HOST_FINGERPRINT")});
    if (!save_config(config).has_value()) return 1;

    const auto data_dir = dir / "data";
    // The remote `cat` runs as the test user, who may differ from the user of this process. Both
    // directories need the execute bit for others to be passed through, and the file needs their
    // read bit.
    std::filesystem::create_directories(data_dir);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(data_dir.c_str(), 0755);
    const auto file = data_dir / "big.txt";
    write_text_file(file, mib);
    ::chmod(file.c_str(), 0644);
    const double file_mib = static_cast<double>(mib);

    // Declared before the object that installs it, and so destroyed after it.
    BenchSink sink;
    ScopedEventSink scoped(&sink);
    // The 20 seconds given here are shorter than the 30 that wait_ready allows, so the connect's
    // own limit is reached first.
    const Json connection = {{"host", host},          {"port", port},   {"user", user},
                             {"securityType", "key"}, {"keyPath", key}, {"readyTimeoutMs", 20000}};
    // openssh_cat looks for the "-T" in this list, so it has to stay. The destination comes last
    // because ssh takes what follows it as the remote command.
    const std::vector<std::string> ssh_base =
        test::openssh_client_argv({"-T", "-p", std::to_string(port), "-i", key, user + "@" + host});

    // Takes the list by value, so ssh_base stays without a command for the next use.
    auto with = [](std::vector<std::string> argv, const std::string& command) {
        argv.push_back(command);
        return argv;
    };
    // `ssh ... cat FILE > /dev/null` through a shell, for the redirection.
    auto openssh_cat = [&](const std::string& mode) {
        std::vector<std::string> base = ssh_base;
        *std::find(base.begin(), base.end(), "-T") = mode;
        // Single quotes keep each argument whole for /bin/sh, so that "cat FILE" reaches ssh as
        // one word. None of the arguments may contain a single quote itself.
        std::string line;
        for (const auto& part : with(base, "cat " + file.string()))
            line += "'" + part + "' ";
        // Redirecting in the shell sends the output straight to /dev/null, so the time doesn't
        // include collecting hundreds of MiB in run_process. -tt forces a remote pseudo-terminal
        // although ssh's own input isn't a terminal.
        return std::vector<std::string>{"/bin/sh", "-c", line + "> /dev/null"};
    };
    // Ends the program on failure, so callers can store the result without testing it.
    auto timed_process = [](const std::vector<std::string>& argv, const char* what) {
        const auto start = Clock::now();
        auto result = test::run_process(argv, "", 600s);
        if (result.exit_code != 0) {
            std::fprintf(stderr, "%s failed: %s\n", what, result.err.c_str());
            std::exit(1);
        }
        return seconds_since(start);
    };

    std::vector<double> connect, ssh_true, ours, openssh, openssh_tty, worker_alone;
    // Overwritten in each round, so the report shows the last round's counts, not a median.
    uint64_t bytes = 0;
    uint64_t events = 0;
    for (int round = 0; round < rounds; ++round) {
        // Our terminal, from terminal_create (the connect included, as ssh's is) to the marker.
        const std::string id = fmt::format("bench-{}", round);
        // Before terminal_create, because events may arrive from another thread before the wait
        // begins.
        sink.reset();
        const auto start = Clock::now();
        auto created =
            call("terminal_create",
                 {{"sessionId", id}, {"connection", connection}, {"cols", 200}, {"rows", 50}});
        if (!created.has_value() || !sink.wait_ready(30s)) {
            std::fprintf(stderr, "connect failed\n");
            return 1;
        }
        // Taken from the same start as the full time below, so the connect is part of both
        // figures.
        connect.push_back(seconds_since(start));
        (void)call("terminal_input",
                   {{"sessionId", id},
                    {"data", fmt::format("cat {}; echo BENCH-$((40+2))-DONE\r", file.string())}});
        // Allows one second per MiB and at least 30: 256 MiB get 256 seconds, 10 MiB get 30. A
        // transfer slower than about 1 MiB/s counts as failed.
        if (!sink.wait_done(std::chrono::seconds(std::max<uint64_t>(30, mib)))) {
            std::fprintf(stderr, "cat did not finish (%llu bytes)\n",
                         static_cast<unsigned long long>(sink.bytes()));
            return 1;
        }
        ours.push_back(seconds_since(start));
        // Larger than the file: the prompt and the echoed command are included, and a terminal
        // normally sends each newline as two bytes, about 1 % more with 100-byte lines. The rates
        // use the file's size instead, so they compare with OpenSSH's.
        bytes = sink.bytes();
        events = sink.events();
        (void)call("terminal_close", {{"sessionId", id}});

        ssh_true.push_back(timed_process(with(ssh_base, "true"), "ssh true"));
        openssh_tty.push_back(timed_process(openssh_cat("-tt"), "ssh -tt cat"));
        openssh.push_back(timed_process(openssh_cat("-T"), "ssh -T cat"));

        // The session worker alone on an exec channel, from its connect until the channel ends.
        const auto worker_start = Clock::now();
        SshConnectionInput input;
        input.host = host;
        input.port = port;
        input.user = user;
        input.security_type = SshAuthMethod::Key;
        input.key_path = key;
        auto session = ssh_connect_and_auth(input, saved_known_hosts());
        if (!session.has_value()) {
            std::fprintf(stderr, "connect failed: %s\n", session.error().c_str());
            return 1;
        }
        auto channel = open_session_channel(*session);
        const std::string command = "cat " + file.string();
        // The first test keeps raw() from being called on a missing channel. libssh2_channel_exec
        // answers 0 on success, and on a non-blocking session also a non-zero "try again", so the
        // session must still be blocking here.
        if (!channel.has_value() || libssh2_channel_exec((*channel)->raw(), command.c_str()) != 0) {
            std::fprintf(stderr, "exec failed\n");
            return 1;
        }
        // One flag shared by the channels and the worker. Nothing here raises it; the worker ends
        // because the remote command does.
        SharedFlag cancel = make_shared_flag();
        SshTerminalChannels channels = make_ssh_terminal_channels(cancel);
        // The values follow the order of the structure's fields. Session, channel and the input
        // and resize ends are moved in, so this function must not use them afterwards.
        SshWorkerStart worker{"bench-worker",
                              host,
                              user,
                              std::move(session).value(),
                              std::move(channel).value(),
                              std::move(channels.input),
                              std::move(channels.resize),
                              cancel,
                              make_shared_flag(),
                              5000,
                              10};
        // Clears what the terminal session left behind, such as the exit event of its close, which
        // would otherwise satisfy wait_exit at once.
        sink.reset();
        std::thread thread(ssh_session_worker, std::move(worker));
        const bool exited = sink.wait_exit(600s);
        // Read before the join, so the thread's own clean-up after the exit event isn't counted.
        const double elapsed = seconds_since(worker_start);
        // Has to come before the return below: destroying a std::thread that is still joinable
        // terminates the program.
        thread.join();
        if (!exited) {
            std::fprintf(stderr, "worker did not finish\n");
            return 1;
        }
        worker_alone.push_back(elapsed);
    }

    // MiB of the file per second of the median time: 256 MiB with a median of 2 s gives 128.
    auto rate = [&](const std::vector<double>& times) { return file_mib / test::median_of(times); };
    std::printf(
        "file: %.0f MiB, medians of %d interleaved rounds; our terminal received %.1f MiB "
        "of text in %llu events\n",
        file_mib, rounds, static_cast<double>(bytes) / (1 << 20),
        static_cast<unsigned long long>(events));
    std::printf("terminal    ours (pty shell, worker, events): %8.1f MiB/s (%.2f s)\n", rate(ours),
                test::median_of(ours));
    std::printf("terminal    ssh -tt cat > /dev/null (pty):    %8.1f MiB/s (%.2f s)\n",
                rate(openssh_tty), test::median_of(openssh_tty));
    // A ratio of speeds, so above 1 means that our terminal was faster.
    std::printf("terminal ratio ours/ssh -tt:                  %8.2f\n",
                rate(ours) / rate(openssh_tty));
    std::printf("worker      alone, exec channel, no pty:      %8.1f MiB/s (%.2f s)\n",
                rate(worker_alone), test::median_of(worker_alone));
    std::printf("worker      ssh -T cat > /dev/null:           %8.1f MiB/s (%.2f s)\n",
                rate(openssh), test::median_of(openssh));
    std::printf("worker ratio alone/ssh -T:                    %8.2f\n",
                rate(worker_alone) / rate(openssh));
    std::printf("connect     terminal_create -> ready:         %8.1f ms\n",
                test::median_of(connect) * 1000);
    std::printf("connect     ssh host true:                    %8.1f ms\n",
                test::median_of(ssh_true) * 1000);
    // A ratio of times, unlike the two above: here a value below 1 means that ours was faster.
    std::printf("connect ratio ours/openssh:                   %8.2f\n",
                test::median_of(connect) / test::median_of(ssh_true));
    return 0;
}

}  // namespace
}  // namespace vashel

int main(int argc, char** argv) {
    return vashel::run(argc, argv);
}
