// Opening the companion library of a kind: the file pinned for the kind is
// read from the module directory through the host, hashed, compared with the
// pinned digest and only then loaded, so no unsigned code runs.
#include "modules/loader/host.h"
#include "modules/loader/loader.h"
#include "modules/loader/pins.h"
#include "modules/loader/sha256.h"
#include "modules/loader/text.h"

enum { kReadChunk = 4096 };

static void lock(LoaderState *state) {
  while (__atomic_test_and_set(&state->opening, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
}

static void unlock(LoaderState *state) { __atomic_clear(&state->opening, __ATOMIC_RELEASE); }

static int same_digest(const uint8_t *a, const uint8_t *b) {
  uint8_t diff = 0;
  for (int i = 0; i < PIN_DIGEST_SIZE; i++) diff |= a[i] ^ b[i];
  return diff == 0;
}

// Reads the whole file at path through the host and hashes it.
static uint32_t file_digest(HostCallback host, const uint16_t *path, uint8_t digest[32]) {
  void *file;
  if (host_file_open(host, path, &file) != 0 || !file) return LOADER_E_CANNOT_OPEN;
  LoaderSha256 sha;
  loader_sha256_init(&sha);
  uint8_t buffer[kReadChunk];
  uint32_t result = LOADER_OK;
  for (;;) {
    uint64_t done;
    if (host_file_read(host, file, buffer, sizeof buffer, &done) != 0 || done > sizeof buffer) {
      result = LOADER_E_CANNOT_OPEN;
      break;
    }
    if (done == 0) break;
    loader_sha256_update(&sha, buffer, done);
  }
  host_file_close(host, file);
  if (result == LOADER_OK) loader_sha256_final(&sha, digest);
  return result;
}

// Checks and loads the companion of row; fills the state's library entries.
static uint32_t load_companion(LoaderState *state, const PinRow *row) {
  uint16_t path[LOADER_PATH_UNITS];
  if (!text_copy(path, LOADER_PATH_UNITS, state->module_dir) ||
      !text_append_ascii(path, LOADER_PATH_UNITS, row->name)) {
    return LOADER_E_ARGUMENT;
  }
  uint8_t digest[PIN_DIGEST_SIZE];
  uint32_t result = file_digest(state->host, path, digest);
  if (result != LOADER_OK) return result;
  if (!same_digest(digest, row->sha256)) return LOADER_E_CORRUPT;

  void *library;
  if (host_library_open(state->host, path, &library) != 0 || !library) {
    return LOADER_E_CANNOT_OPEN;
  }
  CompanionOpen open =
      (CompanionOpen)host_library_symbol(state->host, library, COMPANION_OPEN_SYMBOL);
  CompanionOperation operation =
      (CompanionOperation)host_library_symbol(state->host, library, COMPANION_OPERATION_SYMBOL);
  if (!open || !operation) {
    host_library_close(state->host, library);
    return LOADER_E_INCOMPATIBLE;
  }
  state->library = library;
  state->kind = row->kind;
  state->open = open;
  __atomic_store_n(&state->operation, operation, __ATOMIC_RELEASE);
  return LOADER_OK;
}

uint32_t companion_open_kind(LoaderState *state, uint32_t kind, uint32_t flags,
                             void **handle_out) {
  if (!handle_out) return LOADER_E_ARGUMENT;
  lock(state);
  uint32_t result = LOADER_OK;
  if (!state->library) {
    const PinRow *row = pins_find(state->pins, state->pins_size, kind);
    if (!row) {
      result = LOADER_E_NOT_SUPPORTED;
    } else if (!state->module_dir[0]) {
      result = LOADER_E_ARGUMENT;  // 3023 has not named the directory yet
    } else {
      result = load_companion(state, row);
    }
  } else if (state->kind != kind) {
    result = LOADER_E_ARGUMENT;  // one image serves one kind
  }
  CompanionOpen open = state->open;
  unlock(state);
  if (result != LOADER_OK) return result;
  return open(kind, flags, state->module_dir, state->host, handle_out);
}

void companion_close(LoaderState *state) {
  if (!state->library) return;
  __atomic_store_n(&state->operation, (CompanionOperation)0, __ATOMIC_RELEASE);
  host_library_close(state->host, state->library);
  state->library = 0;
  state->open = 0;
  state->kind = 0;
}
