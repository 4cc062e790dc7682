#!/usr/bin/env python3
"""The README's steps that make the runtime the loader's per-user runtime, run
as they stand against Debian's OpenXR loader and the built runtime, in a home
of the test's own.

    docs/tests/active_runtime_test.py ROOT BUILD_DIR

The README's block that names active_runtime.json links the manifest
(`mkdir`, `ln`) and undoes it (`rm`). They run with `sh` in a folder whose
`build` is the build folder, as a user runs them from the checkout;
openxr_runtime_list, with XR_LOADER_DEBUG=info, then tells which manifest the
loader loaded.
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
SYSTEM_WIDE = [Path("/etc/xdg/openxr/1/active_runtime.json"), Path("/etc/openxr/1/active_runtime.json")]


def readme_steps():
    """The lines of the README's block that names active_runtime.json: those
    that make the link, and the one that removes it."""
    for _, info, body in fenced_blocks((ROOT / "README.md").read_text()):
        if info in SHELL_FENCES and "active_runtime.json" in body:
            lines = [line.split("#", 1)[0].strip() for line in body.split("\n")]
            lines = [line for line in lines if line]
            return [line for line in lines if not line.startswith("rm ")], [line for line in lines if
                                                                          line.startswith("rm ")]
    return [], []


class ActiveRuntime(unittest.TestCase):
    def setUp(self):
        if not (BUILD / "runtime" / "libSIMULATOR.so").exists():
            self.fail("the runtime is not built in %s (scripts/build.sh SIMULATOR)" % BUILD)
        if not shutil.which(RUNTIME_LIST):
            self.fail("openxr_runtime_list is not installed (libopenxr-utils)")
        self.link, self.undo = readme_steps()
        self.assertTrue(self.link and self.undo, "the README has no block that links and removes active_runtime.json")
        self.folder = tempfile.TemporaryDirectory(prefix="active_runtime_")
        self.addCleanup(self.folder.cleanup)
        self.top = Path(self.folder.name)
        self.checkout = self.top / "checkout"
        self.checkout.mkdir()
        (self.checkout / "build").symlink_to(BUILD.resolve())

    def environment(self, config_home):
        environment = {name: value for name, value in os.environ.items()
                       if not name.startswith("XR_") and not name.startswith("XDG_") and
                       name not in ("VEXA_TESSALY_CONFIG_JSON", "DISPLAY")}
        environment["HOME"] = str(self.top / "home")
        environment["PWD"] = str(self.checkout)
        if config_home:
            environment["XDG_CONFIG_HOME"] = str(self.top / config_home)
        return environment

    def run_steps(self, steps, environment):
        result = subprocess.run(["sh", "-ec", "\n".join(steps)], cwd=self.checkout, env=environment,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, "\n".join(steps) + "\n" + result.stdout)

    def runtime_list(self, environment, **extra):
        result = subprocess.run([RUNTIME_LIST], env=dict(environment, XR_LOADER_DEBUG="info", **extra),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        loaded = re.findall(re.escape(LOADED) + r"(\S+)", result.stdout)
        return loaded, result.stdout

    def test_the_steps_make_the_runtime_the_users_and_the_last_one_undoes_it(self):
        for config_home in (None, "config"):
            with self.subTest(XDG_CONFIG_HOME=config_home or "unset"):
                environment = self.environment(config_home)
                (self.top / "home").mkdir(exist_ok=True)
                link = Path(environment.get("XDG_CONFIG_HOME", environment["HOME"] + "/.config"),
                            "openxr", "1", "active_runtime.json")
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
                self.run_steps(self.undo, environment)
                self.assertFalse(link.exists() or link.is_symlink(), link)
                loaded, output = self.runtime_list(environment)
                self.assertNotIn(str(link), loaded, output)
                if not any(path.exists() for path in SYSTEM_WIDE):
                    self.assertEqual(loaded, [], output)

    def test_a_copy_of_the_manifest_in_the_links_place_does_not_load(self):
        environment = self.environment(None)
        copy = Path(environment["HOME"], ".config", "openxr", "1", "active_runtime.json")
        copy.parent.mkdir(parents=True)
        shutil.copyfile(BUILD / "runtime" / "tessaly_runtime.json", copy)
        loaded, output = self.runtime_list(environment)
        self.assertEqual(loaded, [], output)
        self.assertIn("libSIMULATOR.so does not appear to exist", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
