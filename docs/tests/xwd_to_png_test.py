#!/usr/bin/env python3
"""scripts/xwd-to-png.py on dumps of Xvfb: a window dump and a whole-screen dump.

    docs/tests/xwd_to_png_test.py [ROOT]

The two dumps in docs/tests/xwd/ are the same 32 by 12 pixels of the desktop
window (its menu's text), cut from dumps taken one after the other on Xvfb
while the window was open: `xwd -id` of the window (32 bits a pixel,
DirectColor) and `xwd -root` (24 bits a pixel, packed, in lines as long as
for four). The test also takes both kinds live, of xlogo in colours of its
own, on an X server of its own, the whole screen's through a pipe into the
converter (`xwd -root | scripts/xwd-to-png.py - out.png`); a dump is read from
standard input as from its file.
"""
import os
import shutil
import subprocess
import struct
import sys
import tempfile
import time
import unittest
import zlib
from pathlib import Path

ROOT = Path(sys.argv.pop(1) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
CONVERTER = ROOT / "scripts" / "xwd-to-png.py"
FIXTURES = Path(__file__).resolve().parent / "xwd"


def read_png(path):
    """(width, height, rows of RGB bytes) of an 8-bit RGB PNG, any of the five filters."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2), "not 8-bit RGB"
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = 3 * width
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - 3] if i >= 3 else 0
            up, corner = previous[i], previous[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def colours(rows):
    return {row[i:i + 3] for row in rows for i in range(0, len(row), 3)}


def convert(dump, png):
    return subprocess.run([sys.executable, str(CONVERTER), str(dump), str(png)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=120)


def convert_input(dump_bytes, png):
    """The converter given `-`, the dump on its standard input."""
    result = subprocess.run([sys.executable, str(CONVERTER), "-", str(png)], input=dump_bytes, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120)
    return subprocess.CompletedProcess(result.args, result.returncode, result.stdout.decode(errors="replace"))


class XServer:
    """Xvfb on a free display of its own, which it names once it listens."""

    def __init__(self, screen):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", screen, "-nolisten", "tcp"],
                                        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as names:
            number = names.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.environment = dict(os.environ, DISPLAY=":" + number)

    def run(self, *command, timeout=60):
        return subprocess.run(command, env=self.environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=timeout)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)


class Fixtures(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="xwd_to_png_")
        self.out = Path(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def test_a_window_dump_and_a_whole_screen_dump_give_the_same_pixels(self):
        pictures = {}
        for name in ("window", "screen"):
            with self.subTest(dump=name):
                result = convert(FIXTURES / (name + ".xwd"), self.out / (name + ".png"))
                self.assertEqual(result.returncode, 0, result.stdout)
                width, height, rows = read_png(self.out / (name + ".png"))
                self.assertEqual((width, height), (32, 12))
                pictures[name] = rows
        # Text on the menu: dozens of colours, none lost to the other encoding.
        self.assertGreater(len(colours(pictures["window"])), 20)
        self.assertEqual(pictures["screen"], pictures["window"])

    def test_a_dump_on_standard_input_as_from_its_file(self):
        for name in ("window", "screen"):
            with self.subTest(dump=name):
                dump = FIXTURES / (name + ".xwd")
                result = convert_input(dump.read_bytes(), self.out / "input.png")
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(convert(dump, self.out / "file.png").returncode, 0)
                self.assertEqual(read_png(self.out / "input.png"), read_png(self.out / "file.png"))
        # An empty input is no dump, and no picture is written.
        result = convert_input(b"", self.out / "empty.png")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("the standard input is no xwd file", result.stdout)
        self.assertFalse((self.out / "empty.png").exists())

    def test_a_dump_whose_lines_cannot_hold_its_pixels_is_refused(self):
        dump = bytearray((FIXTURES / "window.xwd").read_bytes())
        struct.pack_into(">I", dump, 48, 64)  # bytes a line: half of what 32 pixels of 32 bits take
        short = self.out / "short.xwd"
        short.write_bytes(bytes(dump))
        result = convert(short, self.out / "short.png")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("lines of 64 bytes cannot hold 32 pixels of 32 bits", result.stdout)
        self.assertFalse((self.out / "short.png").exists())


@unittest.skipUnless(all(shutil.which(tool) for tool in ("Xvfb", "xwd", "xlogo")), "needs Xvfb, xwd and xlogo")
class Live(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="xwd_to_png_")
        self.out = Path(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def test_xlogo_in_a_window_dump_and_in_the_whole_screen(self):
        x = XServer("96x64x24")
        self.addCleanup(x.close)
        # The window's dump, once xlogo has drawn in both its colours; then the
        # screen's. On a loaded machine an xlogo (or an xwd of it) now and then
        # never got there: it is started again, up to three times.
        wanted = {bytes.fromhex("3366cc"), bytes.fromhex("ffcc00")}
        window_dump = self.out / "window.xwd"

        def dumped_in_its_colours():
            try:
                dumped = x.run("xwd", "-silent", "-name", "xlogo", "-out", str(window_dump), timeout=15)
            except subprocess.TimeoutExpired:
                return False
            return dumped.returncode == 0 and convert(window_dump, self.out / "window.png").returncode == 0 and \
                wanted <= colours(read_png(self.out / "window.png")[2])

        drawn = False
        for _ in range(3):
            logo = subprocess.Popen(["xlogo", "-geometry", "48x32+10+6", "-bg", "#3366cc", "-fg", "#ffcc00"],
                                    env=x.environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(logo.wait)
            self.addCleanup(logo.terminate)
            deadline = time.monotonic() + 30
            while not (drawn := dumped_in_its_colours()) and time.monotonic() < deadline:
                time.sleep(0.1)
            if drawn:
                break
            logo.terminate()
            logo.wait()
        if not drawn:
            self.fail("xlogo's window was not dumped in its colours")
        # The screen's dump through a pipe, as a user looks at the screen.
        result = x.run("sh", "-c", 'xwd -silent -root | "$0" "$1" - "$2"', sys.executable, str(CONVERTER),
                       str(self.out / "screen.png"))
        self.assertEqual(result.returncode, 0, result.stdout)
        pictures = {name: read_png(self.out / (name + ".png")) for name in ("window", "screen")}
        width, height, window = pictures["window"]
        self.assertEqual((width, height), (50, 34), "the window and its border of one pixel")
        self.assertEqual(pictures["screen"][:2], (96, 64))
        # The screen holds the window's dump where the window was placed (+10+6).
        screen = pictures["screen"][2]
        self.assertEqual([row[3 * 10:3 * (10 + 50)] for row in screen[6:6 + 34]], window)

    def test_a_screen_of_16_bits_is_refused(self):
        x = XServer("32x16x16")
        self.addCleanup(x.close)
        result = x.run("xwd", "-silent", "-root", "-out", str(self.out / "screen.xwd"))
        self.assertEqual(result.returncode, 0, result.stdout)
        result = convert(self.out / "screen.xwd", self.out / "screen.png")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("16 bits a pixel", result.stdout)
        self.assertFalse((self.out / "screen.png").exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
