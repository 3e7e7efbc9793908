// The status command's view of the product status: the summary lines of a
// status message and the status items of the protection-status word.
#include "daemon/stats/status_summary.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/config/runtime_flags.h"
#include "daemon/logs/iso_date.h"
#include "daemon/stats/security_status.h"
#include "ipc/ipc_lists.h"
#include "platform/components.h"
#include "platform/proc_utils.h"
#include "platform/str.h"

namespace {

constexpr int kWarning = 1;
constexpr int kCritical = 2;
constexpr u32 kScannerModuleId = 2;
constexpr u32 kVdbModuleId = 3;
// The version text starts at this byte of a module record and ends at the latest with the record.
constexpr size_t kVersionAt = 256;
// Bits of the word no part of this system sets; the items still read them.
constexpr u32 kMailProtected = 0x80;
constexpr u32 kWebProtected = 0x100;
constexpr u32 kLicenceProblem = 0x800000;
// This bit belongs to the high half of the word, unlike the three above it.
constexpr u32 kEngineIncomplete = 0x1;

// Without runtime settings a feature counts as off, as does one whose setting is absent.
bool feature_on(const char *path) { return ce_runtime && runtime_settings_get_bool(path, false); }

// The extra byte leaves room for the terminator when the text fills its record to the end.
struct SavedModules {
  char scanner[IPC_STATUS_MODULE_RECORD_SIZE - kVersionAt + 1];
  char vdb[IPC_STATUS_MODULE_RECORD_SIZE - kVersionAt + 1];
};

void save_module(void *user, u32 id, const u8 *record) {
  auto *saved = static_cast<SavedModules *>(user);
  // Modules with other ids are skipped. Both arrays have the same size, so sizeof saved->vdb below
  // holds for either target.
  char *into = id == kVdbModuleId ? saved->vdb : id == kScannerModuleId ? saved->scanner : nullptr;
  if (!into) return;
  StrCopyN(into, sizeof saved->vdb, reinterpret_cast<const char *>(record) + kVersionAt,
           IPC_STATUS_MODULE_RECORD_SIZE - kVersionAt);
}

void print_date(const char *key, u64 seconds) {
  // A time of 0 means there is no date, and the line is left out rather than printed empty.
  if (!seconds) return;
  // The text is allocated for the caller, so it is freed after printing.
  char *date = iso_date_text(static_cast<i64>(seconds));
  if (!date) return;
  printf("%s=%s\n", key, date);
  free(date);
}

}  // namespace

void status_write_summary(const IpcMessageHeader *status) {
  // Zeroed, so a module the message does not carry leaves an empty text and its line is not
  // printed.
  SavedModules modules{};
  ipc_status_record fields;
  ipc_unpack_status(&fields, status, save_module, &modules);
  const bool onaccess = feature_on("features.onaccess.enabled");
  if (onaccess) printf("RTPStatus=%s\n", fields.realtime_protection ? "Enabled" : "Disabled");
  // 0 prints No and 1 prints Yes; every other value prints Error.
  if (onaccess) {
    printf("PendingRestart=%s\n", fields.pending_restart == 0   ? "No"
                                  : fields.pending_restart == 1 ? "Yes"
                                                                : "Error");
  }
  printf("ClientVer=%s\n", product_version_get());
  if (modules.vdb[0]) printf("AVSigsVer=%s\n", modules.vdb);
  print_date("AVSigsDate", fields.signature_time);
  if (fields.update_server && fields.update_server[0])
    printf("AVSigsServer=%s\n", fields.update_server);
  if (modules.scanner[0]) printf("AntivirusAntispywareModVer=%s\n", modules.scanner);
  print_date("LastQuickScanDate", fields.last_quick_scan);
  print_date("LastFullScanDate", fields.last_full_scan);
  // Pushes the lines out at once even when stdout is a pipe and therefore fully buffered.
  fflush(stdout);
}

void status_report_items(u32 low, u32 high, void (*add)(void *user, int severity, u32 message),
                         void *user) {
  const bool scanner = itype_has_antivirus(1) != 0;
  if (scanner && (low & SECURITY_SCANNING_OFF)) add(user, kCritical, 0x12000004);
  // A licence problem hides the engine item, so at most one of the two is reported.
  if (low & kLicenceProblem) {
    add(user, kCritical, 0x1410001C);
  } else if (high & kEngineIncomplete) {
    add(user, kWarning, 0x12000025);
  }
  if (scanner) {
    // With on-access scanning switched off by configuration the bit is taken as set, so its
    // absence is not held against the product. The item is then a warning when no action is taken
    // on findings, and none otherwise.
    const u32 active =
        feature_on("features.onaccess.enabled") ? low & SECURITY_ONACCESS_ACTIVE : SECURITY_ONACCESS_ACTIVE;
    if (low & SECURITY_TAKES_ACTION) {
      if (!active) add(user, kCritical, 0x12000004);
    } else {
      add(user, active ? kWarning : kCritical, 0x12000004);
    }
  }
  if (low & SECURITY_UPDATES_PAUSED) add(user, kWarning, 0x12000017);
  if (low & SECURITY_PRESENTATION) add(user, kWarning, 0x12000009);
  if (low & SECURITY_NO_UPDATE_TASK) add(user, kCritical, 0x12000013);
  if (feature_on("features.web_protection.enabled") && !(low & kWebProtected))
    add(user, kCritical, 0x12000006);
  if (feature_on("features.email_protection.enabled") && !(low & kMailProtected))
    add(user, kCritical, 0x12000005);
  if (low & SECURITY_SYSTEM_UPDATES) add(user, kWarning, 0x12000003);
  // Out of date is the stronger finding and replaces the milder one, even when both bits are set.
  if (low & SECURITY_VDB_OUT_OF_DATE) {
    add(user, kCritical, 0x12000015);
  } else if (low & SECURITY_VDB_OLDER) {
    add(user, kWarning, 0x12000016);
  }
  if (low & SECURITY_AGENT_MISSING) add(user, kCritical, 0x12000024);
}
