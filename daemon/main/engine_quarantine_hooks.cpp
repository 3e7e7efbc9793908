// The engine's quarantine hooks: the quarantine directories of the owner
// the calling thread works for, or of one guest machine.
#include <cctype>
#include <cstring>

#include "daemon/config/runtime_flags.h"
#include "daemon/main/engine_hooks.h"
#include "daemon/quarantine/quarantine_owner.h"
#include "daemon/quarantine/quarantine_user_paths.h"
#include "modules/confeng/module_string.h"
#include "platform/cbuffer.h"
#include "platform/charset.h"

namespace {

constexpr u32 kNoMemory = 7002;
constexpr u32 kMissingArgument = 7010;
constexpr u32 kUuidFlags = 1;
constexpr size_t kUuidTextSize = 64;
constexpr const char *kVirtualMachinesFlag = "features.scan_virtual_machines.enabled";

bool virtual_machines_on() {
  return ce_runtime && runtime_settings_get_bool(kVirtualMachinesFlag, false);
}

// A machine UUID becomes a path component: only the 8-4-4-4-12 hexadecimal
// form is taken, anything else counts as no machine.
const char *uuid_or_none(const char *text) {
  if (!text) return nullptr;
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  if (strlen(text) != 36) return nullptr;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
    if (dash ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i]))) return nullptr;
  }
  return text;
}

const QuarantineOwner &owner_or_nobody() {
  static const QuarantineOwner kNobody{};
  const QuarantineOwner *owner = quarantine_owner();
  return owner ? *owner : kNobody;
}

// Where a module string keeps its units: the inline area that starts the
// object, or the heap block it points at. Bytes, since the object is packed.
char *units_of(ModuleString<u16> *text) {
  if (!text->OnHeap()) return reinterpret_cast<char *>(text);
  char *heap;
  memcpy(&heap, text, sizeof heap);
  return heap;
}

// Appends count units to the module's string through its allocator, kept
// NUL-terminated; false (string unchanged) when no block can be had.
bool append_units(ModuleString<u16> *text, const char *units, u64 count) {
  const u64 length = text->length + count;
  if (length > text->capacity) {
    const ModuleAllocator *allocator = text->allocator;
    if (!allocator || !allocator->allocate) return false;
    auto *block = static_cast<char *>(allocator->allocate(length * 2 + 2));
    if (!block) return false;
    memcpy(block, units_of(text), text->length * 2);
    if (text->OnHeap() && allocator->release) allocator->release(units_of(text));
    memcpy(text, &block, sizeof block);
    text->capacity = length;
  }
  char *data = units_of(text);
  if (count) memcpy(data + text->length * 2, units, count * 2);
  memset(data + length * 2, 0, 2);
  text->length = length;
  return true;
}

}  // namespace

void engine_quar_info_hook(const char *base, u32 flags, CBuffer *out) {
  const QuarantineOwner &owner = owner_or_nobody();
  const char *machine = virtual_machines_on() ? uuid_or_none(owner.machine_uuid) : nullptr;
  quar_build_user_paths(owner.privileged, owner.user, machine, base, flags, out);
}

int engine_quar_info_for_uuid_hook(const char *base, const void *machine, void *text) {
  if (!virtual_machines_on()) return 0;
  if (!machine || !text) return static_cast<int>(kMissingArgument);
  auto *given = static_cast<ModuleString<u16> *>(const_cast<void *>(machine));
  u16 units[kUuidTextSize + 1] = {};
  const u64 count = given->length < kUuidTextSize ? given->length : kUuidTextSize;
  memcpy(units, units_of(given), count * 2);
  char uuid[kUuidTextSize + 1];
  Utf16ToStr(units, uuid, sizeof uuid);
  const QuarantineOwner &owner = owner_or_nobody();
  CBuffer paths;
  quar_build_user_paths(owner.privileged, owner.user, uuid_or_none(uuid), base, kUuidFlags, &paths);
  const bool appended =
      append_units(static_cast<ModuleString<u16> *>(text), paths.Data(), paths.Length() / 2);
  return appended ? 0 : static_cast<int>(kNoMemory);
}
