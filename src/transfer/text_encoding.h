// Text encodings of the local editor and preview: the label table of the Encoding Standard, the
// preview's decoding chain (byte-order marks, UTF-8, legacy candidates, lossy UTF-8) and the
// encoder used when a file is saved back. Pure functions; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace vashel {

// The encoding's name as the standard writes it ("UTF-8", "windows-1252", "Shift_JIS", ...) for
// a label, compared without regard to ASCII case and with surrounding ASCII white space
// ignored; none when no label matches.
std::optional<std::string_view> encoding_for_label(std::string_view label);

struct DecodedText {
    std::string content;   // UTF-8
    std::string encoding;  // "utf-8", "utf-8-bom", "utf-16le", "utf-16be", "utf-8-lossy", or a name
};

// The first rule that applies: EF BB BF + valid UTF-8, FF FE, FE FF, valid UTF-8, the first
// legacy candidate that decodes without error, lossy UTF-8.
DecodedText decode_preview_text(std::string_view bytes);

// The bytes written for `content` (valid UTF-8) saved with `encoding`, so that a file read by
// decode_preview_text and saved with the encoding it reported gets its bytes back. Text holding
// a character that the encoding lacks is refused with "character U+65E5 '日' on line 3 cannot be
// encoded in windows-1252" (the first such character, the encoding's standard name).
Expected<std::string> encode_for_save(std::string_view content, std::string_view encoding);

// windows-1252 decoding from the standard's index: every byte decodes.
std::string decode_windows_1252(std::string_view bytes);

}  // namespace vashel
