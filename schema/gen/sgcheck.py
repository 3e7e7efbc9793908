"""Checks over all declarations together: unique names and ids, and the
registry against the reviewed list of registered type ids."""

from sgparse import DefError, ID_RE, MAX_ID

# The kind under which each declaration's type is listed as registered.
LIST_KIND = {
    "scalar": "scalar",
}
LIST_KINDS = ("scalar", "record", "array", "typedef")


def check_unique(decls, errors):
    names = {}
    ids = {}
    for d in decls:
        first = names.setdefault(d.name, d)
        if first is not d:
            errors.append(DefError(d.path, d.line, f"duplicate type name '{d.name}' (first declared at {first.path}:{first.line})"))
        if d.type_id is None:
            continue
        first = ids.setdefault(d.type_id, d)
        if first is not d:
            errors.append(DefError(d.path, d.line, f"duplicate type id {d.type_id} of '{d.name}' (already '{first.name}' at {first.path}:{first.line})"))


def load_id_list(path, errors):
    """The list's rows as {id: (name, kind, line)}. Each line is
    'ID NAME KIND'; blank lines and '#' comments are ignored."""
    rows = {}
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except (OSError, UnicodeDecodeError) as e:
        errors.append(DefError(path, 0, f"cannot read: {e}"))
        return rows
    for line, text in enumerate(lines, 1):
        fields = text.split()
        if not fields or fields[0].startswith("#"):
            continue
        if len(fields) != 3 or not ID_RE.match(fields[0]) or int(fields[0]) > MAX_ID or fields[2] not in LIST_KINDS:
            errors.append(DefError(path, line, "expected: TYPE_ID NAME KIND"))
            continue
        type_id = int(fields[0])
        if type_id in rows:
            errors.append(DefError(path, line, f"type id {type_id} listed twice (first at line {rows[type_id][2]})"))
            continue
        rows[type_id] = (fields[1], fields[2], line)
    return rows


def check_id_list(decls, list_path, complete, errors):
    """Every registered type must be a listed id with the listed name and
    kind; with `complete`, every listed id must be registered."""
    rows = load_id_list(list_path, errors)
    described = set()
    for d in decls:
        if d.type_id is None:
            continue
        described.add(d.type_id)
        row = rows.get(d.type_id)
        kind = LIST_KIND[d.keyword]
        if row is None:
            errors.append(DefError(d.path, d.line, f"type id {d.type_id} of '{d.name}' is not in the list of registered ids {list_path}"))
        elif row[0] != d.name:
            errors.append(DefError(d.path, d.line, f"type id {d.type_id} is listed as '{row[0]}', not '{d.name}'"))
        elif row[1] != kind:
            errors.append(DefError(d.path, d.line, f"type id {d.type_id} is listed as a {row[1]}, not a {kind}"))
    if complete:
        for type_id, (name, _, line) in sorted(rows.items(), key=lambda r: r[1][2]):
            if type_id not in described:
                errors.append(DefError(list_path, line, f"registered type id {type_id} '{name}' has no descriptor"))
