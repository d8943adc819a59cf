#pragma once

#include <cstddef>
#include <stdexcept>

namespace bridge {

struct base64_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decodes Base64 text (standard alphabet) the lenient way browsers' and Python's decoders do:
// characters outside the alphabet are skipped, pad characters that complete a group end the
// data, and a group left unfinished without padding is an error. Non-ASCII input is an error.
// `out` may equal `in`: the output never overtakes the input, so decoding in place is safe.
// Returns the number of bytes written to `out`; throws base64_error.
std::size_t decode_base64(const char* in, std::size_t length, char* out);

}  // namespace bridge
