"""Reads settings descriptor files into type declarations.

A descriptor file holds one declaration per line; blank lines and lines
whose first non-blank character is '#' are ignored. A declaration is a
keyword, the type's name, positional arguments, bare flags and key=value
attributes. A record's members follow it as indented lines, each a JSON
key, the member's type, and the member's flags and attributes.
"""

import re
from dataclasses import dataclass, field


class DefError(Exception):
    """A fault in an input file, reported as path:line like a compiler."""

    def __init__(self, path, line, message):
        super().__init__(message)
        self.path = path
        self.line = line
        self.message = message

    def __str__(self):
        return f"{self.path}:{self.line}: error: {self.message}"


# Scalar kinds the engine knows: bytes in a packed structure, signedness and
# the engine's descriptor factory.
SCALAR_REPS = {
    "int8": (1, True, "schema_integer(1, true)"),
    "uint8": (1, False, "schema_integer(1, false)"),
    "int16": (2, True, "schema_integer(2, true)"),
    "uint16": (2, False, "schema_integer(2, false)"),
    "int32": (4, True, "schema_integer(4, true)"),
    "uint32": (4, False, "schema_integer(4, false)"),
    "int64": (8, True, "schema_integer(8, true)"),
    "bool": (1, False, "schema_bool()"),
    "char": (1, False, "schema_char()"),
}

POINTER_SIZE = 8
ARRAY_SIZE = POINTER_SIZE + 4
MAX_CAPACITY = 1 << 20
MAX_COUNT = 0x7FFFFFFF

NAME_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
ID_RE = re.compile(r"[1-9][0-9]*\Z")
NUMBER_RE = re.compile(r"(0|[1-9][0-9]*)\Z")
KEY_RE = re.compile(r'[^\x00-\x20"\\\x7f]+\Z')
MAX_ID = 0xFFFFFFFF


@dataclass
class Member:
    key: str
    type: str
    path: str
    line: int
    cap: int | None = None  # a text held inline in a buffer of this size
    secret: bool = False
    offset: int = 0  # filled in by the checks


@dataclass
class Decl:
    keyword: str
    name: str
    type_id: int | None  # None: the type has no row in the registry
    path: str
    line: int
    rep: str = ""  # scalar: key of SCALAR_REPS
    target: str = ""  # array, fixed: element type; typedef: target type
    cap: int | None = None  # typedef: an inline text of this capacity
    buffer: bool = False  # typedef: a character buffer, guarded like a typedef
    secret: bool = False  # array: the elements hold secrets
    min_count: int = 0  # array
    max_count: int | None = None  # array; fixed: the element count
    members: list = field(default_factory=list)  # record
    size: int = 0  # filled in by the checks
    form: str = ""  # filled in by the checks: how the code is generated


def parse_type_id(path, line, text):
    if not ID_RE.match(text) or int(text) > MAX_ID:
        if text == "0":
            raise DefError(path, line, "type id 0 is reserved for the unknown type")
        raise DefError(path, line, f"bad type id '{text}': expected a decimal number from 1 to {MAX_ID}")
    return int(text)


def parse_number(path, line, key, text, low, high):
    if not NUMBER_RE.match(text) or not low <= int(text) <= high:
        raise DefError(path, line, f"bad {key} '{text}': expected a number from {low} to {high}")
    return int(text)


def check_name(path, line, name):
    if not NAME_RE.match(name):
        raise DefError(path, line, f"bad type name '{name}'")


def split_args(path, line, tokens, allowed, flags=()):
    """Positional arguments, the set of bare flags that are among `flags`,
    and a dict of the allowed key=value attributes."""
    positional = []
    found = set()
    attrs = {}
    for token in tokens:
        key, sep, value = token.partition("=")
        if not sep:
            if token in flags:
                if token in found:
                    raise DefError(path, line, f"flag '{token}' given twice")
                found.add(token)
            else:
                positional.append(token)
        elif key not in allowed:
            raise DefError(path, line, f"unknown attribute '{key}'")
        elif key in attrs:
            raise DefError(path, line, f"attribute '{key}' given twice")
        else:
            attrs[key] = value
    return positional, found, attrs


def optional_id(path, line, attrs):
    return parse_type_id(path, line, attrs["id"]) if "id" in attrs else None


def parse_scalar(path, line, tokens):
    positional, _, attrs = split_args(path, line, tokens, {"id"})
    if len(positional) != 2:
        raise DefError(path, line, "expected: scalar NAME KIND [id=TYPE_ID]")
    name, rep = positional
    check_name(path, line, name)
    if rep not in SCALAR_REPS:
        raise DefError(path, line, f"unknown scalar kind '{rep}' (known: {', '.join(SCALAR_REPS)})")
    return Decl("scalar", name, optional_id(path, line, attrs), path, line, rep=rep)


def parse_text(path, line, tokens):
    positional, _, _ = split_args(path, line, tokens, set())
    if len(positional) != 1:
        raise DefError(path, line, "expected: text NAME")
    check_name(path, line, positional[0])
    return Decl("text", positional[0], None, path, line)


def parse_record(path, line, tokens):
    positional, _, attrs = split_args(path, line, tokens, {"id"})
    if len(positional) != 1:
        raise DefError(path, line, "expected: record NAME [id=TYPE_ID], then its members indented")
    check_name(path, line, positional[0])
    return Decl("record", positional[0], optional_id(path, line, attrs), path, line)


def parse_array(path, line, tokens):
    positional, flags, attrs = split_args(path, line, tokens, {"id", "min", "max"}, {"secret"})
    if len(positional) != 2:
        raise DefError(path, line, "expected: array NAME ELEMENT [min=N] [max=N] [secret] [id=TYPE_ID]")
    name, element = positional
    check_name(path, line, name)
    check_name(path, line, element)
    low = parse_number(path, line, "min", attrs["min"], 0, MAX_COUNT) if "min" in attrs else 0
    high = parse_number(path, line, "max", attrs["max"], 1, MAX_COUNT) if "max" in attrs else None
    if high is not None and high < low:
        raise DefError(path, line, f"max={high} is below min={low}")
    return Decl("array", name, optional_id(path, line, attrs), path, line, target=element,
                secret="secret" in flags, min_count=low, max_count=high)


def parse_fixed(path, line, tokens):
    positional, _, attrs = split_args(path, line, tokens, {"id"})
    if len(positional) != 3:
        raise DefError(path, line, "expected: fixed NAME ELEMENT COUNT [id=TYPE_ID]")
    name, element, count = positional
    check_name(path, line, name)
    check_name(path, line, element)
    return Decl("fixed", name, optional_id(path, line, attrs), path, line, target=element,
                max_count=parse_number(path, line, "element count", count, 1, MAX_COUNT))


def parse_typedef(path, line, tokens):
    positional, flags, attrs = split_args(path, line, tokens, {"id", "cap"}, {"buffer"})
    if len(positional) != 2:
        raise DefError(path, line, "expected: typedef NAME TARGET [cap=N [buffer]] [id=TYPE_ID]")
    name, target = positional
    check_name(path, line, name)
    check_name(path, line, target)
    cap = parse_number(path, line, "cap", attrs["cap"], 1, MAX_CAPACITY) if "cap" in attrs else None
    if "buffer" in flags and cap is None:
        raise DefError(path, line, "a buffer typedef needs cap=N")
    return Decl("typedef", name, optional_id(path, line, attrs), path, line, target=target,
                cap=cap, buffer="buffer" in flags)


def parse_member(path, line, tokens):
    if len(tokens) < 2:
        raise DefError(path, line, "expected: KEY TYPE [cap=N] [secret]")
    key, *rest = tokens
    if not KEY_RE.match(key):
        raise DefError(path, line, f"bad JSON key '{key}'")
    positional, flags, attrs = split_args(path, line, rest, {"cap"}, {"secret"})
    if len(positional) != 1:
        raise DefError(path, line, "expected: KEY TYPE [cap=N] [secret]")
    check_name(path, line, positional[0])
    cap = parse_number(path, line, "cap", attrs["cap"], 1, MAX_CAPACITY) if "cap" in attrs else None
    return Member(key, positional[0], path, line, cap=cap, secret="secret" in flags)


DECLARATIONS = {
    "scalar": parse_scalar,
    "text": parse_text,
    "record": parse_record,
    "array": parse_array,
    "fixed": parse_fixed,
    "typedef": parse_typedef,
}


def parse_file(path, errors):
    """The declarations of one file; faults are appended to `errors`."""
    decls = []
    try:
        with open(path, "rb") as f:
            raw_lines = f.read().split(b"\n")
    except OSError as e:
        errors.append(DefError(path, 0, f"cannot read: {e.strerror}"))
        return decls
    current = None  # the declaration that indented lines belong to
    for line, raw in enumerate(raw_lines, 1):
        try:
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError:
                raise DefError(path, line, "line is not UTF-8") from None
            stripped = text.strip()
            if not stripped or stripped.startswith("#"):
                continue
            if text[0].isspace():
                if current is None:
                    raise DefError(path, line, "indented line outside a declaration")
                if current is _FAULTY:
                    continue  # the declaration's own fault is reported already
                if current.keyword != "record":
                    raise DefError(path, line, f"members belong to a record, not to {current.keyword} '{current.name}'")
                current.members.append(parse_member(path, line, stripped.split()))
                continue
            current = _FAULTY
            keyword, *tokens = stripped.split()
            parser = DECLARATIONS.get(keyword)
            if parser is None:
                raise DefError(path, line, f"unknown declaration '{keyword}'")
            current = parser(path, line, tokens)
            decls.append(current)
        except DefError as e:
            errors.append(e)
    return decls


_FAULTY = object()  # stands for a declaration line that could not be read
