// EngineScanner: one engine-side settings object of the scanning engine,
// shared by every scan of a scanner profile. Scans and property reads share
// its read lock; every change of its settings takes the write lock.
//
// Every operation that fails records the thread's last error: own 10 for a
// missing argument, 2001 when the engine instance is not initialised, 2002
// when its engine context cannot be had, 2 out of memory, else the engine's
// result code.
#pragma once

#include "engine/host/engine_instance.h"
#include "platform/qor_sync.h"
#include "platform/types.h"

struct EngineScanner {
  void *handle;  // the engine's settings handle
  qor_rwlock *lock;
  _t_zorvs_scanner_ *instance;  // not owned
};

// Own last-error numbers of the scan context.
enum : int {
  SCAN_LASTERR_NOT_INITIALISED = 2001,
  SCAN_LASTERR_ENGINE_CALL = 2002,
};

// Scanner properties: the labelled ones in the order of the settings dump,
// then the three further ones the scanner offers.
enum EngineScannerProperty : u32 {
  kAvScanHeur = 0x31772,
  kAvScanAdvHeur = 0x31777,
  kAvScanAppUnsafe = 0x3177A,
  kAvScanAppUnwanted = 0x31785,
  kAvScanAppSuspicious = 0x3178E,
  kAvScanObjFiles = 0x3177C,
  kAvScanObjArchives = 0x3177E,
  kAvScanObjSfx = 0x3177F,
  kAvScanObjRtp = 0x31780,
  kAvScanObjMime = 0x31781,
  kAvScanObjMailbox = 0x31782,
  kAvScanObjMaxSize = 0x5178A,
  kAvScanArchiveMaxLevel = 0x51786,
  kAvScanArchiveMaxSize = 0x51787,
  kAvScanArchiveTimeout = 0x51788,
  kAvScanSfxMaxSize = 0x51789,
  kAvEmlFootnoteLogAll = 0x317D7,
  kAvEmlSubjectModificationMask = 0x517D4,
  kAvEmlHeaderModificationMask = 0x517D5,
  kAvEmlFootnoteModificationMask = 0x517D6,
  kAvScanProperty31771 = 0x31771,
  kAvScanProperty31778 = 0x31778,
  kAvScanProperty31779 = 0x31779,
};

// Settings of a name list (engine_scanner_set_list).
enum : u32 {
  kScannerListKind = 0x30FA6,
  kScannerListNames = 0x20FA4,
};
constexpr size_t kScannerListUnits = 1024;  // the multi-string's room
constexpr size_t kScannerListNameUnits = 31;

// A scanner with a fresh settings handle, or none (own 2 when the engine
// gives no handle or memory or the lock cannot be had).
EngineScanner *engine_scanner_create(_t_zorvs_scanner_ *instance);
// 0 (also for a scanner that fails the checks); -1 with own 2002 when the
// engine context cannot be had (the record is freed anyway).
int engine_scanner_destroy(EngineScanner *scanner);
// Templates 0, 1 and 2 stand for the instance's own; others pass as given.
int engine_scanner_apply_template(EngineScanner *scanner, u32 template_id);
int engine_scanner_set_int(EngineScanner *scanner, u32 id, i32 value);
int engine_scanner_set_string(EngineScanner *scanner, u32 id, const char *text);
// *out is 0 unless the engine writes it.
int engine_scanner_get_int(EngineScanner *scanner, u32 id, i32 *out);
// Names separated by ":" (empty pieces skipped, each cut to 31 UTF-16
// units, those that no longer fit into 1024 units left out) merged into the
// scanner as a list of the kind.
int engine_scanner_set_list(EngineScanner *scanner, const char *names, i32 kind);
int engine_scanner_set_init_packet(EngineScanner *scanner);
// The settings handle, or none when the checks fail.
void *engine_scanner_handle(EngineScanner *scanner);
// Writes one line per labelled property to path (created or truncated):
// 0, or -1 when the file cannot be created.
int engine_scanner_dump(const char *path, EngineScanner *scanner);

// --- shared by the scan context ---

// 0 when the scanner and its instance are usable, else -1 with own 10 or
// 2001.
int engine_scanner_check(const EngineScanner *scanner);
// The bits of the instance's state word (0 while not initialised).
u32 engine_instance_state(const _t_zorvs_scanner_ *instance);
