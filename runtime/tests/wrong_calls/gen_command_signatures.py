#!/usr/bin/env python3
"""Writes the signature of every OpenXR command the headers declare, for the
wrong-call table.

The headers are the ones the runtime builds against (the system's OpenXR
headers and openxr/tessaly_openxr.h). For each command declared there as a
PFN_ typedef it emits one row of kCommandSignatures: the command's name, a
description of each parameter (its name, its C type, what kind of argument it
is: a handle, a typed structure in or out, a plain pointer, an enumeration, a
number, ... and, for the two-call idiom, which parameters form its triple), and
a function that calls the command through a looked-up pointer with arguments
taken from an argument array.

What the table changes in a valid call comes from the headers' own lists:
  - enumerations (by value, in a member of a structure the application hands
    in, or as the first element of an array such a member points to): the
    lowest value the enumeration names (a value of 0 is wrong where that is
    above 0) and a value inside its range that names nothing (the first gap
    between two of its values, or its largest value plus one);
  - flags (by value, or in a member): the lowest bit none of the flag type's
    bits defines;
  - the pointers in a structure the application hands in (also inside a
    structure member by value: "data.buffer"), and in a structure the command
    writes, the capacity members (...CapacityInput), each with the count the
    command writes (...CountOutput) and the arrays that capacity sizes (the
    pointers after it, up to the next capacity).
For typed output structures it lists the members the command writes, and for
an array the command fills the members it writes in each element, so that
the table can tell a valid call that left them as they were.

Declarations inside preprocessor blocks of other platforms or graphics APIs
than Vulkan and POSIX time are left out, as the including file leaves them out.

usage: gen_command_signatures.py <output file> <header>...
"""

import re
import sys

# The platform blocks the including file enables.
ENABLED_GUARDS = {"XR_USE_GRAPHICS_API_VULKAN", "XR_USE_TIMESPEC"}


def guard_enabled(condition):
    """Whether a block under this #if/#ifdef condition is compiled: one of
    another platform's XR_USE_* guards is not; anything else is."""
    guard = re.search(r"\b(XR_USE_\w+)", condition)
    return guard is None or guard.group(1) in ENABLED_GUARDS


def active_text(text):
    """The text with the lines of disabled XR_USE_* blocks blanked."""
    out = []
    stack = []  # one bool per open #if: whether the block is enabled
    for line in text.splitlines():
        match = re.match(r"#\s*(ifdef|ifndef|if|elif|else|endif)\b(.*)", line.strip())
        if match:
            directive, condition = match.group(1), match.group(2).strip()
            if directive in ("ifdef", "if"):
                stack.append(guard_enabled(condition))
            elif directive == "ifndef":
                stack.append(True)
            elif directive == "elif" and stack:
                stack[-1] = guard_enabled(condition)
            elif directive == "else" and stack:
                stack[-1] = not stack[-1]
            elif directive == "endif" and stack:
                stack.pop()
            out.append("")
            continue
        out.append(line if all(stack) else "")
    return "\n".join(out)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


class Headers:
    def __init__(self, paths):
        text = ""
        for path in paths:
            with open(path, encoding="utf-8") as source:
                text += strip_comments(active_text(source.read())) + "\n"
        self.text = text
        self.handles = set(re.findall(r"XR_DEFINE_HANDLE\(\s*(\w+)\s*\)", text))
        self.enum_values = {}
        for body, name in re.findall(r"typedef\s+enum\s+\w*\s*\{([^}]*)\}\s*(\w+)\s*;", text, re.S):
            self.enum_values[name] = self.enumerators(body)
        self.enums = set(self.enum_values)
        # Flag types (64-bit words) with the bits the headers define for each.
        self.flags = {name: 0 for name in re.findall(r"typedef\s+XrFlags64\s+(\w+)\s*;", text)}
        for flag_type, value in re.findall(r"static\s+const\s+(\w+)\s+\w+\s*=\s*(0[xX][0-9a-fA-F]+|\d+)\s*;", text):
            if flag_type in self.flags:
                self.flags[flag_type] |= int(value, 0)
        self.structs = {}
        for match in re.finditer(r"typedef\s+struct\s+(?:XR_MAY_ALIAS\s+)?(\w+)\s*\{([^}]*)\}\s*(\w+)\s*;", text, re.S):
            self.structs[match.group(3)] = self.members(match.group(2))
        self.aliases = {}
        for old, new in re.findall(r"typedef\s+(Xr\w+)\s+(Xr\w+)\s*;", text):
            self.aliases[new] = old
        # Structure-type constants by their letters and digits alone:
        # XR_TYPE_BOUNDARY_2D_QV is found for XrBoundary2DQV.
        constants = set(re.findall(r"\b(XR_TYPE_\w+)\s*=", text))
        constants |= set(re.findall(r"#define\s+(XR_TYPE_\w+)\b", text))
        self.type_constants = {constant[len("XR_TYPE_"):].replace("_", ""): constant for constant in constants}
        self.reflected = {}
        for struct, constant in re.findall(r"_\((Xr\w+),\s*(XR_TYPE_\w+)\)", text):
            self.reflected[struct] = constant
        self.prototypes = {}
        for name, params in re.findall(
                r"typedef\s+XrResult\s*\(\s*XRAPI_PTR\s*\*\s*PFN_(xr\w+)\s*\)\s*\(([^;]*?)\)\s*;", text, re.S):
            self.prototypes[name] = " ".join(params.split())

    @staticmethod
    def enumerators(body):
        """The values an enumeration's body names, without its MAX_ENUM
        sentinel (0x7FFFFFFF), which only sizes the type. An enumerator that
        repeats an earlier one by name names no value of its own."""
        values = set()
        for entry in body.split(","):
            match = re.fullmatch(r"\s*\w+\s*=\s*(-?(?:0[xX][0-9a-fA-F]+|\d+))\s*", entry)
            if match:
                value = int(match.group(1), 0)
                if value != 0x7FFFFFFF:
                    values.add(value)
        return sorted(values)

    def unnamed_value(self, name):
        """A value inside the enumeration's range that names nothing: the
        first gap between two of its values, or its largest value plus one."""
        values = self.enum_values.get(name) or [0]
        for low, high in zip(values, values[1:]):
            if high - low > 1:
                return low + 1
        return values[-1] + 1

    def first_value(self, name):
        """The lowest value the enumeration names."""
        return (self.enum_values.get(name) or [0])[0]

    def undefined_bit(self, name):
        """The lowest bit none of the flag type's bits defines."""
        defined = self.flags.get(name, 0)
        bit = 1
        while defined & bit:
            bit <<= 1
        return bit

    @staticmethod
    def members(body):
        members = []
        for declaration in body.split(";"):
            declaration = " ".join(declaration.replace("XR_MAY_ALIAS", " ").split())
            if not declaration:
                continue
            match = re.fullmatch(r"(.*?)\s*\b(\w+)\s*(\[[^\]]*\])?", declaration)
            if match:
                members.append((match.group(2), match.group(1).strip(), match.group(3) or ""))
        return members

    def resolve(self, name):
        seen = set()
        while name in self.aliases and name not in self.structs and name not in seen:
            seen.add(name)
            name = self.aliases[name]
        return name

    def struct_members(self, name):
        return self.structs.get(self.resolve(name))

    def is_typed(self, name):
        members = self.struct_members(name)
        return bool(members) and members[0][0] == "type" and members[0][1] == "XrStructureType"

    def structure_type(self, name):
        """The XR_TYPE_ constant of a typed structure, or None for a base header."""
        for candidate in (name, self.resolve(name)):
            if candidate in self.reflected:
                return self.reflected[candidate]
        if "BaseHeader" in name:
            return None
        for candidate in (name, self.resolve(name)):
            letters = candidate[len("Xr"):].upper()
            if letters in self.type_constants:
                return self.type_constants[letters]
        return None


def split_params(text):
    params = []
    for raw in text.split(","):
        raw = " ".join(raw.split())
        match = re.fullmatch(r"(.*?)\s*\b(\w+)\s*(\[\w*\])?", raw)
        if not match:
            sys.exit(f"cannot read parameter '{raw}'")
        # An array parameter is a pointer.
        params.append((match.group(2), match.group(1).strip() + ("*" if match.group(3) else "")))
    return params


def classify(headers, ctype):
    """(kind, base type) of a parameter's C type."""
    plain = ctype.replace("const ", "").replace("struct ", "").strip()
    stars = plain.count("*")
    base = plain.replace("*", "").strip()
    if stars == 0:
        if base in headers.handles:
            return "Handle", base
        if base in headers.enums:
            return "Enum", base
        if base == "float":
            return "Float", base
        if headers.struct_members(base) is not None:
            return "Value", base
        return "Integer", base
    if stars == 1 and base in headers.handles and not ctype.startswith("const"):
        return "HandleOut", base
    if stars == 1 and headers.struct_members(base) is not None and headers.is_typed(base):
        return ("TypedIn" if ctype.startswith("const") else "TypedOut"), base
    return ("PointerIn" if ctype.startswith("const") else "PointerOut"), base


def written_members(headers, struct):
    """The members of a typed output structure that the command writes: all
    but type and next, the pointers to arrays the application hands in, the
    capacities it gives, the element count of an array it hands in (a
    "...Count" member just before that array's pointer), and structures with
    a type and next of their own (whose type and next the application gives).
    The valid call of a structure with capacities gives each the count its
    first call answered, so it writes every other member too."""
    members = headers.struct_members(struct) or []
    written = []
    for index, (member, mtype, array) in enumerate(members):
        if member in ("type", "next") or "*" in mtype or member.endswith("CapacityInput"):
            continue
        following = members[index + 1][1] if index + 1 < len(members) else ""
        if member.endswith("Count") and "*" in following or headers.is_typed(mtype):
            continue
        written.append(member)
    return written


def element_written(headers, element):
    """What a command fills in each element of an array: the members of a
    structure (but the type and next of a typed one, which the application
    gives), or the whole element (an empty list) for anything else."""
    members = headers.struct_members(element)
    if not members:
        return []
    typed = headers.is_typed(element)
    return [member for member, mtype, _ in members
            if not (typed and member in ("type", "next")) and "*" not in mtype]


def member_list(struct, members):
    return ", ".join(f'{{"{member}", offsetof({struct}, {member}), sizeof({struct}::{member})}}'
                     for member in members)


def element_type_of(headers, element):
    constant = headers.structure_type(element) if headers.is_typed(element) else None
    return constant if constant else "XR_TYPE_UNKNOWN"


def element_size_of(element):
    return "1" if element in ("void", "char") else f"sizeof({element})"


def input_members(headers, struct, path="", depth=0):
    """(path, C type, array) of the members of a structure the application
    fills, with the members of a structure member by value under their path
    ("data.buffer")."""
    found = []
    for member, mtype, array in headers.struct_members(struct) or []:
        if member in ("type", "next"):
            continue
        found.append((path + member, mtype, array))
        base = mtype.replace("const", "").replace("*", "").strip()
        if "*" not in mtype and not array and depth < 2 and headers.struct_members(base) and \
                not headers.is_typed(base):
            found.extend(input_members(headers, base, path + member + ".", depth + 1))
    return found


def structure_rows(headers, struct, kind):
    """The enumeration, flags, pointer and capacity members of a typed
    structure the application hands in (kind TypedIn) or gives to be written
    (TypedOut): C++ initialisers of each list."""
    enums, flags, pointers, capacities = [], [], [], []
    members = input_members(headers, struct)
    # Capacities: each sizes the arrays after it up to the next capacity; its
    # count is the ...CountOutput member right after it.
    in_group = set()
    if kind == "TypedOut":
        top = headers.struct_members(struct) or []
        for index, (member, mtype, _) in enumerate(top):
            if not member.endswith("CapacityInput") or index + 1 >= len(top) or \
                    not top[index + 1][0].endswith("CountOutput"):
                continue
            arrays = []
            for follower, ftype, _ in top[index + 2:]:
                if follower.endswith("CapacityInput"):
                    break
                if "*" not in ftype:
                    continue
                element = ftype.replace("const", "").replace("*", "").strip()
                in_group.add(follower)
                arrays.append(f'{{"{follower}", offsetof({struct}, {follower}), {element_size_of(element)}, '
                              f'{element_type_of(headers, element)}, '
                              f'{{{member_list(element, element_written(headers, element))}}}}}')
            count = top[index + 1][0]
            capacities.append(f'{{"{member}", offsetof({struct}, {member}), "{count}", offsetof({struct}, {count}), '
                              f'{{{", ".join(arrays)}}}}}')
    for path, mtype, array in members:
        if array:
            continue
        base = mtype.replace("const", "").replace("*", "").strip()
        stars = mtype.count("*")
        if kind == "TypedIn" and stars == 0 and base in headers.enums and base != "XrStructureType":
            enums.append(f'{{"{path}", "{base}", offsetof({struct}, {path}), {headers.unnamed_value(base)}, '
                         f'{headers.first_value(base)}, false}}')
        elif kind == "TypedIn" and stars == 1 and base in headers.enums:
            enums.append(f'{{"{path}", "{base}", offsetof({struct}, {path}), {headers.unnamed_value(base)}, '
                         f'{headers.first_value(base)}, true}}')
        if kind == "TypedIn" and stars == 0 and base in headers.flags:
            flags.append(f'{{"{path}", "{base}", offsetof({struct}, {path}), {headers.undefined_bit(base)}ull}}')
        if stars > 0 and path not in in_group:
            pointers.append(f'{{"{path}", offsetof({struct}, {path})}}')
    return enums, flags, pointers, capacities


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    output_path, header_paths = sys.argv[1], sys.argv[2:]
    headers = Headers(header_paths)

    rows = []
    for name in sorted(headers.prototypes):
        params = split_params(headers.prototypes[name])
        described = []
        for index, (param, ctype) in enumerate(params):
            kind, base = classify(headers, ctype)
            structure = "XR_TYPE_UNKNOWN"
            size = "0"
            enum_members, flags_members, pointer_members, capacities = [], [], [], []
            written = []
            unnamed = headers.unnamed_value(base) if kind == "Enum" else 0
            first = headers.first_value(base) if kind == "Enum" else 0
            undefined = headers.undefined_bit(base) if kind == "Integer" and base in headers.flags else 0
            if kind in ("TypedIn", "TypedOut"):
                constant = headers.structure_type(base)
                structure = constant if constant else "XR_TYPE_UNKNOWN"
                size = f"sizeof({base})"
                enum_members, flags_members, pointer_members, capacities = structure_rows(headers, base, kind)
                if kind == "TypedOut" and constant:
                    written = [member_list(base, written_members(headers, base))]
            elif kind in ("PointerIn", "PointerOut") and ctype.count("*") > 1:
                size = "sizeof(void*)"
            elif kind in ("PointerIn", "PointerOut", "Value", "HandleOut") and base not in ("void", "char"):
                size = f"sizeof({base})"
            elif kind in ("PointerIn", "PointerOut"):
                size = "1"
            two_call = "TwoCall::None"
            if param.endswith("CapacityInput") and index + 2 < len(params) and \
                    params[index + 1][0].endswith("CountOutput"):
                two_call = "TwoCall::Capacity"
            elif param.endswith("CountOutput") and index > 0 and params[index - 1][0].endswith("CapacityInput"):
                two_call = "TwoCall::Count"
            elif index > 1 and params[index - 1][0].endswith("CountOutput") and \
                    params[index - 2][0].endswith("CapacityInput"):
                two_call = "TwoCall::Array"
                # What the command fills in each element of the array.
                written = [member_list(base, element_written(headers, base))] if base != "void" else []
            described.append(
                f'{{"{param}", "{ctype}", ParamKind::{kind}, "{base}", {structure}, {size}, {two_call}, '
                f'{unnamed}, {first}, {undefined}ull, {{{", ".join(w for w in written if w)}}}, '
                f'{{{", ".join(enum_members)}}}, {{{", ".join(flags_members)}}}, '
                f'{{{", ".join(pointer_members)}}}, {{{", ".join(capacities)}}}}}')
        arguments = ", ".join(f"a[{i}].as<{ctype}>()" for i, (_, ctype) in enumerate(params))
        call = (f"[](PFN_xrVoidFunction f, const Arg* a) -> XrResult {{ "
                f"return reinterpret_cast<PFN_{name}>(f)({arguments}); }}")
        rows.append(f'    {{"{name}",\n     {{{", ".join(described)}}},\n     {call}}},')

    out = []
    out.append("// Generated by gen_command_signatures.py from the OpenXR headers; do not edit.")
    out.append("#pragma once")
    out.append("")
    out.append('#include "command_signature.h"')
    out.append("")
    out.append("namespace tessaly::wrong_calls {")
    out.append("")
    out.append(f"// Every command the headers declare ({len(rows)} commands), by name.")
    out.append("inline const CommandSignature kCommandSignatures[] = {")
    out.extend(rows)
    out.append("};")
    out.append("")
    out.append("}  // namespace tessaly::wrong_calls")
    out.append("")
    text = "\n".join(out)
    try:
        with open(output_path, encoding="utf-8") as existing:
            if existing.read() == text:
                return
    except OSError:
        pass
    with open(output_path, "w", encoding="utf-8") as target:
        target.write(text)


if __name__ == "__main__":
    main()
