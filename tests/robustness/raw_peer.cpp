/*
 * Speaks WebSocket by hand over a TCP connection to port 8765 on the local machine, so that a test
 * decides every byte it sends, and takes the memory and folder readings that tests compare. The
 * socket does not block: sending and receiving try first, then poll until a deadline. Received
 * bytes gather in one buffer, from which the handshake and then the frame reader cut what they
 * have parsed, leaving any surplus for the next call. The handshake therefore has to come before
 * any frame is read.
 */
#include "raw_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace robustness {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Builds whatever the options ask for, legal or not. A declared length changes only the header;
// the payload is appended as it is.
std::string client_frame(std::uint8_t op, std::string_view payload, frame_options opts) {
    std::string out;
    // With fin set, rsv 4 and op 1 this is 0x80 | 0x40 | 0x01 = 0xC1.
    out += static_cast<char>((opts.fin ? 0x80 : 0) | ((opts.rsv & 7) << 4) | (op & 0x0F));
    const std::uint64_t length = opts.declared_length.value_or(payload.size());
    const char mask_bit = opts.masked ? static_cast<char>(0x80) : 0;
    // Up to 125 the length sits in this byte; 126 announces two more bytes and 127 eight, highest
    // first. 70000 becomes 127 and then 00 00 00 00 00 01 11 70.
    if (length < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((length >> shift) & 0xFF);
    }
    // The receiver unmasks with the key it finds in the frame, so a constant one works and keeps
    // the bytes the same in every run.
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (opts.masked) {
        out.append(reinterpret_cast<const char*>(key), 4);
        const std::size_t start = out.size();
        out += payload;
        for (std::size_t i = 0; i < payload.size(); ++i)
            out[start + i] = static_cast<char>(out[start + i] ^ key[i % 4]);
    } else {
        out += payload;
    }
    return out;
}

// Each extra header must bring its own "\r\n"; the one added here is the blank line that ends the
// request.
std::string upgrade_request(std::string_view extra_headers) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" +
           std::string(extra_headers) + "\r\n";
}

raw_peer::raw_peer(int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("socket() failed");
    // Set before connecting, because TCP settles its window scaling while the connection is made.
    if (receive_buffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when a constructor throws, so the socket is closed by hand.
    // Non-blocking mode comes only afterwards, so that connect() reports its outcome directly.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot connect to 127.0.0.1:8765");
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

raw_peer::~raw_peer() {
    close();
}

// Can be called repeatedly: a test may hang up early and the destructor then finds nothing to do.
void raw_peer::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool raw_peer::write(std::string_view bytes) {
    // Bounded: a peer that stops reading must not hang the test.
    return write_until_blocked(bytes, std::chrono::seconds(30)) == bytes.size();
}

// Returns how many bytes the system accepted, which may be more than the other side has read.
std::size_t raw_peer::write_until_blocked(std::string_view bytes, std::chrono::milliseconds limit) {
    std::size_t done = 0;
    const auto deadline = clock_type::now() + limit;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL, sending on a connection the bridge has closed would end the test
        // process with SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return done;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return done;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return done;
}

// Waits until the buffer holds `bytes` in total, not that many new ones. It may read more, and
// what came before a timeout or the end stays in the buffer.
bool raw_peer::fill(std::size_t bytes, clock_type::time_point deadline) {
    char chunk[65536];
    while (in_.size() < bytes && !eof_) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            in_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // Remembered so that closed_by_server can tell a closed connection from mere silence.
            eof_ = true;  // end of stream or reset
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return in_.size() >= bytes;
}

// Returns the HTTP status, or 0 if no complete HTTP/1.1 answer comes in time.
int raw_peer::handshake(std::string_view request) {
    if (!write(request))
        return 0;
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (in_.find("\r\n\r\n") == std::string::npos) {
        if (!fill(in_.size() + 1, deadline))
            return 0;
    }
    const auto end = in_.find("\r\n\r\n") + 4;
    const std::string head = in_.substr(0, end);
    // Frames that arrived together with the answer stay in the buffer for read_frame.
    in_.erase(0, end);
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12)
        return 0;
    // "HTTP/1.1 " is 9 characters long, so the status takes positions 9 to 11.
    return std::stoi(head.substr(9, 3));
}

std::string raw_peer::read_until_closed(std::chrono::milliseconds limit) {
    // A size that is never reached, so only the end of the stream or the time limit stops the
    // reading.
    fill(SIZE_MAX, clock_type::now() + limit);
    return std::exchange(in_, {});
}

// Gives nothing on a timeout as well as on a closed connection. Bytes are removed only once the
// whole frame is there, so a later call parses a half-received one again from its start.
std::optional<server_frame> raw_peer::read_frame(std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    if (!fill(2, deadline))
        return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
    std::size_t header = 2;
    std::uint64_t length = byte(1) & 0x7F;
    if (length == 126) {
        header = 4;
        if (!fill(header, deadline))
            return std::nullopt;
        // The bytes 01 00 give 256.
        length = (byte(2) << 8) | byte(3);
    } else if (length == 127) {
        header = 10;
        if (!fill(header, deadline))
            return std::nullopt;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i)
            length = (length << 8) | byte(i);
    }
    if (byte(1) & 0x80)
        throw std::runtime_error("the server sent a masked frame");
    if (!fill(header + length, deadline))
        return std::nullopt;
    server_frame f;
    f.fin = byte(0) & 0x80;
    f.opcode = byte(0) & 0x0F;
    f.payload = in_.substr(header, length);
    in_.erase(0, header + length);
    return f;
}

// Reads off the frames still queued ahead of the end and collects their text for text_seen. An
// empty result without end of stream means that the time is up.
bool raw_peer::closed_by_server(std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    while (clock_type::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        auto f = read_frame(left);
        if (f) {
            if (f->opcode == TEXT)
                text_seen_ += f->payload;
            continue;
        }
        if (eof_)
            return true;
    }
    return false;
}

namespace {

long status_kib(std::int64_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // stol skips the blanks and stops at the unit: "VmRSS: 5120 kB" gives 5120. A missing
        // process or field gives -1.
        if (line.starts_with(field))
            return std::stol(line.substr(field.size()));
    }
    return -1;
}

}  // namespace

long resident_kib(std::int64_t pid) {
    return status_kib(pid, "VmRSS:");
}

// Counts memory mapped for data even if it was never touched, so it shows a large reservation that
// the resident size misses.
long committed_kib(std::int64_t pid) {
    return status_kib(pid, "VmData:");
}

// Two snapshots are equal only if no entry was added, removed or changed between them. Paths in
// `left_out` are relative to the root and must match whole.
std::map<std::string, std::string> folder_snapshot(const fs::path& root,
                                                   std::initializer_list<std::string> left_out) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        bool skip = false;
        for (const auto& l : left_out)
            skip = skip || relative == l;
        if (skip) {
            // Leaves out everything below a skipped folder too.
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) {
            // The slash keeps a folder distinct from a file of the same name.
            files[relative + "/"] = "";
        } else {
            // Large files (the program itself) by size and time of change, the rest by content.
            const auto size = it->file_size();
            std::string& entry = files[relative];
            // The time goes in for small files as well, so rewriting one with the same bytes still
            // shows.
            entry = std::to_string(size) + " " +
                    std::to_string(it->last_write_time().time_since_epoch().count()) + "\n";
            if (size < (1u << 20)) {
                std::ifstream in(it->path(), std::ios::binary);
                entry.append(std::istreambuf_iterator<char>(in), {});
            }
        }
    }
    return files;
}

}  // namespace robustness
