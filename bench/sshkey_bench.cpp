// Key generation and passphrase work, ours against OpenSSH's ssh-keygen (the peer) in one run.
// Run by hand: build/bench/sshkey_bench [--benchmark_filter=...]. The peer figures include the
// start of one ssh-keygen process (measure it with BM_PeerProcessStart).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sshkey/openssh_key.h"

namespace {

namespace fs = std::filesystem;
using vashel::OpensshKey;
using vashel::SshKeyType;

// The declaration sits inside the unnamed namespace, so C linkage is what ties the name to the C
// library's variable; as an ordinary C++ variable here it would be a separate one without a
// definition.
extern "C" char** environ;

constexpr const char* kPassphrase = "bench passphrase";

// Runs argv with its output discarded; answers the exit status.
int run(const std::vector<std::string>& argv) {
    // The pointers borrow the strings' own buffers, so argv must stay alive and unchanged until
    // the spawn has returned.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections are carried out in the child, so the benchmark's own report on descriptors
    // 1 and 2 is untouched.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn does not search PATH, which is why callers pass absolute program paths. It
    // returns an error number instead of setting errno.
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal gives -1, the same as a failed spawn, so a caller that compares with 0
    // catches both.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Scratch {
    fs::path dir;
    Scratch() {
        // mkdtemp replaces the X characters in place, so it needs a writable string and not a
        // literal.
        std::string pattern = (fs::temp_directory_path() / "sshkey-bench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
    }
    ~Scratch() { fs::remove_all(dir); }
};

// Gives the same encrypted key twice: as text for our parser and as a file for ssh-keygen. A new
// key is made per call, so the two decrypt benchmarks work on different keys of one type and
// passphrase.
std::string encrypted_ed25519(const Scratch& scratch) {
    auto key = OpensshKey::generate(SshKeyType::Ed25519, 0).value();
    (void)key.encrypt(kPassphrase);
    const vashel::SecretBytes secret = key.private_key_text().value();
    const std::string text(secret.span().begin(), secret.span().end());
    const fs::path path = scratch.dir / "encrypted";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything opens it.
    std::ofstream(path) << text;
    // ssh-keygen refuses a private key file that group or others can read.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return text;
}

void BM_OursDecryptAndDerive(benchmark::State& state) {
    Scratch scratch;
    const std::string text = encrypted_ed25519(scratch);
    for (auto _ : state) {
        // Parsing again gives each iteration a key that is still encrypted; the parse is therefore
        // part of the measured time.
        auto key = OpensshKey::parse(text).value();
        if (!key.decrypt(kPassphrase).has_value()) state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(key.public_key_line());
    }
}

void BM_PeerDecryptAndDerive(benchmark::State& state) {
    Scratch scratch;
    encrypted_ed25519(scratch);
    const std::string path = (scratch.dir / "encrypted").string();
    for (auto _ : state) {
        // With -y, ssh-keygen reads the private key, decrypts it and prints the public key, which
        // matches the parse, decrypt and derive steps of our side.
        if (run({"/usr/bin/ssh-keygen", "-y", "-P", kPassphrase, "-f", path}) != 0) {
            state.SkipWithError("ssh-keygen -y failed");
        }
    }
}

void BM_PeerProcessStart(benchmark::State& state) {
    // Only the cost of starting and ending the process counts here, so the exit status is not
    // looked at.
    for (auto _ : state)
        run({"/usr/bin/ssh-keygen", "-?"});
}

void BM_OursGenerate(benchmark::State& state) {
    const auto type = static_cast<SshKeyType>(state.range(0));
    for (auto _ : state) {
        auto key = OpensshKey::generate(type, 256);
        if (!key.has_value()) state.SkipWithError("generation failed");
        // Serialising the key belongs to the measured work, as ssh-keygen also has to write its
        // key out.
        benchmark::DoNotOptimize(key.value().private_key_text());
    }
}

void BM_PeerGenerate(benchmark::State& state) {
    Scratch scratch;
    const bool rsa = state.range(0) == static_cast<int>(SshKeyType::Rsa);
    const std::string path = (scratch.dir / "generated").string();
    for (auto _ : state) {
        // ssh-keygen asks before it overwrites an existing key, so both files of the previous
        // iteration must go first. On the first pass there is nothing to remove, which fs::remove
        // does not treat as an error.
        fs::remove(path);
        fs::remove(path + ".pub");
        // The list ends with -t on purpose: the branch below must append the key type as the very
        // next argument.
        std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-N", "", "-f", path, "-t"};
        if (rsa) {
            argv.insert(argv.end(), {"rsa", "-b", "4096"});
        } else {
            argv.push_back("ed25519");
        }
        if (run(argv) != 0) state.SkipWithError("ssh-keygen failed");
    }
}

constexpr int kRsa = static_cast<int>(SshKeyType::Rsa);
constexpr int kEd25519 = static_cast<int>(SshKeyType::Ed25519);

BENCHMARK(BM_OursDecryptAndDerive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerDecryptAndDerive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerProcessStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursGenerate)->Arg(kEd25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerGenerate)->Arg(kEd25519)->Unit(benchmark::kMillisecond);
// A fixed count makes both sides average ten RSA keys, where the library would otherwise choose
// the number of iterations from the elapsed time.
BENCHMARK(BM_OursGenerate)->Arg(kRsa)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PeerGenerate)->Arg(kRsa)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
