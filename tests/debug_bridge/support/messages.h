#pragma once

// The page's messages and the bridge's replies as tests write and read them.

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Replies as the page receives them, byte for byte.
inline const std::string GENERIC_ERROR_REPLY =
    R"({"status": "Unable to process request. Please check your device connections before trying again"})";
inline const std::string TRANSFERRED_REPLY = R"({"status": "file transferred successfully"})";

// Standard Base64 with padding, as a browser's btoa() writes it.
std::string base64_encode(std::string_view bytes);

// A FILE_TRANSFER message carrying one file whose content is already Base64.
std::string transfer_message(const std::string& name, const std::string& base64);

// The lines of a program's output, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace test_support
