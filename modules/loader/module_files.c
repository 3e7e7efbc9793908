// Stand-in module files and the loader's own image, opened and described by
// the loader itself, and the table of module type names.
#include "modules/loader/module_files.h"

#include "modules/loader/host.h"
#include "modules/loader/pins.h"
#include "modules/loader/text.h"

// Describes module files from the fixed header at their start, and the loader's own image from the
// pin table. module_file_open picks the source by path, gathers the description in a local copy,
// then claims a free slot in state->module_files, whose address becomes the handle. The version
// and type calls read that slot alone, since the file is already closed when open returns. The
// in_use word guards each slot: taken atomically on open, set back to 0 on close. module_type_id
// stands apart and searches only the constant name table.
static const char kMagic[8] = {'T', 'R', 'O', 'V', 'S', 'T', 'U', 'B'};
static const char kOwnImageName[] = "zm000_64.dat";

// Names are unique but ids are not: "swat" and "antispam" both give 11, so an id does not lead
// back to one name.
static const struct {
  const char *name;
  uint32_t id;
  int32_t platform;
} kTypes[] = {
    {"loader", 1, 0},  {"loader64", 1, 1},  {"veltra", 2, 0},         {"veltra64", 2, 1},
    {"engine", 3, 0},  {"engine64", 3, 1},  {"archives", 4, 0},       {"archives64", 4, 1},
    {"advheur", 5, 0}, {"advheur64", 5, 1}, {"cleaner", 6, 0},        {"cleaner64", 6, 1},
    {"zpfw", 9, 0},    {"zpfw64", 9, 1},    {"system status", 10, 0}, {"system status64", 10, 1},
    {"swat", 11, 0},   {"antispam", 11, 0}, {"swat64", 11, 1},        {"antispam64", 11, 1},
    {"zal", 12, 0},    {"trel", 16, 0},     {"trel64", 16, 1},
};

static uint32_t read_u32(const uint8_t *p) {
  // Each byte is widened before its shift, as p[3] << 24 in plain int could overflow. Bytes 01 02
  // 00 00 give 0x201, 513.
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Copies a NUL-padded field that must hold its terminator -> 1, else 0.
static int copy_field(char *out, const uint8_t *field) {
  for (int i = 0; i < LOADER_MODULE_NAME_BYTES; i++) {
    out[i] = (char)field[i];
    // Bytes of out after the terminator keep what they held, so callers that copy the whole field
    // start from a zeroed slot.
    if (!field[i]) return 1;
  }
  return 0;
}

// Reads the header's bytes, however the host splits them -> 1 when all came.
static int read_header(HostCallback host, void *file, uint8_t *header) {
  uint64_t have = 0;
  while (have < MODULE_FILE_HEADER_BYTES) {
    uint64_t done = 0;
    // A read of 0 bytes means the file is shorter than the header and would loop forever; a count
    // above the remainder would make the next subtraction wrap.
    if (host_file_read(host, file, header + have, MODULE_FILE_HEADER_BYTES - have, &done) != 0 ||
        done == 0 || done > MODULE_FILE_HEADER_BYTES - have) {
      return 0;
    }
    have += done;
  }
  return 1;
}

static int parse(const uint8_t *header, ModuleFileSlot *out) {
  for (int i = 0; i < 8; i++) {
    if (header[i] != (uint8_t)kMagic[i]) return 0;
  }
  if (!copy_field(out->type, header + 8) || !copy_field(out->version, header + 40)) return 0;
  out->build = read_u32(header + 72);
  out->flags = read_u32(header + 76);
  out->base = read_u32(header + 80);
  return out->type[0] != 0;
}

int module_file_describe(HostCallback host, const uint16_t *path, ModuleFileSlot *out) {
  void *file;
  if (!path || host_file_open(host, path, &file) != 0 || !file) return 0;
  uint8_t header[MODULE_FILE_HEADER_BYTES];
  // A short header never reaches parse, and the file is closed on both outcomes.
  const int ok = read_header(host, file, header) && parse(header, out);
  host_file_close(host, file);
  return ok;
}

// Whether path names the loader image in the module directory, the file
// this image was loaded from.
static int own_image(const LoaderState *state, const uint16_t *path) {
  uint64_t at = 0;
  while (state->module_dir[at] && path[at] == state->module_dir[at]) at++;
  // An empty module directory never matches, and neither does a path that leaves it early. No
  // separator is added, so module_dir must end with its own: "D/" matches "D/zm000_64.dat" with at
  // = 2 here.
  if (at == 0 || state->module_dir[at]) return 0;
  for (uint64_t i = 0; kOwnImageName[i]; i++, at++) {
    if (path[at] != (uint8_t)kOwnImageName[i]) return 0;
  }
  return path[at] == 0;
}

// The loader describes itself with the build and version text it was
// packed with; the file must still be there.
static int describe_own_image(const LoaderState *state, const uint16_t *path,
                              ModuleFileSlot *out) {
  void *file;
  if (host_file_open(state->host, path, &file) != 0 || !file) return 0;
  // Opening only proves that the file is there; nothing is read from it.
  host_file_close(state->host, file);
  const char *type = "loader";
  // The terminator is not copied: out must come in zeroed, as module_file_open passes it. Without
  // a pin table the version stays empty and the build 0.
  for (int i = 0; type[i]; i++) out->type[i] = type[i];
  const PinTableHeader *pins = pins_header(state->pins, state->pins_size);
  if (pins) {
    for (int i = 0; i < PIN_IMAGE_VERSION_SIZE && i < LOADER_MODULE_NAME_BYTES; i++) {
      out->version[i] = pins->image_version[i];
    }
    out->build = pins->image_build;
  }
  out->flags = MODULE_FILE_64BIT;
  return 1;
}

uint32_t module_file_open(LoaderState *state, const uint16_t *path, void **handle_out) {
  if (!path || !handle_out) return LOADER_E_ARGUMENT;
  *handle_out = 0;
  // Described before any slot is claimed, so a file that cannot be read uses up none.
  ModuleFileSlot described = {0};
  const int ok = own_image(state, path) ? describe_own_image(state, path, &described)
                                        : module_file_describe(state->host, path, &described);
  if (!ok) return LOADER_E_CANNOT_OPEN;
  for (int i = 0; i < LOADER_MODULE_FILE_SLOTS; i++) {
    ModuleFileSlot *slot = &state->module_files[i];
    // The exchange returns the old value, so of two threads trying the same free slot just one
    // sees 0 and goes on to fill it.
    if (__atomic_exchange_n(&slot->in_use, 1, __ATOMIC_ACQUIRE)) continue;
    for (int k = 0; k < LOADER_MODULE_NAME_BYTES; k++) {
      slot->type[k] = described.type[k];
      slot->version[k] = described.version[k];
    }
    slot->build = described.build;
    slot->flags = described.flags;
    slot->base = described.base;
    *handle_out = slot;
    return LOADER_OK;
  }
  return LOADER_E_ARGUMENT;
}

int module_file_owns(LoaderState *state, const void *handle) {
  for (int i = 0; i < LOADER_MODULE_FILE_SLOTS; i++) {
    // Only addresses are compared, so a foreign pointer is never dereferenced.
    if (handle == &state->module_files[i]) {
      return __atomic_load_n(&state->module_files[i].in_use, __ATOMIC_ACQUIRE);
    }
  }
  return 0;
}

uint32_t module_file_close(LoaderState *state, void *handle) {
  (void)state;
  // The handle is cast unchecked, so it must be one module_file_owns accepts. The release pairs
  // with the acquire in module_file_open: the old holder's accesses are finished before the slot
  // is filled again.
  __atomic_store_n(&((ModuleFileSlot *)handle)->in_use, 0, __ATOMIC_RELEASE);
  return LOADER_OK;
}

// Widens the ASCII text into out (capacity units) -> 1, or 0 when it does
// not fit (out is then left empty).
static int widen(uint16_t *out, uint64_t units, const char *text) {
  if (!out || units == 0) return 0;
  // text_append_ascii starts at the end of the text already in out, so out must first be a valid
  // empty string.
  out[0] = 0;
  return text_append_ascii(out, units, text);
}

uint32_t module_file_version(LoaderState *state, void *handle, uint16_t *version,
                             uint64_t units, uint64_t *build) {
  (void)state;
  const ModuleFileSlot *slot = (const ModuleFileSlot *)handle;
  if (!build || !widen(version, units, slot->version)) return LOADER_E_ARGUMENT;
  *build = slot->build;
  return LOADER_OK;
}

uint32_t module_file_type(LoaderState *state, void *handle, uint16_t *type, uint64_t units,
                          uint32_t *is64) {
  (void)state;
  const ModuleFileSlot *slot = (const ModuleFileSlot *)handle;
  if (!is64 || !widen(type, units, slot->type)) return LOADER_E_ARGUMENT;
  *is64 = slot->flags & MODULE_FILE_64BIT;
  return LOADER_OK;
}

uint32_t module_type_id(const uint16_t *name, int32_t *platform, uint32_t *id) {
  if (!name || !platform || !id) return LOADER_E_ARGUMENT;
  for (uint64_t t = 0; t < sizeof kTypes / sizeof kTypes[0]; t++) {
    const char *known = kTypes[t].name;
    uint64_t i = 0;
    while (i < LOADER_MODULE_NAME_BYTES && known[i] && name[i] == (uint8_t)known[i]) i++;
    // Both must end together: for "engine64" the row "engine" stops at i = 6 with name[6] still
    // '6', and the search goes on to the longer row.
    if (known[i] == 0 && name[i] == 0) {
      *platform = kTypes[t].platform;
      *id = kTypes[t].id;
      return LOADER_OK;
    }
  }
  return LOADER_E_NOT_SUPPORTED;
}
