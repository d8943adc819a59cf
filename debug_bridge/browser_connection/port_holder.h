#pragma once

// Who holds the bridge's port when it cannot listen, and what the window says about it.

#include <chrono>
#include <string>

namespace bridge {

// Who holds the port that the bridge could not listen on.
enum class port_holder { debug_bridge, other_program };

// Opens a WebSocket handshake without an origin to whoever listens on `port` at 127.0.0.1 and
// closes the connection again, sending no message: the holder counts no request, and a bridge
// busy with a long request answers the handshake all the same. A bridge names itself in the
// answer's Server field, also should it refuse the upgrade; anything else within `limit` (no
// answer, an answer naming another server, no HTTP at all) is another program.
port_holder identify_port_holder(unsigned short port, std::chrono::milliseconds limit);

// The status window's sentence for a port that is taken, saying what to do.
std::string port_in_use_text(unsigned short port, port_holder holder);

}  // namespace bridge
