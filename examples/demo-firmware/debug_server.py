"""A debugger server that speaks like OpenOCD for ESP32 for the monitor commands the bridge sends,
in front of gdbserver, which debugs a program on this computer. Usage:

    debug_server.py LISTEN_PORT TARGET_PORT [--events FILE] [--trace FILE] [--refuse-reset]
                    [--hang SECONDS] [--close-after-accept] [--memory-delay MS]
                    [--reply-delay MS] [--control FILE]

Listens on 127.0.0.1:LISTEN_PORT (0: a free port) and prints "Listening on port N" once it does.
Takes one GDB connection at a time, as OpenOCD does, and for each connects to gdbserver on
127.0.0.1:TARGET_PORT and passes GDB's remote protocol through both ways, except for GDB's
`monitor reset halt`, `monitor reset`, `monitor reset init` and `monitor halt`: those it answers
itself with OpenOCD's console lines and OK, without resetting anything (gdbserver cannot), the
target being halted already whenever GDB sends a monitor command. With --refuse-reset it answers
them as a server that does not know them. Any other monitor command goes on to gdbserver.

It can also misbehave as a hung or slow OpenOCD does:

  --hang SECONDS       every connection gets no answer for SECONDS after it was taken (0: never
                       any), as from an OpenOCD that hangs or already serves another debugger;
                       then the relay connects to gdbserver and serves it as usual.
  --close-after-accept every connection is closed at once without a byte (another program on the
                       port, or OpenOCD refusing a second debugger).
  --memory-delay MS    gdbserver's answer to each memory read ('m' and 'x' packets) reaches GDB
                       MS milliseconds late (a slow JTAG adapter).
  --reply-delay MS     every packet to GDB leaves MS milliseconds late (on top of the above).
Nothing overtakes anything: a late packet holds back the acks and packets behind it.

While the server hangs, whether from --hang or from the control file, it answers nothing: GDB's
packets and acks are read and dropped, as a hung server never carries them out, except that a
request to run (c, s, C, S, vCont;...) and the interrupt byte are kept and carried out once the
hang ends (GDB takes a run as started without an answer, and a hung OpenOCD would halt a
running target late, not never; an interrupt that finds the target halted is dropped, as
OpenOCD ignores a halt of a halted target). What gdbserver says meanwhile is held back until then.

--control FILE changes the misbehaviour while the relay runs. The relay reads the file again
whenever it changed (checked every 50 ms; a missing or unreadable file counts as empty) and
takes a JSON object whose members replace the options given above:
    {"hang_until": UNIX_TIME, "memory_delay_ms": MS, "reply_delay_ms": MS,
     "close_after_accept": BOOL}
"hang_until" makes the server hang, the connection being served and the ones taken meanwhile,
until that time of the computer's clock (time.time()); a time in the past ends a hang at once.
Write the file whole in one step (a new file moved over the old one): a half-written file
is passed over, keeping the settings read before.

The events FILE gets one line per event: connected, monitor TEXT, detach, kill, target
unreachable, hang, hang over, closed. The trace FILE gets every unit that passes, with the time
and its way: "G>" from GDB, ">T" on to gdbserver, "T>G" from gdbserver to GDB (when it leaves),
">G" made up here, "G>x" dropped while hanging, "G>k" kept for the end of the hang.
Runs until killed.
"""
import argparse
import json
import math
import os
import select
import socket
import sys
import time

CONNECT_LIMIT_S = 2
POLL_S = 0.05
INTERRUPT = b"\x03"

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


def is_memory_read(data):
    return data[:1] in (b"m", b"x")


def is_resume(data):
    # vCont? asks which actions the server knows; every other vCont runs or steps.
    return data[:1] in (b"c", b"C", b"s", b"S") or (data.startswith(b"vCont;"))


def is_stop_reply(data):
    return data[:1] in (b"T", b"S", b"W", b"X")


class Trace:
    """The exchange, unit by unit: a stale or misplaced answer shows only there."""

    def __init__(self, path):
        self.file = open(path, "a") if path else None

    def log(self, way, unit):
        if self.file:
            self.file.write("%.6f %s %r\n" % (time.time(), way, unit[:200]))
            self.file.flush()


class Settings:
    """The misbehaviour in force: the options, with the members of the control file over them."""

    def __init__(self, options):
        self.options = {
            "hang_s": options.hang,
            "close_after_accept": options.close_after_accept,
            "memory_delay_ms": options.memory_delay,
            "reply_delay_ms": options.reply_delay,
        }
        self.control = options.control
        self.control_state = None  # (mtime, size) of the file last read
        self.overrides = {}
        self.next_look = 0.0

    def refresh(self, at_once=False):
        now = time.monotonic()
        if not self.control or (now < self.next_look and not at_once):
            return
        self.next_look = now + POLL_S
        try:
            stat = os.stat(self.control)
            state = (stat.st_mtime_ns, stat.st_size, stat.st_ino)
        except OSError:
            state = None
        if state == self.control_state:
            return
        if state is None:
            self.control_state, self.overrides = None, {}
            return
        try:
            with open(self.control) as f:
                read = json.load(f)
        except (OSError, ValueError):
            return  # half written: look again at the next change
        if not isinstance(read, dict):
            return
        self.control_state = state
        self.overrides = {key: read[key] for key in
                          ("hang_until", "memory_delay_ms", "reply_delay_ms", "close_after_accept")
                          if isinstance(read.get(key), (int, float))}

    def get(self, key):
        return self.overrides.get(key, self.options.get(key))

    def close_after_accept(self):
        return bool(self.get("close_after_accept"))

    def hang_until(self):
        """The time (time.time()) the control file's hang lasts until; 0 when none."""
        return float(self.overrides.get("hang_until", 0))

    def connection_hang_until(self, taken):
        """The time until which a connection taken at `taken` (time.time()) goes unanswered."""
        seconds = self.options["hang_s"]
        if seconds is None:
            return 0.0
        return math.inf if seconds == 0 else taken + seconds

    def delay_s(self, memory_reply):
        total = self.get("reply_delay_ms") or 0
        if memory_reply:
            total += self.get("memory_delay_ms") or 0
        return max(total, 0) / 1000.0


class Session:
    """One GDB connection and its connection to gdbserver, made once the server answers."""

    def __init__(self, gdb, target_port, settings, events, trace, refuse_reset, taken):
        self.gdb, self.target, self.target_port = gdb, None, target_port
        self.settings, self.events, self.trace = settings, events, trace
        self.refuse_reset = refuse_reset
        self.own_hang_until = settings.connection_hang_until(taken)
        self.from_gdb, self.from_target = Stream(), Stream()
        self.ack_mode = True
        self.asked_no_ack = False
        # Packets made up here that GDB has not acked yet: its acks must not reach gdbserver,
        # and a '-' asks for the first of them again.
        self.unacked = []
        # Units for GDB with the time (time.monotonic()) each may leave, in their order.
        self.outgoing = []
        self.last_release = 0.0
        # Memory reads passed on to gdbserver whose answers have not come yet.
        self.memory_reads = 0
        # The target runs: gdbserver was told to and has not reported a stop since.
        self.running = False
        self.hanging = False
        self.kept = []  # runs and interrupts from GDB while hanging, in their order

    def hangs_now(self):
        self.settings.refresh()
        return time.time() < max(self.own_hang_until, self.settings.hang_until())

    def serve(self):
        """Serves until either side closes; False when gdbserver could not be reached."""
        while True:
            hanging = self.hangs_now()
            if hanging != self.hanging:
                self.hanging = hanging
                self.events.log("hang" if hanging else "hang over")
                self.trace.log("--", b"hang" if hanging else b"hang over")
                if not hanging and not self.recover():
                    return False
            elif not hanging and self.target is None and not self.recover():
                return False
            self.flush_outgoing()
            # A hung server reads nothing from gdbserver: what it says waits in the socket.
            watched = [self.gdb] + ([self.target] if self.target is not None and not hanging else [])
            readable, _, _ = select.select(watched, [], [], self.poll_timeout())
            # gdbserver first: when it has gone, GDB's request that came meanwhile must find the
            # connection closed, not a reset answered here as if the target were there.
            if self.target in readable and not self.pass_target():
                return True
            if self.gdb in readable and not self.pass_gdb():
                return True

    def recover(self):
        """The hang is over: reach gdbserver if not yet, and carry out what was kept."""
        if self.target is None:
            self.target = connect(self.target_port)
            if self.target is None:
                self.events.log("target unreachable")
                return False
        kept, self.kept = self.kept, []
        for unit in kept:
            if unit == INTERRUPT and not self.running:
                self.trace.log("G>x", unit)  # OpenOCD ignores a halt of a halted target
                continue
            self.to_target(unit)
        return True

    def poll_timeout(self):
        if self.outgoing and not self.hanging:
            return max(0.0, min(POLL_S, self.outgoing[0][0] - time.monotonic()))
        return POLL_S

    def pass_gdb(self):
        data = receive(self.gdb)
        if not data:
            return False
        for unit in self.from_gdb.units(data):
            if self.hanging:
                self.hung_unit(unit)
            else:
                self.gdb_unit(unit)
        return True

    def hung_unit(self, unit):
        data = payload(unit)
        if unit == INTERRUPT or (data is not None and is_resume(data)):
            self.trace.log("G>k", unit)
            self.kept.append(unit)
        else:
            self.trace.log("G>x", unit)

    def gdb_unit(self, unit):
        self.trace.log("G>", unit)
        if unit in (b"+", b"-") and self.unacked:
            if unit == b"+":
                self.unacked.pop(0)
            else:
                self.to_gdb(self.unacked[0], ">G")
            return
        data = payload(unit)
        if data is not None:
            self.note_gdb_packet(data)
            answer = self.answer(monitor_text(data))
            if answer is not None:
                self.answer_gdb(unit, data, answer)
                return
        self.to_target(unit)

    def to_target(self, unit):
        data = payload(unit)
        if data is not None and unit[:1] == b"$":
            if is_memory_read(data):
                self.memory_reads += 1
            if is_resume(data):
                self.running = True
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
                self.to_gdb(b"-", ">G")  # GDB sends it again
                return
            self.to_gdb(b"+", ">G")
        replies = [console(line) for line in lines] + [packet(b"OK")]
        if self.ack_mode:
            self.unacked += replies
        for reply in replies:
            self.to_gdb(reply, ">G", self.settings.delay_s(False))

    def pass_target(self):
        data = receive(self.target)
        if not data:
            return False
        for unit in self.from_target.units(data):
            data = payload(unit)
            if self.asked_no_ack and data == b"OK":
                self.ack_mode = False
            memory_reply = False
            if data is not None and unit[:1] == b"$":
                if self.running and is_stop_reply(data):
                    self.running = False
                elif self.memory_reads and data[:1] != b"O":
                    self.memory_reads -= 1
                    memory_reply = True
            self.to_gdb(unit, "T>G", self.settings.delay_s(memory_reply) if data is not None else 0)
        return True

    def to_gdb(self, unit, way, delay_s=0.0):
        """Sends `unit` to GDB after `delay_s`, never before what is queued ahead of it."""
        release = max(time.monotonic() + delay_s, self.last_release)
        self.last_release = release
        self.outgoing.append((release, way, unit))
        self.flush_outgoing()

    def flush_outgoing(self):
        if self.hanging:
            return
        now = time.monotonic()
        while self.outgoing and self.outgoing[0][0] <= now:
            _, way, unit = self.outgoing.pop(0)
            self.trace.log(way, unit)
            self.gdb.sendall(unit)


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


def serve_one(gdb, target_port, settings, events, trace, refuse_reset):
    taken = time.time()
    events.log("connected")
    trace.log("--", b"connected")
    settings.refresh(at_once=True)  # a new connection meets the latest settings
    if settings.close_after_accept():
        gdb.close()
        events.log("closed")
        trace.log("--", b"closed")
        return
    session = Session(gdb, target_port, settings, events, trace, refuse_reset, taken)
    try:
        session.serve()
    except (ConnectionError, BrokenPipeError):
        pass  # one side went while the other was being written to: the session is over
    finally:
        if session.target is not None:
            session.target.close()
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
    parser.add_argument("--hang", type=float, metavar="SECONDS",
                        help="answer each connection nothing for this long (0: ever)")
    parser.add_argument("--close-after-accept", action="store_true",
                        help="close each connection at once")
    parser.add_argument("--memory-delay", type=float, default=0, metavar="MS",
                        help="delay each answer to a memory read")
    parser.add_argument("--reply-delay", type=float, default=0, metavar="MS",
                        help="delay every packet to GDB")
    parser.add_argument("--control", metavar="FILE",
                        help="JSON file read again when it changes (see above)")
    options = parser.parse_args()
    if options.hang is not None and options.hang < 0:
        parser.error("--hang takes 0 or more seconds")
    settings = Settings(options)
    events = Events(options.events)
    trace = Trace(options.trace)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", options.listen_port))
    server.listen(1)
    print("Listening on port %d" % server.getsockname()[1], flush=True)
    while True:
        gdb, _ = server.accept()
        serve_one(no_delay(gdb), options.target_port, settings, events, trace,
                  options.refuse_reset)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
