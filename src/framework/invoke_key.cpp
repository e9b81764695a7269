/*
 * Draws 16 random bytes and writes them as printable text, five characters for each group of four
 * bytes.
 */
#include "framework/internal/invoke_key.h"

#include "core/random.h"

namespace vashel {

std::string z85_encode(std::span<const uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    // An incomplete group at the end is left out, not padded.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t value = (uint32_t(bytes[i]) << 24) | (uint32_t(bytes[i + 1]) << 16) |
                         (uint32_t(bytes[i + 2]) << 8) | uint32_t(bytes[i + 3]);
        char group[5];
        // The remainder gives the lowest digit first, so the group is filled from its end: bytes
        // 0, 0, 0, 86 make the value 86 and the text "00011".
        for (int j = 4; j >= 0; --j) {
            group[j] = kAlphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

Expected<std::string> make_invoke_key() {
    uint8_t bytes[16];
    if (Status filled = fill_random(bytes); !filled.has_value())
        return unexpected("failed to generate the invoke key: " + filled.error());
    return z85_encode(bytes);
}

}  // namespace vashel
