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
