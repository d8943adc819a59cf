"""scripts/run, started as a user would: the demo serves the example page and the bridge, the
bridge debugs the demo firmware through the demo payload, and every way of stopping leaves
nothing running.

Environment: REPO_ROOT, BUILD_DIR (an already built tree, so scripts/run builds nothing).
Needs Debian's python3 with python3-websockets.
"""

import asyncio
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

import websockets

REPO = Path(os.environ["REPO_ROOT"])
BUILD_DIR = os.environ["BUILD_DIR"]
# scripts/run runs the setup check and a CMake configure of the built tree before it starts.
READY_LIMIT_S = 180
STOP_LIMIT_S = 30
DEMO_PORTS = (3333, 8000, 8765)


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def session_processes(session):
    """Processes of the session that scripts/run leads: all it started, and theirs."""
    listing = subprocess.run(["ps", "-eo", "pid=,sid=,stat=,args="], capture_output=True,
                             text=True, check=True).stdout
    found = []
    for line in listing.splitlines():
        pid, sid, state, args = line.split(None, 3)
        if int(sid) == session and not state.startswith("Z"):
            found.append((int(pid), args))
    return found


async def debug_session(elf, line):
    async with websockets.connect("ws://localhost:8765", origin="http://localhost:8000",
                                  max_size=None) as ws:
        replies = []
        for message in [
            {"type": "FILE_TRANSFER",
             "filebuffers": [{"filename": "main.elf",
                              "encoded_content": base64.b64encode(elf).decode()}]},
            {"type": "DEBUG_REQUEST", "action": "START"},
            {"type": "DEBUG_REQUEST", "action": f"ADD_BREAKPOINT_main.c:{line}"},
            {"type": "DEBUG_REQUEST", "action": "STEP_OVER"},
        ]:
            await ws.send(json.dumps(message))
            replies.append(json.loads(await asyncio.wait_for(ws.recv(), 60)))
        return replies


class RunScript(unittest.TestCase):
    def setUp(self):
        for port in DEMO_PORTS:
            self.assertFalse(port_open(port), f"port {port} is taken before the test")
        self.work = Path(tempfile.mkdtemp(prefix="delivery-run-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.run_dir = self.work / "run"
        self.log_path = self.work / "scripts-run.log"

    def start(self, *args):
        env = dict(os.environ, BUILD_DIR=BUILD_DIR, RUN_DIR=str(self.run_dir),
                   QT_QPA_PLATFORM="offscreen")
        log = open(self.log_path, "w")
        self.addCleanup(log.close)
        # A session of its own, as a terminal gives it: Ctrl-C reaches its whole group, and
        # whatever it leaves behind is found by the session id.
        process = subprocess.Popen([REPO / "scripts" / "run", *args], cwd=REPO, env=env,
                                   stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.kill_leftovers, process)
        return process

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_for_log(self, process, text):
        deadline = time.monotonic() + READY_LIMIT_S
        while text not in self.log():
            self.assertIsNone(process.poll(), "scripts/run ended early:\n" + self.log())
            self.assertLess(time.monotonic(), deadline, "scripts/run not ready:\n" + self.log())
            time.sleep(0.1)

    def kill_leftovers(self, process):
        for pid, _ in session_processes(process.pid):
            os.kill(pid, signal.SIGKILL)
        if process.poll() is None:
            process.wait()

    def assert_stopped_cleanly(self, process, status):
        self.assertEqual(process.wait(timeout=STOP_LIMIT_S), status, self.log())
        # Children are gone once the script has waited for them; the demo firmware dies with
        # its gdbserver, which the system does on its own, so give it a moment.
        deadline = time.monotonic() + STOP_LIMIT_S
        while session_processes(process.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(session_processes(process.pid), [])
        for port in DEMO_PORTS:
            self.assertFalse(port_open(port), f"port {port} still open")

    def test_demo_serves_page_and_bridge_and_ctrl_c_stops_everything(self):
        process = self.start()
        self.wait_for_log(process, "Close the \"Velk Debugger\" window or press Ctrl-C")

        with urllib.request.urlopen("http://127.0.0.1:8000/", timeout=10) as response:
            self.assertIn(b"debug-bridge example client", response.read())

        # The line the script tells the user to break at is where the demo stops.
        line = re.search(r"ADD_BREAKPOINT main\.c:(\d+)", self.log()).group(1)
        elf = (self.run_dir / "demo-firmware" / "main.elf").read_bytes()
        replies = asyncio.run(debug_session(elf, line))
        self.assertEqual(replies, [
            {"status": "file transferred successfully"},
            {"status": "Target Halted", "lineNumber": 1},
            {"status": "Added breakpoint", "lineNumber": 1},
            {"status": "Breakpoint Hit", "lineNumber": line},
        ])

        os.killpg(process.pid, signal.SIGINT)
        self.assert_stopped_cleanly(process, 130)

    def test_closing_the_bridge_window_stops_everything(self):
        process = self.start()
        self.wait_for_log(process, "Close the \"Velk Debugger\" window or press Ctrl-C")
        bridges = [pid for pid, args in session_processes(process.pid)
                   if args == "./debug-bridge"]
        self.assertEqual(len(bridges), 1, session_processes(process.pid))
        # The bridge takes SIGTERM as a press of its Close button.
        os.kill(bridges[0], signal.SIGTERM)
        self.assert_stopped_cleanly(process, 0)

    def test_refuses_to_start_when_a_demo_port_is_taken(self):
        with socket.socket() as taken:
            # The demo's earlier connections may leave the port in TIME_WAIT.
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", 3333))
            taken.listen()
            process = self.start()
            self.assertEqual(process.wait(timeout=READY_LIMIT_S), 1, self.log())
        self.assertIn("port 3333 on 127.0.0.1 is already in use", self.log())
        self.assertEqual(session_processes(process.pid), [])

    def test_flashing_utility_argument_opens_the_utility(self):
        process = self.start("flashing-utility")
        utility = (Path(BUILD_DIR) / "flashing_utility" / "bin" / "flashing-utility").resolve()
        deadline = time.monotonic() + READY_LIMIT_S
        # scripts/run replaces itself with the utility, so its process becomes the utility.
        while True:
            self.assertIsNone(process.poll(), "ended early:\n" + self.log())
            try:
                if Path(f"/proc/{process.pid}/exe").resolve() == utility:
                    break
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "the utility did not start:\n" + self.log())
            time.sleep(0.1)
        process.terminate()
        process.wait(timeout=STOP_LIMIT_S)


if __name__ == "__main__":
    unittest.main(verbosity=2)
