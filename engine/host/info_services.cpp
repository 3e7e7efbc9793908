// Information services for the calling thread's instance: the system
// information record, the quarantine lists and the credentials digest. The
// records follow the size protocol: 7009 with the needed size, then the
// same bytes into a buffer that large.
#include <string.h>

#include <cstdlib>
#include <cstring>

#include "engine/host/instance_services.h"
#include "engine/services/service_result.h"
#include "modules/confeng/module_string.h"
#include "platform/cbuffer.h"
#include "platform/charset.h"
#include "platform/eapi.h"
#include "platform/host_callbacks.h"
#include "platform/proc_utils.h"

namespace instance_service {

namespace {

// Builds records for the engine instance bound to the calling thread: a tagged system record, a
// list of UTF-16 strings, the text of one quarantine entry and a 20-byte digest. Each service
// first looks up the thread's instance, then checks its arguments. The system record and the list
// are assembled in a local CBuffer and copied out once the caller's size suffices. Optional host
// callbacks supply much of the content, and an unset one leads to a default, a left-out record or
// a refusal.
enum : u32 {
  kTagAppType = 339693,
  kTagPackageFeatures = 339703,
  kTagLanguage = 339680,
  kTagApiVersion = 929506,
  kTagAppName = 929516,
  kTagProductType = 929528,
  kTagApiLevel = 143094,
  kTagCacheServer = 929535,
  kTagCacheKey = 143104,
  kTagPlatform = 339681,
  kTagOsText = 929537,
  kTagOsVersion = 339683,
  kTagSysinfoText = 932614,
};

constexpr u32 kDefaultAppType = 4;
constexpr size_t kNameSize = 256;
constexpr size_t kOsTextUnits = 100;
constexpr size_t kQuarantineDir = 2;
constexpr size_t kDigestSize = 20;

// The text passes through a stack buffer of 256 units, so a larger unit count is cut to that.
// AddTaggedWide gets no length and relies on the terminator.
void add_text(CBuffer *out, u32 tag, const char *text, size_t units) {
  u16 wide[kNameSize];
  StrToUtf16(text, wide, units < kNameSize ? units : kNameSize);
  out->AddTaggedWide(tag, wide);
}

// A name from an identity slot, when it is filled and answers 0.
void add_slot_name(CBuffer *out, u32 tag, u32 (*slot)(char *, size_t)) {
  // Zero-filled, so a callback that answers 0 without writing yields an empty name.
  char name[kNameSize] = {};
  if (slot && slot(name, sizeof name) == 0) add_text(out, tag, name, kNameSize);
}

// The callback hands over heap blocks that are freed here with free(), even when it fails or fills
// just one of them. The two records are written together or not at all.
void add_cache_settings(CBuffer *out) {
  const auto slot = zorvs_get_vmcache_settings;
  if (!slot) return;
  u16 *server = nullptr;
  void *key = nullptr;
  u32 key_size = 0;
  if (slot(&server, &key, &key_size) == 0 && server && key) {
    out->AddTaggedWide(kTagCacheServer, server);
    out->AppendTagged(kTagCacheKey, key, key_size);
  }
  // The key is wiped before its block returns to the heap. A plain memset ahead of free() could be
  // dropped by the optimizer.
  if (key) explicit_bzero(key, key_size);
  free(key);
  free(server);
}

// Packs the version as first in bits 0 to 7, second in bits 8 to 15 and third from bit 16 up. With
// 0x106, 0x1FF and 3 the masks leave 0x06, 0xFF00 and 0x30000, so 0x3FF06 is stored. Without the
// callback the number is 0 and the text record is left out.
void add_os_version(CBuffer *out) {
  const auto slot = zorvs_get_os_version;
  u32 packed = 0;
  if (slot) {
    u32 first = 0, second = 0, third = 0;
    char text[kOsTextUnits] = {};
    slot(&first, &second, &third, text, sizeof text);
    add_text(out, kTagOsText, text, kOsTextUnits);
    packed = (first & 0xFF) | ((second << 8) & 0xFFFF) | (third << 16);
  }
  out->AppendTaggedInt(kTagOsVersion, static_cast<i32>(packed));
}

// The order of the records is part of the result and the tests compare it, so a new record changes
// what they expect.
void build_system_info(const _t_zorvs_scanner_ *instance, CBuffer *out) {
  const auto app_type = zorvs_get_veltra_app_type;
  out->AppendTaggedInt(kTagAppType, static_cast<i32>(app_type ? app_type() : kDefaultAppType));
  if (const auto features = zorvs_get_info_package_features) {
    out->AppendTaggedInt(kTagPackageFeatures, features());
  }
  out->AppendTaggedInt(kTagLanguage, static_cast<i32>(zorvs_language_id));
  static const u16 kApiVersion[] = {'1', '.', '2', '.', '5', 0};
  out->AddTaggedWide(kTagApiVersion, kApiVersion);
  add_slot_name(out, kTagAppName, zorvs_get_app_name);
  add_slot_name(out, kTagProductType, zorvs_get_product_type);
  const u32 levels[2] = {instance->api_level, instance->api_level};
  out->AppendTagged(kTagApiLevel, levels, sizeof levels);
  add_cache_settings(out);
  out->AppendTaggedInt(kTagPlatform, os_get_engine_platform());
  add_os_version(out);
  if (const auto sysinfo = zorvs_get_sysinfo_text) {
    if (const u16 *text = sysinfo()) out->AddTaggedWide(kTagSysinfoText, text);
  }
}

// The size protocol: *size becomes the record's length; a smaller *size
// gets 7009 and nothing copied.
u32 hand_over(const CBuffer &record, void *dst, u64 *size) {
  // The caller's size must be read before the needed length overwrites it. A null dst with a
  // sufficient size still answers SVC_OK, with nothing copied.
  const u64 asked = *size;
  *size = record.Length();
  if (asked < record.Length()) return SVC_BUFFER_TOO_SMALL;
  if (dst && record.Length()) memcpy(dst, record.Data(), record.Length());
  return SVC_OK;
}

// Appends one NUL unit to the module's string, growing it through the
// module's allocator; when no storage can be had the string stays as it was.
static_assert(ModuleString<u16>::kInline == 7, "UTF-16 module strings keep 7 units inline");

// Capacity counts units without the terminator, so blocks are allocated with capacity + 1 units. A
// string with length 7 and capacity 7 needs 8, which rounds up to 15, and a block of 16 units is
// requested.
void append_nul(ModuleString<u16> *text) {
  const u64 length = text->length;
  if (length + 1 > text->capacity) {
    const u64 old_capacity = text->capacity;
    u64 capacity = (length + 1) | 7;
    // Growth is at least by half for larger strings: at length and capacity 31 the rounded value
    // is 39, and 39 / 3 = 13 is below 31 / 2 = 15, so 46 is taken.
    if (capacity / 3 < old_capacity / 2) {
      const u64 grown = old_capacity + old_capacity / 2;
      capacity = grown < 0x7FFFFFFFFFFFFFFEull ? grown : 0x7FFFFFFFFFFFFFFEull;
    }
    const ModuleAllocator *allocator = text->allocator;
    if (!allocator || !allocator->allocate) return;
    auto *block = static_cast<u16 *>(allocator->allocate((capacity + 1) * sizeof(u16)));
    // When the generous block is refused, a block of just the needed size is tried before giving
    // up.
    if (!block) {
      capacity = length + 1;
      block = static_cast<u16 *>(allocator->allocate((capacity + 1) * sizeof(u16)));
      if (!block) return;
    }
    // Copying comes first because Data() still refers to the old storage, and the old heap pointer
    // must be released before it is overwritten.
    memcpy(block, text->Data(), length * sizeof(u16));
    if (text->OnHeap() && allocator->release) allocator->release(text->area.heap);
    text->area.heap = block;
    text->capacity = capacity;
  }
  u16 *units = text->OnHeap() ? text->area.heap : text->area.inline_units;
  // The first NUL becomes part of the counted length, the second is the terminator behind it.
  units[length] = 0;
  units[length + 1] = 0;
  text->length = length + 1;
}

}  // namespace

u32 GetSystemInfo(void *dst, u64 *size) {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  if (!size) return SVC_INVALID_ARG;
  CBuffer record;
  build_system_info(instance, &record);
  return hand_over(record, dst, size);
}

// The count is in UTF-16 units, not bytes. Without the callback a root of "/q/" gives 4 units with
// its NUL, then two empty strings of 1 unit each, 6 in all.
u32 GetQuarantineInfo(u32 code, void *dst, u64 *count) {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  if (!count) return SVC_INVALID_ARG;
  CBuffer list;
  const char *root = instance->dirs[kQuarantineDir];
  if (const auto slot = zorvs_get_quar_info) {
    slot(root, code, &list);
  } else {
    list.AppendUtf16String(root);
    list.AppendUtf16String("");
  }
  // The closing empty string is added here for both branches, so a callback need not end the list
  // itself.
  list.AppendUtf16String("");
  const u64 units = list.Length() / 2;
  const u64 asked = *count;
  *count = units;
  if (asked < units) return SVC_BUFFER_TOO_SMALL;
  if (dst && list.Length()) memcpy(dst, list.Data(), units * 2);
  return SVC_OK;
}

// The out argument must point to an initialised ModuleString, since append_nul reads its length,
// capacity and allocator after the callback.
u32 GetQuarantineInfoForUuid(const void *uuid, void *out) {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  if (!uuid || !out) return SVC_INVALID_ARG;
  const auto slot = zorvs_get_quar_info_for_uuid;
  if (!slot) return SVC_NOT_SUPPORTED;
  slot(instance->dirs[kQuarantineDir], uuid, out);
  append_nul(static_cast<ModuleString<u16> *>(out));
  return SVC_OK;
}

u32 GetCredentialsDigest(void *dst, u64 size, u64 *needed) {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  // Set before the size check, so a call with size 0 and a null dst still learns the 20 bytes
  // needed.
  if (needed) *needed = kDigestSize;
  if (size < kDigestSize) return SVC_BUFFER_TOO_SMALL;
  if (!dst) return SVC_INVALID_ARG;
  // A shared hold lets several readers copy at once and keeps out whoever takes the lock
  // exclusively.
  std::shared_lock<std::shared_mutex> hold(instance->settings_lock);
  memcpy(dst, instance->credentials_digest, kDigestSize);
  return SVC_OK;
}

}  // namespace instance_service
