#!/usr/bin/env python3
"""Checks built module companions for thread-local reads inside ms_abi code.

A general-dynamic thread-local access is a call to __tls_get_addr, a
System V function. Placed by the compiler inside an ms_abi function, it may
land between loading an argument register and the call that uses it, and
rsi, rdi and xmm6-xmm15, which an ms_abi body expects to keep, are not
preserved across it. Companions therefore reach thread-locals only from
System V functions of their own that the entries call out of line.

Checked in each companion: its two exported entries (the loader's contract),
every other exported function and every function the entries reach (calls,
jumps and addresses taken, followed through the whole object) whose prologue
saves xmm6-xmm15, which only ms_abi code that calls out does. None of them
may call __tls_get_addr in its own body, which holds what it inlined.

Usage: companion_tls_check.py COMPANION.so...   (objdump from binutils)
"""
import re
import subprocess
import sys

ENTRIES = ("module_companion_open", "module_companion_operation")
MS_ABI_KEPT = {"%%xmm%d" % n for n in range(6, 16)}

FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+.*$")
CALL = re.compile(r"\bcallq?\b")
TRANSFER = re.compile(r"\b(call|jmp)q?\b")
REFERENCE = re.compile(r"<([^<>+]+)(?:\+0x[0-9a-f]+)?>")
KEPT_STORE = re.compile(r"\bv?mov(?:aps|ups|dqa|dqu)\s+(%xmm\d+),.*\(")


def exported_functions(path):
    """Names of the functions the object defines and exports as global."""
    out = subprocess.run(["objdump", "-T", path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[1] == "g" and fields[2] == "DF" and fields[3] == ".text":
            names.add(fields[-1])
    return names


def function_bodies(path):
    """Function name -> its instructions, from the object's disassembly.
    gcc's split-off cold parts count as part of their function."""
    out = subprocess.run(["objdump", "-d", "-w", "--no-show-raw-insn", path], check=True,
                         capture_output=True, text=True).stdout
    bodies = {}
    current = None
    for line in out.splitlines():
        header = FUNCTION.match(line)
        if header:
            current = re.sub(r"\.cold(\.\d+)?$", "", header.group(2))
            bodies.setdefault(current, [])
            continue
        instruction = INSTRUCTION.match(line)
        if instruction and current is not None:
            bodies[current].append(" ".join(line.split()))
    return bodies


def keeps_ms_abi_registers(body):
    """True when the body stores all of xmm6-xmm15 before its first call."""
    stored = set()
    for instruction in body:
        if CALL.search(instruction):
            break
        store = KEPT_STORE.search(instruction)
        if store:
            stored.add(store.group(1))
    return MS_ABI_KEPT <= stored


def references(body):
    for instruction in body:
        for name in REFERENCE.findall(instruction):
            yield name


def tls_calls(body):
    return [i for i in body if TRANSFER.search(i) and "<__tls_get_addr@" in i]


def check(path):
    """Problems found in one companion, as lines of text."""
    bodies = function_bodies(path)
    exported = exported_functions(path)
    problems = []
    roots = []
    for entry in ENTRIES:
        if entry in exported and entry in bodies:
            roots.append(entry)
        else:
            problems.append("%s: the entry %s is not exported" % (path, entry))
    roots += sorted(name for name in exported - set(ENTRIES)
                    if name in bodies and keeps_ms_abi_registers(bodies[name]))

    reached = set(roots)
    pending = list(roots)
    while pending:
        for name in references(bodies[pending.pop()]):
            if name in bodies and name not in reached and not name.endswith("@plt"):
                reached.add(name)
                pending.append(name)

    checked = [name for name in sorted(reached)
               if name in roots or keeps_ms_abi_registers(bodies[name])]
    for name in checked:
        for call in tls_calls(bodies[name]):
            problems.append("%s: ms_abi function %s reads a thread-local in its own body: %s" %
                            (path, name, call.strip()))
    print("%s: %d ms_abi functions checked (%s)" %
          (path, len(checked), ", ".join(checked[:6]) + (", ..." if len(checked) > 6 else "")))
    return problems


def main(paths):
    if not paths:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    problems = []
    for path in paths:
        problems += check(path)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
