// Services that forward to the program's host-callback slots (an empty slot
// answers 7000) and the process-wide module-information list handed to the
// module-list slot after each change.
#pragma once

#include <cstddef>

#include "engine/services/service_slots.h"
#include "platform/host_callbacks.h"
#include "platform/types.h"

// One entry of the module list, as the module-list module reads it.
struct __attribute__((packed)) ModuleInfo {
  u32 kind;
  u64 key;
  u32 data1;
  u32 data2;
};
static_assert(sizeof(ModuleInfo) == 20, "a module list entry is 20 bytes");

// The list in the layout handed to the module-list slot: storage, count,
// capacity and the allocator (none: the host's heap).
struct ModuleInfoList {
  ModuleInfo *storage;
  u64 count;
  u64 capacity;
  void *allocator;
};

// A copy of the process's module list (count entries at most) -> the number
// of entries in the list.
size_t module_list_snapshot(ModuleInfo *out, size_t count);

// The table's adapter of a service that only forwards to a slot: an empty
// slot answers 7000 without reading an argument.
template <auto *Slot, auto Fn>
struct ForwardCall {
  static u32 call(const u64 *slots) { return *Slot ? SlotCall<Fn>::call(slots) : 7000; }
};

namespace engine_service {

u32 QuarantineChanged();
u32 ShowActionWindow(u32 ignored1, u32 ignored2, const void *data, u32 size, void *out,
                     u32 *out_size);
u32 ImportXmlSettings(const char *document, u32 size);
u32 GetAppDataDir(u16 *out, u64 count);
u32 DnsGet(u64 a, u64 b, u64 c);
u32 DnsRegisterCallback(u64 a, u64 b, u64 c);
u32 HostSlot1700(u64 a, u64 b, u64 c, u64 d);
u32 HostSlot1701(u64 a, u64 b);
u32 HostSlot1702(u64 a, u64 b, u64 c, u32 d);
u32 HostSlot1703(u64 a, u32 b, u32 c);
u32 HostSlot1704(u64 a, u64 b);
u32 HostSlot1710(u64 a, u64 b, u64 c, u32 d, u64 e, u64 f, u64 g);
u32 HostSlot1721(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h, u64 i);
u32 HostSlot1722(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f);
u32 HostSlot1723(u64 a, u64 b, u64 c);
u32 HostSlot1740(u64 a, u64 b, u64 c, u64 d, u64 e);
u32 HostSlot1741(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f);
u32 ModuleListAdd(u32 kind, u64 key, u32 data1, u32 data2);
u32 ModuleListRemove(u32 kind, u64 key);

}  // namespace engine_service
