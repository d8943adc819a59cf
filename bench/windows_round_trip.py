#!/usr/bin/env python3
"""Round trip of one debug action through the Windows bridge under Wine, against the same command
written straight to the same GDB for Windows (the method of bench/bridge_bench.cpp): the payload
with the launcher and the real GDB, gdbserver on 127.0.0.1:3333 in place of the board. Run by
`scripts/windows bench` after `scripts/windows test` has made the payloads; prints figures."""

import argparse
import asyncio
import json
import pathlib
import statistics
import subprocess
import sys
import time

import websockets

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "windows"))
import drive_programs as drive  # noqa: E402

COMMAND = "info registers pc"
ROUND_TRIPS = 100


async def through_the_bridge(firmware):
    async with websockets.connect("ws://localhost:8765", max_size=None) as page:
        await page.send(drive.transfer("main.elf", firmware.read_bytes()))
        await asyncio.wait_for(page.recv(), 180)
        figures = []
        for message in (drive.debug(COMMAND), json.dumps({"type": "NONE"})):
            times = []
            for _ in range(ROUND_TRIPS):
                started = time.perf_counter()
                await page.send(message)
                await asyncio.wait_for(page.recv(), 30)
                times.append(time.perf_counter() - started)
            figures.append(statistics.median(times))
    return figures


def read_until(gdb, token):
    """GDB's lines up to the result record that carries `token`, and the prompt after it."""
    while True:
        line = gdb.stdout.readline()
        if not line:
            raise RuntimeError("GDB ended")
        if line.startswith(f"{token}^".encode()):
            gdb.stdout.readline()  # (gdb)
            return


def straight_to_gdb(gdb_exe, firmware):
    gdb = subprocess.Popen(["wine", str(gdb_exe), drive.windows_path(firmware),
                            "--interpreter=mi3"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    try:
        gdb.stdin.write(b"1 target extended-remote :3333\n")
        gdb.stdin.flush()
        read_until(gdb, 1)
        times = []
        for token in range(2, ROUND_TRIPS + 2):
            started = time.perf_counter()
            gdb.stdin.write(f"{token} {COMMAND}\n".encode())
            gdb.stdin.flush()
            read_until(gdb, token)
            times.append(time.perf_counter() - started)
        return statistics.median(times)
    finally:
        gdb.kill()
        gdb.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--installed", type=pathlib.Path, required=True)
    parser.add_argument("--output", type=pathlib.Path, required=True)
    parser.add_argument("--launcher-payload", type=pathlib.Path, required=True)
    parser.add_argument("--gdb", type=pathlib.Path, required=True, help="the GDB for Windows")
    parser.add_argument("--firmware", type=pathlib.Path, required=True)
    parser.add_argument("--target-program", type=pathlib.Path, required=True)
    arguments = parser.parse_args()

    folder = drive.bridge_copy(arguments.installed, arguments.output, "bench", arguments.launcher_payload)
    server = drive.GdbServer(arguments.target_program, arguments.output / "gdbserver-bench.log")
    bridge = drive.start_bridge(folder, arguments.output, "bench")
    try:
        via_bridge, without_gdb = asyncio.run(through_the_bridge(arguments.firmware))
    finally:
        bridge.stop()
        server.stop()
    server = drive.GdbServer(arguments.target_program, arguments.output / "gdbserver-direct.log")
    try:
        direct = straight_to_gdb(arguments.gdb, arguments.firmware)
    finally:
        server.stop()
    print(f"{'figure':<56} {'value':>10}")
    print(f"{'debug action round trip via bridge under Wine (ms, median)':<56} {via_bridge * 1000:>10.3f}")
    print(f"{'same command straight to the GDB for Windows (ms, median)':<56} {direct * 1000:>10.3f}")
    print(f"{'round trip bridge / GDB':<56} {via_bridge / direct:>10.2f}")
    print(f"{'a message answered without GDB, via bridge (ms, median)':<56} {without_gdb * 1000:>10.3f}")
    print(f"{'bridge - GDB (ms)':<56} {(via_bridge - direct) * 1000:>10.3f}")
    return 0 if not drive.failures else 1


if __name__ == "__main__":
    sys.exit(main())
