// The acceptance of new module builds and the compatibility file's ranges.
#include "modules/loader/module_accept.h"

#include "modules/loader/host.h"

typedef struct {
  uint32_t id;
  uint32_t platform;
  uint32_t lowest;
  uint32_t highest;
} CompatRange;

typedef struct {
  CompatRange ranges[MODULE_COMPAT_RANGES];
  uint32_t count;
} CompatList;

// Reads the whole file into buffer -> its length, or -1 when it cannot be
// read or is longer than the buffer.
static int64_t read_all(HostCallback host, const uint16_t *path, uint8_t *buffer) {
  void *file;
  if (host_file_open(host, path, &file) != 0 || !file) return -1;
  uint64_t have = 0;
  int64_t result = -1;
  for (;;) {
    uint64_t done = 0;
    // One byte more than allowed shows a file that is too long.
    if (host_file_read(host, file, buffer + have, MODULE_COMPAT_BYTES + 1 - have, &done) != 0 ||
        done > MODULE_COMPAT_BYTES + 1 - have) {
      break;
    }
    if (done == 0) {
      result = (int64_t)have;
      break;
    }
    have += done;
    if (have > MODULE_COMPAT_BYTES) break;
  }
  host_file_close(host, file);
  return result;
}

static int blank(uint8_t c) { return c == ' ' || c == '\t'; }

// One unsigned 32-bit decimal number at *at -> 1, moving past it.
static int number(const uint8_t *text, uint64_t end, uint64_t *at, uint32_t *out) {
  uint64_t value = 0;
  uint64_t start = *at;
  while (*at < end && text[*at] >= '0' && text[*at] <= '9') {
    value = value * 10 + (uint64_t)(text[*at] - '0');
    if (value > 0xFFFFFFFFu) return 0;
    (*at)++;
  }
  *out = (uint32_t)value;
  return *at > start;
}

// One line [start, end) without its ending -> 1 when it is well formed.
static int parse_line(const uint8_t *text, uint64_t start, uint64_t end, CompatList *list) {
  if (end > start && text[end - 1] == '\r') end--;
  if (end == start || text[start] == '#') return 1;
  if (list->count == MODULE_COMPAT_RANGES) return 0;
  uint32_t fields[4];
  uint64_t at = start;
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (at == end || !blank(text[at])) return 0;
      while (at < end && blank(text[at])) at++;
    }
    if (!number(text, end, &at, &fields[i])) return 0;
  }
  while (at < end && blank(text[at])) at++;
  if (at != end) return 0;
  CompatRange *range = &list->ranges[list->count++];
  range->id = fields[0];
  range->platform = fields[1];
  range->lowest = fields[2];
  range->highest = fields[3];
  return 1;
}

// The ranges of the file at path -> 1, or 0 when it is unreadable or
// malformed.
static int load_compat(HostCallback host, const uint16_t *path, CompatList *list) {
  uint8_t text[MODULE_COMPAT_BYTES + 1];
  const int64_t length = read_all(host, path, text);
  list->count = 0;
  if (length < 0) return 0;
  uint64_t start = 0;
  for (uint64_t i = 0; i <= (uint64_t)length; i++) {
    if (i < (uint64_t)length && text[i] != '\n') continue;
    if (!parse_line(text, start, i, list)) return 0;
    start = i + 1;
  }
  return 1;
}

static int allowed(const CompatList *list, const uint32_t *triple) {
  for (uint32_t i = 0; i < list->count; i++) {
    const CompatRange *r = &list->ranges[i];
    if (r->id == triple[0] && r->platform == triple[1] && r->lowest <= triple[2] &&
        triple[2] <= r->highest) {
      return 1;
    }
  }
  return 0;
}

// Whether the build is above the installed one of the same id and platform
// (or nothing of them is installed).
static int newer(const uint32_t *installed, uint64_t count, const uint32_t *triple) {
  for (uint64_t i = 0; i < count && installed[3 * i] != 0; i++) {
    const uint32_t *have = installed + 3 * i;
    if (have[0] == triple[0] && have[1] == triple[1] && triple[2] <= have[2]) return 0;
  }
  return 1;
}

uint32_t module_accept(LoaderState *state, const uint32_t *installed, const uint32_t *offered,
                       uint32_t *accepted, uint64_t length) {
  if (!installed || !offered || !accepted || length < MODULE_TRIPLE_BYTES) {
    return LOADER_E_ARGUMENT;
  }
  const uint64_t count = length / MODULE_TRIPLE_BYTES;
  CompatList list = {0};
  const int checked = state->compat_path[0] != 0;
  const int usable = checked && load_compat(state->host, state->compat_path, &list);
  uint64_t out = 0;
  for (uint64_t i = 0; i < count && offered[3 * i] != 0; i++) {
    const uint32_t *triple = offered + 3 * i;
    if (!newer(installed, count, triple) || (checked && (!usable || !allowed(&list, triple)))) {
      continue;
    }
    accepted[3 * out] = triple[0];
    accepted[3 * out + 1] = triple[1];
    accepted[3 * out + 2] = triple[2];
    out++;
  }
  if (out < count) accepted[3 * out] = 0;
  return LOADER_OK;
}
