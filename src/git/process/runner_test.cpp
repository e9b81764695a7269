// The git runner against stub programs on PATH: caps, signals, time-outs with descendants,
// descriptors, session, environment, the PATH rule and the WSL command lines.
#include "git/process/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/fd.h"
#include "git/git_sandbox.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const GitBackend kLocal = GitBackend::local();

// An error from git_run is recorded as a non-fatal failure and replaced by a default GitRunOutput.
// That value has no exit code, so a caller expecting 0 fails too instead of reading a missing
// value.
GitRunOutput run_ok(const std::vector<std::string>& args, int timeout = 30,
                    std::optional<std::string> cwd = std::nullopt,
                    std::optional<std::string> input = std::nullopt) {
    auto out = git_run(kLocal, cwd, args, timeout, input);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.has_value() ? std::move(out).value() : GitRunOutput{};
}

// A part is stored only when its closing NUL arrives: "a\0\0b\0" gives "a", "" and "b", while
// bytes after the last NUL are dropped. The stubs therefore have to end every entry with a NUL,
// not merely separate them.
std::vector<std::string> split_nul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : bytes) {
        if (c == '\0') {
            parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return parts;
}

// Signal 0 only probes for the process, and a zombie still answers it, so the state letter in
// /proc decides. The name in parentheses may itself hold spaces or ')', hence the search from the
// right: in "123 (sleep) Z 1" the last ')' is at 10 and the state at 12. If the stat file vanishes
// after the probe, the text is empty and the answer is false; the polling caller simply asks
// again.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

TEST(WorkspaceEnv, ParsesTheFourForms) {
    struct Case {
        std::optional<std::string> env;
        GitBackend expected;
    };
    // The match is exact in case and spacing. "wsl:" yields a distro that is present but empty,
    // which operator== tells apart from the absent distro of plain "wsl".
    const Case cases[] = {
        {std::nullopt, GitBackend::local()},
        {"local", GitBackend::local()},
        {"wsl", GitBackend::wsl(std::nullopt)},
        {"wsl:", GitBackend::wsl("")},
        {"wsl:Debian", GitBackend::wsl("Debian")},
        {"WSL", GitBackend::local()},
        {" wsl", GitBackend::local()},
        {"wsl2", GitBackend::local()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_workspace_env(c.env), c.expected) << c.env.value_or("(absent)");
}

// wsl.exe is a stub that prints the arguments it got, one per NUL.
TEST(WslCommandLine, ArgumentsReachWslExeInOrder) {
    test::GitSandbox box;
    // A NUL after each argument keeps spaces and argument boundaries intact, so split_nul gives
    // back exactly the vector wsl.exe received.
    box.stub("wsl.exe", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done");
    struct Case {
        std::string env;
        std::optional<std::string> cwd;
        std::vector<std::string> expected;
    };
    // An empty distro drops "-d" just as an absent one does, and an empty directory drops "--cd".
    const Case cases[] = {
        {"wsl:Ubuntu",
         "/home/u/repo",
         {"-d", "Ubuntu", "--cd", "/home/u/repo", "--exec", "git", "status", "-z"}},
        {"wsl:", "/home/u/repo", {"--cd", "/home/u/repo", "--exec", "git", "status", "-z"}},
        {"wsl", "", {"--exec", "git", "status", "-z"}},
        {"wsl:Debian", std::nullopt, {"-d", "Debian", "--exec", "git", "status", "-z"}},
        // Not checked locally: the directory is WSL's to judge.
        {"wsl",
         "/does/not/exist here",
         {"--cd", "/does/not/exist here", "--exec", "git", "status", "-z"}},
    };
    for (const Case& c : cases) {
        auto out = git_run(parse_workspace_env(c.env), c.cwd, {"status", "-z"}, 10);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(split_nul(out->stdout_bytes), c.expected) << c.env;
        GitCommand command = git_build_command(parse_workspace_env(c.env), c.cwd, {"status", "-z"});
        EXPECT_EQ(command.program, "wsl.exe");
        // For WSL the directory travels as the value of "--cd"; setting it here as well would make
        // the Linux path the working directory of wsl.exe itself.
        EXPECT_FALSE(command.cwd.has_value());
    }
}

TEST(GitRun, StandardOutputIsCappedAtTwoMebibytes) {
    test::GitSandbox box;
    box.stub("git",
             "case \"$1\" in out) exec /usr/bin/head -c \"$2\" /dev/zero;;"
             " err) /usr/bin/head -c \"$2\" /dev/zero >&2; echo small;; esac");
    struct Case {
        std::string stream;
        size_t produced;
        size_t kept_out;
        size_t kept_err;
        bool truncated;
    };
    // 2097152 is exactly the cap and does not count as truncated; one byte more does. The 9000000
    // row also needs the surplus to be read and discarded, since head can exit with 0 only after
    // writing everything. In the last row standard error overflows while "small\n" gives 6 bytes
    // of output, showing that `truncated` speaks for standard output alone.
    const Case cases[] = {
        {"out", 2097152, 2097152, 0, false},
        {"out", 2097153, 2097152, 0, true},
        {"out", 9000000, 2097152, 0, true},
        {"err", 3000000, 6, 2097152, false},
    };
    for (const Case& c : cases) {
        GitRunOutput out = run_ok({c.stream, std::to_string(c.produced)});
        EXPECT_EQ(out.stdout_bytes.size(), c.kept_out) << c.produced;
        EXPECT_EQ(out.stderr_bytes.size(), c.kept_err) << c.produced;
        EXPECT_EQ(out.truncated, c.truncated) << c.produced;
        EXPECT_EQ(out.exit_code, 0);
        EXPECT_FALSE(out.timed_out);
    }
}

TEST(GitRun, ExitCodesAndSignals) {
    test::GitSandbox box;
    // `\377` prints the byte 0xff, which is not valid UTF-8, so any decoding on the way would
    // change it. `kill -9 $$` makes the shell kill itself, giving an end by signal with no exit
    // status.
    box.stub("git",
             "case \"$1\" in code) printf 'x\\377y'; exit \"$2\";; signal) kill -9 $$;; esac");
    GitRunOutput three = run_ok({"code", "3"});
    EXPECT_EQ(three.exit_code, 3);
    EXPECT_EQ(three.stdout_bytes, "x\xffy") << "bytes are kept undecoded";
    GitRunOutput killed = run_ok({"signal"});
    EXPECT_FALSE(killed.exit_code.has_value());
    EXPECT_FALSE(killed.timed_out);
    EXPECT_FALSE(killed.success());
}

TEST(GitRun, TimeOutKillsTheGroupAndBoundsTheReaders) {
    test::GitSandbox box;
    fs::path pids = box / "pids";
    // One grandchild stays in git's process group, one leaves it with setsid; both hold the
    // two pipes open.
    box.stub("git", "/bin/sleep 30 & echo $! >> '" + pids.string() +
                        "'\n/usr/bin/setsid /bin/sleep 30 & echo $! >> '" + pids.string() +
                        "'\necho started\nexec /bin/sleep 30");
    auto begin = std::chrono::steady_clock::now();
    GitRunOutput out = run_ok({"anything"}, 1);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(out.timed_out);
    EXPECT_FALSE(out.exit_code.has_value());
    // Output written before the time-out is kept even though the run was killed.
    EXPECT_EQ(out.stdout_bytes, "started\n");
    EXPECT_GE(took, 1s);
    // 1 s of time-out plus 2 s of grace is 3 s; the other 1.5 s is slack for a busy machine.
    // Without a bound on the readers, the escaped sleep would hold the pipes open for 30 s.
    EXPECT_LT(took, 4500ms) << "time-out plus the 2 s reader grace";
    std::istringstream lines(test::read_file(pids));
    pid_t in_group = 0, escaped = 0;
    // The stub appends the pids in this order. setsid forks only when it already leads a process
    // group, which a background job of a non-interactive shell does not, so `$!` is the pid of the
    // escaped sleep itself.
    lines >> in_group >> escaped;
    ASSERT_GT(in_group, 0);
    // A pid left at 0 must stop the test here, because kill(0, SIGKILL) at the end would hit the
    // test's own process group.
    ASSERT_GT(escaped, 0);
    // Death and reaping happen asynchronously after the kill, so this polls for up to 100 x 20 ms
    // = 2 s.
    for (int i = 0; i < 100 && !process_gone(in_group); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process_gone(in_group)) << "the grandchild in git's group is killed";
    ::kill(escaped, SIGKILL);
}

TEST(GitRun, ChildHasOnlyTheStandardDescriptorsAndNoTerminal) {
    test::GitSandbox box;
    box.stub(
        "git",
        "case \"$1\" in fds) exec /usr/bin/python3 -c 'import os; print(\" \".join(sorted("
        "os.listdir(\"/proc/self/fd\"), key=int)))';; stat) exec /bin/cat /proc/self/stat;;"
        " stdin) exec /usr/bin/python3 -c 'import os; print(os.readlink(\"/proc/self/fd/0\"))';;"
        " esac");
    // A descriptor of ours without close-on-exec must not reach git.
    ScopedFd leaked(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaked.valid());
    // python's own listing holds the next descriptor, 3.
    EXPECT_EQ(run_ok({"fds"}).stdout_bytes, "0 1 2 3\n");
    // With no input given, git reads from /dev/null and sees end of file at once instead of
    // waiting on our own standard input.
    EXPECT_EQ(run_ok({"stdin"}).stdout_bytes, "/dev/null\n");

    std::string stat = run_ok({"stat"}).stdout_bytes;
    // Skips the pid and the parenthesised name, so that the first field read is the state. The
    // stub uses exec, so cat keeps the pid of the process the runner started and these fields
    // describe that process.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0, tty = 0;
    fields >> state >> ppid >> pgrp >> session >> tty;
    // stol stops at the space after the leading number, which is the pid.
    long pid = std::stol(stat);
    EXPECT_EQ(session, pid) << "git leads a session of its own";
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(tty, 0) << "and has no controlling terminal";
}

TEST(GitRun, EnvironmentIsFixedAndRepositoryPointersRemoved) {
    test::GitSandbox box;
    box.stub("git", "exec /usr/bin/env -0");
    // These are set in the test's own environment, from which the child would inherit them unless
    // the runner removes or replaces them.
    test::ScopedEnv dir("GIT_DIR", "/elsewhere/.git");
    test::ScopedEnv tree("GIT_WORK_TREE", "/elsewhere");
    test::ScopedEnv index("GIT_INDEX_FILE", "/elsewhere/index");
    test::ScopedEnv objects("GIT_OBJECT_DIRECTORY", "/elsewhere/objects");
    test::ScopedEnv alternates("GIT_ALTERNATE_OBJECT_DIRECTORIES", "/elsewhere/alt");
    test::ScopedEnv common("GIT_COMMON_DIR", "/elsewhere/common");
    test::ScopedEnv ns("GIT_NAMESPACE", "ns");
    test::ScopedEnv ssh("GIT_SSH_COMMAND", "ssh -i key");
    test::ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
    test::ScopedEnv lang("LC_ALL", "de_DE.UTF-8");
    std::vector<std::string> env = split_nul(run_ok({}).stdout_bytes);
    // Compares whole entries, so a count of 1 proves both the value and that the entry is not
    // duplicated. GIT_SSH_COMMAND is in the list because the user's value has to pass through
    // unchanged.
    auto count = [&](const std::string& entry) {
        return std::count(env.begin(), env.end(), entry);
    };
    for (const char* fixed : {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS=",
                              "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C", "GIT_SSH_COMMAND=ssh -i key"})
        EXPECT_EQ(count(fixed), 1) << fixed;
    for (const std::string& entry : env) {
        for (const char* removed :
             {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_OBJECT_DIRECTORY=",
              "GIT_ALTERNATE_OBJECT_DIRECTORIES=", "GIT_COMMON_DIR=", "GIT_NAMESPACE="})
            EXPECT_NE(entry.rfind(removed, 0), 0u) << entry;
        EXPECT_NE(entry, "GIT_TERMINAL_PROMPT=1");
    }
}

TEST(GitRun, StandardInputIsWrittenWholeAndClosed) {
    test::GitSandbox box;
    box.stub("git", "exec /bin/cat");
    // 3145735 bytes exceed both the pipe's capacity and the cap. cat echoes while it reads, so
    // input must be written while output is drained, or both sides would block on full pipes. Of
    // the echo 2097152 bytes are kept and 1048583 discarded.
    std::string input(3 * 1024 * 1024 + 7, 'i');
    GitRunOutput out = run_ok({}, 30, std::nullopt, input);
    EXPECT_EQ(out.stdout_bytes.size(), kGitStreamCap);
    EXPECT_TRUE(out.truncated);
    EXPECT_EQ(out.exit_code, 0) << "cat saw the end of its input";
    // A child that never reads its input still ends the run.
    box.stub("git", "exit 0");
    // Here the write meets a pipe whose reader has gone; the resulting error or SIGPIPE must
    // neither fail the run nor end the test process.
    EXPECT_EQ(run_ok({}, 30, std::nullopt, input).exit_code, 0);
}

TEST(GitRun, ProgramComesOnlyFromAbsolutePathEntries) {
    test::GitSandbox box;
    fs::path repo = box / "repo";
    fs::create_directories(repo / "bin");
    fs::path marker = box / "ran";
    for (const fs::path& planted : {repo / "git", repo / "bin" / "git"}) {
        test::write_file(planted, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
        ::chmod(planted.c_str(), 0755);
    }
    // Each value holds only empty or relative entries. A usual PATH search takes an empty entry as
    // the current directory, which would find the planted programs in the repository.
    for (const char* path : {"", ".", ":", "bin", "./bin:", "::bin"}) {
        test::ScopedEnv env("PATH", path);
        auto out = git_run(kLocal, repo.string(), {"status"}, 10);
        ASSERT_FALSE(out.has_value()) << "PATH=" << path;
        EXPECT_EQ(out.error(), "failed to spawn git: No such file or directory (os error 2)");
        EXPECT_FALSE(fs::exists(marker)) << "PATH=" << path;
    }
}

TEST(GitRun, RefusesBadDirectoriesAndNulCharacters) {
    test::GitSandbox box;
    fs::path marker = box / "ran";
    box.stub("git", "touch '" + marker.string() + "'");
    test::write_file(box / "file", "x");
    for (const fs::path& dir : {box / "missing dir", box / "file"}) {
        auto out = git_run(kLocal, dir.string(), {"status"}, 10);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), "not a directory: " + dir.string());
    }
    // The explicit length keeps the NUL in the text. Passed on as a C string, the argument would
    // end there and git would receive "a" instead.
    auto nul = git_run(kLocal, std::nullopt, {"add", "--", std::string("a\0b", 3)}, 10);
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error(), "invalid argument: text contains a NUL character");
    // Has to come before the next run, which does start the stub and creates the marker. That
    // later success also shows that the marker's absence here means something.
    EXPECT_FALSE(fs::exists(marker));
    // The empty directory text means "inherit ours".
    EXPECT_EQ(run_ok({}, 10, std::string()).exit_code, 0);
    EXPECT_TRUE(fs::exists(marker));
}

TEST(GitRun, StopRequestEndsTheRun) {
    test::GitSandbox box;
    box.stub("git", "exec /bin/sleep 30");
    std::stop_source source;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        source.request_stop();
    });
    auto begin = std::chrono::steady_clock::now();
    auto out = git_run(kLocal, std::nullopt, {}, 30, std::nullopt, source.get_token());
    // Joined before the assertions because ASSERT_TRUE may return early, and destroying a joinable
    // thread terminates the program.
    stopper.join();
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->exit_code.has_value());
    EXPECT_FALSE(out->timed_out);
    // Far below the 30 s of both the sleep and the time-out, so only the stop request can have
    // ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST(OutputHelpers, LinesAndFirstLine) {
    test::GitSandbox box;
    box.stub(
        "git",
        "case \"$1\" in lines) printf 'a\\r\\n\\nb\\n';; first) printf '  main \\t\\nnext\\n';;"
        " empty) ;; blank) printf '   \\nx\\n';; fail) echo main; exit 1;; esac");
    using Lines = std::vector<std::string>;
    // The carriage return is stripped, the blank line in the middle stays as "", and the final
    // newline adds no further line.
    EXPECT_EQ(git_output_lines(kLocal, std::nullopt, {"lines"}).value(), (Lines{"a", "", "b"}));
    EXPECT_EQ(git_output_lines(kLocal, std::nullopt, {"fail"}).value(), Lines{});
    EXPECT_EQ(git_output_lines(kLocal, std::nullopt, {"empty"}).value(), Lines{});
    EXPECT_EQ(git_output_first_line(kLocal, std::nullopt, {"first"}).value(), "main");
    EXPECT_EQ(git_output_first_line(kLocal, std::nullopt, {"empty"}).value(), std::nullopt);
    // Only the first line counts: three spaces trim to nothing, and the "x" on the next line is
    // not used in its place.
    EXPECT_EQ(git_output_first_line(kLocal, std::nullopt, {"blank"}).value(), std::nullopt);
    // The stub prints "main" before exiting with 1, so output of a failed run is dropped even when
    // it looks usable.
    EXPECT_EQ(git_output_first_line(kLocal, std::nullopt, {"fail"}).value(), std::nullopt);
}

}  // namespace
}  // namespace vashel
