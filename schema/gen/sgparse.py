"""Reads settings descriptor files into type declarations.

A descriptor file holds one declaration per line; blank lines and lines
whose first non-blank character is '#' are ignored. A declaration is a
keyword, the type's name, positional arguments and key=value attributes.
"""

import re
from dataclasses import dataclass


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
# the engine's kind.
SCALAR_REPS = {
    "int8": (1, True, "Integer"),
    "uint8": (1, False, "Integer"),
    "int16": (2, True, "Integer"),
    "uint16": (2, False, "Integer"),
    "int32": (4, True, "Integer"),
    "uint32": (4, False, "Integer"),
    "int64": (8, True, "Integer"),
    "bool": (1, False, "Bool"),
}

NAME_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
ID_RE = re.compile(r"[1-9][0-9]*\Z")
MAX_ID = 0xFFFFFFFF


@dataclass
class Decl:
    keyword: str
    name: str
    type_id: int | None  # None: the type has no row in the registry
    path: str
    line: int
    rep: str = ""  # scalar: key of SCALAR_REPS


def parse_type_id(path, line, text):
    if not ID_RE.match(text) or int(text) > MAX_ID:
        if text == "0":
            raise DefError(path, line, "type id 0 is reserved for the unknown type")
        raise DefError(path, line, f"bad type id '{text}': expected a decimal number from 1 to {MAX_ID}")
    return int(text)


def check_name(path, line, name):
    if not NAME_RE.match(name):
        raise DefError(path, line, f"bad type name '{name}'")


def split_args(path, line, tokens, allowed):
    """Positional arguments and a dict of the allowed key=value attributes."""
    positional = []
    attrs = {}
    for token in tokens:
        key, sep, value = token.partition("=")
        if not sep:
            positional.append(token)
        elif key not in allowed:
            raise DefError(path, line, f"unknown attribute '{key}'")
        elif key in attrs:
            raise DefError(path, line, f"attribute '{key}' given twice")
        else:
            attrs[key] = value
    return positional, attrs


def parse_scalar(path, line, tokens):
    positional, attrs = split_args(path, line, tokens, {"id"})
    if len(positional) != 2:
        raise DefError(path, line, "expected: scalar NAME KIND [id=TYPE_ID]")
    name, rep = positional
    check_name(path, line, name)
    if rep not in SCALAR_REPS:
        raise DefError(path, line, f"unknown scalar kind '{rep}' (known: {', '.join(SCALAR_REPS)})")
    type_id = parse_type_id(path, line, attrs["id"]) if "id" in attrs else None
    return Decl("scalar", name, type_id, path, line, rep)


DECLARATIONS = {
    "scalar": parse_scalar,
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
                raise DefError(path, line, "indented line outside a declaration")
            keyword, *tokens = stripped.split()
            parser = DECLARATIONS.get(keyword)
            if parser is None:
                raise DefError(path, line, f"unknown declaration '{keyword}'")
            decls.append(parser(path, line, tokens))
        except DefError as e:
            errors.append(e)
    return decls
