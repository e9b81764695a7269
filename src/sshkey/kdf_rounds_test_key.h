// For tests: an encrypted OpenSSH key text with its bcrypt round count replaced, the rest of
// the key untouched (so only the count can make a reader refuse it).
#pragma once

#include <cstdint>
#include <string>

#include "core/base64.h"

namespace vashel::test {

inline std::string with_kdf_rounds(const std::string& key, uint32_t rounds) {
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    const std::string end = "-----END OPENSSH PRIVATE KEY-----";
    const size_t body_start = key.find(begin) + begin.size();
    const size_t body_end = key.find(end);
    std::string body_text;
    for (size_t i = body_start; i < body_end; ++i) {
        if (key[i] != '\n' && key[i] != '\r' && key[i] != ' ') body_text += key[i];
    }
    std::string body = base64_decode(body_text).value();
    auto u32_at = [&body](size_t at) {
        return (uint32_t{static_cast<uint8_t>(body[at])} << 24) |
               (uint32_t{static_cast<uint8_t>(body[at + 1])} << 16) |
               (uint32_t{static_cast<uint8_t>(body[at + 2])} << 8) |
               uint32_t{static_cast<uint8_t>(body[at + 3])};
    };
    size_t at = 15;              // "openssh-key-v1\0"
    at += 4 + u32_at(at);        // cipher name
    at += 4 + u32_at(at);        // kdf name
    at += 4;                     // kdf options length
    at += 4 + u32_at(at);        // salt
    for (int i = 0; i < 4; ++i)  // the round count
        body[at + i] = static_cast<char>(rounds >> (24 - 8 * i));
    std::string encoded = base64_encode(body);
    std::string text = begin + "\n";
    for (size_t i = 0; i < encoded.size(); i += 70)
        text += encoded.substr(i, 70) + "\n";
    return text + end + "\n";
}

}  // namespace vashel::test
