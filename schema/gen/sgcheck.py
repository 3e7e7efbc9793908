"""Checks over all declarations together: unique names and ids, the types
that declarations refer to, the structures' layout, and the registry
against the reviewed list of registered type ids."""

from sgparse import ARRAY_SIZE, DefError, ID_RE, MAX_ID, POINTER_SIZE, SCALAR_REPS

# The kind under which each declaration's type is listed as registered; a
# text kind is never registered itself.
LIST_KIND = {
    "scalar": "scalar",
    "record": "record",
    "array": "array",
    "fixed": "array",
    "typedef": "typedef",
}
LIST_KINDS = ("scalar", "record", "array", "typedef")
# The settings groups whose schemas define the registered types.
LIST_GROUPS = ("A", "B1", "B2")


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
    """The list's rows as {id: (name, kind, line, group)}. Each line is
    'ID NAME KIND GROUP'; blank lines and '#' comments are ignored."""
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
        if (len(fields) != 4 or not ID_RE.match(fields[0]) or int(fields[0]) > MAX_ID or fields[2] not in LIST_KINDS
                or fields[3] not in LIST_GROUPS):
            errors.append(DefError(path, line, "expected: TYPE_ID NAME KIND GROUP"))
            continue
        type_id = int(fields[0])
        if type_id in rows:
            errors.append(DefError(path, line, f"type id {type_id} listed twice (first at line {rows[type_id][2]})"))
            continue
        rows[type_id] = (fields[1], fields[2], line, fields[3])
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
        for type_id, (name, _, line, _) in sorted(rows.items(), key=lambda r: r[1][2]):
            if type_id not in described:
                errors.append(DefError(list_path, line, f"registered type id {type_id} '{name}' has no descriptor"))


def check_references(decls, errors):
    """Every type named must be declared, capacities go with text kinds only,
    and a record names each JSON key once. Sets each typedef's form."""
    by_name = {d.name: d for d in decls}

    def lookup(name, path, line):
        d = by_name.get(name)
        if d is None:
            errors.append(DefError(path, line, f"unknown type '{name}'"))
        return d

    for d in decls:
        if d.keyword in ("array", "fixed"):
            lookup(d.target, d.path, d.line)
        elif d.keyword == "typedef":
            target = lookup(d.target, d.path, d.line)
            if target is None:
                continue
            is_text = target.keyword == "text"
            if d.cap is not None and not is_text:
                errors.append(DefError(d.path, d.line, f"cap= needs a text kind, not '{d.target}'"))
            d.form = "inline" if d.cap is not None else "direct" if is_text and d.type_id is not None else "alias"
        elif d.keyword == "record":
            keys = {}
            for m in d.members:
                first = keys.setdefault(m.key, m)
                if first is not m:
                    errors.append(DefError(m.path, m.line, f"duplicate JSON key '{m.key}' in '{d.name}' (first at line {first.line})"))
                t = lookup(m.type, m.path, m.line)
                if t is not None and m.cap is not None and t.keyword != "text":
                    errors.append(DefError(m.path, m.line, f"cap= needs a text kind, not '{m.type}'"))


def compute_layout(decls, errors):
    """Sizes of all types and offsets of all record members, as packed
    structures lay them out. A type that holds itself inline has no size."""
    by_name = {d.name: d for d in decls}
    done = {}
    active = set()
    visited = []

    def size_of(name):
        d = by_name.get(name)
        if d is None:
            return 0  # reported by check_references
        if name in done:
            return done[name]
        if name in active:
            raise DefError(d.path, d.line, f"'{name}' holds itself inline")
        active.add(name)
        visited.append(name)
        try:
            d.size = layout(d)
        finally:
            active.discard(name)
        done[name] = d.size
        return d.size

    def member_size(m):
        return m.cap if m.cap is not None else size_of(m.type)

    def layout(d):
        if d.keyword == "scalar":
            return SCALAR_REPS[d.rep][0]
        if d.keyword == "text":
            return POINTER_SIZE
        if d.keyword == "array":
            return ARRAY_SIZE  # the elements lie elsewhere
        if d.keyword == "fixed":
            return size_of(d.target) * d.max_count
        if d.keyword == "typedef":
            return d.cap if d.cap is not None else size_of(d.target)
        offset = 0
        for m in d.members:
            m.offset = offset
            offset += member_size(m)
        return offset

    for d in decls:
        visited = []
        try:
            size_of(d.name)
        except DefError as e:
            errors.append(e)
            for name in visited:  # reported once, not for every type on the loop
                done.setdefault(name, 0)
