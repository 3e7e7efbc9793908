#!/usr/bin/env python3
"""Writes the engine_op_<code> functions from engine_operations.txt.

Outputs, into --out:
  engine_operations.h / .cpp         one function per code, for the host
  engine_operations_table.h / .cpp   every code's widths and a send-by-code
                                     switch, for tests that walk all codes
"""
import argparse
import os
import sys

TYPES = {"8": "u8", "16": "u16", "32": "u32", "64": "void *", "64i": "u64"}
BITS = {"8": 8, "16": 16, "32": 32, "64": 64, "64i": 64}
MAX_ARGS = 9


def parse(path):
    ops = []
    seen = set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            where = f"{path}:{number}"
            try:
                code = int(line[0])
            except ValueError:
                sys.exit(f"{where}: bad code {line[0]!r}")
            if not 0 <= code <= 0xFFFFFFFF or code in seen:
                sys.exit(f"{where}: code {code} out of range or repeated")
            seen.add(code)
            widths = [] if line[1:] == ["-"] else line[1:]
            if not line[1:]:
                sys.exit(f"{where}: code {code} has no argument list (use -)")
            if len(widths) > MAX_ARGS or any(w not in TYPES for w in widths):
                sys.exit(f"{where}: bad argument list for {code}")
            ops.append((code, widths))
    return ops


def params(widths):
    return "".join(f", {declare(TYPES[w])}arg{i + 1}" for i, w in enumerate(widths))


def declare(type_name):
    return type_name if type_name.endswith("*") else type_name + " "


def args(widths):
    return "".join(f", arg{i + 1}" for i in range(len(widths)))


def from_word(width, i):
    if width == "64":
        return f"reinterpret_cast<void *>(args[{i}])"
    return f"static_cast<{TYPES[width]}>(args[{i}])"


def write(path, text):
    old = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            old = f.read()
    if old != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("data")
    opts = ap.parse_args()
    ops = parse(opts.data)
    os.makedirs(opts.out, exist_ok=True)
    banner = "// Generated from engine_operations.txt; edit that file instead.\n"

    h = [banner, "// Every operation the host sends to a module, one function per code:\n",
         "// 7015 when the module has no operation entry, else the entry's result.\n",
         "// They take no lock and leave the thread's engine instance alone.\n",
         "#pragma once\n\n#include \"engine/host/engine_context.h\"\n\n"]
    cpp = [banner, "#include \"engine/host/engine_operations.h\"\n\n"]
    for code, widths in ops:
        h.append(f"u32 engine_op_{code}(EngineContext *context{params(widths)});\n")
        cpp.append(f"u32 engine_op_{code}(EngineContext *context{params(widths)}) {{\n"
                   f"  return engine_context_call(context, {code}u{args(widths)});\n}}\n")
    write(os.path.join(opts.out, "engine_operations.h"), "".join(h))
    write(os.path.join(opts.out, "engine_operations.cpp"), "".join(cpp))

    th = [banner, "// The argument widths of every operation code and a call of any code's\n",
          "// function from a row of words, for walking all codes.\n",
          "#pragma once\n\n#include <cstddef>\n\n#include \"engine/host/engine_context.h\"\n\n",
          f"constexpr size_t kEngineOperationMaxArgs = {MAX_ARGS};\n\n",
          "struct EngineOperationSpec {\n  u32 code;\n  u8 arg_count;\n",
          "  u8 bits[kEngineOperationMaxArgs];\n};\n\n",
          f"constexpr size_t kEngineOperationCount = {len(ops)};\n",
          "extern const EngineOperationSpec kEngineOperations[kEngineOperationCount];\n\n",
          "// Calls engine_op_<code> with args cut to the code's widths; 7010 for a\n",
          "// code not in the table.\n",
          "u32 engine_op_send(EngineContext *context, u32 code, const u64 *args);\n"]
    tc = [banner, "#include \"engine/host/engine_operations_table.h\"\n\n",
          "#include \"engine/host/engine_operations.h\"\n\n",
          "const EngineOperationSpec kEngineOperations[kEngineOperationCount] = {\n"]
    for code, widths in ops:
        bits = ", ".join(str(BITS[w]) for w in widths)
        tc.append(f"    {{{code}u, {len(widths)}, {{{bits}}}}},\n")
    tc.append("};\n\nu32 engine_op_send(EngineContext *context, u32 code, const u64 *args) {\n"
              "  switch (code) {\n")
    for code, widths in ops:
        call = "".join(", " + from_word(w, i) for i, w in enumerate(widths))
        tc.append(f"    case {code}u:\n      return engine_op_{code}(context{call});\n")
    tc.append("    default:\n      return ENGINE_E_INVALID_ARG;\n  }\n}\n")
    write(os.path.join(opts.out, "engine_operations_table.h"), "".join(th))
    write(os.path.join(opts.out, "engine_operations_table.cpp"), "".join(tc))


if __name__ == "__main__":
    main()
