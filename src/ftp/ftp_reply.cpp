/*
 * Turns the lines an FTP server sends as replies into values the client can use. ReplyAssembler
 * takes one line per call and hands out a reply once its last line has come; the parse functions
 * then pick a path, a data port or a file size out of reply text. Between calls the only state is
 * m_open, the multi-line reply still being collected. Failures are returned as messages, built by
 * the small text functions in the middle.
 */
#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "ftp/internal/ftp_reply.h"

namespace vashel::ftp {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool starts_with_code(std::string_view line) {
    return line.size() >= 3 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]);
}

// The whole text has to be the number. from_chars alone would read "12a" as 12, so the end pointer
// is compared too; empty text and values that do not fit T also give nullopt.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

// An empty optional means that more lines are needed, not that something failed. Fed "226-a", "b"
// and "226 done", the first two calls return empty and the third returns code 226 with the text
// "a\nb\ndone".
Expected<std::optional<FtpReply>> ReplyAssembler::feed(std::string_view line) {
    if (line.size() > kMaxReplyBytes) return unexpected(reply_too_long());
    // The 1 counts the newline that joins the lines. Checking before the append keeps the
    // collected text from ever passing kMaxReplyBytes.
    if (m_open && m_open->text.size() + 1 + line.size() > kMaxReplyBytes) {
        return unexpected(reply_too_long());
    }
    if (!m_open) {
        if (!starts_with_code(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
            return unexpected(invalid_syntax());
        }
        FtpReply reply;
        reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        // A bare "226" is a complete reply with empty text; substr(4) on a line that short would
        // throw.
        reply.text = std::string(line.size() > 4 ? line.substr(4) : std::string_view());
        if (line.size() > 3 && line[3] == '-') {
            m_open = std::move(reply);
            return std::optional<FtpReply>();
        }
        return std::optional<FtpReply>(std::move(reply));
    }
    // A multi-line reply ends with the line that starts with its own code and a blank.
    const std::string code = fmt::format("{:03}", m_open->code);
    // Inside an open reply, "226-more" or a line with another code is plain text and is kept
    // whole. The code is padded to three digits above, so that one with leading zeros still
    // matches its closing line.
    if (line.size() >= 3 && line.substr(0, 3) == code && (line.size() == 3 || line[3] == ' ')) {
        FtpReply reply = std::move(*m_open);
        m_open.reset();
        reply.text.push_back('\n');
        reply.text.append(line.size() > 4 ? line.substr(4) : std::string_view());
        return std::optional<FtpReply>(std::move(reply));
    }
    m_open->text.push_back('\n');
    m_open->text.append(line);
    return std::optional<FtpReply>();
}

std::string connection_error(std::string_view cause) {
    return fmt::format("Connection error: {}", cause);
}

std::string invalid_response(const FtpReply& reply) {
    return fmt::format("Invalid response: [{}] {}", reply.code, reply.text);
}

std::string invalid_syntax() {
    return "Response contains an invalid syntax";
}

std::string reply_too_long() {
    return "FTP reply too long";
}

std::string invalid_address(std::string_view cause) {
    return fmt::format("Invalid address: {}", cause);
}

std::string data_connection_open() {
    return "Data connection is already open";
}

// Reads the first quoted string, in which a doubled quote stands for one quote: "/a""b" yields
// /a"b. Text after the closing quote is ignored, and a missing closing quote is an error.
Expected<std::string> parse_257_path(std::string_view text) {
    const size_t open = text.find('"');
    if (open == std::string_view::npos) return unexpected(invalid_syntax());
    std::string path;
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] != '"') {
            path.push_back(text[i]);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '"') {
            path.push_back('"');
            ++i;
            continue;
        }
        return path;
    }
    return unexpected(invalid_syntax());
}

// The last two numbers are the high and low byte of the port: for (192,168,1,2,195,80) it is 195 *
// 256 + 80 = 50000. The first four are range-checked but not returned.
Expected<uint16_t> parse_227_port(std::string_view text) {
    // The six numbers are the first run of digits and commas that holds five commas.
    for (size_t start = 0; start < text.size(); ++start) {
        if (!is_digit(text[start])) continue;
        size_t end = start;
        while (end < text.size() && (is_digit(text[end]) || text[end] == ','))
            ++end;
        const std::string_view run = text.substr(start, end - start);
        std::vector<std::string_view> parts;
        size_t from = 0;
        for (;;) {
            const size_t comma = run.find(',', from);
            parts.push_back(run.substr(from, comma - from));
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
        // Another count of parts means this run is not the address, so the search goes on behind
        // it.
        if (parts.size() != 6) {
            start = end;
            continue;
        }
        int numbers[6];
        for (size_t i = 0; i < 6; ++i) {
            auto n = parse_number<int>(parts[i]);
            // An empty part, as in "1,2,,4,5,6", fails here as well. A minus sign cannot occur,
            // since the run holds only digits and commas.
            if (!n || *n > 255) return unexpected(invalid_address(run));
            numbers[i] = *n;
        }
        const int port = numbers[4] * 256 + numbers[5];
        if (port == 0) return unexpected(invalid_address(run));
        return static_cast<uint16_t>(port);
    }
    return unexpected(invalid_address(text));
}

Expected<uint16_t> parse_229_port(std::string_view text) {
    const size_t open = text.find('(');
    const size_t close = text.find(')', open == std::string_view::npos ? 0 : open);
    // A distance of at least 6 leaves five or more characters between the parentheses, so reading
    // inner[0] below stays in range.
    if (open == std::string_view::npos || close == std::string_view::npos || close - open < 6) {
        return unexpected(invalid_address(text));
    }
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    const char d = inner[0];
    if (inner.size() < 5 || inner[1] != d || inner[2] != d || inner.back() != d) {
        return unexpected(invalid_address(inner));
    }
    // Three delimiters in front and one behind make the 4: "|||6446|" has 8 characters, and the 4
    // from index 3 are "6446".
    auto port = parse_number<uint32_t>(inner.substr(3, inner.size() - 4));
    if (!port || *port == 0 || *port > 65535) return unexpected(invalid_address(inner));
    return static_cast<uint16_t>(*port);
}

// Blanks around the number are dropped; empty text, a sign or a value past 64 bits is a syntax
// error.
Expected<uint64_t> parse_213_size(std::string_view text) {
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    auto size = parse_number<uint64_t>(text);
    if (!size) return unexpected(invalid_syntax());
    return *size;
}

}  // namespace vashel::ftp
