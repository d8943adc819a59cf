/*
 * Builds messages as the page sends them and splits program output into lines, so that tests need
 * not spell either out.
 */
#include "messages.h"

#include <sstream>

namespace test_support {

// Packs three bytes into 24 bits and writes them as four 6-bit characters; missing bytes become
// "=". "M" gives "TQ==" and "Ma" gives "TWE=".
std::string base64_encode(std::string_view bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// Both arguments are inserted unescaped, so a name with a quote or backslash would change the
// JSON.
std::string transfer_message(const std::string& name, const std::string& base64) {
    return R"({"type": "FILE_TRANSFER", "filebuffers": [{"filename": ")" + name +
           R"(", "encoded_content": ")" + base64 + R"("}]})";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace test_support
