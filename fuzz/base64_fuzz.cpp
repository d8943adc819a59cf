// The Base64 decoder on any bytes: never reads or writes out of bounds, and decoding in place
// gives what decoding into a separate buffer gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "browser_connection/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exact-size copies, so that AddressSanitizer sees any access past the end.
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string separate(size, '\0');
    std::string in_place = input;
    std::size_t separate_size = 0;
    bool separate_failed = false;
    try {
        separate_size = bridge::decode_base64(input.data(), size, separate.data());
    } catch (const bridge::base64_error&) {
        separate_failed = true;
    }
    bool in_place_failed = false;
    std::size_t in_place_size = 0;
    try {
        in_place_size = bridge::decode_base64(in_place.data(), size, in_place.data());
    } catch (const bridge::base64_error&) {
        in_place_failed = true;
    }
    if (separate_failed != in_place_failed)
        std::abort();
    if (!separate_failed) {
        if (separate_size > size / 4 * 3 + 2 || separate_size != in_place_size ||
            std::memcmp(separate.data(), in_place.data(), separate_size) != 0) {
            std::abort();
        }
    }
    return 0;
}
