// The exclusion table of "daemon.settings.excludes", its hand-over to the
// engine and the engine's answer for one path.
#include "daemon/scan/exclusions.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/scan/scanner_profiles.h"
#include "daemon/auth/local_accounts.h"
#include "daemon/settings/json_path.h"
#include "engine/host/engine_kind_wrappers.h"
#include "engine/host/engine_operations.h"
#include "platform/charset.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/str.h"

namespace {

// A change to a member below this path, such as "files" or "enabled", reaches the observer as
// well; FollowsSettingsChanges relies on it.
constexpr const char *kExcludesPath = "daemon.settings.excludes";
// Four 32-bit words, of which Build fills the ones at bytes 8 and 12; calloc leaves the first two
// zero.
constexpr u32 kRecordBytes = 16;
constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr u32 kEngineRefusedEvent = 0x151000CF;

[[noreturn]] void out_of_memory() {
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
  abort();
}

// The path with its leading directories resolved: they end at the last '/'
// before the first wildcard (none when it starts with one); the rest is
// kept as written, wildcards and all.
std::string normalised_path(const char *path) {
  size_t rest = 0;
  bool wildcard = false;
  for (size_t i = 0; path[i]; i++) {
    if (path[i] == '?' || path[i] == '*') {
      wildcard = true;
      break;
    }
    if (path[i] == '/') rest = i;
  }
  // Without a wildcard the whole path is the prefix, its last component included.
  if (!wildcard) rest = strlen(path);
  if (rest == 0) return path;
  const std::string prefix(path, rest);
  char *resolved = path_canonical_prefix(prefix.c_str());
  if (!resolved) out_of_memory();
  std::string out = std::string(resolved) + (path + rest);
  free(resolved);
  return out;
}

void append_utf16(std::string *area, const char *text) {
  u16 units[kExclusionTextUnits];
  StrToUtf16(text, units, kExclusionTextUnits);
  // The length is taken from the converted units, not from text, so a cut text still ends in its
  // zero unit and Build can step over it.
  area->append(reinterpret_cast<const char *>(units), (Utf16Len(units) + 1) * sizeof(u16));
}

// A missing member or one that is not a string reads as "", so a bad entry still gets a record and
// two texts. Build counts on exactly two texts per entry.
const char *member_text(const json_t *entry, const char *name) {
  const char *text = json_string_value(json_object_get(entry, name));
  return text ? text : "";
}

}  // namespace

CERefCounter<CEExcludes> *ce_excludes_observer = nullptr;

CEExcludes::CEExcludes(const char *path) : CEJsonPathObserver(path) { Build(); }

CEExcludes::CEExcludes(json_t *value) : CEJsonPathObserver(value) { Build(); }

CEExcludes::~CEExcludes() { free(table_); }

void CEExcludes::Build() {
  bool enabled = false;
  json_get_bool_default(json_object_get(Value(), "enabled"), &enabled, false);
  const json_t *files = json_object_get(Value(), "files");
  // Returning here leaves the fields at null, 0 and 0, which excludes_apply hands on as the empty
  // table.
  if (!enabled || !json_is_array(files) || json_array_size(files) == 0) return;

  const size_t count = json_array_size(files);
  std::string area;
  for (size_t i = 0; i < count; i++) {
    const json_t *entry = json_array_get(files, i);
    append_utf16(&area, normalised_path(member_text(entry, "path")).c_str());
    append_utf16(&area, member_text(entry, "infiltration"));
  }
  const u64 size = kRecordBytes * count + area.size();
  // The offsets and table_size_ are 32-bit; a larger table would be truncated, so it ends the
  // process like a failed allocation.
  if (size > UINT32_MAX) out_of_memory();
  table_ = static_cast<u8 *>(calloc(1, size));
  if (!table_) out_of_memory();
  memcpy(table_ + kRecordBytes * count, area.data(), area.size());

  // Offsets: each record's two texts, walking the string area in order.
  u64 text_at = kRecordBytes * count;
  // For a single entry "/srv" with no infiltration, text_at starts at 16. The path takes 5 units,
  // 10 bytes, so the offsets are 16 and 26 and the table is 28 bytes long.
  for (size_t i = 0; i < count; i++) {
    const u64 record_at = kRecordBytes * i;
    for (u32 field = 8; field <= 12; field += 4) {
      // Relative to the record, not to the table: the same text_at gives a value 16 smaller in the
      // following record.
      const u32 offset = static_cast<u32>(text_at - record_at);
      memcpy(table_ + record_at + field, &offset, sizeof offset);
      text_at += (Utf16Len(reinterpret_cast<const u16 *>(table_ + text_at)) + 1) * sizeof(u16);
    }
  }
  table_size_ = static_cast<u32>(size);
  count_ = static_cast<u32>(count);
}

void excludes_observer_create() {
  ce_excludes_observer = new CERefCounter<CEExcludes>(kExcludesPath, excludes_apply, nullptr, true);
}

void excludes_observer_destroy() {
  // Deleting null does nothing, so a second call, or one without a create, is harmless.
  delete ce_excludes_observer;
  ce_excludes_observer = nullptr;
}

int excludes_apply(void *, CEExcludes *now, CEExcludes *) {
  // The engine only reads the table; the size travels in a 64-bit slot.
  void *table = const_cast<u8 *>(now->Table());
  void *size = reinterpret_cast<void *>(static_cast<uintptr_t>(now->TableSize()));
  const u32 result =
      engine_scanner_call(ug_zorvs_scanner, engine_op_4049, now->Count(), table, size);
  // A null ug_zorvs_scanner also ends up here as a refusal.
  if (result != 0) {
    EventLogArgQorError reason("Reason", qor_lasterr_code());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEngineRefusedEvent, &reason);
  }
  return 0;
}

bool is_path_excluded(const char *path) {
  u32 flag = 0;
  if (!path || !*path || !ug_zorvs_scanner) return false;
  // An engine failure counts as not excluded, so an error never causes a file to be skipped.
  if (scanner_is_path_excluded(ug_zorvs_scanner, path, &flag) != 0) return false;
  return flag != 0;
}
