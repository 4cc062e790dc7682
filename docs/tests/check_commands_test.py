#!/usr/bin/env python3
"""The command checker on pages with faults put in, against this repository's
own scripts, CMake files and runtime sources.

    docs/tests/check_commands_test.py [ROOT]
"""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_commands  # noqa: E402

ROOT = Path(sys.argv.pop(1) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
REPOSITORY = check_commands.Repository(ROOT)


def faults_of(page):
    return check_commands.check_page(REPOSITORY, "page.md", page)


def shell(*lines):
    return "```sh\n" + "\n".join(lines) + "\n```\n"


class Scripts(unittest.TestCase):
    def test_the_scripts_of_the_repository_pass(self):
        self.assertEqual(faults_of(shell("scripts/run-main.sh", "scripts/run-tests.sh", ".ci/run",
                                         "bench/engine_client/run.sh 30")), [])

    def test_a_misspelt_script_fails(self):
        for command in ("scripts/run-test.sh", "scrpts/run-tests.sh", "./scripts/run_main.sh",
                        "bench/engine_client/runs.sh 30", ".ci/runs"):
            with self.subTest(command=command):
                faults = faults_of(shell(command))
                self.assertEqual(len(faults), 1, faults)
                self.assertIn("is not a file of the repository", faults[0])

    def test_a_script_inside_sh_c_is_checked(self):
        self.assertEqual(len(faults_of(shell("unshare -rn sh -c 'ip link set lo up; scripts/run-tests.sh'"))), 0)
        self.assertEqual(len(faults_of(shell("unshare -rn sh -c 'ip link set lo up; scripts/run-test.sh'"))), 1)

    def test_a_command_in_an_untagged_fence_is_checked(self):
        self.assertEqual(len(faults_of("```\nscripts/run-test.sh\n```\n")), 1)

    def test_a_file_given_to_a_program_must_exist(self):
        self.assertEqual(faults_of(shell("build/server/ambrel server/scenes/living_room.json --port 0")), [])
        self.assertEqual(len(faults_of(shell("build/server/ambrel server/scenes/living_rom.json"))), 1)


class Options(unittest.TestCase):
    def test_an_option_the_script_tests_for_passes(self):
        self.assertEqual(faults_of(shell("scripts/install-deps.sh --tests")), [])

    def test_an_option_the_script_does_not_take_fails(self):
        for command in ("scripts/install-deps.sh --test", "scripts/install-deps.sh -t",
                        "scripts/run-fuzz.sh --seconds 60"):
            with self.subTest(command=command):
                faults = faults_of(shell(command))
                self.assertEqual(len(faults), 1, faults)
                self.assertIn("does not take the option", faults[0])

    def test_options_handed_on_to_ctest_are_ctest_s(self):
        self.assertEqual(faults_of(shell("scripts/run-tests.sh -L docs --output-on-failure")), [])
        self.assertEqual(len(faults_of(shell("scripts/run-tests.sh --label docs"))), 1)


class Variables(unittest.TestCase):
    def test_variables_the_script_or_its_scripts_read_pass(self):
        # run-main.sh reads BUILD_DIR; build.sh, which it runs, reads JOBS; CMake reads CC.
        self.assertEqual(faults_of(shell("JOBS=4 BUILD_DIR=b CC=clang scripts/run-main.sh")), [])

    def test_a_variable_nobody_reads_fails(self):
        faults = faults_of(shell("BUILD_DIRECTORY=b scripts/build.sh"))
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("does not read it", faults[0])

    def test_a_cmake_variable_must_be_defined(self):
        self.assertEqual(faults_of(shell("CMAKE_ARGS=-DTESSALY_SANITIZE=thread scripts/build.sh")), [])
        self.assertEqual(faults_of(shell("CMAKE_ARGS=-DCMAKE_BUILD_TYPE=Debug scripts/build.sh")), [])
        faults = faults_of(shell("CMAKE_ARGS=-DTESSALY_SANITIZER=thread scripts/build.sh"))
        self.assertEqual(len(faults), 1, faults)


class Targets(unittest.TestCase):
    def test_targets_the_cmake_files_make_pass(self):
        # SIMULATOR and ambrel by add_library and add_executable; a test program by
        # tessaly_add_gtest; a benchmark and a test client of their folders.
        self.assertEqual(faults_of(shell("scripts/build.sh SIMULATOR ambrel",
                                         "scripts/build.sh runtime_input_tests bench_compositor_frames",
                                         "BUILD_DIR=b JOBS=6 scripts/build.sh tessaly_window_client")), [])
        self.assertIn("runtime_compositor_tests", REPOSITORY.cmake_targets())

    def test_a_misspelt_target_fails(self):
        for command in ("scripts/build.sh SIMULATR", "scripts/build.sh SIMULATOR ambrell",
                        "scripts/build.sh runtime_input_test"):
            with self.subTest(command=command):
                faults = faults_of(shell(command))
                self.assertEqual(len(faults), 1, faults)
                self.assertIn("no CMake file of the repository makes", faults[0])

    def test_only_a_script_that_hands_its_arguments_to_cmake_takes_targets(self):
        self.assertEqual(faults_of(shell("bench/engine_client/run.sh 30")), [])


class ProgramVariables(unittest.TestCase):
    def test_variables_the_runtime_the_loader_or_the_program_read_pass(self):
        self.assertEqual(faults_of(shell(
            "XR_LOADER_DEBUG=info openxr_runtime_list",
            "VEXA_TESSALY_CONFIG_JSON=$PWD/c.json XR_RUNTIME_JSON=$PWD/build/runtime/tessaly_runtime.json your_app",
            "XRLOG_DEFAULT_LEVEL=Debug build/server/ambrel server/scenes/living_room.json")), [])

    def test_a_variable_only_the_loader_reads_passes(self):
        if not check_commands.openxr_loader():
            self.skipTest("no OpenXR loader installed")
        self.assertNotIn("XDG_CONFIG_DIRS", REPOSITORY.source_strings())
        self.assertEqual(faults_of(shell("XDG_CONFIG_DIRS=/etc/xdg openxr_runtime_list")), [])

    def test_a_variable_only_the_vulkan_driver_reads_passes(self):
        if not any("lvp" in library for library in check_commands.vulkan_libraries()):
            self.skipTest("no software Vulkan driver installed")
        self.assertNotIn("LP_PERF", REPOSITORY.source_strings())
        self.assertEqual(faults_of(shell("LP_PERF=no_tex build/bench/compositor_frames/bench_compositor_frames")),
                         [])

    def test_a_variable_nobody_reads_fails(self):
        for command in ("XR_LOADER_DEBGU=info openxr_runtime_list", "VEXA_TESSALY_CONFIG=c.json your_app",
                        "XR_RUNTIME_JSON=m.json XR_RUNTIME=m.json hello_xr -g Vulkan2"):
            with self.subTest(command=command):
                faults = faults_of(shell(command))
                self.assertEqual(len(faults), 1, faults)
                self.assertIn("which neither the repository's sources, the OpenXR or Vulkan loader, the Vulkan "
                              "drivers nor", faults[0])

    def test_variables_for_a_program_that_runs_another_are_not_judged(self):
        self.assertEqual(faults_of(shell("ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/lsan.supp:a=0 "
                                         "unshare -rn sh -c 'ctest -j3'")), [])


class LinksAndInlineCode(unittest.TestCase):
    def test_links_to_files_and_headings_that_exist_pass(self):
        page = ("[a](docs/testing.md), [b](README.md#configuration), [c](docs/configuration.md#recording-and-replay-session_capture),"
                " [d](docs/configuration.md#the-environment-servers-variables), ![e](docs/window.png),"
                " [f](https://example.org/x.md#y)\n")
        self.assertEqual(faults_of(page), [])

    def test_a_link_to_no_file_or_no_heading_fails(self):
        for page, fault in (("[a](docs/testng.md)\n", "leads to no file"),
                            ("![a](docs/windows.png)\n", "leads to no file"),
                            ("[a](README.md#bild)\n", "leads to no heading of README.md"),
                            ("[a](docs/configuration.md#recording-and-replay)\n", "leads to no heading")):
            with self.subTest(page=page):
                faults = faults_of(page)
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(fault, faults[0])

    def test_paths_and_keys_in_inline_code(self):
        self.assertEqual(faults_of("`scripts/make-window-picture.sh`, `server/scenes/living_room.json`, `logs/`,"
                                   " `runtime/tests/<group>/`, `{ \"log_level\":\n\"verbose\" }`\n"), [])
        for page, fault in (("`scripts/make-window-pictur.sh`\n", "is not a file of the repository"),
                            ("`{ \"log_level\": \"verbose\", \"log_locaton\": \"a.log\" }`\n", "log_locaton"),
                            ("`{ \"log_level\":\n\"verbose\", \"log_locaton\": \"a.log\" }`\n", "log_locaton")):
            with self.subTest(page=page):
                faults = faults_of(page)
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(fault, faults[0])

    def test_code_in_fences_is_not_inline_code(self):
        self.assertEqual(faults_of("```text\nx `scripts/nothing.sh` y\n```\n"), [])


class ConfigurationKeys(unittest.TestCase):
    def test_the_keys_are_found_where_the_runtime_reads_them(self):
        keys = REPOSITORY.runtime_keys().keys
        for key in ("use_batch_mode", "composition/alpha_blend_enabled", "ui/theme", "movement_speed",
                    "telemetry/endpoint", "tracking/hand/mesh_path", "tracking/input/left", "app_anchor_data",
                    "session_capture", "tips/next_index"):
            with self.subTest(key=key):
                self.assertIn(key, keys)
        # Strings of the code that are no keys: a log level's name, an interaction profile's path.
        for word in ("verbose", "interaction_profiles/khr/simple_controller", "user/hand/left"):
            with self.subTest(word=word):
                self.assertNotIn(word, keys)

    def test_keys_of_a_json_document_in_a_command(self):
        good = """printf '{ "use_batch_mode": true, "composition": { "alpha_blend_enabled": true } }\\n' >c.json"""
        self.assertEqual(faults_of(shell(good)), [])
        member = """printf '{ "session_capture": { "exec_state": "record", "record_path": "a.ktq" } }' >c.json"""
        self.assertEqual(faults_of(shell(member)), [])
        for bad in ("""printf '{ "use_batch_mod": true }' >c.json""",
                    """printf '{ "composition": { "alpha_blend_enable": true } }' >c.json""",
                    """printf '{ "session_capture": { "exec_stat": "record" } }' >c.json""",
                    "cat >c.json <<'EOF'\n{ \"log_levle\": \"info\" }\nEOF"):
            with self.subTest(command=bad):
                faults = faults_of(shell(bad))
                self.assertEqual(len(faults), 1, faults)
                self.assertIn("reads no configuration key", faults[0])

    def test_keys_of_members_a_command_adds_to_an_object(self):
        good = """sed -i 's/^{$/{ "composition": { "alpha_blend_enabled": true }, "log_level": "warning",/' c.json"""
        self.assertEqual(faults_of(shell(good)), [])
        for bad, key in (("""sed -i 's/^{$/{ "use_batch_mod": true,/' c.json""", "use_batch_mod"),
                         ("""sed -i 's/^{$/{ "composition": { "alpha_blend_enable": true },/' c.json""",
                          "composition/alpha_blend_enable")):
            with self.subTest(command=bad):
                faults = faults_of(shell(bad))
                self.assertEqual(len(faults), 1, faults)
                self.assertIn("reads no configuration key " + key, faults[0])

    def test_keys_of_a_marked_table(self):
        table = ("<!-- configuration-keys: checked -->\n| Key | Effect |\n|---|---|\n"
                 "| `log_level` | a |\n| `tracking/input/left`, `tracking/input/rigth` | b |\n")
        faults = faults_of(table)
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("tracking/input/rigth", faults[0])


class ThePages(unittest.TestCase):
    def test_the_readme_and_the_pages_are_read(self):
        pages = check_commands.pages(ROOT)
        self.assertIn(Path("README.md"), pages)
        self.assertIn(Path("docs/testing.md"), pages)


if __name__ == "__main__":
    unittest.main(verbosity=2)
