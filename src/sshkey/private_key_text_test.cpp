#include "sshkey/private_key_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vashel {
namespace {

// A body long enough to need three lines of 70 characters.
const std::string kBody =
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW"
    "QyNTUxOQAAACDzQ2Bv7xJ6Lq0sBqjOmG1dXf3kzT2pG9pC8c3dZx1aQAAAJgAAAAAAAAA"
    "AAAAAAtzc2gtZWQyNTUxOQ==";
const std::string kLayout = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + kBody.substr(0, 70) + "\n" +
                            kBody.substr(70, 70) + "\n" + kBody.substr(140) +
                            "\n-----END OPENSSH PRIVATE KEY-----\n";

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(NormalizePrivateKey, Table) {
    const std::string one_line = "-----BEGIN OPENSSH PRIVATE KEY----- " + kBody.substr(0, 30) +
                                 " " + kBody.substr(30, 50) + "  " + kBody.substr(80) +
                                 " -----END OPENSSH PRIVATE KEY-----";
    const Case cases[] = {
        {"empty input", "", "\n"},
        {"white space only", " \t ", "\n"},
        {"usual layout unchanged", kLayout, kLayout},
        {"missing final line feed added", kLayout.substr(0, kLayout.size() - 1), kLayout},
        {"one line rebuilt", one_line, kLayout},
        {"one line with surrounding blanks and text", "  junk " + one_line + " tail \n", kLayout},
        {"one line with CRLF after it", one_line + "\r\n", kLayout},
        {"one line body with tab and U+3000 inside",
         "-----BEGIN OPENSSH PRIVATE KEY-----" + kBody.substr(0, 10) + "\t\u3000" +
             kBody.substr(10) + "-----END OPENSSH PRIVATE KEY-----",
         kLayout},
        {"end label differs: begin label kept",
         "-----BEGIN OPENSSH PRIVATE KEY----- " + kBody + " -----END RSA PRIVATE KEY-----",
         kLayout},
        {"short body on one line", "-----BEGIN X----- abcd -----END X-----",
         "-----BEGIN X-----\nabcd\n-----END X-----\n"},
        {"one line body of white space only left as it was",
         "-----BEGIN X-----   -----END X-----  ", "-----BEGIN X-----   -----END X-----\n"},
        {"CRLF line ends become LF", "-----BEGIN X-----\r\nabcd\r\nefgh\r\n-----END X-----\r\n",
         "-----BEGIN X-----\nabcd\nefgh\n-----END X-----\n"},
        {"trailing blanks removed, leading kept",
         "\n  -----BEGIN X-----  \n abcd\t\n-----END X-----",
         "\n  -----BEGIN X-----\n abcd\n-----END X-----\n"},
        {"of blank lines at the end all but the last stay", "abc\n\n\n", "abc\n\n"},
        {"no closing hyphens after the end marker", "-----BEGIN X----- abcd -----END X",
         "-----BEGIN X----- abcd -----END X\n"},
        {"no end marker", "-----BEGIN X----- abcd", "-----BEGIN X----- abcd\n"},
        {"line feed before the closing hyphens keeps the layout",
         "-----BEGIN X----- ab\ncd -----END X----- ", "-----BEGIN X----- ab\ncd -----END X-----\n"},
        {"lone CR at the very end dropped", "abc\r", "abc\n"},
        {"body on one line between marker lines re-wrapped",
         "-----BEGIN OPENSSH PRIVATE KEY-----\n" + kBody + "\n-----END OPENSSH PRIVATE KEY-----\n",
         kLayout},
        {"body on one line with CRLF, blanks and blank lines re-wrapped",
         "\r\n -----BEGIN OPENSSH PRIVATE KEY-----\r\n\r\n" + kBody.substr(0, 100) + " " +
             kBody.substr(100) + "  \r\n-----END OPENSSH PRIVATE KEY-----\r\n",
         kLayout},
        {"a PEM body is re-wrapped at 64, whole groups of four for line-wise decoders",
         "-----BEGIN RSA PRIVATE KEY-----\n" + kBody + "\n-----END RSA PRIVATE KEY-----",
         "-----BEGIN RSA PRIVATE KEY-----\n" + kBody.substr(0, 64) + "\n" + kBody.substr(64, 64) +
             "\n" + kBody.substr(128) + "\n-----END RSA PRIVATE KEY-----\n"},
        {"body of several long lines left as it was",
         "-----BEGIN X-----\n" + kBody + "\n" + kBody + "\n-----END X-----\n",
         "-----BEGIN X-----\n" + kBody + "\n" + kBody + "\n-----END X-----\n"},
        {"body on one line after header lines re-wrapped, headers kept",
         "-----BEGIN OPENSSH PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
         "AES-128-CBC,00\n\n" +
             kBody + "\n-----END OPENSSH PRIVATE KEY-----\n",
         "-----BEGIN OPENSSH PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
         "AES-128-CBC,00\n\n" +
             kLayout.substr(kLayout.find('\n') + 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_private_key(c.input), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace vashel
