#pragma once

// Tools for tests that treat the bridge as a black box on the wire: a peer that writes any bytes
// it likes on a plain TCP connection, the frames it uses, and views of the bridge's memory and
// program folder to compare before and after.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace robustness {

// RFC 6455 opcodes.
enum opcode : std::uint8_t {
    CONTINUATION = 0x0,
    TEXT = 0x1,
    BINARY = 0x2,
    CLOSE = 0x8,
    PING = 0x9,
    PONG = 0xA,
};

struct frame_options {
    bool fin = true;
    bool masked = true;    // a client must mask; false makes a protocol violation
    std::uint8_t rsv = 0;  // reserved bits (0..7), set only by negotiated extensions
    // Length written in the header instead of the payload's own (the payload is still written).
    std::optional<std::uint64_t> declared_length;
};

inline frame_options fragment() {
    frame_options o;
    o.fin = false;
    return o;
}
inline frame_options final_if(bool fin) {
    frame_options o;
    o.fin = fin;
    return o;
}
inline frame_options unmasked() {
    frame_options o;
    o.masked = false;
    return o;
}
inline frame_options reserved_bits(std::uint8_t bits) {
    frame_options o;
    o.rsv = bits;
    return o;
}
inline frame_options declaring(std::uint64_t length) {
    frame_options o;
    o.declared_length = length;
    return o;
}

// One frame as a client sends it.
std::string client_frame(std::uint8_t opcode, std::string_view payload, frame_options opts = {});

// A client upgrade request; `extra_headers` lines end in "\r\n".
std::string upgrade_request(std::string_view extra_headers = "");

struct server_frame {
    std::uint8_t opcode = 0;
    bool fin = false;
    std::string payload;
};

// A plain TCP connection to the bridge's port on 127.0.0.1.
class raw_peer {
  public:
    // receive_buffer: SO_RCVBUF in bytes before connecting (0 leaves the system's default).
    explicit raw_peer(int receive_buffer = 0);
    ~raw_peer();
    raw_peer(const raw_peer&) = delete;
    raw_peer& operator=(const raw_peer&) = delete;

    // Writes all bytes; false when the connection refuses them (closed by the other side).
    bool write(std::string_view bytes);
    // Writes as much as the connection takes within `limit`; returns the number of bytes taken.
    std::size_t write_until_blocked(std::string_view bytes, std::chrono::milliseconds limit);
    // Sends the upgrade request and reads the HTTP answer; returns its status code, 0 when the
    // connection closed without an answer.
    int handshake(std::string_view request = upgrade_request());
    // Reads raw bytes until the connection closes or `limit` passes.
    std::string read_until_closed(std::chrono::milliseconds limit);
    // The next frame from the server; nothing when the connection closed or `limit` passed.
    std::optional<server_frame> read_frame(std::chrono::milliseconds limit);
    // True when the server closed the connection (end of stream or a reset) within `limit`,
    // after a close frame or without one. Frames read meanwhile are discarded except text
    // messages, which are stored in text_seen().
    bool closed_by_server(std::chrono::milliseconds limit);
    const std::string& text_seen() const { return text_seen_; }
    void close();

  private:
    bool fill(std::size_t bytes, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string in_;
    bool eof_ = false;
    std::string text_seen_;
};

// Resident memory of a process in KiB (VmRSS), -1 when it cannot be read.
long resident_kib(std::int64_t pid);

// Memory a process has reserved for its data in KiB (VmData: heap and private mappings, touched
// or not), -1 when it cannot be read. What Windows would count as committed.
long committed_kib(std::int64_t pid);

// Every entry under `root` with what would show a change (size, time of change and, below 1 MiB,
// the content), leaving out the paths given relative to it.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& root,
                                                   std::initializer_list<std::string> left_out);

// True when this test program was built with AddressSanitizer (the bridge is built alike).
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace robustness
