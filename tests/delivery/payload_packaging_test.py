"""packaging/make_payload.cmake packs two tool folders into dependencies.zip, and the real
debug-bridge unpacks that archive on its first start with the same files, contents and
permission bits.

Environment: CMAKE_COMMAND, MAKE_PAYLOAD (the script), BRIDGE_BINARY (the built debug-bridge).
"""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

CMAKE = os.environ["CMAKE_COMMAND"]
MAKE_PAYLOAD = os.environ["MAKE_PAYLOAD"]
BRIDGE = Path(os.environ["BRIDGE_BINARY"])
START_LIMIT_S = 20

# The two distributions, under names that differ from the archive's fixed folder names. Modes
# other than 644/755 show that bits are carried, not made up on unpacking.
OPENOCD_FILES = {
    "bin/openocd": (0o755, b"#!/bin/sh\necho openocd stand-in\n"),
    "share/openocd/scripts/board/esp32-wrover-kit-3.3v.cfg": (0o644, b"source [find esp32.cfg]\n"),
    "share/openocd/scripts/target/esp32.cfg": (0o444, b"# read-only\n"),
}
GDB_FILES = {
    "bin/xtensa-esp32-elf-gdb": (0o755, b"#!/bin/sh\necho gdb stand-in \"$@\"\n"),
    "lib/libxtensa.so.1": (0o644, bytes(range(256)) * 4),
    "share/gdb/python/private.py": (0o600, b"# owner only\n"),
    "package.json": (0o644, b'{"name": "xtensa-esp-elf-gdb"}\n'),
}
# Links that stay in their own folder or below: packed, and installed as links.
GDB_LINKS = {"lib/libxtensa.so": "libxtensa.so.1",
             "share/gdb/private-link.py": "python/private.py"}
# Links that leave their folder: the bridge refuses an archive with any of them, so the packer
# refuses them too. (case, link in the GDB folder, target)
LEAVING_LINKS = [
    ("absolute", "bin/env", "/usr/bin/env"),
    ("climbing within the tree", "bin/libxtensa.so", "../lib/libxtensa.so.1"),
    ("climbing out of the tree", "lib/escape", "../../outside"),
    ("climbing with backslashes", "lib/windows", "..\\..\\outside"),
]
FOLDER_MODES = {"share/gdb": 0o750}


def make_tree(root, files, links=None, folder_modes=None):
    for name, (mode, content) in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        path.chmod(mode)
    for name, target in (links or {}).items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, root / name)
    for name, mode in (folder_modes or {}).items():
        (root / name).chmod(mode)
    return root


def snapshot(root):
    """Every entry below root: kind, permission bits and content (or link target)."""
    entries = {}
    for path in sorted(root.rglob("*")):
        name = path.relative_to(root).as_posix()
        info = path.lstat()
        bits = stat.S_IMODE(info.st_mode)
        if stat.S_ISLNK(info.st_mode):
            entries[name] = ("link", os.readlink(path))
        elif stat.S_ISDIR(info.st_mode):
            entries[name] = ("folder", oct(bits))
        else:
            entries[name] = ("file", oct(bits), path.read_bytes())
    return entries


def pack(openocd, gdb, output, cwd=None):
    args = [CMAKE]
    if openocd is not None:
        args.append(f"-DOPENOCD_DIR={openocd}")
    if gdb is not None:
        args.append(f"-DGDB_DIR={gdb}")
    args += [f"-DOUTPUT={output}", "-P", MAKE_PAYLOAD]
    return subprocess.run(args, capture_output=True, text=True, cwd=cwd, timeout=120)


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class PackAndUnpack(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="delivery-payload-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.openocd = make_tree(self.work / "openocd-v0.12.0-esp32", OPENOCD_FILES)
        self.gdb = make_tree(self.work / "gdb-14.2_20240403", GDB_FILES, GDB_LINKS, FOLDER_MODES)

    def run_bridge_once(self, program):
        """Starts the bridge, which installs the payload before it listens, then closes it."""
        self.assertFalse(port_open(8765), "port 8765 is taken by another program")
        with open(self.work / "bridge.log", "w+") as log:
            bridge = subprocess.Popen(
                ["./" + BRIDGE.name], cwd=program, stdout=log, stderr=subprocess.STDOUT,
                env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
            try:
                deadline = time.monotonic() + START_LIMIT_S
                while not port_open(8765) and bridge.poll() is None and \
                        time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIsNone(bridge.poll(), "the bridge ended early")
                self.assertTrue(port_open(8765), "the bridge does not listen")
            finally:
                bridge.send_signal(signal.SIGTERM)
                status = bridge.wait(timeout=START_LIMIT_S)
                log.seek(0)
                output = log.read()
        self.assertEqual(status, 0, output)

    def test_the_bridge_unpacks_what_was_packed(self):
        output = self.work / "out" / "dependencies.zip"
        result = pack(self.openocd, self.gdb, output)
        self.assertEqual(result.returncode, 0, result.stderr)

        files = {**OPENOCD_FILES, **GDB_FILES}
        expected_bytes = sum(len(c) for _, c in files.values()) + \
            sum(len(t) for t in GDB_LINKS.values())
        self.assertIn(f"Packed {len(files) + len(GDB_LINKS)} files ({expected_bytes} bytes)",
                      result.stdout)
        with zipfile.ZipFile(output) as archive:
            tops = {name.split("/")[0] for name in archive.namelist()}
        self.assertEqual(tops, {"openocd-esp32", "xtensa-esp-elf-gdb"})

        program = self.work / "program"
        program.mkdir()
        shutil.copy2(BRIDGE, program / BRIDGE.name)
        shutil.copy2(output, program / "dependencies.zip")
        self.run_bridge_once(program)

        deps = program / "dependencies"
        self.assertEqual(sorted(p.name for p in deps.iterdir()),
                         ["openocd-esp32", "xtensa-esp-elf-gdb"])
        self.assertEqual(snapshot(deps / "openocd-esp32"), snapshot(self.openocd))
        self.assertEqual(snapshot(deps / "xtensa-esp-elf-gdb"), snapshot(self.gdb))
        # What the permission bits are for: the unpacked GDB can be started.
        ran = subprocess.run([deps / "xtensa-esp-elf-gdb" / "bin" / "xtensa-esp32-elf-gdb", "-v"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(ran.stdout, "gdb stand-in -v\n")

    def test_windows_gdb_program_and_relative_arguments_are_accepted(self):
        windows_gdb = make_tree(self.work / "gdb-windows", {
            "bin/xtensa-esp32-elf-gdb.exe": (0o644, b"MZ"),
            "bin/python311.dll": (0o644, b"MZ"),
        })
        result = pack(self.openocd.name, windows_gdb.name, "out/dependencies.zip", cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Packed 5 files (", result.stdout)
        with zipfile.ZipFile(self.work / "out" / "dependencies.zip") as archive:
            names = set(archive.namelist())
        self.assertIn("xtensa-esp-elf-gdb/bin/xtensa-esp32-elf-gdb.exe", names)
        self.assertIn("openocd-esp32/bin/openocd", names)


def bridge_refuses(program):
    """Starts the bridge on its first start; returns its error output when it refused to install
    the payload and ended, None when it started."""
    bridge = subprocess.run(["./" + BRIDGE.name], cwd=program, capture_output=True, text=True,
                            env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
                            timeout=START_LIMIT_S)
    return bridge.stderr if bridge.returncode != 0 else None


class LeavingLinks(unittest.TestCase):
    """The packer and the bridge agree on which symlinks an archive may hold."""

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="delivery-links-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.openocd = make_tree(self.work / "openocd", OPENOCD_FILES)
        self.output = self.work / "out" / "dependencies.zip"

    def test_the_packer_refuses_what_the_bridge_would_refuse(self):
        for case, link, target in LEAVING_LINKS:
            with self.subTest(case):
                gdb = make_tree(Path(tempfile.mkdtemp(dir=self.work)), GDB_FILES, {link: target})
                result = pack(self.openocd, gdb, self.output)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                said = " ".join(result.stderr.split())
                self.assertIn(f"{gdb}/{link} -> {target}", said)
                self.assertIn("debug-bridge refuses to install", said)
                self.assertFalse(self.output.exists(), "an archive was written")
                self.assertFalse(Path(str(self.output) + ".staging").exists())

                # The same link in an archive made without the packer: the bridge refuses it
                # and never starts.
                program = self.work / ("program-" + case.replace(" ", "-"))
                program.mkdir()
                shutil.copy2(BRIDGE, program / BRIDGE.name)
                with zipfile.ZipFile(program / "dependencies.zip", "w") as archive:
                    archive.writestr("xtensa-esp-elf-gdb/bin/xtensa-esp32-elf-gdb", b"gdb")
                    member = zipfile.ZipInfo("xtensa-esp-elf-gdb/" + link)
                    member.create_system = 3  # Unix, so the mode below counts
                    member.external_attr = (stat.S_IFLNK | 0o777) << 16
                    archive.writestr(member, target)
                errors = bridge_refuses(program)
                self.assertIsNotNone(errors, "the bridge installed the link")
                self.assertIn(f"xtensa-esp-elf-gdb/{link}", errors)
                self.assertFalse((program / "dependencies").exists())


class Refusals(unittest.TestCase):
    # (case, files of the GDB folder)
    GDB_CASES = [
        ("no bin folder", {"package.json": (0o644, b"{}")}),
        ("program under another name", {"bin/xtensa-esp-elf-gdb": (0o755, b"")}),
        ("program outside bin", {"xtensa-esp32-elf-gdb": (0o755, b"")}),
        ("program name is a folder", {"bin/xtensa-esp32-elf-gdb/x": (0o644, b"")}),
    ]

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="delivery-refusal-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.openocd = make_tree(self.work / "openocd", OPENOCD_FILES)
        self.output = self.work / "out" / "dependencies.zip"

    def assert_refused(self, result, named):
        self.assertNotEqual(result.returncode, 0, result.stdout)
        # CMake wraps its messages; compare with the line breaks taken out.
        self.assertIn(named, " ".join(result.stderr.split()))
        self.assertFalse(self.output.exists(), "an archive was written")
        self.assertFalse(Path(str(self.output) + ".staging").exists(), "a staging folder was left")

    def test_gdb_folders_without_the_gdb_program(self):
        for case, files in self.GDB_CASES:
            with self.subTest(case):
                gdb = make_tree(Path(tempfile.mkdtemp(dir=self.work)), files)
                self.assert_refused(pack(self.openocd, gdb, self.output),
                                    "holds no bin/xtensa-esp32-elf-gdb (nor bin/xtensa-esp32-elf-gdb.exe)")

    def test_missing_or_wrong_arguments(self):
        gdb = make_tree(self.work / "gdb", GDB_FILES)
        cases = [
            ("no OPENOCD_DIR", None, gdb, "OPENOCD_DIR"),
            ("no GDB_DIR", self.openocd, None, "GDB_DIR"),
            ("OPENOCD_DIR is a file", self.openocd / "bin" / "openocd", gdb, "is not a folder"),
            ("GDB_DIR does not exist", self.openocd, self.work / "nowhere", "is not a folder"),
        ]
        for case, openocd, gdb_dir, named in cases:
            with self.subTest(case):
                self.assert_refused(pack(openocd, gdb_dir, self.output), named)


if __name__ == "__main__":
    unittest.main(verbosity=2)
