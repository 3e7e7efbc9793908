// The engine scanner's settings operations over the engine's settings
// handle, each under the scanner's lock and with the engine context held
// only for the call.
#include "engine/scan/engine_scanner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/host/engine_operations.h"
#include "platform/charset.h"
#include "platform/lasterr.h"

namespace {

// Creates, configures, reads and destroys the settings handle that scans use. Each operation first
// checks the scanner, then takes its lock, then borrows an engine context, and gives them back in
// reverse order. Setters take the write lock and reads take the shared one, so a change cannot
// overlap a running scan. Engine results become 0 or -1, with the code kept as the thread's last
// error.
void own_error(int code) { qor_lasterr_set(QOR_KIND_OWN, code); }

// The engine result as the thread's last error -> 0 or -1.
int engine_outcome(u32 result) {
  if (result == ENGINE_OK) return 0;
  qor_lasterr_set(QOR_KIND_RESULT, static_cast<int>(result));
  return -1;
}

// A call with the engine context held and the thread's engine instance set
// to the scanner's for the duration: the engine's result, or 8000 / 3101
// when the context cannot be had.
template <typename Call>
u32 guarded(_t_zorvs_scanner_ *instance, Call call) {
  u32 result;
  EngineContext *ctx = engine_instance_context(instance, &result);
  // The reason the context was refused is returned like an engine result, so engine_outcome
  // records it in the same way.
  if (!ctx) return result;
  {
    // The inner block restores the thread's instance before the context is released.
    EngineThreadInstance scope(instance);
    result = call(ctx);
  }
  engine_context_release(ctx);
  return result;
}

// Holds the lock for a scope, so every return path gives it back. The lock pointer is borrowed and
// must outlive the guard.
class ReadLock {
 public:
  explicit ReadLock(qor_rwlock *lock) : lock_(lock) { qor_rwlock_rdlock(lock_); }
  ~ReadLock() { qor_rwlock_unlock(lock_); }

 private:
  qor_rwlock *lock_;
};

class WriteLock {
 public:
  explicit WriteLock(qor_rwlock *lock) : lock_(lock) { qor_rwlock_wrlock(lock_); }
  ~WriteLock() { qor_rwlock_unlock(lock_); }

 private:
  qor_rwlock *lock_;
};

// The labelled properties and the blanks after each label in the dump.
const struct {
  const char *label;
  u32 id;
  // Passed as the field width of an empty string, so it is the exact number of blanks:
  // av_scan_heur has 12 characters and 14 blanks, which puts the bracket after column 26.
  int blanks;
} kDumpLines[] = {
    {"av_scan_heur", kAvScanHeur, 14},
    {"av_scan_adv_heur", kAvScanAdvHeur, 10},
    {"av_scan_app_unsafe", kAvScanAppUnsafe, 8},
    {"av_scan_app_unwanted", kAvScanAppUnwanted, 6},
    {"av_scan_app_suspicious", kAvScanAppSuspicious, 6},
    {"av_scan_obj_files", kAvScanObjFiles, 9},
    {"av_scan_obj_archives", kAvScanObjArchives, 6},
    {"av_scan_obj_sfx", kAvScanObjSfx, 11},
    {"av_scan_obj_rtp", kAvScanObjRtp, 11},
    {"av_scan_obj_mime", kAvScanObjMime, 10},
    {"av_scan_obj_mailbox", kAvScanObjMailbox, 7},
    {"av_scan_obj_max_size", kAvScanObjMaxSize, 2},
    {"av_scan_archive_max_level", kAvScanArchiveMaxLevel, 1},
    {"av_scan_archive_max_size", kAvScanArchiveMaxSize, 2},
    {"av_scan_archive_timeout", kAvScanArchiveTimeout, 3},
    {"av_scan_sfx_max_size", kAvScanSfxMaxSize, 2},
    {"av_eml_footnote_log_all", kAvEmlFootnoteLogAll, 3},
    {"av_eml_subject_modification_mask", kAvEmlSubjectModificationMask, 3},
    {"av_eml_header_modification_mask", kAvEmlHeaderModificationMask, 3},
    {"av_eml_footnote_modification_mask", kAvEmlFootnoteModificationMask, 3},
};

// The names of a list as one multi-string (units with their terminators).
std::vector<u16> multi_string(const char *names) {
  // Splits at colons and drops empty pieces: "ab::c" becomes a, b, 0, c, 0, which is 5 units. No
  // extra zero closes the list; its length is passed separately.
  std::vector<u16> out;
  out.reserve(kScannerListUnits);
  const char *p = names;
  while (*p) {
    const char *end = strchr(p, ':');
    const size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length > 0) {
      const std::string piece(p, length);
      u16 unit[kScannerListNameUnits + 1];
      StrToUtf16(piece.c_str(), unit, sizeof unit / sizeof unit[0]);
      size_t n = 0;
      while (unit[n]) n++;
      // A name goes in whole with its terminator or not at all. One that does not fit is passed
      // over, and a shorter name after it may still be taken.
      if (n > 0 && out.size() + n + 1 <= kScannerListUnits) out.insert(out.end(), unit, unit + n + 1);
    }
    p += length;
    if (*p == ':') p++;
  }
  return out;
}

}  // namespace

u32 engine_instance_state(const _t_zorvs_scanner_ *instance) {
  // A null instance reads as 0, the same as one that has not been created, so callers need no
  // separate null test.
  return instance ? instance->created : 0;
}

// Run before the lock is touched, since a null scanner has none. The two failures leave different
// last errors: an invalid argument, or an instance that is not initialised.
int engine_scanner_check(const EngineScanner *scanner) {
  if (!scanner) {
    own_error(QOR_E_INVALID_ARG);
    return -1;
  }
  if (engine_instance_state(scanner->instance) == 0) {
    own_error(SCAN_LASTERR_NOT_INITIALISED);
    return -1;
  }
  return 0;
}

EngineScanner *engine_scanner_create(_t_zorvs_scanner_ *instance) {
  if (engine_instance_state(instance) == 0) {
    own_error(SCAN_LASTERR_NOT_INITIALISED);
    return nullptr;
  }
  auto *scanner = static_cast<EngineScanner *>(calloc(1, sizeof(EngineScanner)));
  if (!scanner) {
    own_error(QOR_E_NOMEM);
    return nullptr;
  }
  scanner->instance = instance;
  void *handle = nullptr;
  const u32 rc = guarded(instance, [&](EngineContext *ctx) { return engine_op_4003(ctx, &handle); });
  scanner->handle = handle;
  // The lock is made only once there is a handle, so a null lock stands for all three failures:
  // the engine call, an empty handle and the lock itself.
  scanner->lock = rc == ENGINE_OK && handle ? qor_rwlock_create() : nullptr;
  if (!scanner->lock) {
    // The handle has to go back to the engine before the scanner is freed, as nothing else refers
    // to it.
    if (handle) {
      guarded(instance, [&](EngineContext *ctx) { return engine_op_4004(ctx, handle); });
    }
    free(scanner);
    own_error(QOR_E_NOMEM);
    return nullptr;
  }
  return scanner;
}

int engine_scanner_destroy(EngineScanner *scanner) {
  // A null scanner is accepted and gives 0. The instance must still be in its created state, or
  // the call returns here with nothing released.
  if (engine_scanner_check(scanner) != 0) return 0;
  int rc = 0;
  u32 unavailable = 0;
  EngineContext *ctx = engine_instance_context(scanner->instance, &unavailable);
  if (ctx) {
    engine_op_4030(ctx, scanner->handle);
    engine_op_4004(ctx, scanner->handle);
    engine_context_release(ctx);
  } else {
    own_error(SCAN_LASTERR_ENGINE_CALL);
    rc = -1;
  }
  // The lock is not taken first, so the caller must make sure that no other thread is still using
  // the scanner. Lock and memory go even when no context was available.
  qor_rwlock_destroy(scanner->lock);
  free(scanner);
  return rc;
}

int engine_scanner_apply_template(EngineScanner *scanner, u32 template_id) {
  if (engine_scanner_check(scanner) != 0) return -1;
  WriteLock hold(scanner->lock);
  return engine_outcome(guarded(scanner->instance, [&](EngineContext *ctx) {
    return engine_op_4028(ctx, template_id, scanner->handle);
  }));
}

int engine_scanner_set_int(EngineScanner *scanner, u32 id, i32 value) {
  if (engine_scanner_check(scanner) != 0) return -1;
  WriteLock hold(scanner->lock);
  return engine_outcome(guarded(scanner->instance, [&](EngineContext *ctx) {
    return engine_op_4006(ctx, scanner->handle, id, &value, nullptr);
  }));
}

int engine_scanner_set_string(EngineScanner *scanner, u32 id, const char *text) {
  if (engine_scanner_check(scanner) != 0) return -1;
  if (!text) {
    own_error(QOR_E_INVALID_ARG);
    return -1;
  }
  WriteLock hold(scanner->lock);
  // Room for two units per input byte and a terminator: "abc" gets 7.
  const size_t units = 2 * strlen(text) + 1;
  u16 *wide = static_cast<u16 *>(malloc(units * sizeof(u16)));
  if (!wide) return -1;
  StrToUtf16(text, wide, units);
  const u32 rc = guarded(scanner->instance, [&](EngineContext *ctx) {
    return engine_op_4006(ctx, scanner->handle, id, wide, nullptr);
  });
  free(wide);
  return engine_outcome(rc);
}

int engine_scanner_get_int(EngineScanner *scanner, u32 id, i32 *out) {
  if (engine_scanner_check(scanner) != 0) return -1;
  if (!out) {
    own_error(QOR_E_INVALID_ARG);
    return -1;
  }
  ReadLock hold(scanner->lock);
  *out = 0;
  return engine_outcome(guarded(scanner->instance, [&](EngineContext *ctx) {
    return engine_op_4005(ctx, scanner->handle, id, out, nullptr);
  }));
}

// Builds the list in a temporary settings handle and then applies that to the scanner's handle
// with 4027, so a failure to create the handle or set its kind leaves the scanner's settings
// unchanged.
int engine_scanner_set_list(EngineScanner *scanner, const char *names, i32 kind) {
  if (engine_scanner_check(scanner) != 0) return -1;
  if (!names) {
    own_error(QOR_E_INVALID_ARG);
    return -1;
  }
  WriteLock hold(scanner->lock);
  u32 unavailable = 0;
  EngineContext *ctx = engine_instance_context(scanner->instance, &unavailable);
  if (!ctx) {
    own_error(SCAN_LASTERR_ENGINE_CALL);
    return -1;
  }
  void *temp = nullptr;
  u32 rc = engine_op_4003(ctx, &temp);
  // A success code without a handle is turned into a failure, so the steps below can rely on temp.
  if (rc == ENGINE_OK && !temp) rc = ENGINE_E_FAILED;
  if (rc == ENGINE_OK) rc = engine_op_4006(ctx, temp, kScannerListKind, &kind, nullptr);
  if (rc == ENGINE_OK) {
    std::vector<u16> list;
    // The context and the temporary handle have no guard object here, so an exception passing
    // through would leave both unreleased. The write lock is released by its destructor.
    try {
      list = multi_string(names);
    } catch (const std::bad_alloc &) {
      engine_op_4004(ctx, temp);
      engine_context_release(ctx);
      own_error(QOR_E_NOMEM);
      return -1;
    }
    engine_op_4006(ctx, temp, kScannerListNames, list.data(),
                   reinterpret_cast<void *>(list.size() * sizeof(u16)));
    rc = engine_op_4027(ctx, temp, scanner->handle);
  }
  // The temporary handle goes on every path, failures included.
  if (temp) engine_op_4004(ctx, temp);
  engine_context_release(ctx);
  return engine_outcome(rc);
}

int engine_scanner_set_init_packet(EngineScanner *scanner) {
  if (engine_scanner_check(scanner) != 0) return -1;
  WriteLock hold(scanner->lock);
  return engine_outcome(guarded(scanner->instance, [&](EngineContext *ctx) {
    return engine_op_4029(ctx, scanner->handle);
  }));
}

void *engine_scanner_handle(EngineScanner *scanner) {
  // The handle stays owned by the scanner and is returned without a lock held, so it must not be
  // used after engine_scanner_destroy.
  return engine_scanner_check(scanner) == 0 ? scanner->handle : nullptr;
}

int engine_scanner_dump(const char *path, EngineScanner *scanner) {
  FILE *file = path ? fopen(path, "w") : nullptr;
  if (!file) return -1;
  for (const auto &line : kDumpLines) {
    i32 value = 0;
    // A failed read is ignored and printed as [0]. The lock is taken anew for every line, so a
    // setter on another thread can change values between two lines of one dump.
    engine_scanner_get_int(scanner, line.id, &value);
    fprintf(file, "%s%*s[%zd]\n", line.label, line.blanks, "", static_cast<ssize_t>(value));
  }
  fclose(file);
  return 0;
}
