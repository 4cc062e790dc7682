#!/usr/bin/env python3
"""The README's and docs/'s commands against the repository.

    docs/tests/check_commands.py [ROOT]

Reads the fenced code blocks of README.md and of every page under docs/ and
fails when one of their shell commands names something that does not exist:

- a file of the repository (a script, or a file given to one) that is not
  there;
- an option that the script it is given to does not take: one that the script
  tests its arguments for (a `case` pattern, a comparison), or, for a script
  that hands its arguments on to a program ("$@"), one that the program's
  --help lists;
- a build target, given to a script that hands its arguments to CMake's
  `--target` (scripts/build.sh), that no CMake file of the repository makes;
- an environment variable set for a script that neither it nor the scripts
  it runs read (nor CMake, for a script that runs it); or set for any other
  program (not one that runs a command given to it, as `unshare` does) that
  neither the repository's sources, nor the OpenXR loader, nor the program
  itself name;
- a CMake cache variable (-DNAME=...) that no CMake file of the repository
  defines and that is none of CMake's own;
- a configuration key of a JSON document in a command, or in a table marked
  <!-- configuration-keys ... -->, that the runtime does not read.

Outside the commands, the pages' links to files of the repository (and to a
heading of a page, `page.md#heading`) and the paths in their inline code
(`scripts/make-window-picture.sh`) must lead somewhere, and the keys of a
JSON document in inline code must be read by the runtime.

The keys the runtime reads are found where it reads them, in its sources
(runtime_keys.py); a documented key is one of them, an object on the way to
one (`composition`), or a member of one that the code names
(`session_capture/exec_state`).
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from functools import lru_cache
from pathlib import Path

from runtime_keys import RuntimeKeys

SHELL_FENCES = {"", "sh", "bash", "shell", "console"}
JSON_FENCES = {"json", "jsonc"}
KEY_TABLE_MARKER = "<!-- configuration-keys"
ASSIGNMENT = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)=(.*)", re.S)
CMAKE_DEFINITION = re.compile(r"(?<![\w-])-D([A-Za-z_][A-Za-z0-9_]*)(?::[A-Z]+)?=")
OPTION_WORD = re.compile(r"(?<![\w$-])(--?[A-Za-z][\w-]*)")
OPERATORS = {";", "&", "&&", "|", "||", "|&", ";;", "(", ")", "\n"}
REDIRECTIONS = {"<", ">", ">>", "<>", ">&", "<&", ">|", "&>"}
# Programs that run the command after them: a script may follow them.
SHELLS = {"sh", "bash"}
# Programs that run a command given to them: variables set for them are for it.
WRAPPERS = SHELLS | {"env", "exec", "nice", "sudo", "taskset", "time", "timeout", "unshare", "xvfb-run"}
# A script whose arguments are build targets hands them to CMake.
TARGET_ARGUMENTS = re.compile(r'--target\s+"\$\{?@\}?"')
# CMake commands that make a target named by their first argument.
TARGET_COMMAND = r"add_(?:executable|library|custom_target)\s*\(\s*"
LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)|!\[[^\]]*\]\(([^)\s]+)\)")
# Inline code, which may run over a line break but not over a paragraph's end.
INLINE_CODE = re.compile(r"(?<!`)`((?:[^`\n]|\n(?!\s*\n))+)`(?!`)")


# ---- Markdown ---------------------------------------------------------------

def pages(root):
    """README.md and the pages of docs/, as paths relative to the root."""
    found = [Path("README.md")]
    found += sorted(path.relative_to(root) for path in (root / "docs").rglob("*.md"))
    return found


def fenced_blocks(text):
    """(first line number, info string, body) of each fenced code block."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        opening = re.match(r"^ {0,3}(`{3,}|~{3,})\s*([^`\s]*)", lines[i])
        if not opening:
            i += 1
            continue
        fence, info = opening.group(1), opening.group(2).lower()
        body = []
        j = i + 1
        while j < len(lines) and not re.match(r"^ {0,3}" + re.escape(fence[0]) + "{%d,}\\s*$" % len(fence), lines[j]):
            body.append(lines[j])
            j += 1
        yield i + 2, info, "\n".join(body)
        i = j + 1


def table_keys(text):
    """(line number, key) of the first column of each marked key table."""
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if not line.lstrip().startswith(KEY_TABLE_MARKER):
            continue
        for j in range(i + 1, len(lines)):
            row = lines[j].strip()
            if not row.startswith("|"):
                break
            first_column = row[1:].split("|", 1)[0]
            for key in re.findall(r"`([^`]+)`", first_column):
                yield j + 1, key


# ---- Shell commands ---------------------------------------------------------

def without_heredocs(text):
    """The text with the bodies of here-documents left out."""
    out = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        out.append(lines[i])
        ends = re.findall(r"<<-?\s*['\"]?([A-Za-z_][A-Za-z0-9_]*)['\"]?", lines[i])
        i += 1
        for end in ends:
            while i < len(lines) and lines[i].strip() != end:
                i += 1
            i += 1
    return "\n".join(out)


def simple_commands(text):
    """The words of each simple command of a shell text, `sh -c` strings included."""
    text = re.sub(r"\\\n", " ", without_heredocs(text))
    lexer = shlex.shlex(text, posix=True, punctuation_chars=";&|()<>\n")
    lexer.whitespace = " \t\r"
    # Characters that do not end a word in the shell ($PWD/x, clang++, a:b).
    lexer.wordchars += "$:+{}%@,[]!^"
    lexer.commenters = "#"
    words, skip_next = [], False
    try:
        tokens = list(lexer)
    except ValueError as error:  # an unclosed quote
        raise ValueError("cannot read the command %r: %s" % (text.strip(), error))
    for token in tokens + ["\n"]:
        if token in OPERATORS or (set(token) <= set(";&|()\n") and token):
            if words:
                yield words
                for inner in shell_strings(words):
                    yield from simple_commands(inner)
            words = []
        elif token in REDIRECTIONS or (set(token) <= set("<>&|") and token):
            skip_next = True
        elif skip_next:
            skip_next = False
        else:
            words.append(token)


def shell_strings(words):
    """The command strings that `sh -c '...'` runs within these words."""
    for i, word in enumerate(words[:-2]):
        if os.path.basename(word) in SHELLS and words[i + 1] == "-c":
            yield words[i + 2]


# ---- The repository ---------------------------------------------------------

def code_of_script(path):
    """A shell script's lines without their comments (a # that starts a word)."""
    lines = []
    for line in path.read_text(errors="replace").split("\n"):
        lines.append(re.sub(r"(^|\s)#.*$", "", line))
    return "\n".join(lines)


def is_script(path):
    try:
        with open(path, "rb") as file:
            return file.read(2) == b"#!"
    except OSError:
        return False


class Repository:
    def __init__(self, root):
        self.root = Path(root).resolve()
        self.entries = {entry for entry in os.listdir(self.root) if entry != ".git" and not entry.startswith("build")}

    # Paths

    def names_a_file(self, word):
        """Whether a word of a command reads as a path into the repository."""
        if re.search(r"[$*=\s<>]|://", word) or word.startswith("-"):
            return False
        path = word[2:] if word.startswith("./") else word
        if path.startswith("/") or path.startswith("~"):
            return False
        first = path.split("/", 1)[0]
        if "/" in path and first in self.entries:
            return True
        return path.endswith(".sh") or path.endswith(".py")

    def file(self, word):
        return self.root / (word[2:] if word.startswith("./") else word)

    # Scripts

    @lru_cache(maxsize=None)
    def script_code(self, path):
        return code_of_script(path)

    @lru_cache(maxsize=None)
    def scripts_run_by(self, path):
        """The script and the repository scripts it runs, at any depth."""
        found, todo = [], [path]
        while todo:
            script = todo.pop()
            if script in found or not script.is_file():
                continue
            found.append(script)
            for called in re.findall(r"\$\{?root\}?/([\w./-]+\.(?:sh|py))", self.script_code(script)):
                todo.append(self.root / called)
        return tuple(found)

    @lru_cache(maxsize=None)
    def options_of(self, path):
        """The options a script takes, and the programs it hands its arguments to."""
        code = self.script_code(path)
        options = set()
        for pattern in re.findall(r"^\s*\(?([^()\s]+(?:\s*\|\s*[^()\s]+)*)\)", code, re.M):
            options.update(p.strip() for p in pattern.split("|") if p.strip().startswith("-"))
        options.update(re.findall(r"==?\s*[\"']?(--?[A-Za-z][\w-]*)[\"']?", code))
        programs = set()
        for line in code.split("\n"):
            if '"$@"' not in line:
                continue
            head = re.search(r"(?:^|[(;&|]|\bexec)\s*([A-Za-z][\w.+-]*)(?=\s)", line)
            if head and head.group(1) not in {"exec", "env", "command"} and shutil.which(head.group(1)):
                programs.add(head.group(1))
        for program in sorted(programs):
            options |= help_options(program)
        return frozenset(options)

    @lru_cache(maxsize=None)
    def variables_read_by(self, path):
        names = set()
        runs_cmake = False
        for script in self.scripts_run_by(path):
            code = self.script_code(script)
            names.update(re.findall(r"\$\{?([A-Za-z_][A-Za-z0-9_]*)", code))
            runs_cmake = runs_cmake or re.search(r"(^|[\s(])cmake\s", code, re.M) is not None
        if runs_cmake:
            names |= cmake_environment_variables()
        return frozenset(names)

    # CMake

    @lru_cache(maxsize=None)
    def cmake_cache_variables(self):
        names = set(cmake_own_variables())
        for folder, subfolders, files in os.walk(self.root):
            if Path(folder) == self.root:
                subfolders[:] = [name for name in subfolders if name in self.entries]
            for name in files:
                if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                    continue
                text = Path(folder, name).read_text(errors="replace")
                names.update(re.findall(r"\boption\s*\(\s*([A-Za-z_][A-Za-z0-9_]*)", text))
                names.update(re.findall(r"\bset\s*\(\s*([A-Za-z_][A-Za-z0-9_]*)[^)]*\bCACHE\b", text))
        return frozenset(names)

    @lru_cache(maxsize=None)
    def cmake_files(self):
        found = []
        for folder, subfolders, files in os.walk(self.root):
            if Path(folder) == self.root:
                subfolders[:] = [name for name in subfolders if name in self.entries]
            found += [Path(folder, name) for name in files if name == "CMakeLists.txt" or name.endswith(".cmake")]
        return tuple(sorted(found))

    @lru_cache(maxsize=None)
    def cmake_targets(self):
        """The targets the CMake files make: by add_executable, add_library and
        add_custom_target, and by the repository's functions that make one named
        by their first argument (tessaly_add_gtest(runtime_input_tests ...))."""
        texts = [re.sub(r"#[^\n]*", "", path.read_text(errors="replace")) for path in self.cmake_files()]
        targets, makers = set(), {}
        for text in texts:
            targets.update(re.findall(TARGET_COMMAND + r"([A-Za-z_][\w.+-]*)", text))
            for name, first, body in re.findall(r"\bfunction\s*\(\s*(\w+)\s+(\w+)[^)]*\)(.*?)\bendfunction\b", text,
                                                re.S | re.I):
                suffixes = re.findall(TARGET_COMMAND + r"\$\{%s\}([\w.+-]*)" % re.escape(first), body)
                if suffixes:
                    makers[name] = suffixes
        for text in texts:
            for name, suffixes in makers.items():
                for argument in re.findall(r"(?<![\w$])%s\s*\(\s*([A-Za-z_][\w.+-]*)" % re.escape(name), text):
                    targets.update(argument + suffix for suffix in suffixes)
        return frozenset(targets)

    def takes_targets(self, path):
        return TARGET_ARGUMENTS.search(self.script_code(path)) is not None

    # Environment variables of programs

    @lru_cache(maxsize=None)
    def source_strings(self):
        """The string literals of the repository's C and C++ sources."""
        found = set()
        for folder, subfolders, files in os.walk(self.root):
            if Path(folder) == self.root:
                subfolders[:] = [name for name in subfolders if name in self.entries]
            for name in files:
                if name.endswith((".cpp", ".cc", ".c", ".h", ".hpp")):
                    found.update(re.findall(r'"([A-Za-z_][A-Za-z0-9_]*)"', Path(folder, name).read_text(errors="replace")))
        return frozenset(found)

    def variable_is_read(self, name, program):
        """Whether a variable set for a program that is not one of the
        repository's scripts is read: by the runtime or the server (a string of
        their sources), by the OpenXR loader, by the Vulkan loader or the
        installed Vulkan drivers (software rendering's own variables, which
        the benchmarks' pages name), or by the program itself."""
        if name in self.source_strings():
            return True
        binaries = [openxr_loader(), *vulkan_libraries()]
        if program and shutil.which(program):
            binaries.append(shutil.which(program))
        return any(names_string(binary, name) for binary in binaries if binary)

    # Configuration keys

    @lru_cache(maxsize=None)
    def runtime_keys(self):
        return RuntimeKeys(self.root / "runtime" / "src")

    def is_configuration_key(self, key):
        return self.runtime_keys().knows(key)


@lru_cache(maxsize=None)
def openxr_loader():
    """The path of the OpenXR loader library that applications load, if it is installed."""
    try:
        text = subprocess.run(["ldconfig", "-p"], stdout=subprocess.PIPE, text=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    found = re.search(r"libopenxr_loader\.so\.1 \([^)]*\) => (\S+)", text)
    return found.group(1) if found else None


@lru_cache(maxsize=None)
def vulkan_libraries():
    """The Vulkan loader and the Vulkan drivers installed (their libraries)."""
    try:
        text = subprocess.run(["ldconfig", "-p"], stdout=subprocess.PIPE, text=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return ()
    return tuple(sorted(set(re.findall(r"(?:libvulkan\.so\.1|libvulkan_\w+\.so) \([^)]*\) => (\S+)", text))))


@lru_cache(maxsize=None)
def binary_of(path):
    try:
        return Path(path).read_bytes()
    except OSError:
        return b""


def names_string(path, name):
    """Whether a program or library holds `name` as a string of its own."""
    return re.search(rb"(?<![A-Za-z0-9_])" + re.escape(name.encode()) + rb"\0", binary_of(path)) is not None


@lru_cache(maxsize=None)
def help_options(program):
    try:
        text = subprocess.run([program, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return frozenset()
    return frozenset(OPTION_WORD.findall(text))


@lru_cache(maxsize=None)
def cmake_own_variables():
    try:
        return frozenset(subprocess.run(["cmake", "--help-variable-list"], stdout=subprocess.PIPE, text=True,
                                        timeout=60).stdout.split())
    except (OSError, subprocess.SubprocessError):
        return frozenset()


@lru_cache(maxsize=None)
def cmake_environment_variables():
    """The environment variables that CMake reads, from its own manual (CC, CXX, ...)."""
    try:
        text = subprocess.run(["cmake", "--help-manual", "cmake-env-variables"], stdout=subprocess.PIPE, text=True,
                              timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return frozenset()
    lines = text.split("\n")
    return frozenset(lines[i].strip() for i in range(len(lines) - 1)
                     if re.fullmatch(r"[A-Z_]+", lines[i].strip()) and re.fullmatch(r"-+", lines[i + 1].strip()))


# ---- The checks ---------------------------------------------------------------

def json_documents(text):
    """The JSON objects written out in a text (in a printf, a here-document, ...),
    and the opening members of one that a command adds to an object:
    `sed 's/^{$/{ "use_batch_mode": true,/'` adds the member use_batch_mode to
    the object whose first line is `{`."""
    decoder = json.JSONDecoder()
    i = 0
    while True:
        i = text.find("{", i)
        if i < 0:
            return
        if i and text[i - 1] == "$":
            i += 1
            continue
        try:
            value, end = decoder.raw_decode(text, i)
        except json.JSONDecodeError as error:
            # Whole members and a comma, then something that is no member:
            # the members, closed, are an object of their own.
            opening = text[i:error.pos].rstrip()
            if error.pos > i and opening.endswith(","):
                try:
                    value = json.loads(opening[:-1] + "}")
                except ValueError:
                    value = None
                if isinstance(value, dict) and value:
                    yield value
                    i = error.pos
                    continue
            i += 1
            continue
        if isinstance(value, dict) and value:
            yield value
        i = end


def key_paths(document, prefix=""):
    for name, value in document.items():
        if name.startswith("//"):
            continue  # a comment member
        path = prefix + name
        yield path
        if isinstance(value, dict):
            yield from key_paths(value, path + "/")


def check_command(repository, words):
    """The faults of one simple command, each as (the word at fault, what)."""
    faults = []
    script = None
    for i, word in enumerate(words):
        for name in CMAKE_DEFINITION.findall(word):
            if name not in repository.cmake_cache_variables():
                faults.append((word, "-D%s: no CMake file of the repository defines %s" % (name, name)))
        if not repository.names_a_file(word):
            continue
        path = repository.file(word)
        if not path.exists():
            faults.append((word, "%s is not a file of the repository" % word))
        elif script is None and path.is_file() and is_script(path):
            script = (i, word, path)
    if script is None:
        program = next((w for w in words if not ASSIGNMENT.fullmatch(w)), None)
        if program is None or os.path.basename(program) in WRAPPERS:
            return faults
        for assignment in words[:words.index(program)]:
            name = ASSIGNMENT.fullmatch(assignment).group(1)
            if not repository.variable_is_read(name, program):
                faults.append((assignment, "%s is set for %s, which neither the repository's sources, the OpenXR "
                                           "or Vulkan loader, the Vulkan drivers nor %s read" % (name, program, program)))
        return faults
    at, word, path = script
    for assignment in words[:at]:
        match = ASSIGNMENT.fullmatch(assignment)
        if match and match.group(1) not in repository.variables_read_by(path):
            faults.append((assignment, "%s is set for %s, which does not read it" % (match.group(1), word)))
    options = repository.options_of(path)
    takes_targets = repository.takes_targets(path)
    for argument in words[at + 1:]:
        if argument == "--":
            break
        if re.match(r"--?[A-Za-z]", argument):
            option = argument.split("=", 1)[0]
            if option not in options:
                faults.append((argument, "%s does not take the option %s" % (word, option)))
        elif takes_targets and argument not in repository.cmake_targets():
            faults.append((argument, "%s builds targets, and no CMake file of the repository makes %s" %
                           (word, argument)))
    return faults


def line_of(body, word):
    """The line of a block's body (from 0) that first holds a word of it."""
    for number, line in enumerate(body.split("\n")):
        if word in line:
            return number
    return 0


def heading_anchors(text):
    """The anchors of a page's headings, as GitHub makes them: lower case,
    punctuation but hyphens dropped, blanks made hyphens."""
    anchors = set()
    in_fence = False
    for line in text.split("\n"):
        if re.match(r"^ {0,3}(`{3,}|~{3,})", line):
            in_fence = not in_fence
        heading = None if in_fence else re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            title = re.sub(r"[^\w\- ]", "", heading.group(1).lower().replace("`", ""))
            anchors.add(title.replace(" ", "-"))
    return anchors


def prose_lines(text):
    """(line number, line) of the lines outside fenced code blocks."""
    in_fence = False
    for number, line in enumerate(text.split("\n"), 1):
        if re.match(r"^ {0,3}(`{3,}|~{3,})", line):
            in_fence = not in_fence
        elif not in_fence:
            yield number, line


def check_links_and_code(repository, name, text):
    """The faults of a page's links, inline paths and inline JSON."""
    faults = []
    folder = (repository.root / name).parent
    # Inline code may run over a line break: it is read from the joined prose.
    prose = list(prose_lines(text))
    joined, starts = "", []
    for number, line in prose:
        starts.append((len(joined), number))
        joined += line + "\n"

    def line_at(offset):
        return max(number for start, number in starts if start <= offset)

    for match in LINK.finditer(joined):
        target = match.group(1) or match.group(2)
        if re.match(r"[a-z]+:", target):
            continue  # another site, mail
        path, _, anchor = target.partition("#")
        page = (folder / path).resolve() if path else (repository.root / name)
        where = "%s:%d" % (name, line_at(match.start()))
        if not page.exists():
            faults.append("%s: the link %s leads to no file of the repository" % (where, target))
        elif anchor and page.suffix == ".md" and anchor not in heading_anchors(page.read_text()):
            faults.append("%s: the link %s leads to no heading of %s" % (where, target, page.name))
    for match in INLINE_CODE.finditer(joined):
        code = " ".join(match.group(1).split())
        where = "%s:%d" % (name, line_at(match.start()))
        if " " not in code and repository.names_a_file(code) and not repository.file(code).exists():
            faults.append("%s: %s is not a file of the repository" % (where, code))
        for document in json_documents(code):
            for key in key_paths(document):
                if not repository.is_configuration_key(key):
                    faults.append("%s: the runtime reads no configuration key %s" % (where, key))
    return faults


def check_page(repository, name, text):
    """The faults of one Markdown page, each as 'name:line: what'."""
    faults = check_links_and_code(repository, name, text)
    for line, info, body in fenced_blocks(text):
        if info in SHELL_FENCES:
            try:
                for words in simple_commands(body):
                    for word, fault in check_command(repository, words):
                        faults.append("%s:%d: %s" % (name, line + line_of(body, word), fault))
            except ValueError as error:
                faults.append("%s:%d: %s" % (name, line, error))
        if info in SHELL_FENCES or info in JSON_FENCES:
            for document in json_documents(body):
                for key in key_paths(document):
                    if not repository.is_configuration_key(key):
                        faults.append("%s:%d: the runtime reads no configuration key %s" % (name, line, key))
    for line, key in table_keys(text):
        if not repository.is_configuration_key(key):
            faults.append("%s:%d: the runtime reads no configuration key %s" % (name, line, key))
    return faults


def main(argv):
    root = Path(argv[1] if len(argv) > 1 else Path(__file__).resolve().parents[2])
    repository = Repository(root)
    faults, commands, keys = [], 0, 0
    for page in pages(repository.root):
        text = (repository.root / page).read_text()
        faults += check_page(repository, str(page), text)
        for _, info, body in fenced_blocks(text):
            if info in SHELL_FENCES:
                commands += sum(1 for _ in simple_commands(body))
        keys += sum(1 for _ in table_keys(text))
    for fault in faults:
        print(fault)
    if keys < 10:
        print("docs: the pages' configuration tables hold %d keys; their marker (%s) is missing" %
              (keys, KEY_TABLE_MARKER))
        return 1
    print("docs: %d commands and %d table keys of %d pages checked: %d faults" %
          (commands, keys, len(pages(repository.root)), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
