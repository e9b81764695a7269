// FTP replies: the reply record, the reader that assembles single- and multi-line replies from
// control lines, the parsers of the 257, 227, 229 and 213 replies, and the client's error texts.
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace vashel::ftp {

struct FtpReply {
    int code = 0;
    // The reply's text without its code; the lines of a multi-line reply joined by "\n".
    std::string text;
};

// A reply line, and the text of a whole multi-line reply, hold at most this many bytes; beyond it
// the reply fails with "FTP reply too long".
inline constexpr size_t kMaxReplyBytes = 1024 * 1024;

// Feeds control lines (without their line end) one at a time and yields the reply once its last
// line has arrived. A first line that is not three digits followed by " " or "-" fails with the
// invalid-syntax text; a reply past kMaxReplyBytes with reply_too_long().
class ReplyAssembler {
  public:
    // A reply once complete, nothing while a multi-line reply is still open, or the error.
    Expected<std::optional<FtpReply>> feed(std::string_view line);

  private:
    std::optional<FtpReply> m_open;
};

// The client's error texts.
std::string connection_error(std::string_view cause);
std::string invalid_response(const FtpReply& reply);
std::string invalid_syntax();
std::string reply_too_long();
std::string invalid_address(std::string_view cause);
std::string data_connection_open();

// The quoted directory of a 257 reply, with doubled quotes inside turned into one.
Expected<std::string> parse_257_path(std::string_view text);
// The port of a 227 reply "(h1,h2,h3,h4,p1,p2)"; the host part is checked but not used.
Expected<uint16_t> parse_227_port(std::string_view text);
// The port of a 229 reply "(|||port|)" (any delimiter character).
Expected<uint16_t> parse_229_port(std::string_view text);
// The size of a 213 reply.
Expected<uint64_t> parse_213_size(std::string_view text);

}  // namespace vashel::ftp
