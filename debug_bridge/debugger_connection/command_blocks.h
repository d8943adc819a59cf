#pragma once

// Which GDB commands make GDB read the lines after them as their body: the page must not send
// one as a debug action, or GDB would take the following actions for body text.

#include <string_view>

namespace bridge {

// True for a GDB command that makes GDB read the following lines as its body: "commands",
// "define", "document", "while", "if", "actions", "python" or "guile" without code, the
// interactive interpreters, "compile code" without code, in every spelling GDB accepts, also
// inside "with ... --", "interpreter-exec", "thread apply", "frame apply", "taas", "faas" and
// "tfaas". Text that GDB builds at run time ("eval") cannot be seen here; the controller closes
// a block that such a command opens.
bool opens_command_block(std::string_view command);

}  // namespace bridge
