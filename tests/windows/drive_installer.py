#!/usr/bin/env python3
"""Drives the per-user installer under Wine, in a fresh Wine prefix (scripts/windows test).

An older build (another version, another payload) is installed silently, both programs are
started from where it put them, a signing key and its digest are put into the utility's data
folder; the newer build is installed over it while the bridge runs; then the newer build is
uninstalled silently. Every check looks at what a user would see: files, Start-menu entries,
the entry in Settings -> Apps, the bridge's replies and log, the utility's window.
"""

import argparse
import asyncio
import os
import pathlib
import re
import subprocess
import sys
import time

import drive_programs as driven
from drive_programs import check, wait_until

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\esp32-firmware-tools"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
PRODUCT = "ESP32 Firmware Tools"
GDB_IN_PAYLOAD = pathlib.Path("dependencies", "xtensa-esp-elf-gdb", "bin", driven.GDB_NAME)
KEY = b"-----BEGIN EC PRIVATE KEY-----\nnot a real key\n-----END EC PRIVATE KEY-----\n"
DIGEST = bytes(range(64))


def run_wine(*arguments, timeout=300):
    return subprocess.run(["wine", *map(str, arguments)], capture_output=True, timeout=timeout)


def registry_values(key):
    """The values under `key` as {name: text}, nothing when the key does not exist."""
    listing = run_wine("reg", "query", key)
    if listing.returncode != 0:
        return {}
    values = {}
    for line in listing.stdout.decode("utf-8", "replace").splitlines():
        match = re.match(r"\s+(\S+)\s+REG_\w+\s+(.*)$", line)
        if match:
            values[match.group(1)] = match.group(2).strip()
    return values


def user_folder(prefix, *parts):
    """A folder of Wine's one user (named after the Linux user)."""
    users = [u for u in (prefix / "drive_c" / "users").iterdir() if u.name != "Public"]
    return users[0].joinpath(*parts)


class Layout:
    def __init__(self, prefix):
        self.root = user_folder(prefix, "AppData", "Local", "Programs", PRODUCT)
        self.bridge = self.root / "debug-bridge"
        self.utility = self.root / "flashing-utility"
        self.data = self.utility / "data"
        self.start_menu = user_folder(prefix, "AppData", "Roaming", "Microsoft", "Windows",
                                      "Start Menu", "Programs")


def install(installer, what, *options):
    result = run_wine(installer, "/S", *options)
    check(result.returncode == 0, f"{what}: the silent install succeeds "
          f"(exit status {result.returncode})")


def check_installed(layout, version):
    check((layout.bridge / "debug-bridge.exe").is_file() and
          (layout.utility / "bin" / "flashing-utility.exe").is_file(),
          f"{version}: both programs are in the user's programs folder")
    check((layout.bridge / "platforms" / "qwindows.dll").is_file(),
          f"{version}: Qt's platform plugin is beside the bridge")
    for entry in ("Velk Debugger.lnk", "Flashing Utility.lnk"):
        check((layout.start_menu / entry).is_file(), f"{version}: Start-menu entry {entry}")
    values = registry_values(UNINSTALL_KEY)
    check(values.get("DisplayVersion") == version,
          f"the uninstall entry shows version {version}: {values.get('DisplayVersion')}")
    check(values.get("Publisher") == "esp32-firmware-tools" and
          values.get("DisplayName") == PRODUCT, f"{version}: name and publisher in the entry")
    size = int(values.get("EstimatedSize", "0"), 0)
    check(size > 1000, f"{version}: the entry gives the size ({size} KB)")
    check("/S" in values.get("QuietUninstallString", ""), f"{version}: a quiet uninstall")
    check("Velk Debugger" not in registry_values(RUN_KEY),
          f"{version}: no start at logon unless asked for")


def bridge_answers(layout, out, run):
    bridge = driven.start_bridge(layout.bridge, out, run)
    replies = asyncio.run(driven.exchange([driven.debug("START")]))
    check(replies == [driven.NO_ELF], f"{run}: the installed bridge answers on 8765: {replies}")
    return bridge


def first_install(layout, out, screen, installer, old_gdb):
    install(installer, "older build")
    check_installed(layout, "0.0.9")
    bridge = bridge_answers(layout, out, "installed-older")
    check((layout.bridge / GDB_IN_PAYLOAD).read_bytes() == old_gdb.read_bytes(),
          "the installed bridge unpacked its payload")
    replies = asyncio.run(driven.exchange([driven.transfer("main.elf", driven.IMAGE)]))
    check(replies == [driven.TRANSFERRED], f"an upload starts GDB from the payload: {replies}")
    driven.logged_with_time_stamp(layout.bridge / "debug-bridge.log",
                                  "======= GDB Started =======", "the installed bridge")
    check(screen.wait_for_window("Velk Debugger", 60) is not None, "the bridge's window shows")
    return bridge


def utility_starts(layout, out, screen):
    utility = driven.Program(layout.utility / "bin" / "flashing-utility.exe",
                             out / "installed-utility.log")
    window = screen.wait_for_window("Flashing Utility", 120)
    if check(window is not None, "the installed utility's window shows"):
        time.sleep(1)
        screen.screenshot(out / "installed-utility.png")
        screen.close_request(window)
    check(utility.wait(30) == 0, "the installed utility ends when its window is closed")
    utility.stop()


def upgrade_while_bridge_runs(layout, out, bridge, installer, version, new_gdb):
    (layout.bridge / "allowed_origins.txt").write_text("http://localhost:3000\n")
    install(installer, "newer build over the older one")
    check(bridge.wait(60) == 0, "the running bridge was asked to close and ended with status 0")
    bridge.stop()
    check_installed(layout, version)
    check(not (layout.bridge / "dependencies").exists(),
          "the older unpacked payload is gone, so that the new one is unpacked")
    check((layout.data / "secure_boot_signing_key.pem").read_bytes() == KEY and
          (layout.data / "digest.bin").read_bytes() == DIGEST, "the key and digest are kept")
    check((layout.bridge / "allowed_origins.txt").read_text() == "http://localhost:3000\n",
          "the user's allowed origins are kept")
    bridge = bridge_answers(layout, out, "installed-newer")
    check((layout.bridge / GDB_IN_PAYLOAD).read_bytes() == new_gdb.read_bytes(),
          "the next start unpacked the newer payload")
    bridge.process.kill()
    bridge.stop()
    wait_until(lambda: not driven.wine_processes("debug-bridge.exe"), 20)


def uninstall(layout):
    result = run_wine(layout.root / "uninstall.exe", "/S")
    check(result.returncode == 0, f"the silent uninstall starts (exit status {result.returncode})")
    # The uninstaller runs from a copy of itself, which removes the original.
    done = wait_until(lambda: not (layout.root / "uninstall.exe").exists() and
                      not registry_values(UNINSTALL_KEY), 120, 0.5)
    check(done, "the uninstall ends and its entry is gone")
    time.sleep(2)
    check(not (layout.bridge / "debug-bridge.exe").exists() and
          not (layout.utility / "bin").exists(), "the programs are removed")
    check(not (layout.bridge / "dependencies").exists(), "the unpacked payload is removed")
    for entry in ("Velk Debugger.lnk", "Flashing Utility.lnk"):
        check(not (layout.start_menu / entry).exists(), f"Start-menu entry {entry} is removed")
    check((layout.data / "secure_boot_signing_key.pem").read_bytes() == KEY and
          (layout.data / "digest.bin").read_bytes() == DIGEST,
          "the key and digest in the data folder survive the uninstall")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--older", type=pathlib.Path, required=True, help="installer, 0.0.9")
    parser.add_argument("--older-gdb", type=pathlib.Path, required=True,
                        help="the GDB program in the older installer's payload")
    parser.add_argument("--newer", type=pathlib.Path, required=True)
    parser.add_argument("--newer-version", required=True)
    parser.add_argument("--newer-gdb", type=pathlib.Path, required=True)
    parser.add_argument("--prefix", type=pathlib.Path, required=True,
                        help="a Wine prefix that does not exist yet")
    parser.add_argument("--output", type=pathlib.Path, required=True)
    arguments = parser.parse_args()
    # The installed programs must find everything beside themselves, as on a user's machine.
    for name in ("WINEPATH", "QT_PLUGIN_PATH"):
        os.environ.pop(name, None)
    os.environ["WINEPREFIX"] = str(arguments.prefix)
    subprocess.run(["wineboot", "--init"], capture_output=True, timeout=600)
    layout = Layout(arguments.prefix)
    screen = driven.Screen()
    try:
        bridge = first_install(layout, arguments.output, screen, arguments.older,
                               arguments.older_gdb)
        layout.data.mkdir(parents=True, exist_ok=True)
        (layout.data / "secure_boot_signing_key.pem").write_bytes(KEY)
        (layout.data / "digest.bin").write_bytes(DIGEST)
        utility_starts(layout, arguments.output, screen)
        upgrade_while_bridge_runs(layout, arguments.output, bridge, arguments.newer,
                                  arguments.newer_version, arguments.newer_gdb)
        uninstall(layout)
    finally:
        subprocess.run(["wineserver", "-k"], capture_output=True)
    if driven.failures:
        print(f"{len(driven.failures)} check(s) failed:\n  " + "\n  ".join(driven.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
