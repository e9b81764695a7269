// For tests and benchmarks: one throw-away FTP server of scripts/ftpd-test.sh (pyftpdlib, or
// vsftpd with Switch "--vsftpd"), in a private temporary directory, stopped on destruction.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace vashel::test {

class FtpTestServer {
  public:
    enum class Start { Ok, Unavailable, Failed };

    FtpTestServer() = default;
    FtpTestServer(const FtpTestServer&) = delete;
    FtpTestServer& operator=(const FtpTestServer&) = delete;
    ~FtpTestServer() { stop(); }

    // `ftpd-test.sh start DIR switches...`; Unavailable when the script exits 77 (no root for
    // vsftpd, no IPv6 loopback); `error` holds the script's output otherwise.
    Start start(const std::vector<std::string>& switches, std::string& error) {
        m_tmp = std::make_unique<TempDir>();
        std::vector<std::string> argv = {"/bin/bash", script(), "start", dir()};
        argv.insert(argv.end(), switches.begin(), switches.end());
        const ProcessResult result = run_process(argv, "", std::chrono::seconds(60));
        error = result.out + result.err;
        if (result.exit_code == 77) return Start::Unavailable;
        if (result.exit_code != 0) return Start::Failed;
        std::istringstream lines(result.out);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) m_env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return Start::Ok;
    }

    void stop() {
        if (!m_tmp) return;
        (void)run_process({"/bin/bash", script(), "stop", dir()}, "", std::chrono::seconds(30));
        m_tmp.reset();
    }

    // Freezes (SIGSTOP) and thaws (SIGCONT) the server process: it keeps its sockets but answers
    // nothing while frozen.
    bool pause() { return signal_server(SIGSTOP); }
    bool resume() { return signal_server(SIGCONT); }

    std::string host() const { return env("VASHEL_FTPD_HOST"); }
    uint16_t port() const { return static_cast<uint16_t>(std::stoi(env("VASHEL_FTPD_PORT"))); }
    std::string user() const { return env("VASHEL_FTPD_USER"); }
    std::string password() const { return env("VASHEL_FTPD_PASSWORD"); }
    std::filesystem::path root() const { return env("VASHEL_FTPD_ROOT"); }
    std::string env(const std::string& key) const {
        auto it = m_env.find(key);
        return it == m_env.end() ? std::string() : it->second;
    }

  private:
    bool signal_server(int signal) {
        if (!m_tmp) return false;
        const std::string pid = read_file(m_tmp->path() / "ftpd" / "server.pid");
        const int id = std::atoi(pid.c_str());
        return id > 0 && ::kill(id, signal) == 0;
    }
    static std::string script() { return (source_dir() / "scripts" / "ftpd-test.sh").string(); }
    std::string dir() const { return (m_tmp->path() / "ftpd").string(); }

    std::unique_ptr<TempDir> m_tmp;
    std::map<std::string, std::string> m_env;
};

}  // namespace vashel::test
