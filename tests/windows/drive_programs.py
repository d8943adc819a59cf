#!/usr/bin/env python3
"""Drives the Windows build of both programs under Wine from Linux (scripts/windows test).

The programs run from the unpacked ZIP, kept in a folder whose name holds a blank and letters
inside and outside the ANSI code page. Xvfb shows their windows (no window manager: a close
request is the WM_DELETE_WINDOW message a window manager would send), and every check works on
what a user or the page would see: WebSocket replies byte for byte, files, exit statuses, window
sizes. Screenshots land in the output folder.
"""

import argparse
import asyncio
import base64
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

import websockets
from Xlib import X, display as xdisplay, protocol

GENERIC = ('{"status": "Unable to process request. Please check your device connections '
           'before trying again"}')
TRANSFERRED = '{"status": "file transferred successfully"}'
NO_ELF = '{"status": "no elf file found"}'
GDB_NAME = "xtensa-esp32-elf-gdb.exe"
# What a launcher payload's xtensa-esp32-elf-gdb.exe starts: the real GDB built for Windows.
CHILD_GDB_NAME = "xtensa-esp-elf-gdb-no-python.exe"
HALTED = '{"status": "Target Halted", "lineNumber": 1}'
ADDED = '{"status": "Added breakpoint", "lineNumber": 1}'
NO_STATUS = '{"status": "", "lineNumber": 1}'
# Names that Windows reserves or cannot hold; each must be refused before anything is written.
REFUSED_NAMES = ["a\\b", "c:d", "CON", "nul.txt", "COM1", "com0.bin", "aux .elf", "LPT9",
                 "COM\u00b9", "COM\u00b2.txt", "LPT\u00b3", "LPT\u00b9"]
# Every byte value, and a length that Base64 pads.
IMAGE = bytes(range(256)) * 64 + b"\x7fELF"

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def wait_until(predicate, seconds, step=0.2):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def port_open(port):
    with socket.socket() as probe:
        probe.settimeout(0.5)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def wine_processes(name):
    listing = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    return [line for line in listing.splitlines() if name.lower() in line.lower()]


class Program:
    """A Windows program under Wine with its output collected into a log file."""

    def __init__(self, exe, log):
        self.log_path = log
        self.output = b""
        # Wine's ANSI code page is then 1252: "ö" inside it, "ж" outside.
        environment = dict(os.environ, LANG="C.UTF-8")
        self.process = subprocess.Popen(["wine", str(exe)], cwd=exe.parent, env=environment,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for chunk in iter(lambda: self.process.stdout.read1(4096), b""):
            self.output += chunk
        self.log_path.write_bytes(self.output)

    def wait(self, seconds):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.reader.join(5)


class Screen:
    def __init__(self):
        self.display = xdisplay.Display()
        self.root = self.display.screen().root

    def windows(self, title):
        found = []
        pending = [self.root]
        while pending:
            window = pending.pop()
            try:
                name = window.get_wm_name()
                attributes = window.get_attributes()
            except Exception:  # gone meanwhile
                continue
            if name == title and attributes.map_state == X.IsViewable:
                found.append(window)
            pending.extend(window.query_tree().children)
        return found

    def wait_for_window(self, title, seconds):
        found = []
        wait_until(lambda: bool(found.extend(self.windows(title)) or found), seconds, 0.5)
        return found[0] if found else None

    def size(self, window):
        geometry = window.get_geometry()
        return geometry.width, geometry.height

    def close_request(self, window):
        protocols = self.display.intern_atom("WM_PROTOCOLS")
        delete = self.display.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.display.flush()

    def click(self, window, x, y):
        subprocess.run(["xdotool", "mousemove", "--window", str(window.id), str(x), str(y),
                        "click", "1"], check=False)

    def screenshot(self, path):
        dump = subprocess.run(["xwd", "-root", "-silent"], capture_output=True).stdout
        subprocess.run(["convert", "xwd:-", str(path)], input=dump, check=False)


async def exchange(messages):
    replies = []
    async with websockets.connect("ws://localhost:8765", max_size=None) as socket_:
        for message in messages:
            await socket_.send(message)
            replies.append(await asyncio.wait_for(socket_.recv(), 120))
    return replies


def transfer(name, content):
    return json.dumps({"type": "FILE_TRANSFER", "filebuffers": [
        {"filename": name, "encoded_content": base64.b64encode(content).decode()}]},
        ensure_ascii=False)


def debug(action, output=False):
    message = {"type": "DEBUG_REQUEST", "action": action}
    if output:
        message["output"] = True
    return json.dumps(message)


def gdb_record(bridge_folder):
    path = bridge_folder / "dependencies" / "xtensa-esp-elf-gdb" / "bin" / "gdb-record.txt"
    return path.read_text(encoding="utf-8") if path.exists() else ""


def start_bridge(folder, out, run):
    bridge = Program(folder / "debug-bridge.exe", out / f"bridge-{run}.log")
    check(wait_until(lambda: port_open(8765) or bridge.process.poll() is not None, 180),
          f"bridge ({run}) listens on port 8765")
    return bridge


def bridge_ends_with_gdb(screen, bridge, close, what):
    close()
    status = bridge.wait(30)
    check(status == 0, f"{what} ends the bridge with exit status 0 (got {status})")
    check(wait_until(lambda: not wine_processes(GDB_NAME), 20), f"{what} ends GDB too")
    bridge.stop()


def drive_bridge(installed, out, screen):
    folder = installed / "debug-bridge"
    bridge = start_bridge(folder, out, "first")
    check((folder / "dependencies" / "xtensa-esp-elf-gdb" / "bin" / GDB_NAME).is_file(),
          "the payload is unpacked beside the bridge")
    window = screen.wait_for_window("Velk Debugger", 60)
    check(window is not None, "the status window is shown")

    replies = asyncio.run(exchange([debug("START"), transfer("main.elf", IMAGE), debug("START"),
                                    debug("ADD_BREAKPOINT_main.c:42"), debug("STEP_OVER")]))
    check(replies[0] == NO_ELF, f"START before any upload: {replies[0]}")
    check(replies[1] == TRANSFERRED, f"upload of main.elf: {replies[1]}")
    check(replies[2] == '{"status": "Target Halted", "lineNumber": 1}', f"START: {replies[2]}")
    check(replies[3] == '{"status": "Added breakpoint", "lineNumber": 1}',
          f"ADD_BREAKPOINT: {replies[3]}")
    check(replies[4] == '{"status": "Breakpoint Hit", "lineNumber": "42"}',
          f"STEP_OVER: {replies[4]}")
    debug_folder = folder / "debug"
    check((debug_folder / "main.elf").read_bytes() == IMAGE, "main.elf holds the uploaded bytes")

    record = gdb_record(folder).splitlines()
    arguments = [line[len("argument: "):] for line in record if line.startswith("argument: ")]
    commands = [line[len("command: "):] for line in record if line.startswith("command: ")]
    check(len(arguments) == 3, f"GDB got three arguments: {arguments}")
    if len(arguments) == 3:
        # A GDB for Windows reads its command line and its own path in the ANSI code page (1252
        # here), which lacks the folder's "\u0436": both paths come with the folder in its short
        # 8.3 form and the file name as it is.
        gdb_exe = folder / "dependencies" / "xtensa-esp-elf-gdb" / "bin" / GDB_NAME
        for argument, file in ((arguments[0], gdb_exe), (arguments[1], debug_folder / "main.elf")):
            check(argument.endswith("\\" + file.name) and can_encode(argument, "cp1252")
                  and windows_to_linux(argument).resolve() == file.resolve(),
                  f"GDB gets a path to {file.name} that it can read: {argument}")
        check(arguments[2] == "--interpreter=mi3", f"GDB speaks MI3: {arguments[2]}")
    set_up = ["-gdb-set mi-async on", "maint set bfd-sharing off", "set tcp auto-retry off",
              "set auto-connect-native-target off", "set remote hardware-watchpoint-limit 2",
              "target extended-remote :3333", "monitor reset halt", "flushregs", "clear"]
    check(commands[:len(set_up)] == set_up,
          f"GDB runs the target in the background and is set up as on a real board: "
          f"{commands[:len(set_up)]}")
    check("continue &" in commands, "STEP_OVER continues the target in the background")

    refused = asyncio.run(exchange([transfer(name, b"x") for name in REFUSED_NAMES]
                                   + [transfer("pr\u00fcfung \u0436.bin", b"kept")]))
    for name, reply in zip(REFUSED_NAMES, refused):
        check(reply == GENERIC, f"the name {name!r} is refused")
    check(refused[-1] == TRANSFERRED, "a name with letters outside the code page is accepted")
    check((debug_folder / "pr\u00fcfung \u0436.bin").read_bytes() == b"kept",
          "that file holds its bytes under its name")
    left = sorted(entry.name for entry in debug_folder.iterdir())
    check(left == sorted(["main.elf", "pr\u00fcfung \u0436.bin"]),
          f"nothing else was written to the debug folder: {left}")

    screen.screenshot(out / "bridge-window.png")
    if window is not None:
        check(screen.size(window) == (180, 100),
              f"the status window is 180x100: {screen.size(window)}")

        def press_close():
            # The Close button sits below the label, centred: click down the middle.
            for y in range(60, 100, 4):
                screen.click(window, 90, y)
                if bridge.wait(1) is not None:
                    return
        bridge_ends_with_gdb(screen, bridge, press_close, "the Close button")
    else:
        bridge.stop()

    bridge = start_bridge(folder, out, "second")
    replies = asyncio.run(exchange([transfer("main.elf", IMAGE)]))
    check(replies == [TRANSFERRED], "after a restart the upload starts GDB again")
    drive_running_target(folder)
    window = screen.wait_for_window("Velk Debugger", 30)
    if check(window is not None, "the status window is shown again"):
        bridge_ends_with_gdb(screen, bridge, lambda: screen.close_request(window),
                             "the close box")
    else:
        bridge.stop()
    check("======= GDB Started =======" in bridge.output.decode("utf-8", "replace"),
          "the bridge logs that GDB started")
    logged_with_time_stamp(installed / "debug-bridge" / "debug-bridge.log",
                           "======= GDB Started =======", "the bridge")


def wine_process_ids(name):
    listing = subprocess.run(["ps", "-eo", "pid,args"], capture_output=True, text=True).stdout
    return sorted(line.split()[0] for line in listing.splitlines() if name.lower() in line.lower())


def drive_running_target(folder):
    """A STEP_OVER that hits nothing: at the poll bound the bridge halts the target through GDB
    ("-exec-interrupt", no console Ctrl-C), and the next action is answered at once by the same
    GDB."""
    runs_on = folder / "dependencies" / "xtensa-esp-elf-gdb" / "bin" / "gdb-runs-on"
    runs_on.write_bytes(b"")
    gdb_before = wine_process_ids(GDB_NAME)
    started = time.monotonic()
    replies = asyncio.run(exchange([debug("STEP_OVER")]))
    waited = time.monotonic() - started
    runs_on.unlink()
    check(replies == [GENERIC] and 25 < waited < 40,
          f"a STEP_OVER that hits nothing gives up at the bound ({waited:.1f} s): {replies}")
    record = gdb_record(folder).splitlines()
    check("interrupted" in record and "command: -exec-interrupt" in record,
          "giving up halts the target through GDB: -exec-interrupt")
    check("console Ctrl-C" not in record, "no console Ctrl-C reaches GDB")
    started = time.monotonic()
    replies = asyncio.run(exchange([debug("START")]))
    waited = time.monotonic() - started
    check(replies == ['{"status": "Target Halted", "lineNumber": 1}'] and waited < 10,
          f"the next action is answered at once ({waited:.1f} s): {replies}")
    check(gdb_before and wine_process_ids(GDB_NAME) == gdb_before,
          f"by the same GDB: {gdb_before}")


def can_encode(text, code_page):
    try:
        text.encode(code_page)
        return True
    except UnicodeEncodeError:
        return False


def windows_to_linux(path):
    """The Linux path of a Windows path, short 8.3 names resolved as Wine resolves them."""
    answer = subprocess.run(["winepath", "-u", path], capture_output=True, text=True)
    return pathlib.Path(answer.stdout.strip())


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def hit(line):
    return '{"status": "Breakpoint Hit", "lineNumber": "%d"}' % line


# The relay that answers the reset as OpenOCD does and passes the rest on to gdbserver.
RELAY = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo-firmware" / "debug_server.py"


class GdbServer:
    """The host's gdbserver running the demo firmware, behind the relay on 127.0.0.1:3333 where
    OpenOCD would be (gdbserver alone refuses `monitor reset halt`, which START needs). It runs
    a copy without debug information: GDB would otherwise fall back on reading the program from
    gdbserver (OpenOCD offers no such thing) when it cannot open main.elf, and a breakpoint by
    line would hide that."""

    def __init__(self, program, log):
        self.log = open(log, "wb")
        self.process = subprocess.Popen(["gdbserver", "127.0.0.1:3334", str(program)],
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        check(wait_until(lambda: port_open(3334), 20), "gdbserver listens on port 3334")
        self.relay = subprocess.Popen(["python3", "-u", str(RELAY), "3333", "3334"],
                                      stdin=subprocess.DEVNULL, stdout=self.log,
                                      stderr=subprocess.STDOUT)
        check(wait_until(lambda: port_open(3333), 20), "the relay listens on port 3333")

    def stop(self):
        for process in (self.relay, self.process):
            process.kill()
            process.wait()
        self.log.close()


def bridge_copy(installed, out, name, payload):
    """The installed bridge again, in a folder `name` of its own with `payload` to unpack."""
    folder = out / name / "debug-bridge"
    shutil.rmtree(out / name, ignore_errors=True)
    shutil.copytree(installed / "debug-bridge", folder,
                    ignore=shutil.ignore_patterns("dependencies", "debug", "dependencies.zip"))
    shutil.copy(payload, folder / "dependencies.zip")
    return folder


def gdb_processes():
    return wine_process_ids(GDB_NAME) + wine_process_ids(CHILD_GDB_NAME)


def nothing_of_gdb_left(what):
    names = (GDB_NAME, CHILD_GDB_NAME)
    check(wait_until(lambda: not any(wine_processes(name) for name in names), 20),
          f"{what}: no launcher or GDB left "
          f"{[line for name in names for line in wine_processes(name)]}")


def drive_launcher_chain(installed, out, screen, payload, firmware, target, line):
    """The bridge with a payload like a real one (launcher and GDB for Windows) against gdbserver,
    from a folder whose name holds a letter of the ANSI code page."""
    folder = bridge_copy(installed, out, "esp32 t\u00f6\u00f6ls", payload)
    # The code page check sources a script, which only a bridge that allows host commands passes.
    (folder / "bridge_settings.txt").write_text("allow-host-commands\n")
    server = GdbServer(target, out / "gdbserver-launcher.log")
    bridge = start_bridge(folder, out, "launcher")
    try:
        replies = asyncio.run(exchange([transfer("main.elf", firmware.read_bytes()), debug("START"),
                                        debug(f"ADD_BREAKPOINT_main.c:{line}"),
                                        debug("STEP_OVER")]))
        check(replies == [TRANSFERRED, HALTED, ADDED, hit(line)],
              f"upload, START, ADD_BREAKPOINT, STEP_OVER through the launcher: {replies}")
        gdb_before = gdb_processes()
        check(len(wine_process_ids(GDB_NAME)) == 1 and len(wine_process_ids(CHILD_GDB_NAME)) == 1,
              f"the launcher runs with the real GDB as its child: {gdb_before}")
        drive_code_page(folder, line, bridge)
        halt_at_the_bound(bridge, gdb_before)
        upload_again(firmware, line, gdb_before)
        window = screen.wait_for_window("Velk Debugger", 30)
        if check(window is not None, "the status window of the launcher run is shown"):
            screen.close_request(window)
            status = bridge.wait(30)
            check(status == 0, f"closing the window ends the bridge with status 0 (got {status})")
        nothing_of_gdb_left("after the bridge is closed")
    finally:
        bridge.stop()
        server.stop()


def drive_code_page(folder, line, bridge):
    """A command holding a letter of the ANSI code page reaches GDB as GDB reads it (a script
    sourced by its full path sets the breakpoint that STEP_OVER then hits); one holding a letter
    outside it is refused before it reaches GDB, and the log names the letter."""
    script = folder / "debug" / "stop_here.gdb"  # no "break" in the name: the status rules read it
    script.write_text(f"break main.c:{line}\n")
    replies = asyncio.run(exchange([debug("delete"), debug(f"source {windows_path(script)}"),
                                    debug("STEP_OVER")]))
    check(replies == [NO_STATUS, NO_STATUS, hit(line)],
          f"a script sourced from a folder named with \u00f6 sets the breakpoint: {replies}")
    started = time.monotonic()
    replies = asyncio.run(exchange([debug("source C:/\u0436/stop_here.gdb")]))
    check(replies == [GENERIC] and time.monotonic() - started < 10,
          f"a command holding \u0436 is refused at once: {replies}")
    check("U+0436" in bridge.output.decode("utf-8", "replace"),
          "the log names the letter GDB cannot read")
    # GDB's answer comes back from its code page: the page sees the letters it sent.
    reply = json.loads(asyncio.run(exchange([debug("echo t\u00f6\u00f6ls\\n", output=True)]))[0])
    check(reply == {"status": "", "lineNumber": 1, "output": "t\u00f6\u00f6ls\n"},
          f"GDB's answer holding \u00f6 reaches the page as it was: {reply}")


def halt_at_the_bound(bridge, gdb_before):
    """The real GDB for Windows reads commands through its pipes while the target runs, and halts
    it on "-exec-interrupt": an action after a typed background run is halted and answered at
    once. STEP_OVER with nothing to hit: at the poll bound the halt goes through the launcher to
    the real GDB, and the next action is answered at once, by the same launcher and GDB."""
    check(asyncio.run(exchange([debug("delete")])) == [NO_STATUS], "breakpoints deleted")
    for run in ("c&", "c"):
        started = time.monotonic()
        replies = asyncio.run(exchange([debug(run), debug("print 1")]))
        waited = time.monotonic() - started
        check(replies == [NO_STATUS, NO_STATUS] and waited < 8,
              f"after a typed {run!r} an action halts the target through GDB at once "
              f"({waited:.1f} s): {replies}")
    check("was halted to carry the command out" in bridge.output.decode("utf-8", "replace"),
          "the log says the target was halted for the action")
    started = time.monotonic()
    replies = asyncio.run(exchange([debug("delete"), debug("STEP_OVER")]))
    waited = time.monotonic() - started
    check(replies == [NO_STATUS, GENERIC] and 25 < waited < 40,
          f"a STEP_OVER that hits nothing gives up at the bound ({waited:.1f} s): {replies}")
    check("the target was halted" in bridge.output.decode("utf-8", "replace"),
          "the real GDB reports the target's stop after the interrupt")
    started = time.monotonic()
    replies = asyncio.run(exchange([debug("START")]))
    waited = time.monotonic() - started
    check(replies == [HALTED] and waited < 10,
          f"the next action is answered at once ({waited:.1f} s): {replies}")
    check(gdb_processes() == gdb_before, f"by the same launcher and GDB: {gdb_processes()}")


def upload_again(firmware, line, gdb_before):
    """A new upload of main.elf while GDB has the old one open: the file is replaced and GDB
    loads it again, with the same launcher and GDB."""
    replies = asyncio.run(exchange([debug("c&"), transfer("main.elf", firmware.read_bytes()),
                                    debug(f"ADD_BREAKPOINT_main.c:{line}"), debug("STEP_OVER")]))
    check(replies == [NO_STATUS, TRANSFERRED, ADDED, hit(line)],
          f"main.elf uploaded again while the target ran is loaded by GDB: {replies}")
    check(gdb_processes() == gdb_before, f"by the same launcher and GDB: {gdb_processes()}")


def drive_folder_outside_code_page(installed, out, payload, firmware, target, line):
    """From a folder whose name holds a letter outside the ANSI code page, GDB for Windows alone
    (Wine's launcher cannot be started by a short path, see README): it loads main.elf through
    the short form of its path. Killing the bridge leaves no GDB behind."""
    server = GdbServer(target, out / "gdbserver-outside.log")
    folder = bridge_copy(installed, out, "esp32 \u0436", payload)
    bridge = start_bridge(folder, out, "outside")
    try:
        replies = asyncio.run(exchange([transfer("main.elf", firmware.read_bytes()), debug("START"),
                                        debug(f"ADD_BREAKPOINT_main.c:{line}"),
                                        debug("STEP_OVER")]))
        check(replies == [TRANSFERRED, HALTED, ADDED, hit(line)],
              f"the real GDB loads main.elf from a folder named with \u0436: {replies}")
        check("U+0436" not in bridge.output.decode("utf-8", "replace"),
              "no warning about the folder: its short form serves")
        bridge.process.kill()
        nothing_of_gdb_left("after the bridge is killed")
    finally:
        bridge.stop()
        server.stop()


def logged_with_time_stamp(log, line, program):
    """The log file beside a program in a folder outside the ANSI code page holds `line` behind
    a time stamp (a person without a console reads it there)."""
    text = log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""
    stamped = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} " + re.escape(line) + "$",
                         re.MULTILINE)
    check(stamped.search(text) is not None,
          f"{program}'s log file {log.name} holds {line!r} with a time stamp")


def drive_utility(installed, out, screen, chip_tool):
    root = installed / "flashing-utility"
    dependencies = root / "dependencies"
    dependencies.mkdir(exist_ok=True)
    for tool in ("esptool", "espefuse", "espsecure"):
        shutil.copy(chip_tool, dependencies / f"{tool}.exe")
    utility = Program(root / "bin" / "flashing-utility.exe", out / "utility.log")
    window = screen.wait_for_window("Flashing Utility", 120)
    if not check(window is not None, "the utility's window is shown"):
        utility.stop()
        return
    check(screen.size(window) == (260, 320), f"the window is 260x320: {screen.size(window)}")
    check((root / "data").is_dir() and dependencies.is_dir(),
          "the data and dependencies folders are beside bin")
    time.sleep(2)
    screen.screenshot(out / "utility-window.png")
    # A device button without a chosen port opens the port selection with Wine's port list.
    screen.click(window, 130, 40)
    ports = screen.wait_for_window("Select COM port", 15)
    if ports is not None:
        time.sleep(1)
        screen.screenshot(out / "port-selection-window.png")
        screen.close_request(ports)
    print(("ok   " if ports is not None else "note ") +
          "port selection window " + ("shown (port-selection-window.png)" if ports else
                                      "not reached by the click"), flush=True)
    time.sleep(1)
    screen.close_request(window)
    status = utility.wait(30)
    check(status == 0, f"closing the window ends the utility with exit status 0 (got {status})")
    utility.stop()
    log = root / "data" / "flashing-utility.log"
    check(log.exists() and re.search(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ",
                                     log.read_text(encoding="utf-8", errors="replace"),
                                     re.MULTILINE) is not None,
          "the utility's log file is in its data folder, its lines time-stamped")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--installed", type=pathlib.Path, required=True,
                        help="the unpacked ZIP's top folder")
    parser.add_argument("--output", type=pathlib.Path, required=True)
    parser.add_argument("--chip-tool", type=pathlib.Path, required=True)
    parser.add_argument("--launcher-payload", type=pathlib.Path, required=True,
                        help="dependencies.zip with the launcher stand-in and the real GDB")
    parser.add_argument("--gdb-payload", type=pathlib.Path, required=True,
                        help="dependencies.zip with the real GDB alone")
    parser.add_argument("--firmware", type=pathlib.Path, required=True,
                        help="the demo firmware built for this machine with -g")
    parser.add_argument("--target-program", type=pathlib.Path, required=True,
                        help="the same without debug information, for gdbserver")
    parser.add_argument("--break-line", type=int, required=True)
    arguments = parser.parse_args()
    check(not port_open(8765), "port 8765 is free in this network namespace")
    screen = Screen()
    drive_bridge(arguments.installed, arguments.output, screen)
    drive_launcher_chain(arguments.installed, arguments.output, screen,
                         arguments.launcher_payload, arguments.firmware,
                         arguments.target_program, arguments.break_line)
    drive_folder_outside_code_page(arguments.installed, arguments.output, arguments.gdb_payload,
                                   arguments.firmware, arguments.target_program,
                                   arguments.break_line)
    drive_utility(arguments.installed, arguments.output, screen, arguments.chip_tool)
    for name in ("debug-bridge.exe", "flashing-utility.exe", GDB_NAME, CHILD_GDB_NAME):
        check(not wine_processes(name), f"no {name} left running")
    if failures:
        print(f"{len(failures)} check(s) failed:\n  " + "\n  ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
