"""A debugger server that speaks like OpenOCD for ESP32 for the monitor commands the bridge sends,
in front of gdbserver, which debugs a program on this computer. Usage:

    debug_server.py LISTEN_PORT TARGET_PORT [--events FILE] [--trace FILE] [--refuse-reset]

Listens on 127.0.0.1:LISTEN_PORT (0: a free port) and prints "Listening on port N" once it does.
Takes one GDB connection at a time, as OpenOCD does, and for each connects to gdbserver on
127.0.0.1:TARGET_PORT and passes GDB's remote protocol through both ways, except for GDB's
`monitor reset halt`, `monitor reset`, `monitor reset init` and `monitor halt`: those it answers
itself with OpenOCD's console lines and OK, without resetting anything (gdbserver cannot), the
target being halted already whenever GDB sends a monitor command. With --refuse-reset it answers
them as a server that does not know them. Any other monitor command goes on to gdbserver.

The events FILE gets one line per event: connected, monitor TEXT, detach, kill, target
unreachable, closed. The trace FILE gets every unit that passes, with the time and its way:
"G>" from GDB, ">T" on to gdbserver, "T>G" from gdbserver to GDB, ">G" made up here.
Runs until killed.
"""
import argparse
import select
import socket
import sys
import time

CONNECT_LIMIT_S = 2
POLL_S = 0.05

# What OpenOCD for ESP32 prints for these commands, one console packet per line.
RESET_LINES = [
    "JTAG tap: esp32.cpu0 tap/device found: 0x120034e5 (mfg: 0x272 (Tensilica), part: 0x2003, "
    "ver: 0x1)\n",
    "JTAG tap: esp32.cpu1 tap/device found: 0x120034e5 (mfg: 0x272 (Tensilica), part: 0x2003, "
    "ver: 0x1)\n",
    "esp32.cpu0: Debug controller was reset.\n",
    "esp32.cpu0: Core was reset.\n",
    "esp32.cpu1: Debug controller was reset.\n",
    "esp32.cpu1: Core was reset.\n",
]
HALTED_LINE = "Target halted. PRO_CPU: PC=0x400E18BE (active)    APP_CPU: PC=0x400E18BE\n"
ANSWERS = {
    "reset halt": RESET_LINES + [HALTED_LINE],
    "reset init": RESET_LINES + [HALTED_LINE],
    "reset": RESET_LINES,
    "halt": [HALTED_LINE],
}


class Events:
    def __init__(self, path):
        self.file = open(path, "a") if path else None

    def log(self, event):
        if self.file:
            self.file.write(event + "\n")
            self.file.flush()


class Stream:
    """Cuts one direction of the byte stream into whole units: a packet ($ or % up to # and the
    two checksum digits), or a single byte outside packets (an ack or the interrupt)."""

    def __init__(self):
        self.pending = b""

    def units(self, data):
        self.pending += data
        found = []
        while self.pending:
            unit = self.next_unit()
            if unit is None:
                break
            found.append(unit)
        return found

    def next_unit(self):
        if self.pending[:1] not in (b"$", b"%"):
            unit, self.pending = self.pending[:1], self.pending[1:]
            return unit
        # Binary data in a packet has its '#' escaped, so the first one ends the packet.
        end = self.pending.find(b"#")
        if end < 0 or len(self.pending) < end + 3:
            return None  # the rest comes with a later read
        unit, self.pending = self.pending[:end + 3], self.pending[end + 3:]
        return unit


def checksum(data):
    return b"%02x" % (sum(data) % 256)


def payload(unit):
    return unit[1:-3] if unit[:1] in (b"$", b"%") else None


def packet(data):
    return b"$" + data + b"#" + checksum(data)


def console(text):
    return packet(b"O" + text.encode().hex().encode())


def monitor_text(data):
    """The text of a `monitor TEXT` packet (qRcmd,<hex>), None for any other packet."""
    if not data.startswith(b"qRcmd,"):
        return None
    try:
        return bytes.fromhex(data[len(b"qRcmd,"):].decode("ascii")).decode("utf-8", "replace")
    except ValueError:
        return None


class Trace:
    """The exchange, unit by unit: a stale or misplaced answer shows only there."""

    def __init__(self, path):
        self.file = open(path, "a") if path else None

    def log(self, way, unit):
        if self.file:
            self.file.write("%.6f %s %r\n" % (time.time(), way, unit[:200]))
            self.file.flush()


class Session:
    """One GDB connection and its connection to gdbserver."""

    def __init__(self, gdb, target, events, trace, refuse_reset):
        self.gdb, self.target = gdb, target
        self.events, self.trace = events, trace
        self.refuse_reset = refuse_reset
        self.from_gdb, self.from_target = Stream(), Stream()
        self.ack_mode = True
        self.asked_no_ack = False
        # Packets made up here that GDB has not acked yet: its acks must not reach gdbserver,
        # and a '-' asks for the first of them again.
        self.unacked = []

    def serve(self):
        while True:
            readable, _, _ = select.select([self.gdb, self.target], [], [], POLL_S)
            if self.gdb in readable and not self.pass_gdb():
                return
            if self.target in readable and not self.pass_target():
                return

    def pass_gdb(self):
        data = receive(self.gdb)
        if not data:
            return False
        for unit in self.from_gdb.units(data):
            self.gdb_unit(unit)
        return True

    def gdb_unit(self, unit):
        self.trace.log("G>", unit)
        if unit in (b"+", b"-") and self.unacked:
            if unit == b"+":
                self.unacked.pop(0)
            else:
                self.trace.log(">G", self.unacked[0])
                self.gdb.sendall(self.unacked[0])
            return
        data = payload(unit)
        if data is not None:
            self.note_gdb_packet(data)
            answer = self.answer(monitor_text(data))
            if answer is not None:
                self.answer_gdb(unit, data, answer)
                return
        self.trace.log(">T", unit)
        self.target.sendall(unit)

    def note_gdb_packet(self, data):
        self.asked_no_ack = data == b"QStartNoAckMode"
        text = monitor_text(data)
        if text is not None:
            self.events.log("monitor " + text)
        elif data[:1] == b"D":
            self.events.log("detach")
        elif data == b"k" or data.startswith(b"vKill"):
            self.events.log("kill")

    def answer(self, text):
        """The console lines this server answers `monitor text` with, None to pass it on."""
        if text is None:
            return None
        words = text.split()
        lines = ANSWERS.get(" ".join(words))
        if lines is not None and self.refuse_reset:
            return ["unknown command: '%s'\n" % words[0]]
        return lines

    def answer_gdb(self, unit, data, lines):
        if self.ack_mode:
            if unit[-2:] != checksum(data):
                self.gdb.sendall(b"-")  # GDB sends it again
                return
            self.gdb.sendall(b"+")
            self.trace.log(">G", b"+")
        replies = [console(line) for line in lines] + [packet(b"OK")]
        if self.ack_mode:
            self.unacked += replies
        for reply in replies:
            self.trace.log(">G", reply)
        self.gdb.sendall(b"".join(replies))

    def pass_target(self):
        data = receive(self.target)
        if not data:
            return False
        for unit in self.from_target.units(data):
            if self.asked_no_ack and payload(unit) == b"OK":
                self.ack_mode = False
            self.trace.log("T>G", unit)
            self.gdb.sendall(unit)
        return True


def receive(connection):
    try:
        return connection.recv(65536)
    except ConnectionError:
        return b""


def no_delay(connection):
    # Acks and short packets go at once, as gdbserver sends them, instead of waiting for more.
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return connection


def connect(port):
    """A connection to gdbserver, or None when nothing listens there for a while."""
    give_up = time.monotonic() + CONNECT_LIMIT_S
    while True:
        try:
            return no_delay(socket.create_connection(("127.0.0.1", port)))
        except ConnectionRefusedError:
            if time.monotonic() > give_up:
                return None
            time.sleep(POLL_S)


def serve_one(gdb, target_port, events, trace, refuse_reset):
    events.log("connected")
    trace.log("--", b"connected")
    target = connect(target_port)
    if target is None:
        events.log("target unreachable")
        gdb.close()
        events.log("closed")
        return
    try:
        Session(gdb, target, events, trace, refuse_reset).serve()
    except (ConnectionError, BrokenPipeError):
        pass  # one side went while the other was being written to: the session is over
    finally:
        target.close()
        gdb.close()
        events.log("closed")
        trace.log("--", b"closed")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("listen_port", type=int)
    parser.add_argument("target_port", type=int)
    parser.add_argument("--events", help="file that gets one line per event")
    parser.add_argument("--trace", help="file that gets every unit of the exchange")
    parser.add_argument("--refuse-reset", action="store_true",
                        help="answer reset and halt as a server that does not know them")
    options = parser.parse_args()
    events = Events(options.events)
    trace = Trace(options.trace)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", options.listen_port))
    server.listen(1)
    print("Listening on port %d" % server.getsockname()[1], flush=True)
    while True:
        gdb, _ = server.accept()
        serve_one(no_delay(gdb), options.target_port, events, trace, options.refuse_reset)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
