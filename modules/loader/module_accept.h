// Which new module files the engine accepts (operation 3026): a new build
// must be above the installed build of its module id and platform and, when
// the engine was started with a compatibility file, within a range the file
// gives for that id and platform.
//
// The compatibility file is our own text format, one range a line:
//   <module id> <platform word> <lowest build> <highest build>
// unsigned decimal numbers separated by blanks or tabs, lines ended by LF or
// CR LF; empty lines and lines beginning '#' are skipped. At most
// MODULE_COMPAT_BYTES bytes and MODULE_COMPAT_RANGES ranges. It is unsigned
// served data: a file that breaks any of these rules allows nothing.
#pragma once

#include <stdint.h>

#include "modules/loader/loader.h"
#include "platform/module_compat_bytes.h"

enum {
  MODULE_COMPAT_RANGES = 64,
  MODULE_TRIPLE_BYTES = 12,
};

// 3026: (installed triples, new triples, output triples, the byte length of
// each array). Triples are three u32 {module id, platform word, build}; a
// list ends at a zero id or at the length. The accepted new triples go to
// the output in order, followed by a zero id when there is room -> 0, or
// 7010 for missing arrays or a length below one triple.
uint32_t module_accept(LoaderState *state, const uint32_t *installed, const uint32_t *offered,
                       uint32_t *accepted, uint64_t length);
