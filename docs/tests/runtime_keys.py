"""The configuration keys the runtime reads, found in its sources.

The configuration manager (runtime/src/sim_configuration_registry.h) answers
every read and write of a key. Its operations, the key texts made into JSON
pointers ("..."_jp, toJsonPtr, json_pointer), and every function or lambda
with parameters whose body reads the configuration through them (a helper
that is handed the key, such as a `read("telemetry/endpoint")` lambda) are
the readers. A key is a key-shaped string literal of a statement that calls a
reader, or the literal that a constant named in such a statement stands for
(`kThemeKey`, `VISIBLE_KEY`).

Objects that the runtime reads whole (`session_capture`) have members whose
names are string literals of the code too, read from the object rather than
through the manager: `literals` holds every key-shaped literal of the code.
"""
import re
from pathlib import Path

KEY_SHAPE = re.compile(r"/?([a-z][a-z0-9_]*(?:/[a-z][a-z0-9_]*)*)")
CONSTANT = r"k[A-Z]\w*|[A-Z][A-Z0-9_]{2,}"
CONTROL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "static_assert", "alignof"}


class Source:
    """A C++ file with its comments left out and its string literals masked
    ("@N@" for the N-th literal of the file; raw strings, which hold data such
    as default documents, become empty), so that statements and braces can be
    found by position."""

    def __init__(self, path):
        self.path = path
        self.literals = []
        out = []
        text = Path(path).read_text(errors="replace")
        i, n = 0, len(text)
        while i < n:
            c = text[i]
            if text.startswith("//", i):
                end = text.find("\n", i)
                i = n if end < 0 else end
            elif text.startswith("/*", i):
                end = text.find("*/", i + 2)
                i = n if end < 0 else end + 2
                out.append(" ")
            elif text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
                delimiter = text[i + 2:text.find("(", i + 2)]
                end = text.find(")" + delimiter + '"', i)
                i = n if end < 0 else end + len(delimiter) + 2
                out.append('""')
            elif c in "\"'":
                j = i + 1
                while j < n and text[j] != c and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                if c == '"':
                    out.append('"@%d@"' % len(self.literals))
                    self.literals.append(text[i + 1:j])
                else:
                    out.append("' '")
                i = j + 1
            else:
                out.append(c)
                i += 1
        self.code = "".join(out)

    def statements(self, start=0, end=None):
        end = len(self.code) if end is None else end
        return [part for part in re.split(r"[;{}]", self.code[start:end]) if part.strip()]

    def literals_in(self, text):
        return [self.literals[int(index)] for index in re.findall(r'"@(\d+)@"', text)]

    def block_end(self, opening):
        """The position of the brace that closes the one at `opening`."""
        depth = 0
        for i in range(opening, len(self.code)):
            if self.code[i] == "{":
                depth += 1
            elif self.code[i] == "}":
                depth -= 1
                if depth == 0:
                    return i
        return len(self.code)


def reader_pattern(readers):
    """A statement that reads: a "..."_jp key, or a call of a reader."""
    names = "|".join(sorted(map(re.escape, readers)))
    return re.compile(r'"@\d+@"_jp\b|\b(?:%s)\s*\(' % names)


def callables(source):
    """(name, parameter text, position of the body's brace, whether a lambda) of each function and lambda."""
    for match in re.finditer(r"\b(\w+)\s*=\s*\[[^\]]*\]\s*\(([^()]*)\)[^{;]*\{", source.code):
        yield match.group(1), match.group(2), match.end() - 1, True
    for match in re.finditer(r"\b(\w+)\s*\(([^()]*)\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->[^{;]*)?\{", source.code):
        if match.group(1) not in CONTROL:
            yield match.group(1), match.group(2), match.end() - 1, False


def parameter_names(parameters):
    names = []
    for part in parameters.split(","):
        words = re.findall(r"\w+", part.split("=", 1)[0])
        if len(words) >= 2:
            names.append(words[-1])
    return names


def hands_on(body, parameters, reading):
    """Whether a body hands one of its parameters to the configuration: in a
    statement that reads, or beside a variable that such a statement set
    (`config.contains(key)` after `config = ...getCoreConfigJson()`)."""
    mentions = [re.compile(r"\b%s\b" % re.escape(name)) for name in parameters]
    read_into = set()
    for statement in body:
        if reading.search(statement):
            if any(m.search(statement) for m in mentions):
                return True
            assigned = re.search(r"\b(\w+)\s*=[^=]", statement)
            if assigned:
                read_into.add(assigned.group(1))
    for statement in body:
        if any(m.search(statement) for m in mentions) and any(
                re.search(r"\b%s\b" % re.escape(name), statement) for name in read_into):
            return True
    return False


class RuntimeKeys:
    def __init__(self, source_root):
        self.sources = [Source(path) for path in sorted(Path(source_root).rglob("*"))
                        if path.suffix in (".cpp", ".h") and path.is_file()]
        header = [s for s in self.sources if s.path.name == "sim_configuration_registry.h"]
        manager = re.search(r"class ConfigurationManager\b[^{;]*\{", header[0].code) if header else None
        if not manager:
            raise RuntimeError("no ConfigurationManager in %s/sim_configuration_registry.h" % source_root)
        end = header[0].block_end(manager.end() - 1)
        public = re.split(r"\b(?:protected|private)\s*:", header[0].code[manager.end():end])[0]
        # The manager's operations: the names its declarations introduce.
        declared = re.findall(r"^\s*(?:virtual\s+|static\s+)*[\w:<>,&*\s]+?\b([a-z]\w*)\s*\(", public, re.M)
        readers = set(declared) | {"toJsonPtr", "json_pointer"}
        local = {s.path: set() for s in self.sources}  # lambdas read only in their own file
        constants = {}
        for source in self.sources:
            for name, index in re.findall(r"\b(%s)\s*(?:=|\{)\s*\"@(\d+)@\"" % CONSTANT, source.code):
                constants.setdefault(name, set()).add(source.literals[int(index)])
        helpers = []
        for source in self.sources:
            for name, parameters, opening, is_lambda in callables(source):
                names = parameter_names(parameters)
                if names:
                    helpers.append((source, name, names, source.statements(opening + 1, source.block_end(opening)),
                                    is_lambda))
        # Helpers handed a key that they read are readers too, to a fixed point.
        changed = True
        while changed:
            changed = False
            reading = reader_pattern(readers)
            for source, name, names, body, is_lambda in helpers:
                known = local[source.path] if is_lambda else readers
                if name in known:
                    continue
                pattern = reading if not local[source.path] else reader_pattern(readers | local[source.path])
                if hands_on(body, names, pattern):
                    known.add(name)
                    changed = True
        self.readers = frozenset(readers)
        keys, literals = set(), set()
        for source in self.sources:
            literals.update(m.group(1) for m in map(KEY_SHAPE.fullmatch, source.literals) if m)
            reading = reader_pattern(readers | local[source.path])
            for statement in source.statements():
                if not reading.search(statement):
                    continue
                found = source.literals_in(statement)
                for name in re.findall(r"\b(%s)\b" % CONSTANT, statement):
                    found += sorted(constants.get(name, ()))
                keys.update(m.group(1) for m in map(KEY_SHAPE.fullmatch, found) if m)
        self.keys = frozenset(keys)
        self.literals = frozenset(literals)

    def knows(self, key):
        """A key the runtime reads, an object on the way to one, or a member of one."""
        key = key.strip("/")
        if key in self.keys or any(known.startswith(key + "/") for known in self.keys):
            return True
        parent, _, member = key.rpartition("/")
        return bool(parent) and member in self.literals and self.knows(parent)
