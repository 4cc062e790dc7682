#!/usr/bin/env python3
"""The README's copies of the runtime, run as they stand in a home of the
test's own against Debian's OpenXR loader and the built runtime.

    docs/tests/runtime_copies_test.py ROOT BUILD_DIR [RUNTIME_LIST [HELLO_XR]]

- The runtime copied elsewhere whole (the block that copies
  tessaly_file_dialog_guard): openxr_runtime_list loads the copy, with the
  build folder out of reach, and the copy reads its own configuration
  folder. The same copy without `config` logs the line the README names.
- A configuration of one's own in a copy of the shipped folder (the block
  that copies build/runtime/config and names VEXA_TESSALY_CONFIG_JSON):
  hello_xr runs in batch mode with the shipped hand gestures loaded from the
  copy, quietly at the level the block sets.

Each block's lines run with `sh` in a folder whose `build` is the build
folder, as a user runs them from the checkout; the block's `your_openxr_app`
is the program the test runs.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from check_commands import fenced_blocks, SHELL_FENCES  # noqa: E402

ROOT = Path(sys.argv.pop(1) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
BUILD = Path(sys.argv.pop(1) if len(sys.argv) > 1 else ROOT / "build")
# The loader's tool and hello_xr (wrappers that preload the sanitizer's
# runtime in a sanitized build, whose runtime they load).
RUNTIME_LIST = sys.argv.pop(1) if len(sys.argv) > 1 else "openxr_runtime_list"
HELLO_XR = sys.argv.pop(1) if len(sys.argv) > 1 else "hello_xr"
APP = "your_openxr_app"
LOADED = "succeeded loading runtime defined in manifest file "
GESTURES = ("default", "poke", "pinch", "grab")
GESTURE_LINE = re.compile(r'Hand gesture "(\w+)" data added to Tessaly successfully')


def readme_block(*words):
    """The lines of the README's first shell block that holds every word, without comments."""
    for _, info, body in fenced_blocks((ROOT / "README.md").read_text()):
        if info in SHELL_FENCES and all(word in body for word in words):
            lines = [line.split(" #", 1)[0].strip() for line in body.split("\n")]
            return [line for line in lines if line and not line.startswith("#")]
    return []


def tail(output):
    """The end of a program's output, for a failure's message."""
    return "...\n" + "\n".join(output.split("\n")[-40:])


def error_lines(output):
    return [line for line in output.split("\n") if "][E][" in line]


class Copies(unittest.TestCase):
    longMessage = False

    def setUp(self):
        if not (BUILD / "runtime" / "libSIMULATOR.so").exists():
            self.fail("the runtime is not built in %s (scripts/build.sh SIMULATOR)" % BUILD)
        for program in (RUNTIME_LIST, HELLO_XR):
            if not shutil.which(program):
                self.fail("%s is not installed (libopenxr-utils)" % program)
        self.folder = tempfile.TemporaryDirectory(prefix="runtime_copies_")
        self.addCleanup(self.folder.cleanup)
        self.top = Path(self.folder.name)
        self.home = self.top / "home"
        self.home.mkdir()
        self.checkout = self.top / "checkout"
        self.checkout.mkdir()
        self.build_link = self.checkout / "build"
        self.build_link.symlink_to(BUILD.resolve())
        self.environment = {name: value for name, value in os.environ.items()
                            if not name.startswith("XR_") and not name.startswith("XDG_") and
                            name not in ("VEXA_TESSALY_CONFIG_JSON", "DISPLAY")}
        self.environment.update(HOME=str(self.home), PWD=str(self.checkout), XDG_DATA_HOME=str(self.top / "data"),
                                XDG_CONFIG_HOME=str(self.top / "config"), XDG_RUNTIME_DIR=str(self.top))

    def split(self, block):
        """The block's lines that prepare, and its one line that runs the application."""
        self.assertTrue(block, "the README has no such block")
        runs = [line for line in block if re.search(r"(^|\s)%s(\s|$)" % APP, line)]
        self.assertEqual(len(runs), 1, block)
        return [line for line in block if line not in runs], runs[0]

    def run_steps(self, steps):
        result = subprocess.run(["sh", "-ec", "\n".join(steps)], cwd=self.checkout, env=self.environment,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, "\n".join(steps) + "\n" + result.stdout)

    def app_command(self, line, program):
        return re.sub(r"(^|\s)%s(?=\s|$)" % APP, lambda match: match.group(1) + program, line)

    # ---- the runtime copied elsewhere

    def test_the_four_copied_together_run_without_the_build(self):
        prepare, run = self.split(readme_block("tessaly_file_dialog_guard", "cp ", APP))
        self.run_steps(prepare)
        # The copy, wherever the block put it: the one manifest under the home.
        manifests = list(self.home.rglob("tessaly_runtime.json"))
        self.assertEqual(len(manifests), 1, manifests)
        copy = manifests[0].parent
        for name in ("libSIMULATOR.so", "tessaly_file_dialog_guard", "config/sim_core_configuration.json",
                     "config/hands/default.json"):
            self.assertTrue((copy / name).is_file(), name)
        # Nothing of the build reachable from the checkout any more.
        self.build_link.unlink()
        command = self.app_command(run, '"$RUNTIME_LIST"')
        result = subprocess.run(["sh", "-ec", command], cwd=self.checkout,
                                env=dict(self.environment, RUNTIME_LIST=RUNTIME_LIST, XR_LOADER_DEBUG="info"),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, tail(result.stdout))
        self.assertEqual(re.findall(re.escape(LOADED) + r"(\S+)", result.stdout), [str(manifests[0])], result.stdout)
        self.assertIn('Configuration loaded from "%s"' % (copy / "config" / "sim_core_configuration.json"),
                      result.stdout, tail(result.stdout))
        self.assertEqual(error_lines(result.stdout), [])

        # Copied without its configuration folder, the copy says so on every run.
        shutil.rmtree(copy / "config")
        result = subprocess.run(["sh", "-ec", command], cwd=self.checkout,
                                env=dict(self.environment, RUNTIME_LIST=RUNTIME_LIST),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        self.assertIn("config directory '%s' doesn't exist!" % (copy / "config"), result.stdout,
                      tail(result.stdout))

    # ---- a configuration of one's own beside the shipped files

    def run_hello_xr(self, command, persistent=None):
        """hello_xr through the block's line; its output. With user data
        (`persistent`) its input is held open until the runtime has loaded
        the hand gestures (both hands), at its first frames, or until it
        ends; without, it is closed at once, and hello_xr ends after its
        instance and session are made."""
        if persistent is not None:
            folder = self.top / "data" / "VexaXR" / "Tessaly"
            folder.mkdir(parents=True, exist_ok=True)
            (folder / "persistent_data.json").write_text(persistent)
        process = subprocess.Popen(["sh", "-ec", self.app_command(command, '"$HELLO_XR" -g Vulkan2')],
                                   cwd=self.checkout, env=dict(self.environment, HELLO_XR=HELLO_XR),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []

        def read():
            for line in process.stdout:
                lines.append(line)

        reader = threading.Thread(target=read)
        reader.start()
        deadline = time.monotonic() + 240
        while persistent is not None and process.poll() is None and time.monotonic() < deadline:
            if len(GESTURE_LINE.findall("".join(lines))) >= 2 * len(GESTURES):
                break
            time.sleep(0.1)
        process.stdin.close()
        try:
            status = process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            status = process.wait()
        reader.join()
        process.stdout.close()
        output = "".join(lines)
        self.assertEqual(status, 0, tail(output))
        return output

    def test_a_copy_of_the_shipped_folder_keeps_the_shipped_files(self):
        prepare, run = self.split(readme_block("build/runtime/config", "VEXA_TESSALY_CONFIG_JSON", APP))
        self.run_steps(prepare)
        cores = list(self.home.rglob("sim_core_configuration.json"))
        self.assertEqual(len(cores), 1, cores)
        folder = cores[0].parent

        # As the block sets it: batch mode, quiet. Only the lines before the
        # level is read are info lines.
        output = self.run_hello_xr(run)
        self.assertIn('Configuration loaded from "%s"' % cores[0], output, tail(output))
        self.assertIn("Setting log_level=warning", output, tail(output))
        after = output.split("Setting log_level=warning", 1)[1]
        self.assertNotRegex(after, r"\]\[I\]\[", "info lines after the level is set")
        self.assertEqual(error_lines(output), [])

        # The same with the info level from the user data (which wins over
        # the file): the gestures of the shipped files, from the copy, and no window.
        output = self.run_hello_xr(run, persistent='{ "log_level": "info" }\n')
        self.assertEqual(error_lines(output), [])
        self.assertIn("Batchmode 1", output, tail(output))
        for gesture in GESTURES:
            self.assertIn('Configuration loaded from "%s"' % (folder / "hands" / (gesture + ".json")), output,
                          tail(output))
        self.assertEqual(sorted(GESTURE_LINE.findall(output)), sorted(GESTURES * 2), tail(output))
        self.assertNotIn(str(BUILD.resolve() / "runtime" / "config"), output)

        # Run again, the lines copy into the same folder and set the keys once.
        self.run_steps(prepare)
        self.assertEqual(list(self.home.rglob("sim_core_configuration.json")), cores)
        self.assertEqual(cores[0].read_text().count('"log_level"'), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
