#!/usr/bin/python3
"""Soak test of debug-bridge against the host's GDB and gdbserver (scripts/soak runs it).

In a temporary folder it builds a small firmware for this machine, runs it under gdbserver on
127.0.0.1:3334 behind the relay of examples/demo-firmware on 127.0.0.1:3333 (which answers
GDB's reset as OpenOCD does), and starts the bridge in a program folder of its own with a demo
payload whose "Xtensa GDB" is the host's gdb. Then it plays a page: random actions from a
generator seeded with SEED (uploads, debug actions, typed GDB commands, garbage) for SECONDS,
and after each one checks that the reply came within its bound, that it is a reply the action
may give in the state the earlier actions left, and that the bridge's GDB is still the same
process. Every fifth action is `print 1`, which must give {"status": "", "lineNumber": 1}.

The server comes and goes at moments drawn from the same generator: gdbserver, the relay or
both are killed (a board unplugged, OpenOCD closed), between actions or while a STEP_OVER
waits, and later a new gdbserver with a new program and the relay come back, between actions
or while one is outstanding. While no server is up, START/RESTART/STOP and STEP_OVER must fail,
and soon; a STEP_OVER that loses its server must be answered soon after; and the first START
after the server came back must succeed.

The server also misbehaves as OpenOCD does at times (unless --no-misbehave, or SOAK_MISBEHAVE=0
for scripts/soak), at moments drawn from the same generator: it hangs, taking GDB's connection
and packets and answering nothing, for a few seconds up to about 15 (in the middle of a session,
or as it comes back, so that GDB's connect meets the hang), and then recovers; and for a few
actions it answers every memory read 20 to 80 ms late, as a slow JTAG adapter does. Typed
commands then include memory dumps that outlast their limit while GDB keeps printing (x/3000xw
during slow reads), each followed by `print N` with a fresh N. Checks: while the server hangs,
every action that reaches GDB is answered within one command limit and the wait GDB takes to
give up a packet, START and STEP_OVER fail, and the first START after the hang succeeds; a dump
is answered within the bound of a command that keeps printing; GDB stays the same process
throughout; and no reply's GDB words hold another command's: memory dump lines only in a dump's
reply, `$K = V` lines only in a print's, with its own value (`print N` that succeeds shows
`$K = N`).

The first failed check prints the seed, the action, the recent actions with their replies and
the tail of the bridge's log, and exits 1; `scripts/soak SECONDS SEED` plays the same actions
again. Otherwise it prints a summary and exits 0. It exits 2 when it could not test: ports 8765,
3333 or 3334 in use, a failed set-up, or gdbserver or the relay ended by something else. Needs
Python's websockets package (Debian's python3-websockets).
"""

import argparse
import asyncio
import base64
import collections
import ctypes
import dataclasses
import glob
import json
import os
import queue
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from typing import Callable, Optional

import websockets

BRIDGE_PORT = 8765
TARGET_PORT = 3333  # the relay, where OpenOCD listens
GDBSERVER_PORT = 3334

GENERIC_TEXT = "Unable to process request. Please check your device connections before trying again"
GENERIC = {"status": GENERIC_TEXT}
NO_ELF = {"status": "no elf file found"}
UNKNOWN_TYPE = {"status": "Unknown command type"}
TRANSFERRED = {"status": "file transferred successfully"}
EMPTY = {"status": "", "lineNumber": 1}
HALTED = {"status": "Target Halted", "lineNumber": 1}
ADDED = {"status": "Added breakpoint", "lineNumber": 1}
CLEARED = {"status": "Breakpoints Cleared", "lineNumber": 1}


def hit(line):
    return {"status": "Breakpoint Hit", "lineNumber": str(line)}


# Reply bounds in seconds. An upload that starts GDB waits the bridge's 5 s start delay and the
# set-up commands; STEP_OVER waits up to 30 s for a breakpoint and then halts the target.
UPLOAD_BOUND = 40.0
STEP_OVER_BOUND = 45.0
ACTION_BOUND = 15.0
# An action that needs the target while no server is up fails at once: GDB is told "connection
# refused" within milliseconds. The relay without gdbserver behind it (OpenOCD that cannot reach
# the chip) takes GDB's connection and holds it up to its 2 s before closing it, and a reset may
# try the connection twice.
NO_SERVER_BOUND = 3.0
RELAY_HOLD = 2.0
# A STEP_OVER whose server goes away while it waits: answered this long after the loss at most,
# not at the 30 s bound.
LOSS_BOUND = 5.0

PROBE_EVERY = 5
HISTORY_SHOWN = 20
LOG_LINES_SHOWN = 60
# The trigger of a STEP_OVER that creates it late: well inside the bridge's 30 s wait.
TRIGGER_DELAY_RANGE = (0.2, 3.0)
# The server: the chance that it goes away before an action while it is up, that it comes back
# before an action while it is away, and that the come-back falls inside the action.
SERVER_LOSS_CHANCE = 0.04
SERVER_RETURN_CHANCE = 0.25
RETURN_DURING_ACTION_CHANCE = 0.4
RETURN_DELAY_RANGE = (0.0, 1.5)
# The chance that a STEP_OVER loses the server while it waits, and when.
LOSS_DURING_STEP_OVER_CHANCE = 0.3
LOSS_DELAY_RANGE = (0.3, 4.0)
SERVER_LOSS_KINDS = ["all", "relay", "gdbserver"]
# After a typed step, "next" or "finish": time for it to end on a busy machine.
STEP_SETTLE = 0.5

# The server's misbehaviour. The bridge's limit for a GDB command that prints nothing:
COMMAND_LIMIT = 10.0
# While the server hangs, GDB gives up a packet only after three of its 2 s waits and takes an
# interrupt only then: the bridge waits 7 s for the answer to its interrupt, then 2 s for the
# answer to a second one (GDB then drops the connection). A run's first second goes unchecked.
# Twice the limit would mean a second command waited out in full.
GDB_PACKET_WAIT = 6.0
INTERRUPT_WAITS = 7.0 + 2.0
HANG_BOUND = 1.0 + COMMAND_LIMIT + INTERRUPT_WAITS + 2.0
# A command that keeps printing may run past the limit, up to a minute, and is then interrupted.
COMMAND_OUTPUT_BOUND = 60.0
LONG_COMMAND_BOUND = COMMAND_OUTPUT_BOUND + GDB_PACKET_WAIT
# The chance before an action that the server starts to hang, while it is up; that a server that
# comes back comes back hung; how long a hang lasts at least, and how many actions meet it.
HANG_CHANCE = 0.03
HUNG_RETURN_CHANCE = 0.3
HANG_LENGTH_RANGE = (3.0, 15.0)
HANG_ACTIONS_RANGE = (1, 3)
# Until the soak ends it: far enough that a hang never ends by itself while actions meet it.
HANG_UNTIL_ENDED = 3600.0
# The chance that memory reads turn slow, by how much, and for how many actions.
SLOW_CHANCE = 0.04
SLOW_DELAY_RANGE_MS = (20, 80)
SLOW_ACTIONS_RANGE = (3, 8)
# Memory reads a typed step makes (one a word): its settle time grows with slow reads.
STEP_READS = 60
# GDB reads one word a packet: over slow reads each of these prints for minutes. Below the stack
# pointer the stack's pages are there; above it the stack may end before the dump does.
LONG_DUMPS = ["x/3000xw $sp", "x/3000xw $sp-12000", "x/1500xg $sp-12000"]
# GDB's words: a line of a memory dump, and a value that print shows ($K = V).
DUMP_LINE = re.compile(r"^0x[0-9a-fA-F]+(?: <[^>\n]*>)?:\t", re.M)
VALUE_LINE = re.compile(r"^\$(\d+) = (.*)$", re.M)

# ---------------------------------------------------------------------------------------------
# The firmware: reaches triggered() only while the trigger file exists.

FIRMWARE_SOURCE = r"""/* Soak firmware: it reaches triggered() only while the trigger file exists. */
#include <unistd.h>

void triggered(void);

int main(int argc, char** argv)
{
    const char* trigger = argc > 1 ? argv[1] : "trigger";
    for (;;) {
        if (access(trigger, F_OK) == 0) {
            unlink(trigger);
            triggered();
        }
        usleep(10000);
    }
}

static volatile unsigned hits;

void triggered(void)
{
    /* No code on these lines. In the shifted variant the breakpoint line of
     * the plain one falls here, so GDB would put that breakpoint on the
     * statement below but show it with the shifted variant's number; the
     * shifted variant's breakpoint line lies past the end of the plain one.
     * So a GDB that still has the other variant loaded shows itself.
     */
    hits++; /* breakpoint */
}
"""
BREAKPOINT_MARK = "/* breakpoint */"
# At most the comment lines above the breakpoint, more than the lines below it.
SHIFT_LINES = 4
SHIFT_COMMENT = "/* This variant only moves the lines; the machine code stays the same. */\n"

GDB_WRAPPER = """#!/bin/sh
# Soak stand-in for the Xtensa GDB: the host's GDB, which debugs the host-built firmware.
exec gdb "$@"
"""


@dataclasses.dataclass
class Variant:
    name: str
    elf: bytes
    line: int  # of the statement in triggered(), where the breakpoint goes


class SetupError(Exception):
    pass


def run_tool(args, cwd=None):
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise SetupError(f"{' '.join(map(str, args))} failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def section_bytes(elf, section, work):
    out = os.path.join(work, "section.bin")
    run_tool(["objcopy", "-O", "binary", f"--only-section={section}", elf, out])
    with open(out, "rb") as f:
        return f.read()


def check_layout(lines, line):
    """The shift must land the plain breakpoint line on the comment above the statement in the
    shifted variant, and the shifted one past the end of the plain variant."""
    above = lines[line - 1 - SHIFT_LINES:line - 1]
    if len(lines) >= line + SHIFT_LINES or not all(l.lstrip().startswith(("/*", "*")) for l in above):
        raise SetupError("the firmware's layout would not show a GDB that kept the other variant")


def build_variants(work):
    """Two builds of the firmware whose line numbers differ and whose code is the same."""
    sources = {"plain": FIRMWARE_SOURCE, "shifted": SHIFT_COMMENT * SHIFT_LINES + FIRMWARE_SOURCE}
    variants, elves = {}, {}
    for name, text in sources.items():
        folder = os.path.join(work, "firmware-" + name)
        os.makedirs(folder)
        with open(os.path.join(folder, "trigger.c"), "w") as f:
            f.write(text)
        # Without a build ID: GDB would see that the uploaded image is not the program that
        # gdbserver runs and load that program's symbols in its place.
        run_tool(["cc", "-g", "-O0", "-Wl,--build-id=none", "-o", "main.elf", "trigger.c"], cwd=folder)
        elves[name] = os.path.join(folder, "main.elf")
        line = next(n for n, l in enumerate(text.splitlines(), 1) if BREAKPOINT_MARK in l)
        with open(elves[name], "rb") as f:
            variants[name] = Variant(name, f.read(), line)
    check_layout(sources["plain"].splitlines(), variants["plain"].line)
    for section in (".text", ".rodata"):
        if section_bytes(elves["plain"], section, work) != section_bytes(elves["shifted"], section, work):
            raise SetupError(f"the two firmware variants differ in {section}; the soak needs one program")
    # gdbserver runs a copy without debug information, as a chip holds none: GDB's lines can
    # only come from the uploaded image.
    program = os.path.join(work, "firmware")
    run_tool(["objcopy", "--strip-debug", elves["plain"], program])
    return variants, program


# ---------------------------------------------------------------------------------------------
# Processes

def die_with_parent():
    # A soak killed outright (SIGKILL) must not leave a bridge or a gdbserver behind.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(args, cwd, log_path, env=None):
    with open(log_path, "ab") as log:
        # A session of its own: Ctrl-C reaches only the soak, which then ends everything in order.
        return subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                preexec_fn=die_with_parent)


def live_children(pid):
    kids = []
    for path in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            with open(path) as f:
                kids += [int(word) for word in f.read().split()]
        except OSError:
            pass
    return [kid for kid in kids if process_state(kid) not in (None, "Z")]


def stat_fields(pid):
    """/proc/PID/stat from the state on (the name in front may hold blanks), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def process_state(pid):
    fields = stat_fields(pid)
    return fields[0] if fields else None


def identity(pid):
    """The process's start time: with the pid it names one process, even once pids are reused."""
    fields = stat_fields(pid)
    return (pid, fields[19]) if fields and fields[0] != "Z" else None


def still_running(ident):
    return ident is not None and identity(ident[0]) == ident


def tracer_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("TracerPid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def stop_process(proc, grace=10.0):
    """SIGTERM, then SIGKILL after `grace` seconds. Returns the exit status, None if killed."""
    if proc.poll() is not None:
        return proc.returncode
    proc.terminate()
    try:
        return proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def kill_if_running(ident):
    if still_running(ident):
        try:
            os.kill(ident[0], signal.SIGKILL)
        except ProcessLookupError:
            pass


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def tail(path, lines):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError as e:
        return f"({path}: {e})"
    return "\n".join(text.splitlines()[-lines:])


class TargetServer:
    """The stand-in for OpenOCD and the board: gdbserver on 127.0.0.1:3334 running the firmware,
    behind the relay (examples/demo-firmware/debug_server.py) on 127.0.0.1:3333, which answers
    GDB's `monitor reset halt` as OpenOCD does and connects to gdbserver anew for every GDB
    connection.

    GDB's `quit` kills the program (gdbserver started it, so GDB kills it rather than detach).
    gdbserver then goes on listening, as GDB came with `target extended-remote`, but without a
    program, and `--multi` would not help: it leaves starting one to GDB's `run`, which the
    bridge never sends. So after a `quit`, once the program is gone or no longer traced by
    gdbserver, the soak replaces that gdbserver with a new one running a new program, which the
    GDB that the next upload starts finds halted at its entry, as the first GDB did.

    The server also goes away and comes back (go_away, come_back), from the main thread or from
    a timer while a request is outstanding: hence the lock."""

    def __init__(self, work, program, trigger, relay_script):
        self.work, self.program, self.trigger, self.relay_script = work, program, trigger, relay_script
        self.log = os.path.join(work, "gdbserver.log")
        self.relay_log = os.path.join(work, "relay.log")
        self.relay_events = os.path.join(work, "relay-events.txt")
        # Every packet between GDB and the server: what a kept folder needs to show which answer
        # GDB took for which request.
        self.relay_trace = os.path.join(work, "relay-trace.txt")
        # How the relay misbehaves, read again by the relay when it changes; a relay started
        # again reads it too.
        self.relay_control = os.path.join(work, "relay-control.json")
        self.misbehaviour = {}
        self.proc = None
        self.relay = None
        self.started = 0
        self.lock = threading.RLock()
        self.up = False  # both run, as far as the soak is concerned
        # Every firmware program ever started, so that none outlives the soak: one whose
        # gdbserver was killed is no longer its child.
        self.programs = []

    def program_pid(self):
        kids = live_children(self.proc.pid) if self.proc and self.proc.poll() is None else []
        return kids[0] if kids else None

    def serving(self):
        with self.lock:
            pid = self.program_pid()
            return pid is not None and tracer_of(pid) == self.proc.pid

    def relay_alive(self):
        return self.relay is not None and self.relay.poll() is None

    def gdbserver_alive(self):
        return self.proc is not None and self.proc.poll() is None

    @staticmethod
    def wait_listening(proc, log, size_before, what):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            with open(log, "rb") as f:
                f.seek(size_before)
                if b"Listening on port" in f.read():
                    return
            if proc.poll() is not None:
                raise SetupError(f"{what} ended at once:\n" + tail(log, 20))
            time.sleep(0.05)
        raise SetupError(f"{what} did not listen within 15 s:\n" + tail(log, 20))

    def start(self):
        """gdbserver with a new program, and the relay unless it runs already."""
        with self.lock:
            with open(self.log, "a") as f:
                f.write(f"--- soak: gdbserver start {self.started + 1}\n")
            size_before = os.path.getsize(self.log)
            self.proc = spawn(["gdbserver", f"127.0.0.1:{GDBSERVER_PORT}", self.program, self.trigger],
                              self.work, self.log)
            self.started += 1
            self.wait_listening(self.proc, self.log, size_before, "gdbserver")
            if self.program_pid() is None:
                raise SetupError("gdbserver runs no program:\n" + tail(self.log, 20))
            self.programs.append(identity(self.program_pid()))
            if not self.relay_alive():
                with open(self.relay_log, "a") as f:
                    f.write("--- soak: relay start\n")
                size_before = os.path.getsize(self.relay_log)
                self.relay = spawn([sys.executable, "-u", self.relay_script, str(TARGET_PORT),
                                    str(GDBSERVER_PORT), "--events", self.relay_events,
                                    "--trace", self.relay_trace, "--control", self.relay_control],
                                   self.work, self.relay_log)
                self.wait_listening(self.relay, self.relay_log, size_before, "the relay")
            self.up = True

    def misbehave(self, **settings):
        """Changes the relay's misbehaviour (hang_until, memory_delay_ms): see its --control."""
        with self.lock:
            self.misbehaviour.update(settings)
            part = self.relay_control + ".part"
            with open(part, "w") as f:
                json.dump(self.misbehaviour, f)
            os.replace(part, self.relay_control)  # the relay never reads half a file
            with open(self.log, "a") as f:
                f.write(f"--- soak: the relay misbehaves: {json.dumps(self.misbehaviour)}\n")
        # The relay looks every 50 ms.
        time.sleep(0.2)

    def ensure(self):
        with self.lock:
            if not self.serving():
                self.stop_gdbserver()
                self.start()

    def go_away(self, what):
        """What an unplugged board or a closed OpenOCD does: "all" (both go), "relay" (nothing
        listens on 3333 any more) or "gdbserver" (the relay still takes GDB's connection but
        reaches nothing behind it, as OpenOCD without a chip)."""
        with self.lock:
            self.up = False
            with open(self.log, "a") as f:
                f.write(f"--- soak: the server goes away ({what})\n")
            if what in ("all", "gdbserver"):
                self.stop_gdbserver(sig=signal.SIGKILL)
            if what in ("all", "relay"):
                self.stop_relay()

    def come_back(self):
        """A new gdbserver with a new copy of the program, and the relay if it was gone."""
        with self.lock:
            self.stop_gdbserver(sig=signal.SIGKILL)
            self.start()

    def stop_gdbserver(self, sig=signal.SIGTERM):
        if self.proc is None:
            return
        program = identity(self.program_pid()) if self.program_pid() else None
        if sig == signal.SIGKILL and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        else:
            stop_process(self.proc, grace=5)
        kill_if_running(program)  # gdbserver ends it, unless it no longer controlled it

    def stop_relay(self):
        if self.relay is not None:
            stop_process(self.relay, grace=5)

    def stop(self):
        with self.lock:
            self.stop_gdbserver()
            self.stop_relay()
            for ident in self.programs:
                kill_if_running(ident)


class Bridge:
    def __init__(self, work, binary, repo):
        self.folder = os.path.join(work, "debug-bridge")
        self.log = os.path.join(self.folder, "debug-bridge.log")
        self.output = os.path.join(work, "bridge-output.txt")
        self.proc = None
        self.make_folder(work, binary, repo)

    def make_folder(self, work, binary, repo):
        tools = os.path.join(work, "demo-tools")
        gdb_bin = os.path.join(tools, "xtensa-esp-elf-gdb", "bin")
        os.makedirs(gdb_bin)
        os.makedirs(os.path.join(tools, "openocd-esp32"))
        with open(os.path.join(tools, "openocd-esp32", "README.txt"), "w") as f:
            f.write("Soak payload: no OpenOCD here; gdbserver stands in for it on port 3333.\n")
        wrapper = os.path.join(gdb_bin, "xtensa-esp32-elf-gdb")
        with open(wrapper, "w") as f:
            f.write(GDB_WRAPPER)
        os.chmod(wrapper, 0o755)
        os.makedirs(self.folder)
        run_tool(["cmake", f"-DOPENOCD_DIR={os.path.join(tools, 'openocd-esp32')}",
                  f"-DGDB_DIR={os.path.join(tools, 'xtensa-esp-elf-gdb')}",
                  f"-DOUTPUT={os.path.join(self.folder, 'dependencies.zip')}",
                  "-P", os.path.join(repo, "packaging", "make_payload.cmake")])
        shutil.copy2(binary, os.path.join(self.folder, "debug-bridge"))
        for settings in ("allowed_origins.txt", "bridge_settings.txt"):
            shutil.copy2(os.path.join(repo, "debug_bridge", settings), self.folder)

    def start(self):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.proc = spawn(["./debug-bridge"], self.folder, self.output, env)
        deadline = time.monotonic() + 60
        while not port_open(BRIDGE_PORT):
            if self.proc.poll() is not None:
                raise SetupError(f"debug-bridge ended at start (status {self.proc.returncode}):\n"
                                 + tail(self.output, 20))
            if time.monotonic() > deadline:
                raise SetupError("debug-bridge did not listen on 8765 within 60 s:\n" + tail(self.output, 20))
            time.sleep(0.1)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def gdb_pids(self):
        """The bridge's child processes: its GDB (the payload's wrapper execs the host's gdb)."""
        return live_children(self.proc.pid) if self.alive() else []

    def stop(self):
        """Ends the bridge the way Ctrl-C does; returns its exit status (None when it had to be
        killed) and the GDB processes that outlived it, which are then killed."""
        if self.proc is None:
            return None, []
        gdbs = [identity(pid) for pid in self.gdb_pids()]
        status = stop_process(self.proc, grace=15)
        deadline = time.monotonic() + 5
        while any(map(still_running, gdbs)) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = [ident for ident in gdbs if still_running(ident)]
        for ident in left:
            kill_if_running(ident)
        return status, [pid for pid, _ in left]


# ---------------------------------------------------------------------------------------------
# What the soak knows of the bridge and the target. Only the actions decide it (a reply that
# differs from what they predict ends the run), so a seed always gives the same actions.
#
# The trigger file exists only while a STEP_OVER waits: so triggered() runs, and the breakpoint
# can be hit, only then, and a run started otherwise goes on until the bridge halts it.

@dataclasses.dataclass
class Model:
    variants: dict
    gdb: str = "none"               # "none" before the first upload, "up", or "quit"
    variant: str = "plain"          # the variant of the last upload of main.elf that succeeded
    breakpoint: Optional[bool] = False  # one on the line in triggered(); None: may be gone
    # The target stands on it, so GDB's "clear" deletes it. None: it does, but after a reload GDB
    # may have forgotten where the target stopped, and "clear" then deletes nothing.
    at_breakpoint: Optional[bool] = False
    running: bool = False           # surely runs: a typed "c" and nothing since halted it
    gdb_pid: Optional[int] = None
    expect_new_gdb: bool = False    # a `quit` ended GDB: the next upload must start another
    server: str = "up"              # the debugger server on 3333: "up", or how it went away
    lost_under_gdb: bool = False    # the server went away while this GDB ran
    hanging: bool = False           # the server is up but answers nothing
    memory_delay_ms: int = 0        # the server answers each memory read this late
    # An upload of main.elf whose content was refused left it empty: GDB, which reads the image
    # again when it connects, cannot connect anew until a good upload.
    elf_damaged: bool = False

    def line(self):
        return self.variants[self.variant].line

    def debug_replies(self, when_up):
        """The replies to a debug request, given those it may give while GDB runs."""
        if self.gdb == "none":
            return [NO_ELF]
        if self.gdb == "quit":
            return [GENERIC]
        return list(when_up)


@dataclasses.dataclass
class Action:
    kind: str
    label: str
    message: object  # str (a text frame) or bytes (a binary frame); None: no message (the server)
    allowed: list
    bound: float = ACTION_BOUND
    before: Optional[Callable] = None
    after: Optional[Callable] = None  # once the reply passed
    check: Optional[Callable] = None  # () -> failure text or None, once the reply passed
    # A change of the server while the request is outstanding: after this many seconds, or at
    # once after the reply if that came first, so that a seed always leaves the same state.
    during: Optional[tuple] = None  # (delay, what it does, label)
    # With a server that went away during the request: the reply comes this soon after the loss.
    after_loss_bound: Optional[float] = None
    # What GDB's words in the reply may hold: memory dump lines, and `$K = V` lines with this V
    # (none when None). When the reply is a success, they must hold such a line.
    dump: bool = False
    value: Optional[str] = None


def debug_message(rng, text, output=None):
    """A debug request; one in three asks for GDB's words ("output": true), and some say false,
    which must change nothing. output=True always asks."""
    message = {"type": "DEBUG_REQUEST", "action": text}
    ask = 0.0 if output else rng.random()
    if ask < 1 / 3:
        message["output"] = True
    elif ask < 0.4:
        message["output"] = False
    return json.dumps(message, ensure_ascii=rng.random() < 0.5)


def asks_for_output(message):
    try:
        return isinstance(message, str) and json.loads(message).get("output") is True
    except (ValueError, AttributeError):
        return False


def transfer_message(files):
    return json.dumps({"type": "FILE_TRANSFER",
                       "filebuffers": [{"filename": n, "encoded_content": c} for n, c in files]})


class Soak:
    """Makes actions: each with the replies it may give in the model's state, and what it
    changes there once it has been answered."""

    def __init__(self, rng, model, bridge, target, trigger, misbehave=True):
        self.rng, self.model, self.bridge, self.target, self.trigger = rng, model, bridge, target, trigger
        self.misbehave = misbehave
        self.pending = collections.deque()  # makers of follow-ups, which come before random ones
        self.timer = None
        self.returning = False  # the server comes back while the action being made is outstanding
        # A hang: actions still to meet it, when it began (time.monotonic()), its least length,
        # and the makers of actions that must wait until it is over.
        self.hang_left = 0
        self.hang_began = 0.0
        self.hang_length = 0.0
        self.after_hang = []
        self.slow_left = 0  # actions still to meet slow memory reads
        self.numbers = set()  # the values of `print N` so far, each used once
        self.counts = collections.Counter()  # misbehaviours, for the summary

    # --- uploads --------------------------------------------------------------------------

    def upload(self, extra=False, again=None):
        m, rng = self.model, self.rng
        name = again or rng.choice(sorted(m.variants))
        files = [("main.elf", base64.b64encode(m.variants[name].elf).decode())]
        extra_file = None
        if extra:
            extra_name = rng.choice(["notes.txt", "sdkconfig", "partitions ж.csv", "app.map"])
            extra_file = (extra_name, bytes(rng.randrange(256) for _ in range(rng.randrange(2000))))
            files.insert(rng.randrange(2), (extra_name, base64.b64encode(extra_file[1]).decode()))
        starts_gdb = m.gdb != "up"
        switches = m.gdb == "up" and m.variant != name
        # GDB that has not yet found its connection gone reads the target for the new image,
        # finds the connection closed and fails the load; the page sends it again, which GDB,
        # now without a target, must load. A hung server fails the read as well; the page sends
        # the image again once the hang is over. A GDB that starts meanwhile must start all the
        # same: its connect is given up, and the next START connects.
        hung = m.hanging
        may_fail = not starts_gdb and again is None and (m.server != "up" or self.returning or hung)

        def after():
            if starts_gdb:
                # A new GDB: connected to a new program, halted where the program starts.
                m.breakpoint = m.at_breakpoint = False
                m.lost_under_gdb = False
            elif m.at_breakpoint:
                m.at_breakpoint = None
            m.running = False  # a bridge may halt the target to reload the image
            m.gdb, m.variant = "up", name
            m.elf_damaged = False
            if switches:
                # GDB sets breakpoints again by their line in the new image, where that line is
                # other code: a matter of GDB, not of the bridge. The soak removes them.
                self.pending.append(self.delete)
            if starts_gdb and m.expect_new_gdb:
                self.pending.append(self.probe)
            if may_fail and hung:
                self.after_hang.append(lambda: self.upload(again=name))
            elif may_fail:
                self.pending.appendleft(lambda: self.upload(again=name))

        def check():
            if extra_file is None or may_fail:
                return None  # an upload that may fail need not have stored it
            path = os.path.join(self.bridge.folder, "debug", extra_file[0])
            try:
                with open(path, "rb") as f:
                    stored = f.read()
            except OSError as e:
                return f"the extra file was not stored: {e}"
            return None if stored == extra_file[1] else f"{path} does not hold what was uploaded"

        label = f"upload {name}" + (f" + {extra_file[0]}" if extra_file else "") + (" again" if again else "") \
            + (" (the server hangs)" if hung else "")
        return Action("upload_extra" if extra else "upload", label, transfer_message(files),
                      [TRANSFERRED, GENERIC] if may_fail else [TRANSFERRED], UPLOAD_BOUND,
                      after=after, check=check)

    def upload_invalid(self):
        good = base64.b64encode(self.model.variants["plain"].elf[:300]).decode()
        # The decoder skips ASCII that is no Base64 (line breaks, say); it refuses other text and
        # a wrong number of characters.
        forms = [
            ("main.elf with text that is not ASCII", transfer_message([("main.elf", good[:40] + "é" + good[40:])])),
            ("main.elf with a character too many", transfer_message([("main.elf", good + "A")])),
            ("bad padding in a side file", transfer_message([("side.bin", "QUJDRA=")])),
            ("a path as file name", transfer_message([("../outside.elf", good)])),
            ("content that is no text", json.dumps({"type": "FILE_TRANSFER", "filebuffers": [
                {"filename": "main.elf", "encoded_content": 12345}]})),
            ("filebuffers not a list", json.dumps({"type": "FILE_TRANSFER", "filebuffers": "main.elf"})),
            ("no filebuffers", json.dumps({"type": "FILE_TRANSFER"})),
        ]
        label, message = self.rng.choice(forms)

        def after():
            if "main.elf" in label:
                self.model.elf_damaged = True

        return Action("upload_invalid", "invalid upload: " + label, message, [GENERIC],
                      after=after)

    # --- debug actions ----------------------------------------------------------------------

    def debug(self, kind, text, when_up, after=None, reaches_gdb=True, when_down=None, bound=ACTION_BOUND,
              output=None):
        """A debug request. One that reaches GDB finds the target halted by the bridge if it ran.
        when_up: its replies while the server is up; when_down: while it is away (the same when
        None). While the server hangs, one that reaches GDB may fail as well, and must be
        answered within the hang's bound."""
        m = self.model
        allowed = m.debug_replies(self.by_server(when_up, when_down))
        hung = m.hanging and reaches_gdb and m.gdb == "up"
        if hung:
            allowed = allowed + [GENERIC] if GENERIC not in allowed else allowed
            bound = HANG_BOUND

        def after_reply():
            if m.gdb != "up":
                return
            if reaches_gdb:
                m.running = False
            if hung and m.at_breakpoint:
                m.at_breakpoint = None  # GDB may have lost its frame
            if after is not None:
                after()

        return Action(kind, repr(text) + (" (the server hangs)" if hung else ""),
                      debug_message(self.rng, text, output), allowed, bound, after=after_reply)

    # --- the server -------------------------------------------------------------------------

    def by_server(self, when_up, when_down):
        """The replies in the server's state; both kinds while it comes back during the action."""
        when_down = when_up if when_down is None else when_down
        if self.returning:
            both = list(when_up) + list(when_down)
            return [a for i, a in enumerate(both) if a not in both[:i]]
        return when_up if self.model.server == "up" else when_down

    def needs_target_bound(self, bound):
        """The bound of an action that needs the target: short while no server is up or the
        server hangs."""
        m = self.model
        if m.hanging and m.gdb == "up":
            return HANG_BOUND
        if m.server == "up" or self.returning or m.gdb != "up":
            return bound
        return NO_SERVER_BOUND + (2 * RELAY_HOLD if m.server == "gdbserver" else 0)

    def note_loss(self, what):
        m = self.model
        m.server, m.running = what, False
        m.lost_under_gdb = True
        # The program is gone, but GDB may not know yet and still show the frame it had.
        if m.at_breakpoint is not False:
            m.at_breakpoint = None

    def note_return(self, during, hung=False):
        m = self.model
        # A new program, halted at its entry, once GDB connects: the next START connects it. An
        # action during the come-back may have connected and run it already.
        m.server, m.running = "up", False
        m.at_breakpoint = None if during else False
        if hung:
            self.note_hang()  # its end brings the START
        else:
            self.pending.append(self.reset_after_return)

    def server_goes(self):
        what = self.rng.choice(SERVER_LOSS_KINDS)
        return Action("server_away", f"the server goes away ({what})", None, [],
                      before=lambda: self.target.go_away(what), after=lambda: self.note_loss(what))

    def server_returns(self, hung=False):
        if not hung:
            return Action("server_back", "the server comes back", None, [],
                          before=self.target.come_back, after=lambda: self.note_return(False))
        self.draw_hang()

        def before():
            self.hang_starts()
            self.target.come_back()

        return Action("server_back_hung", f"the server comes back hung ({self.hang_label()})", None, [],
                      before=before, after=lambda: self.note_return(False, hung=True))

    # --- misbehaviour -----------------------------------------------------------------------

    def draw_hang(self):
        self.hang_length = self.rng.uniform(*HANG_LENGTH_RANGE)
        self.hang_left = self.rng.randint(*HANG_ACTIONS_RANGE)

    def hang_label(self):
        return f"for {self.hang_length:.1f} s at least, {self.hang_left} action(s)"

    def hang_starts(self):
        self.hang_began = time.monotonic()
        self.target.misbehave(hang_until=time.time() + HANG_UNTIL_ENDED)

    def note_hang(self):
        m = self.model
        m.hanging = True
        self.counts["hangs"] += 1

    def server_hangs(self):
        """The server hangs while GDB is connected to it: after a START, so that the target is
        surely halted (a running target's stop is no answer GDB waits for: a STEP_OVER would
        rightly wait its full 30 s)."""
        m = self.model
        self.draw_hang()
        hang = Action("server_hangs", f"the server hangs ({self.hang_label()})", None, [],
                      before=self.hang_starts, after=self.note_in_session_hang)
        if m.gdb != "up":
            return hang
        self.pending.append(lambda: hang)
        return self.debug("reset_before_hang", "START", [HALTED])

    def note_in_session_hang(self):
        # The START before it reached the target: GDB's connection works, so a GDB that ends
        # now is not GDB's doing after a lost server (see Runner.gdb_ended_after_server_loss).
        self.model.lost_under_gdb = False
        self.note_hang()

    def server_recovers(self):
        m = self.model

        def before():
            left = self.hang_began + self.hang_length - time.monotonic()
            if left > 0:
                time.sleep(left)
            self.target.misbehave(hang_until=0)

        def after():
            m.hanging, m.running = False, False
            if m.at_breakpoint:
                m.at_breakpoint = None
            if m.gdb == "up":
                self.pending.append(self.reset_after_hang)
            self.pending.extend(self.after_hang)
            self.after_hang = []

        return Action("server_recovers", "the server answers again", None, [], before=before, after=after)

    def reset_after_hang(self):
        # GDB is still the same and usable: it reaches the target again, connecting anew if the
        # bridge gave up its connect or GDB dropped the connection.
        return self.debug("reset_after_hang", "START", self.connect_replies())

    def reads_slow(self):
        m = self.model
        delay = self.rng.randint(*SLOW_DELAY_RANGE_MS)
        self.slow_left = self.rng.randint(*SLOW_ACTIONS_RANGE)

        def after():
            m.memory_delay_ms = delay
            self.counts["slow memory reads"] += 1

        return Action("reads_slow", f"memory reads take {delay} ms ({self.slow_left} actions)", None, [],
                      before=lambda: self.target.misbehave(memory_delay_ms=delay), after=after)

    def reads_fast(self):
        m = self.model

        def after():
            m.memory_delay_ms = 0

        return Action("reads_fast", "memory reads are quick again", None, [],
                      before=lambda: self.target.misbehave(memory_delay_ms=0), after=after)

    def misbehaviour(self):
        """The change of the server's misbehaviour due before the next action, or None."""
        m, rng = self.model, self.rng
        if m.hanging:
            if self.hang_left == 0:
                return self.server_recovers()
            self.hang_left -= 1
            return None
        if m.memory_delay_ms:
            if self.slow_left == 0:
                return self.reads_fast()
            self.slow_left -= 1
        elif m.server == "up" and rng.random() < SLOW_CHANCE:
            return self.reads_slow()
        if m.server == "up" and rng.random() < HANG_CHANCE:
            return self.server_hangs()
        return None

    def long_dump(self):
        """A memory dump that prints a line for every few words read: over slow reads it outlasts
        the command limit while GDB keeps printing, and over a hung server it prints nothing.
        A `print N` follows, whose answer must be its own."""
        m = self.model
        bound = LONG_COMMAND_BOUND if m.memory_delay_ms else ACTION_BOUND
        # Past the stack's end, or cut at its bound, it fails.
        action = self.debug("long_dump", self.rng.choice(LONG_DUMPS), [EMPTY, GENERIC], bound=bound)
        action.dump = True
        self.counts["long dumps"] += 1
        self.pending.appendleft(lambda: self.print_number(after_dump=True))
        return action

    def print_number(self, after_dump=False):
        """`print N` with an N not printed before, asking for GDB's words. After a dump that may
        have been cut, it may fail, but never show the dump's lines or another number."""
        n = self.rng.randrange(1000, 10**9)
        while n in self.numbers:
            n += 1
        self.numbers.add(n)
        action = self.debug("print_number", f"print {n}", [EMPTY, GENERIC] if after_dump else [EMPTY],
                            output=True)
        action.value = str(n)
        return action

    def reset_after_return(self):
        # "No success reply without a target" has its counterpart: with the server back, the
        # next action that needs the target connects GDB again.
        return self.debug("reset_after_return", "START", self.connect_replies())

    def connect_replies(self):
        """A START that connects GDB anew: it succeeds unless main.elf is damaged."""
        return [HALTED, GENERIC] if self.model.elf_damaged else [HALTED]

    def return_during(self, action):
        delay = self.rng.uniform(*RETURN_DELAY_RANGE)
        after = action.after

        def after_both():
            if after is not None:
                after()
            self.note_return(True)

        action.during = (delay, self.target.come_back, "the server comes back")
        action.after = after_both
        action.label += f"; the server comes back after {delay:.1f} s"
        return action

    def probe(self):
        action = self.debug("probe", "print 1", [EMPTY])
        action.value = "1"
        return action

    def reset(self):
        # The relay answers "monitor reset halt" as OpenOCD does, without resetting anything:
        # the target stays where it is. No success without a server, nor from a hung one.
        return self.debug("reset", self.rng.choice(["START", "RESTART", "STOP"]),
                          [GENERIC] if self.model.hanging else [HALTED],
                          when_down=[GENERIC], bound=self.needs_target_bound(ACTION_BOUND))

    def add_breakpoint(self, typed=False):
        m = self.model
        line = m.line()
        text = f"break trigger.c:{line}" if typed else f"ADD_BREAKPOINT_trigger.c:{line}"

        away = m.server != "up" or self.returning or m.hanging

        def after():
            # Without a server GDB sets it in the image. But GDB that has not yet found its
            # connection gone reads the target for it, finds the connection closed, and sets none;
            # a hung server makes the read fail, or the bridge gives the command up.
            m.breakpoint = True if not away or m.breakpoint is True else None

        return self.debug("break_typed" if typed else "add_breakpoint", text, [ADDED], after,
                          when_down=[ADDED, GENERIC])

    def delete(self):
        m = self.model
        hung = m.hanging

        def after():
            # Behind a command that waits for the hung server, it may be given up.
            m.breakpoint = None if hung and m.breakpoint is not False else False

        return self.debug("delete", "delete", [EMPTY], after)

    def clear(self):
        m = self.model
        hung = m.hanging

        def after():
            # GDB's "clear" deletes the breakpoints on the line where the target stands.
            if hung and m.breakpoint is not False:
                m.breakpoint = None
            elif m.at_breakpoint is True:
                m.breakpoint = False
            elif m.at_breakpoint is None and m.breakpoint is not False:
                m.breakpoint = None

        # Without a target GDB may have no frame, and then no line to clear.
        return self.debug("clear", "clear", [CLEARED], after, when_down=[CLEARED, GENERIC])

    def run(self):
        m = self.model

        def after():
            # From the breakpoint GDB first steps over it; an action right after halts the
            # target there or a few instructions on, maybe still on its line, where "clear"
            # would delete it.
            m.running = True
            m.at_breakpoint = None if m.at_breakpoint is not False else False

        # Without a server: GDB refuses to run no program, or one whose connection it has not yet
        # found closed may take the run at first.
        return self.debug("run", self.rng.choice(["c", "c&", "continue &"]), [EMPTY], after,
                          when_down=[EMPTY, GENERIC])

    def step(self):
        m = self.model
        text = self.rng.choice(["next", "step", "finish"])

        def after():
            m.at_breakpoint = False
            # In main a step ends within milliseconds (the loop sleeps 10 ms a round), well
            # before the next action, which may be a STEP_OVER that would wait for it; one from
            # the dynamic loader's entry, where a new program waits, runs on. Slow memory reads
            # slow it down.
            time.sleep(STEP_SETTLE + STEP_READS * m.memory_delay_ms / 1000)

        # "finish" in the outermost frame is an error of GDB's.
        return self.debug("step", text, [EMPTY, GENERIC] if text == "finish" else [EMPTY], after,
                          when_down=[EMPTY, GENERIC])

    def interrupt(self):
        """Mostly while a typed "c" runs the target, as a user stops it; sometimes at a halted
        target, where the bridge's halt must not pass it on (gdbserver would keep the SIGINT for
        the program and GDB an interrupt it waits for, and the next run would end at once)."""
        text = self.rng.choice(["interrupt", "-exec-interrupt"])
        # At a halted target a bridge may call it an error.
        return self.debug("interrupt", text, [EMPTY] if self.model.running else [EMPTY, GENERIC],
                          when_down=[EMPTY, GENERIC])

    def mi_command(self):
        text = self.rng.choice(["-data-evaluate-expression 1", "-stack-info-frame"])
        # A frame needs a target ("No registers."), unless GDB still holds one it has not found gone.
        return self.debug("mi", text, [EMPTY], when_down=[EMPTY, GENERIC] if "frame" in text else None)

    def blank(self):
        return self.debug("blank", self.rng.choice(["", "   "]), [EMPTY, GENERIC])

    def block(self):
        text = self.rng.choice(["if 1", "while 1", "define x", "commands", "python", "document x"])
        return self.debug("block", text, [GENERIC], reaches_gdb=False)

    def host_route(self):
        """A command that would reach this computer rather than the target: the bridge refuses it
        before GDB sees it, so nothing is made and a running target runs on."""
        marker = os.path.join(self.bridge.folder, "host-route-marker")
        text = self.rng.choice([
            f"shell touch {marker}", f"!touch {marker}", f"| print 1 | touch {marker}",
            f"python open('{marker}', 'w')", f"dump binary value {marker} 1",
            f"thread apply all shell touch {marker}", f"monitor exec touch {marker}",
            f"-interpreter-exec console \"shell touch {marker}\"", "run", "start",
        ])
        action = self.debug("host_route", text, [GENERIC], reaches_gdb=False)

        def check():
            return f"{marker} was made" if os.path.exists(marker) else None

        action.check = check
        return action

    def garbage_action(self):
        """Text that is no GDB command: it starts with a word GDB does not know, which the bridge
        refuses before GDB sees it (so nothing of it can run: no shell escape, no `quit`)."""
        rng = self.rng
        head = rng.choice(["zzq", "ж", "€uro", "\u00e9t\u00e9", "\u4e2d\u6587", "\U0001F41B"])
        alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~жé中€\U0001F41B"
        body = "".join(rng.choice(alphabet) for _ in range(rng.randrange(60)))
        if rng.random() < 0.2:
            where = rng.randrange(len(body) + 1)
            body = body[:where] + rng.choice(["\n", "\r", "\r\n"]) + body[where:]
        return self.debug("garbage_action", head + body, [GENERIC], reaches_gdb=False)

    def garbage_message(self):
        rng = self.rng
        no_action = NO_ELF if self.model.gdb == "none" else GENERIC
        text = "".join(rng.choice("{}[]\":,abc 0123456789\\жé中\U0001F41B") for _ in range(rng.randrange(1, 80)))
        forms = [
            ("random text", text, [GENERIC]),
            ("invalid JSON", '{"type": "DEBUG_REQUEST", "action": "print 1"', [GENERIC]),
            ("a JSON array", '["DEBUG_REQUEST", "print 1"]', [GENERIC]),
            ("a JSON string", '"DEBUG_REQUEST"', [GENERIC]),
            ("no type", json.dumps({"action": "print 1"}), [GENERIC]),
            ("an unknown type", json.dumps({"type": rng.choice(["DEBUG", "debug_request", "ж", ""]),
                                            "action": "print 1"}), [UNKNOWN_TYPE]),
            ("no action", json.dumps({"type": "DEBUG_REQUEST"}), [no_action]),
            ("an action that is no text", json.dumps({"type": "DEBUG_REQUEST", "action": 7}), [no_action]),
            ("random bytes", bytes(rng.randrange(256) for _ in range(rng.randrange(1, 80))), [GENERIC]),
        ]
        label, message, replies = rng.choice(forms)
        return Action("garbage_message", "garbage: " + label, message, replies)

    def quit(self):
        m, target = self.model, self.target

        def after():
            m.gdb, m.expect_new_gdb = "quit", True
            if m.server != "up":
                return  # a new program comes with the server
            # GDB kills the program as it leaves; give it a moment, then serve a new one.
            deadline = time.monotonic() + 10
            while target.serving() and time.monotonic() < deadline:
                time.sleep(0.1)
            target.ensure()

        # GDB may leave before it answers.
        return self.debug("quit", "quit", [EMPTY, GENERIC], after)

    def step_over(self):
        m, rng = self.model, self.rng
        mode = rng.choices(["before", "delayed", "none"], [5, 4, 1])[0]
        delay = rng.uniform(*TRIGGER_DELAY_RANGE) if mode == "delayed" else 0.0
        # The replies, and whether the target then stands on the breakpoint.
        if m.hanging:
            # GDB's run goes nowhere until the hang ends, which no action outlasts.
            when_up, stands = [GENERIC], None
        elif m.breakpoint is False or mode == "none":
            when_up, stands = [GENERIC], False  # nothing stops the target: the 30 s wait ends
        elif m.breakpoint is None:
            when_up, stands = [hit(m.line()), GENERIC], None
        else:
            # Whether the target was halted (the bridge runs it) or runs already after a typed
            # "c" (the bridge waits for that run), the trigger makes it reach the breakpoint.
            when_up, stands = [hit(m.line())], True

        def before():
            if mode == "before":
                self.make_trigger()
            elif mode == "delayed":
                self.timer = threading.Timer(delay, self.make_trigger)
                self.timer.start()

        if self.returning:
            stands = None  # it may have connected to the new program and reached the breakpoint
        elif m.server != "up":
            stands = m.at_breakpoint  # it fails at once: GDB shows what it showed
        # The server may go away while the bridge waits for the target's stop.
        loss = None
        if m.server == "up" and not self.returning and not m.hanging \
                and rng.random() < LOSS_DURING_STEP_OVER_CHANCE:
            loss = (rng.choice(SERVER_LOSS_KINDS), rng.uniform(*LOSS_DELAY_RANGE))
            when_up = [r for r in when_up if r != GENERIC] + [GENERIC]

        def after():
            if m.gdb == "up":
                # From what was expected rather than from the reply, so that a seed always gives
                # the same actions.
                m.running, m.at_breakpoint = False, stands
            if loss is not None:
                self.note_loss(loss[0])

        label = "STEP_OVER, trigger " + (f"after {delay:.1f} s" if mode == "delayed" else mode)
        if m.hanging:
            label += " (the server hangs)"
        allowed = m.debug_replies(self.by_server(when_up, [GENERIC]))
        # A hung server keeps the run's request without a word, which GDB takes for a run that
        # started: only the bridge's wait for a stop and its halt end the request then.
        bound = STEP_OVER_BOUND if m.hanging and m.gdb == "up" else \
            self.needs_target_bound(STEP_OVER_BOUND)
        action = Action("step_over", label, debug_message(rng, "STEP_OVER"), allowed, bound,
                        before, after)
        if loss is not None:
            what, at = loss
            action.during = (at, lambda: self.target.go_away(what), f"the server goes away ({what})")
            action.after_loss_bound = LOSS_BOUND
            action.label += f"; the server goes away ({what}) after {at:.1f} s"
        return action

    def make_trigger(self):
        with open(self.trigger, "w"):
            pass

    def end_trigger(self):
        """After a STEP_OVER: no trigger may come later or stay behind."""
        if self.timer is not None:
            self.timer.cancel()
            self.timer.join()
            self.timer = None
        if os.path.exists(self.trigger):
            os.unlink(self.trigger)

    # --- choosing ---------------------------------------------------------------------------

    # kind, weight, how to make one
    KINDS = [
        ("upload", 8, lambda s: s.upload()),
        ("upload_extra", 3, lambda s: s.upload(extra=True)),
        ("upload_invalid", 3, lambda s: s.upload_invalid()),
        ("reset", 6, lambda s: s.reset()),
        ("add_breakpoint", 8, lambda s: s.add_breakpoint()),
        ("step_over", 12, lambda s: s.step_over()),
        ("clear", 3, lambda s: s.clear()),
        ("run", 6, lambda s: s.run()),
        ("step", 5, lambda s: s.step()),
        ("interrupt", 8, lambda s: s.interrupt()),
        ("break_typed", 3, lambda s: s.add_breakpoint(typed=True)),
        ("delete", 3, lambda s: s.delete()),
        ("block", 3, lambda s: s.block()),
        ("mi", 4, lambda s: s.mi_command()),
        ("blank", 2, lambda s: s.blank()),
        ("garbage_action", 3, lambda s: s.garbage_action()),
        ("host_route", 2, lambda s: s.host_route()),
        ("garbage_message", 4, lambda s: s.garbage_message()),
        ("quit", 1, lambda s: s.quit()),
    ]
    # Kinds that come only when the server misbehaves, with their weights over slow memory reads,
    # over a hung server, and otherwise.
    MISBEHAVING_KINDS = [
        ("long_dump", (5, 2, 1), lambda s: s.long_dump()),
        ("print_number", (2, 2, 2), lambda s: s.print_number()),
    ]
    # Debug requests that are worth little while GDB does not run.
    NEED_GDB = {"reset", "add_breakpoint", "step_over", "clear", "run", "step", "break_typed",
                "delete", "mi", "blank", "quit", "host_route", "long_dump", "print_number"}
    # Not while the server hangs: a run that GDB takes as started would leave a target that the
    # bridge rightly waits for (GDB cannot tell it from a run that goes on), and `quit` a program
    # that the hung server kept.
    NOT_WHILE_HUNG = {"run", "step", "quit"}

    def kinds(self):
        """(kind, weight, maker) of every kind that may come now."""
        kinds = [(k, self.weight(k, w), make) for k, w, make in self.KINDS]
        if self.misbehave:
            m = self.model
            which = 0 if m.memory_delay_ms and not m.hanging else 1 if m.hanging else 2
            kinds += [(k, self.weight(k, w[which]), make) for k, w, make in self.MISBEHAVING_KINDS]
        return kinds

    def weight(self, kind, base):
        m = self.model
        if m.hanging and kind in self.NOT_WHILE_HUNG:
            return 0
        if kind == "interrupt" and m.gdb == "up":
            return base if m.running else 2
        if kind in ("upload", "upload_extra") and m.gdb != "up":
            return base * 4  # get GDB (back) soon
        if kind in self.NEED_GDB and m.gdb != "up":
            return 1
        if kind == "step_over" and m.breakpoint is False:
            return 3  # each waits the full 30 s
        return base

    def next_action(self, number):
        if self.pending:
            return self.pending.popleft()()
        m, rng = self.model, self.rng
        if self.misbehave and (change := self.misbehaviour()) is not None:
            return change
        if m.hanging:
            pass  # the server neither goes nor comes while it hangs
        elif m.server == "up":
            if rng.random() < SERVER_LOSS_CHANCE:
                return self.server_goes()
        elif rng.random() < SERVER_RETURN_CHANCE:
            if rng.random() >= RETURN_DURING_ACTION_CHANCE:
                return self.server_returns(hung=self.misbehave and rng.random() < HUNG_RETURN_CHANCE)
            self.returning = True
        try:
            if number % PROBE_EVERY == 0 and m.gdb == "up":
                action = self.probe()
            else:
                kinds = self.kinds()
                kind = rng.choices([k for k, _, _ in kinds], [w for _, w, _ in kinds])[0]
                action = next(make for k, _, make in kinds if k == kind)(self)
            return self.return_during(action) if self.returning else action
        finally:
            self.returning = False


# ---------------------------------------------------------------------------------------------
# Running and reporting

@dataclasses.dataclass
class Done:
    number: int
    at: float
    kind: str
    label: str
    reply: str
    took: float


class Failure(Exception):
    """A check of the bridge failed."""


class StandInFailure(Failure):
    """The stand-in for the board failed: says nothing about the bridge."""


class ServerChange:
    """A change of the server while a request is outstanding: after its delay, or at once when
    the reply came first (finish). It runs on one thread that lives as long as the soak: a child
    started from a thread that then ends would be killed with it (die_with_parent)."""

    jobs = None  # the queue of that thread

    def __init__(self, delay, change):
        self.delay, self.change = delay, change
        self.now = threading.Event()
        self.finished = threading.Event()
        self.done_at = None  # time.monotonic() once the change was made
        self.problem = None
        if ServerChange.jobs is None:
            ServerChange.jobs = queue.Queue()
            threading.Thread(target=ServerChange.serve, daemon=True).start()
        ServerChange.jobs.put(self)

    @staticmethod
    def serve():
        while True:
            ServerChange.jobs.get().work()

    def work(self):
        self.now.wait(self.delay)
        try:
            self.change()
        except Exception as e:  # noqa: BLE001 - handed to the main thread by finish()
            self.problem = e
        self.done_at = time.monotonic()
        self.finished.set()

    def finish(self):
        self.now.set()
        self.finished.wait()
        if self.problem is not None:
            raise StandInFailure(f"the server could not be changed: {self.problem}")


def short(text, limit=160):
    text = text if isinstance(text, str) else repr(text)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} characters)"


class Runner:
    def __init__(self, seed, seconds, soak, bridge, verbose):
        self.seed, self.seconds, self.soak, self.bridge, self.verbose = seed, seconds, soak, bridge, verbose
        self.history = collections.deque(maxlen=HISTORY_SHOWN)
        self.kinds = collections.Counter()
        self.statuses = collections.Counter()
        self.gdb_ends_seen = 0  # GDB ended by itself after a lost server (see gdb_ended_after_server_loss)
        self.slowest = {}
        self.started = time.monotonic()
        self.number = 0

    async def run(self):
        async with websockets.connect(f"ws://127.0.0.1:{BRIDGE_PORT}", max_size=None,
                                      ping_interval=None, close_timeout=2) as page:
            # A hang plays on to its end and the START after it: the bridge then ends as usual.
            while time.monotonic() - self.started < self.seconds or self.soak.pending \
                    or self.soak.model.hanging:
                self.number += 1
                action = self.soak.next_action(self.number)
                await self.perform(page, action)

    async def perform(self, page, action):
        at = time.monotonic() - self.started
        if action.message is None:
            # The server goes or comes: no message, nothing to answer.
            began = time.monotonic()
            try:
                action.before()
            except SetupError as e:
                raise StandInFailure(f"the server could not be changed: {e}")
            self.record(action, at, "-", time.monotonic() - began)
            action.after()
            self.check_stand_in()
            self.check_processes()
            return
        if action.before:
            action.before()
        during = None
        began = time.monotonic()
        try:
            if action.during:
                during = ServerChange(action.during[0], action.during[1])
            await page.send(action.message)
            reply_text = await asyncio.wait_for(page.recv(), action.bound)
        except asyncio.TimeoutError:
            self.record(action, at, "(no reply)", time.monotonic() - began)
            m = self.soak.model
            raise Failure(f"no reply within {action.bound:.1f} s"
                          + (" (the server hangs)" if m.hanging else
                             "" if m.server == "up" else " (the server is away)"))
        except websockets.ConnectionClosed as e:
            self.record(action, at, "(connection closed)", time.monotonic() - began)
            raise Failure(f"the bridge closed the connection: {e}")
        finally:
            self.soak.end_trigger()
            if during is not None:
                answered = time.monotonic()
                during.finish()
        took = time.monotonic() - began
        changed = None  # seconds after the request, when the server changed before the reply
        if during is not None and during.done_at < answered:
            changed = during.done_at - began
            took = answered - began
        self.record(action, at, reply_text, took, changed)
        self.check_stand_in()
        self.check_reply(action, reply_text)
        if changed is not None and action.after_loss_bound is not None \
                and took - changed > action.after_loss_bound:
            raise Failure(f"answered {took - changed:.1f} s after the server went away; at most "
                          f"{action.after_loss_bound:.0f} s allowed")
        if action.after:
            action.after()
        if action.check and (problem := action.check()):
            raise Failure(problem)
        self.check_processes()

    def record(self, action, at, reply_text, took, changed=None):
        label = action.label
        if action.during is not None:
            label += (f" [{action.during[2]} at +{changed:.1f} s]" if changed is not None
                      else f" [{action.during[2]} after the reply]")
        self.history.append(Done(self.number, at, action.kind, label, reply_text, took))
        self.kinds[action.kind] += 1
        if took > self.slowest.get(action.kind, (0.0, ""))[0]:
            self.slowest[action.kind] = (took, action.label)
        if self.verbose:
            print(f"  #{self.number} +{at:.1f}s {action.kind}: {short(label, 140)} -> "
                  f"{short(reply_text, 100)} ({took:.2f} s)", flush=True)

    def check_reply(self, action, reply_text):
        if "\n" in reply_text:
            raise Failure("the reply is more than one line")
        try:
            reply = json.loads(reply_text)
        except ValueError:
            raise Failure("the reply is not JSON")
        if not isinstance(reply, dict):
            raise Failure("the reply is not a JSON object")
        self.statuses[reply.get("status", "(no status)")] += 1
        self.check_output(action, reply)
        # Compared with their types: lineNumber 1 is a number, a breakpoint's line is text.
        allowed = any(reply == allowed and type(reply.get("lineNumber")) is type(allowed.get("lineNumber"))
                      for allowed in action.allowed)
        # Also when the generic reply was allowed anyway (an action that met the lost server);
        # after `quit` GDB ended as asked.
        if action.kind != "quit" and self.gdb_ended_after_server_loss(reply):
            return
        if not allowed:
            raise Failure("unexpected reply; allowed: " + " or ".join(json.dumps(a) for a in action.allowed))

    def check_output(self, action, reply):
        """A request that asked for GDB's words gets them last, as text, a failure with its
        reason; the rest of the reply is as without them. Takes them out of `reply`."""
        if not asks_for_output(action.message):
            return
        if list(reply)[-1:] != ["output"] or not isinstance(reply["output"], str):
            raise Failure("asked for GDB's words, the reply has no \"output\" text as its last member")
        output = reply.pop("output")
        if reply == GENERIC and not (output.startswith("Error: ") or "\nError: " in output):
            raise Failure("a failure's output does not say why (no \"Error: \" line)")
        if len(output.encode()) > 64 * 1024 + 100:
            raise Failure(f"the output is {len(output.encode())} bytes, past the bound")
        if problem := foreign_words(action, reply, output):
            raise Failure(problem + ":\n" + short(output, 600))

    def gdb_ended_after_server_loss(self, reply):
        """GDB 13 can end by itself when a command meets a connection that the debugger server
        closed (an internal error that it answers itself; its words are in the bridge's log as
        GDB's error stream). That is GDB's doing: the bridge must then answer with the generic
        reply until an upload starts a new GDB, which the model then expects as after `quit`."""
        m = self.soak.model
        if reply != GENERIC or m.gdb != "up" or not m.lost_under_gdb or self.bridge.gdb_pids():
            return False
        print(f"soak: #{self.number}: GDB ended by itself after the debugger server went away; "
              "the next upload must start a new one", flush=True)
        self.gdb_ends_seen += 1
        m.gdb, m.expect_new_gdb = "quit", True
        return True

    def check_stand_in(self):
        target = self.soak.target
        with target.lock:
            if not target.up:
                return
            if not target.gdbserver_alive():
                raise StandInFailure(f"gdbserver ended (status {target.proc.returncode}) without the "
                                     "soak ending it; did something outside kill it?")
            if not target.relay_alive():
                raise StandInFailure(f"the relay ended (status {target.relay.returncode}) without the "
                                     "soak ending it:\n" + tail(target.relay_log, 10))

    def check_processes(self):
        m, target = self.soak.model, self.soak.target
        if not self.bridge.alive():
            raise Failure(f"the bridge ended (status {self.bridge.proc.returncode})")
        if target.up and not target.serving():
            raise Failure("gdbserver no longer runs the firmware (it ended or was detached), "
                          "though no `quit` was sent")
        if m.gdb != "up":
            return
        pids = self.bridge.gdb_pids()
        if self.gdb_ended_unseen(pids):
            return
        if m.expect_new_gdb and pids in ([], [m.gdb_pid]):
            raise Failure(f"the upload after `quit` started no new GDB (the bridge's child processes: {pids})")
        if len(pids) != 1:
            raise Failure(f"the bridge should have one GDB process, it has {len(pids)}: {pids}")
        if m.expect_new_gdb:
            m.expect_new_gdb = False
        elif m.gdb_pid is not None and pids[0] != m.gdb_pid:
            raise Failure(f"the bridge's GDB changed from process {m.gdb_pid} to {pids[0]}")
        m.gdb_pid = pids[0]

    def gdb_ended_unseen(self, pids):
        """GDB that ended by itself after a lost server (see gdb_ended_after_server_loss) when no
        reply showed it: the action's reply was allowed either way, or it was an upload, which
        starts a new GDB in place of an ended one. The model then follows GDB's doing."""
        m = self.soak.model
        if (not m.lost_under_gdb or m.expect_new_gdb or m.gdb_pid is None or m.gdb_pid in pids
                or len(pids) > 1):
            return False
        self.gdb_ends_seen += 1
        if not pids:
            print(f"soak: #{self.number}: GDB ended by itself after the debugger server went away; "
                  "the next upload must start a new one", flush=True)
            m.gdb, m.expect_new_gdb = "quit", True
            return True
        print(f"soak: #{self.number}: GDB ended by itself after the debugger server went away, and "
              "this upload started a new one", flush=True)
        # A new GDB knows no breakpoint and has not stopped anywhere yet.
        m.gdb_pid, m.lost_under_gdb = pids[0], False
        m.breakpoint = m.at_breakpoint = False
        m.running = False
        return True

    def report_failure(self, problem):
        if isinstance(problem, StandInFailure):
            print(f"\nsoak: could not go on after action #{self.number} (seed {self.seed}), as the "
                  f"stand-in for the board failed, not the bridge: {problem}")
        else:
            print(f"\nsoak: FAILED at action #{self.number} (seed {self.seed}): {problem}")
        print(f"soak: replay with: scripts/soak {self.seconds} {self.seed}")
        print(f"\nthe last {len(self.history)} actions (time since start, kind, action -> reply, took):")
        for d in self.history:
            print(f"  #{d.number} +{d.at:.1f}s {d.kind}: {short(d.label)} -> {short(d.reply)} ({d.took:.2f} s)")
        print(f"\nthe end of the bridge's log ({self.bridge.log}):")
        print(tail(self.bridge.log, LOG_LINES_SHOWN))

    def summary(self):
        elapsed = time.monotonic() - self.started
        print(f"\nsoak: {self.number} actions in {elapsed:.0f} s, seed {self.seed}, no failure")
        if self.gdb_ends_seen:
            print(f"soak: GDB ended by itself {self.gdb_ends_seen} time(s) after the server went away")
        print("actions by kind:")
        for kind, count in self.kinds.most_common():
            took, label = self.slowest[kind]
            print(f"  {kind:16} {count:5}   slowest {took:6.2f} s  ({short(label, 60)})")
        print("replies by status:")
        for status, count in self.statuses.most_common():
            print(f"  {count:5}  {json.dumps(status)}")
        if self.soak.counts:
            print("the server misbehaved: " + ", ".join(f"{what} {count}" for what, count in
                                                          sorted(self.soak.counts.items())))


def foreign_words(action, reply, output):
    """What in GDB's words for `action` belongs to another command, or None. A dump's lines show
    only in a dump's reply; `$K = V` only in a print's, with its value, and a print that
    succeeded shows it."""
    if not action.dump and (line := DUMP_LINE.search(output)):
        return f"a memory dump's line in the words of {action.label}: {line.group(0)!r}"
    values = VALUE_LINE.findall(output)
    for _, value in values:
        if value != action.value:
            return f"the value {value!r} in the words of {action.label}"
    if action.value is not None and reply == EMPTY and not values:
        return f"{action.label} succeeded without showing its value"
    return None


def interrupted(*_):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bridge", required=True, help="the debug-bridge program to test")
    parser.add_argument("--repo", required=True, help="the top of the repository")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--verbose", action="store_true", help="print every action")
    parser.add_argument("--keep", action="store_true",
                        help="keep the temporary folder (logs, the bridge's folder) and say where")
    parser.add_argument("--no-misbehave", action="store_true",
                        help="the server never hangs nor reads memory slowly")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    print(f"soak: seed {seed}" + (", the server never misbehaves" if args.no_misbehave else ""), flush=True)

    for port in (BRIDGE_PORT, TARGET_PORT, GDBSERVER_PORT):
        if port_open(port):
            print(f"soak: port {port} on 127.0.0.1 is in use (a bridge, gdbserver, OpenOCD, a test?);"
                  " stop that program first", file=sys.stderr)
            return 2

    # Ctrl-C and SIGTERM end the soak through the same clean-up (also when started in the
    # background by a shell, which ignores Ctrl-C for it).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, interrupted)
    work = tempfile.mkdtemp(prefix="debug-bridge-soak-")
    target = bridge = runner = None
    status = 2
    try:
        trigger = os.path.join(work, "trigger")
        variants, program = build_variants(work)
        target = TargetServer(work, program, trigger,
                              os.path.join(os.path.abspath(args.repo), "examples", "demo-firmware",
                                           "debug_server.py"))
        target.start()
        bridge = Bridge(work, os.path.abspath(args.bridge), os.path.abspath(args.repo))
        bridge.start()
        soak = Soak(random.Random(seed), Model(variants), bridge, target, trigger,
                    misbehave=not args.no_misbehave)
        runner = Runner(seed, args.seconds, soak, bridge, args.verbose)
        asyncio.run(runner.run())
        exit_status, left = bridge.stop()
        if exit_status != 0 or left:
            raise Failure(f"stopped with SIGTERM, the bridge exited with status {exit_status}"
                          + (f" and left GDB processes {left}" if left else ""))
        runner.summary()
        status = 0
    except Failure as problem:
        runner.report_failure(problem)
        status = 2 if isinstance(problem, StandInFailure) else 1
    except SetupError as problem:
        print(f"soak: could not set up: {problem}", file=sys.stderr)
    except KeyboardInterrupt:
        print(f"\nsoak: interrupted (seed {seed})", file=sys.stderr)
        status = 130
    finally:
        if bridge is not None:
            bridge.stop()
        if target is not None:
            target.stop()
        if args.keep:
            print(f"soak: the temporary folder stays: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
