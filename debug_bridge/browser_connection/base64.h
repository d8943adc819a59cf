#pragma once

// Base64 decoding of uploaded file contents, piece by piece as they arrive.

#include <cstddef>
#include <stdexcept>

namespace bridge {

struct base64_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decodes Base64 text (standard alphabet) the lenient way browsers' and Python's decoders do:
// characters outside the alphabet are skipped, pad characters that complete a group end the
// data, and a group left unfinished without padding is an error. Non-ASCII input is an error.
// The text may come in pieces: the decoder carries an unfinished group from one to the next, so
// any split of the text decodes to the same bytes and fails with the same error as the whole.
class base64_decoder {
  public:
    // Decodes the next piece into `out`, which may equal `in`: the output never overtakes the
    // input. Returns the number of bytes written; throws base64_error for a byte that is not
    // ASCII.
    std::size_t feed(const char* in, std::size_t length, char* out);

    // After the last piece: throws base64_error when the text ended inside a group.
    void finish() const;

  private:
    int quad_pos_ = 0;
    int pads_ = 0;
    unsigned left_ = 0;
    bool ended_ = false;  // pad characters completed a group: the rest only has to be ASCII
};

// Decodes a whole text with base64_decoder. `out` may equal `in`, so decoding in place is safe.
// Returns the number of bytes written to `out`; throws base64_error.
std::size_t decode_base64(const char* in, std::size_t length, char* out);

}  // namespace bridge
