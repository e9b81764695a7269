// One FTP control connection over a connected TCP socket, with passive data connections to the
// control connection's peer (only the port of a PASV/EPSV reply is used); data moves in 256 KiB
// pieces. Every wait is bounded by the I/O time-out (a data transfer also by a rate floor) and
// ends early when the cancel flag is set. Not thread-safe: the owner serialises calls
// (FtpSession's lock). Errors are the client's texts of ftp_reply.h.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"
#include "ftp/internal/ftp_reply.h"

namespace vashel::ftp {

struct FtpClientOptions {
    // Bounds every single read or write wait, on the control and on data connections.
    std::chrono::milliseconds io_timeout{30000};
    // Bounds opening a data connection.
    std::chrono::milliseconds data_connect_timeout{10000};
    // A data transfer that moves fewer than `min_rate_bytes_per_s` bytes a second over a whole
    // `slow_window` fails with too_slow_text() (checked every sixth of the window).
    uint64_t min_rate_bytes_per_s = 1024;
    std::chrono::milliseconds slow_window{60000};
    // When set (by another thread), the current wait ends with a connection error.
    const std::atomic<bool>* cancel = nullptr;
};

// "transfer too slow (under 1 KiB/s for 60 s)" for the default options.
std::string too_slow_text(const FtpClientOptions& options);

// How a session lists a directory, found out on its first listing: MLSD when FEAT offers it,
// else "LIST -a" once it showed at least what plain LIST shows, else plain LIST.
enum class ListingDialect { Unknown, Mlsd, ListAllUntried, ListAll, List };

// Connects to one address within `timeout`; the socket comes back non-blocking. Fails with the
// system's error text.
Expected<ScopedFd> connect_within(const sockaddr* address, socklen_t length,
                                  std::chrono::milliseconds timeout,
                                  const std::atomic<bool>* cancel);

// Receives data-connection bytes; an error text stops the transfer as a connection error.
using DataSink = std::function<Status(std::string_view bytes)>;
// Fills up to `capacity` bytes; 0 at the end; an error text stops the transfer.
using DataSource = std::function<Expected<size_t>(char* buffer, size_t capacity)>;

class TransferPace;

class FtpClient {
  public:
    FtpClient() = default;
    // Takes a connected socket (made non-blocking here) and records its peer for data
    // connections. Fails with a connection error when the peer cannot be read.
    static Expected<FtpClient> attach(ScopedFd socket, FtpClientOptions options);

    FtpClient(FtpClient&&) = default;
    FtpClient& operator=(FtpClient&&) = default;

    bool connected() const { return m_socket.valid(); }
    // Bounds the waits of later calls.
    void set_io_timeout(std::chrono::milliseconds timeout) { m_options.io_timeout = timeout; }

    Status read_greeting();                                          // 220
    Status login(std::string_view user, std::string_view password);  // USER, PASS (230)
    Status binary_mode();                                            // TYPE I (200)
    Expected<std::string> pwd();                                     // 257
    Status cwd(std::string_view path);                               // 250, 200
    Status cdup();                                                   // 200, 250
    Expected<uint64_t> size(std::string_view path);                  // 213
    Status dele(std::string_view path);                              // 250, 200
    Status rmd(std::string_view path);                               // 250, 200
    Status mkd(std::string_view name);                               // 257, 200
    Status rename(std::string_view from, std::string_view to);       // 350, then 250, 200
    Status quit();                                                   // 221

    // The feature lines of FEAT (211), trimmed; none when the server does not know FEAT.
    Expected<std::vector<std::string>> features();
    // A listing command (LIST, MLSD) of the working directory; its lines without line ends.
    Expected<std::vector<std::string>> list(std::string_view verb = "LIST",
                                            std::string_view argument = {});
    ListingDialect listing_dialect() const { return m_dialect; }
    void set_listing_dialect(ListingDialect dialect) { m_dialect = dialect; }
    // RETR `name` into `sink`, then the closing reply (226, 250).
    Status retrieve(std::string_view name, const DataSink& sink);
    // STOR `name` from `source`, then the closing reply (226, 250).
    Status store(std::string_view name, const DataSource& source);

  private:
    enum class Wait { Read, Write };

    Status send_command(std::string_view verb, std::string_view argument = {});
    Expected<FtpReply> read_reply();
    Status expect(std::initializer_list<int> accepted);
    Status command(std::string_view verb, std::string_view argument,
                   std::initializer_list<int> accepted);
    Expected<ScopedFd> open_data();
    // Sends the transfer command on an open data connection and waits for 125 or 150.
    Status start_transfer(std::string_view verb, std::string_view argument);
    // A transfer command whose data the server sends (LIST, RETR) into `sink`.
    Status retrieve_command(std::string_view verb, std::string_view argument, const DataSink& sink);
    // After an aborted transfer: read (and drop) the closing reply so the next command lines up.
    void drain_closing_reply();
    // The waits, reads and writes; `pace`, for a data connection, also ends a transfer that
    // stays under the options' rate.
    Status wait_for(int fd, Wait wait, TransferPace* pace = nullptr);
    Expected<size_t> recv_some(int fd, char* buffer, size_t capacity, TransferPace* pace = nullptr);
    Status send_all(int fd, std::string_view bytes, TransferPace* pace = nullptr);
    // The buffer of data-connection pieces, made on first use.
    char* data_buffer();

    ScopedFd m_socket;
    sockaddr_storage m_peer{};
    socklen_t m_peer_length = 0;
    FtpClientOptions m_options;
    std::string m_buffer;  // control bytes received but not yet consumed
    bool m_data_open = false;
    ListingDialect m_dialect = ListingDialect::Unknown;
    std::unique_ptr<char[]> m_data_buffer;
};

}  // namespace vashel::ftp
