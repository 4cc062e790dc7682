#!/usr/bin/env python3
"""The README's steps that make the runtime the loader's per-user runtime, and
undo it, run as they stand against Debian's OpenXR loader and the built
runtime, in a home of the test's own.

    docs/tests/active_runtime_test.py ROOT BUILD_DIR [RUNTIME_LIST]

The README's block that links active_runtime.json (`ln -s`) keeps another
runtime's file that is there, and its block that undoes it puts that file
back. They run with `sh` in a folder whose `build` is the build folder, as a
user runs them from the checkout; openxr_runtime_list, with
XR_LOADER_DEBUG=info, then tells which manifest the loader loaded. The
system-wide runtime is looked for in XDG_CONFIG_DIRS (by default /etc/xdg):
a folder of the test's own stands in for it.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from check_commands import fenced_blocks, SHELL_FENCES  # noqa: E402

ROOT = Path(sys.argv.pop(1) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
BUILD = Path(sys.argv.pop(1) if len(sys.argv) > 1 else ROOT / "build")
# The loader's tool (a wrapper that preloads the sanitizer's runtime in a
# sanitized build, whose runtime it loads).
RUNTIME_LIST = sys.argv.pop(1) if len(sys.argv) > 1 else "openxr_runtime_list"
LOADED = "succeeded loading runtime defined in manifest file "
# The loader's last place, compiled in; XDG_CONFIG_DIRS replaces /etc/xdg.
COMPILED_IN = Path("/etc/openxr/1/active_runtime.json")
BACKUP_SUFFIX = ".before-tessaly"


def readme_block(must, must_not=None):
    """The lines of the README's first shell block that names active_runtime.json
    and holds `must` (and not `must_not`), without comments."""
    for _, info, body in fenced_blocks((ROOT / "README.md").read_text()):
        if info in SHELL_FENCES and "active_runtime.json" in body and must in body and \
                (must_not is None or must_not not in body):
            lines = [line.split(" #", 1)[0].strip() for line in body.split("\n")]
            return [line for line in lines if line and not line.startswith("#")]
    return []


def other_manifest(name):
    """Another runtime's manifest, as a file of its own (it names the built
    library by its full path, so that the loader can load it)."""
    return ('{ "file_format_version": "1.0.0", "runtime": { "name": "%s", "library_path": "%s" } }\n' %
            (name, BUILD.resolve() / "runtime" / "libSIMULATOR.so"))


class ActiveRuntime(unittest.TestCase):
    def setUp(self):
        if not (BUILD / "runtime" / "libSIMULATOR.so").exists():
            self.fail("the runtime is not built in %s (scripts/build.sh SIMULATOR)" % BUILD)
        if not shutil.which(RUNTIME_LIST):
            self.fail("openxr_runtime_list is not installed (libopenxr-utils)")
        self.link = readme_block("ln -s")
        self.undo = readme_block(BACKUP_SUFFIX, must_not="ln -s")
        self.assertTrue(self.link, "the README has no block that links active_runtime.json")
        self.assertTrue(self.undo, "the README has no block that puts back what the link replaced")
        self.folder = tempfile.TemporaryDirectory(prefix="active_runtime_")
        self.addCleanup(self.folder.cleanup)
        self.top = Path(self.folder.name)
        self.checkout = self.top / "checkout"
        self.checkout.mkdir()
        (self.checkout / "build").symlink_to(BUILD.resolve())
        (self.top / "home").mkdir()
        self.system = self.top / "xdg"
        self.system.mkdir()

    def environment(self, config_home=None):
        environment = {name: value for name, value in os.environ.items()
                       if not name.startswith("XR_") and not name.startswith("XDG_") and
                       name not in ("VEXA_TESSALY_CONFIG_JSON", "DISPLAY")}
        environment["HOME"] = str(self.top / "home")
        environment["PWD"] = str(self.checkout)
        environment["XDG_CONFIG_DIRS"] = str(self.system)
        environment["XDG_DATA_HOME"] = str(self.top / "data")
        if config_home:
            environment["XDG_CONFIG_HOME"] = str(self.top / config_home)
        return environment

    def link_path(self, environment):
        return Path(environment.get("XDG_CONFIG_HOME", environment["HOME"] + "/.config"), "openxr", "1",
                    "active_runtime.json")

    def run_steps(self, steps, environment):
        result = subprocess.run(["sh", "-ec", "\n".join(steps)], cwd=self.checkout, env=environment,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, "\n".join(steps) + "\n" + result.stdout)

    def runtime_list(self, environment, **extra):
        result = subprocess.run([RUNTIME_LIST], env=dict(environment, XR_LOADER_DEBUG="info", **extra),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        loaded = re.findall(re.escape(LOADED) + r"(\S+)", result.stdout)
        return loaded, result.stdout

    def test_the_steps_make_the_runtime_the_users_and_the_undo_removes_it(self):
        for config_home in (None, "config"):
            with self.subTest(XDG_CONFIG_HOME=config_home or "unset"):
                environment = self.environment(config_home)
                link = self.link_path(environment)
                self.run_steps(self.link, environment)
                self.assertTrue(link.is_symlink(), link)
                loaded, output = self.runtime_list(environment)
                self.assertEqual(loaded, [str(link)], output)
                self.assertIn("[Tessaly]", output, "the runtime's own log lines")
                self.assertRegex(output, r"systemName: \S", "the system it answered")
                # XR_RUNTIME_JSON still wins over it.
                loaded, output = self.runtime_list(environment,
                                                   XR_RUNTIME_JSON=str(BUILD / "runtime" / "tessaly_runtime.json"))
                self.assertEqual(loaded, [str(BUILD / "runtime" / "tessaly_runtime.json")], output)
                # Linked again: still the link, and nothing kept of it.
                self.run_steps(self.link, environment)
                self.assertTrue(link.is_symlink(), link)
                self.assertFalse(Path(str(link) + BACKUP_SUFFIX).exists())
                self.run_steps(self.undo, environment)
                self.assertFalse(link.exists() or link.is_symlink(), link)
                loaded, output = self.runtime_list(environment)
                self.assertNotIn(str(link), loaded, output)
                if not COMPILED_IN.exists():
                    self.assertEqual(loaded, [], output)

    def test_another_runtimes_file_is_kept_and_put_back(self):
        for kind in ("file", "link"):
            with self.subTest(another_runtimes=kind):
                environment = self.environment("config-" + kind)
                link = self.link_path(environment)
                link.parent.mkdir(parents=True)
                other = self.top / ("other-" + kind + ".json")
                other.write_text(other_manifest("Other " + kind))
                if kind == "file":
                    shutil.copyfile(other, link)
                else:
                    link.symlink_to(other)
                # Linked twice: the second time must not keep the link in the other's place.
                self.run_steps(self.link, environment)
                self.run_steps(self.link, environment)
                backup = Path(str(link) + BACKUP_SUFFIX)
                self.assertEqual(backup.read_text(), other.read_text())
                self.assertEqual(backup.is_symlink(), kind == "link")
                self.assertTrue(link.samefile(BUILD / "runtime" / "tessaly_runtime.json"))
                loaded, output = self.runtime_list(environment)
                self.assertEqual(loaded, [str(link)], output)
                self.run_steps(self.undo, environment)
                self.assertFalse(backup.exists() or backup.is_symlink(), backup)
                self.assertEqual(link.is_symlink(), kind == "link")
                self.assertEqual(link.read_text(), other.read_text())
                loaded, output = self.runtime_list(environment)
                self.assertEqual(loaded, [str(link)], output)

    def test_the_per_user_runtime_wins_over_the_system_wide_one(self):
        system_wide = self.system / "openxr" / "1" / "active_runtime.json"
        system_wide.parent.mkdir(parents=True)
        system_wide.write_text(other_manifest("System-wide"))
        environment = self.environment()
        link = self.link_path(environment)
        loaded, output = self.runtime_list(environment)
        self.assertEqual(loaded, [str(system_wide)], output)
        self.run_steps(self.link, environment)
        loaded, output = self.runtime_list(environment)
        self.assertEqual(loaded, [str(link)], output)
        loaded, output = self.runtime_list(environment, XR_RUNTIME_JSON=str(BUILD / "runtime" / "tessaly_runtime.json"))
        self.assertEqual(loaded, [str(BUILD / "runtime" / "tessaly_runtime.json")], output)
        self.run_steps(self.undo, environment)
        loaded, output = self.runtime_list(environment)
        self.assertEqual(loaded, [str(system_wide)], output)
        self.assertTrue(system_wide.is_file(), "the steps leave the system-wide runtime alone")

    def test_a_copy_of_the_manifest_in_the_links_place_does_not_load(self):
        environment = self.environment()
        copy = self.link_path(environment)
        copy.parent.mkdir(parents=True)
        shutil.copyfile(BUILD / "runtime" / "tessaly_runtime.json", copy)
        loaded, output = self.runtime_list(environment)
        self.assertEqual(loaded, [], output)
        self.assertIn("libSIMULATOR.so does not appear to exist", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
