// The version gate with stub gits, the failure classification on real git error texts, the
// messages and the credential redaction.
#include "git/process/version.h"

#include <gtest/gtest.h>

#include "git/git_sandbox.h"
#include "git/process/error.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

TEST(VersionGate, AcceptsFromTwoTwentyThree) {
    test::GitSandbox box;
    struct Case {
        std::string probe;  // the stub's output
        std::string error;  // empty for supported
    };
    const std::string too_old = "is too old; Vashel needs git 2.23 or newer.";
    const Case cases[] = {
        {"git version 2.23.0", ""},
        {"git version 2.22.9", "git 2.22.9 " + too_old},
        {"git version 2.45.1.windows.1", ""},
        {"git version 3.0", ""},
        {"git version 2.9", "git 2.9 " + too_old},
        {"git version 2", "git 2 " + too_old},
        {"  git version 2.39.2 (Apple Git-143)\n", ""},
        {"garbage", "git unknown " + too_old},
        {"", "git unknown " + too_old},
    };
    for (const Case& c : cases) {
        git_version_cache_clear_for_tests();
        box.stub("git", "printf '%s\\n' '" + c.probe + "'");
        Status gate = git_ensure_version(GitBackend::local());
        if (c.error.empty()) {
            EXPECT_TRUE(gate.has_value()) << c.probe << ": " << gate.error();
        } else {
            ASSERT_FALSE(gate.has_value()) << c.probe;
            EXPECT_EQ(gate.error(), c.error);
        }
    }
}

TEST(VersionGate, MissingOrFailingGitIsNotFound) {
    test::GitSandbox box;
    const std::string not_found = "git is not available on PATH. Install Git and retry.";
    box.stub("git", "echo 'git version 2.40.0'; exit 1");
    EXPECT_EQ(git_ensure_version(GitBackend::local()).error(), not_found);
    git_version_cache_clear_for_tests();
    test::ScopedEnv path("PATH", box.stub_dir().string());
    fs::remove(box.stub_dir() / "git");
    EXPECT_EQ(git_ensure_version(GitBackend::local()).error(), not_found);
    EXPECT_EQ(git_ensure_version(GitBackend::wsl("Ubuntu")).error(), not_found)
        << "no wsl.exe either";
}

TEST(VersionGate, ProbesOncePerMinutePerBackend) {
    test::GitSandbox box;
    fs::path count = box / "probes";
    box.stub("git", "echo git >> '" + count.string() + "'; echo 'git version 2.39.5'");
    box.stub("wsl.exe", "echo \"$1\" >> '" + count.string() + "'; echo 'git version 2.39.5'");
    auto probes = [&] { return test::read_file(count); };
    ASSERT_TRUE(git_ensure_version(GitBackend::local()).has_value());
    ASSERT_TRUE(git_ensure_version(GitBackend::local()).has_value());
    EXPECT_EQ(probes(), "git\n");
    git_version_cache_age_for_tests(GitBackend::local(), 59);
    ASSERT_TRUE(git_ensure_version(GitBackend::local()).has_value());
    EXPECT_EQ(probes(), "git\n") << "59 s old is still fresh";
    git_version_cache_age_for_tests(GitBackend::local(), 1);
    ASSERT_TRUE(git_ensure_version(GitBackend::local()).has_value());
    EXPECT_EQ(probes(), "git\ngit\n") << "60 s old is probed again";

    // wsl, wsl: and wsl:Ubuntu: two keys, so two probes.
    ASSERT_TRUE(git_ensure_version(GitBackend::wsl(std::nullopt)).has_value());
    ASSERT_TRUE(git_ensure_version(GitBackend::wsl("")).has_value());
    ASSERT_TRUE(git_ensure_version(GitBackend::wsl("Ubuntu")).has_value());
    EXPECT_EQ(probes(), "git\ngit\n--exec\n-d\n");
}

TEST(VersionGate, ParsesVersionNumbers) {
    using V = std::vector<uint32_t>;
    EXPECT_EQ(parse_git_version("2.23"), (V{2, 23}));
    EXPECT_EQ(parse_git_version("2.39.2"), (V{2, 39, 2}));
    EXPECT_EQ(parse_git_version("unknown"), (V{0}));
    EXPECT_EQ(parse_git_version("2.x.99999999999"), (V{2, 0, 0}));
    EXPECT_EQ(git_backend_key(GitBackend::wsl("Ubuntu")), "wsl:Ubuntu");
}

GitRunOutput failed(std::string err, std::string out = "", bool timed_out = false) {
    GitRunOutput o;
    o.stderr_bytes = std::move(err);
    o.stdout_bytes = std::move(out);
    if (!timed_out) o.exit_code = 128;
    o.timed_out = timed_out;
    return o;
}

// Standard error texts as git 2.39 and OpenSSH print them.
TEST(ClassifyGitFailure, RecognisesAuthenticationAndHostKeys) {
    const std::string auth_tail = ". Configure a credential helper or SSH key.";
    struct Case {
        std::string name;
        GitRunOutput output;
        std::string message;
    };
    const Case cases[] = {
        {"http no credentials",
         failed("fatal: could not read Username for 'http://127.0.0.1:40111': terminal prompts "
                "disabled\n"),
         "authentication required: fatal: could not read Username for 'http://127.0.0.1:40111': "
         "terminal prompts disabled" +
             auth_tail},
        {"http wrong password, token redacted",
         failed("remote: Unauthorized\nfatal: Authentication failed for "
                "'http://user:tok3n@127.0.0.1:40111/repo.git/'\n"),
         "authentication required: fatal: Authentication failed for "
         "'http://user:***@127.0.0.1:40111/repo.git/'" +
             auth_tail},
        {"ssh key refused, password offered",
         failed("Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known "
                "hosts.\r\nvashel-test@127.0.0.1: Permission denied (publickey,password).\r\n"
                "fatal: Could not read from remote repository.\n"),
         "authentication required: vashel-test@127.0.0.1: Permission denied "
         "(publickey,password)." +
             auth_tail},
        {"ssh publickey only",
         failed("git@host: Permission denied (publickey).\nfatal: Could not read from remote "
                "repository.\n"),
         "authentication required: git@host: Permission denied (publickey)." + auth_tail},
        {"host key",
         failed("No ED25519 host key is known for [127.0.0.1]:2222 and you have requested strict "
                "checking.\r\nHost key verification failed.\r\nfatal: Could not read from remote "
                "repository.\n"),
         "host key verification failed. Run the command once to trust the host."},
        {"time-out wins over an auth phrase", failed("fatal: Authentication failed", "", true),
         "git fetch failed timed out"},
        {"stdout only", failed("", "  nothing to commit\n"), "git fetch failed: nothing to commit"},
        {"both empty", failed(" \n", ""), "git fetch failed: unknown git error"},
        {"multi-line stays whole",
         failed("error: failed to push some refs\nhint: Updates were rejected\n"),
         "git fetch failed: error: failed to push some refs\nhint: Updates were rejected"},
        {"not a permission list",
         failed("fatal: could not open '/x': Permission denied (os error 13)\n"),
         "git fetch failed: fatal: could not open '/x': Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        Status s = classify_git_failure(c.output, "git fetch failed");
        ASSERT_FALSE(s.has_value()) << c.name;
        EXPECT_EQ(s.error(), c.message) << c.name;
    }
    GitRunOutput ok;
    ok.exit_code = 0;
    ok.stderr_bytes = "fatal: Authentication failed";
    EXPECT_TRUE(classify_git_failure(ok, "git fetch failed").has_value());
}

TEST(GitErrorMessages, EveryVariantAndRedaction) {
    struct Case {
        GitError error;
        std::string message;
    };
    const Case cases[] = {
        {{GitErrorKind::NotADirectory, "/r"}, "not a directory: /r"},
        {{GitErrorKind::FileTooLarge, "/r/a", {}, 2097153, 2097152},
         "file too large to diff (2097153 bytes, max 2097152): /r/a"},
        {{GitErrorKind::SymlinkRefused, "/r/l"}, "refusing to follow symlink: /r/l"},
        {{GitErrorKind::NoUpstream},
         "no upstream configured. Run `git push -u origin <branch>` first."},
        {{GitErrorKind::Timeout, "git log"}, "git log timed out"},
        {{GitErrorKind::EmptyCommitMessage}, "commit message cannot be empty"},
        {{GitErrorKind::CommandFailed, "failed to resolve HEAD"}, "failed to resolve HEAD"},
        {{GitErrorKind::CommandFailed, "git push", "invalid upstream target"},
         "git push: invalid upstream target"},
        {{GitErrorKind::SpawnFailed, "Permission denied (os error 13)"},
         "failed to spawn git: Permission denied (os error 13)"},
        {{GitErrorKind::Io, "Is a directory (os error 21)"},
         "io error: Is a directory (os error 21)"},
        {{GitErrorKind::CommandFailed, "git push failed",
          "fatal: unable to access 'https://me:s3cret@host/r.git/' and ssh://u:p@h/x, "
          "http://only-user@host/ and user:pass@host:repo stay"},
         "git push failed: fatal: unable to access 'https://me:***@host/r.git/' and "
         "ssh://u:***@h/x, http://only-user@host/ and user:pass@host:repo stay"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_git_error(c.error), c.message);
}

}  // namespace
}  // namespace vashel
