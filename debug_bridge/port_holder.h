#pragma once

#include <chrono>
#include <string>

namespace bridge {

// Who holds the port that the bridge could not listen on.
enum class port_holder { debug_bridge, other_program };

// Asks whoever listens on `port` at 127.0.0.1 what a bridge would be asked: a WebSocket
// handshake without an origin and a message of a type no bridge knows. Only a bridge answers
// exactly as the bridge does; anything else within `limit` (no answer, another answer, no
// WebSocket at all) is another program.
port_holder identify_port_holder(unsigned short port, std::chrono::milliseconds limit);

// The status window's sentence for a port that is taken, saying what to do.
std::string port_in_use_text(unsigned short port, port_holder holder);

}  // namespace bridge
