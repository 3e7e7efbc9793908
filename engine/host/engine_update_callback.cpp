// The instance's side of the update client's callbacks: the User-Agent of
// its requests, the update groups of its products, progress and download
// notices for the host, and the engine's check of a server.
#include <sys/utsname.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/host/engine_api_version.h"
#include "engine/host/engine_operations.h"
#include "engine/host/engine_update.h"
#include "platform/charset.h"
#include "platform/host_callbacks.h"
#include "platform/qor_path.h"
#include "platform/str.h"

namespace {

// Answers the update client's callbacks for an instance. engine_update_callback receives the
// instance as host_data, casts data to the record its type code stands for, and then writes an
// answer into that record, passes a notice to a host function if one is set, or returns a number.
// The detection data version, the system information text and the server check come from the
// engine through engine_scanner_call. Group names go through engine_update_group_add, which keeps
// the lists within their size.
constexpr size_t kAgentSize = 512;
constexpr size_t kSysinfoSize = 528;
constexpr u32 kSysinfoSelector = 3;
constexpr u32 kServerCheckSelector = 2;
constexpr u32 kDetectionDataRow = 3;
constexpr size_t kGroupListSize = 512;
constexpr u32 kAddressLimit = 16;
constexpr u16 kFamilyIpv4 = 2;
constexpr u32 kCheckHeaderSize = 20;
// Less than the 16 bytes of the answer array in server_check; the rest keeps its initial zeros.
constexpr u32 kCheckAnswerSize = 12;

// A length in a pointer-sized argument.
void *as_arg(size_t n) { return reinterpret_cast<void *>(n); }

// Appends to the agent text, cut at the buffer's end.
void append(char *out, const char *format, ...) {
  const size_t used = strnlen(out, kAgentSize);
  // With one byte left there is room for the terminator alone, so nothing is added.
  if (used + 1 >= kAgentSize) return;
  va_list args;
  va_start(args, format);
  vsnprintf(out + used, kAgentSize - used, format, args);
  va_end(args);
}

// Operation 4034's system-information text, appended when the module's
// offset and the text's end both lie inside the buffer.
void append_system_information(char *out, _t_zorvs_scanner_ *instance, u8 *buffer) {
  const u32 parameter[2] = {8, kSysinfoSelector};
  u32 written = 0;
  const u32 rc = engine_scanner_call(instance, engine_op_4034, kSysinfoSelector,
                                     const_cast<u32 *>(parameter), as_arg(sizeof parameter),
                                     static_cast<void *>(buffer), as_arg(kSysinfoSize),
                                     static_cast<void *>(&written));
  if (rc != 0) return;
  // The offset of the text is read from byte 8 of the answer and counts from the buffer's start;
  // memcpy avoids an aliased read.
  u32 offset;
  memcpy(&offset, buffer + 8, sizeof offset);
  // Must come before the subtractions below, which would wrap for a larger offset. An offset of
  // 500 leaves 28 bytes, and the terminator has to be among them.
  if (offset >= kSysinfoSize) return;
  const char *text = reinterpret_cast<const char *>(buffer + offset);
  if (strnlen(text, kSysinfoSize - offset) == kSysinfoSize - offset) return;
  // Passed as an argument, not as the format, so a percent sign in the text is harmless.
  append(out, "%s", text);
}

bool listed(u32 type, std::initializer_list<u32> types) {
  for (u32 t : types) {
    if (t == type) return true;
  }
  return false;
}

void add_groups(char *list, size_t size, std::initializer_list<const char *> names) {
  for (const char *name : names) engine_update_group_add(list, size, name);
}

// Adds each name of a comma-separated text.
void add_extra_groups(char *list, size_t size, const char *extra, size_t extra_size) {
  // The text may fill its array without a terminator.
  const size_t n = strnlen(extra, extra_size);
  size_t from = 0;
  while (from < n) {
    size_t to = from;
    while (to < n && extra[to] != ',') ++to;
    // Skips empty names. For "ab,,c" the loop adds "ab" from 0 to 2, finds nothing at 3, and adds
    // "c" from 4 to 5.
    if (to > from) {
      const std::string name(extra + from, to - from);
      engine_update_group_add(list, size, name.c_str());
    }
    from = to + 1;
  }
}

// Type 17: the groups of the products in use.
void product_groups(_t_zorvs_scanner_ *instance, char *list) {
  // Starts a new list, unlike engine_default_update_groups, which adds to what the caller passes.
  list[0] = 0;
  for (const EngineProductRecord &p : instance->products) {
    if (!p.in_use) continue;
    // A product's own extra groups go in before its fixed ones, so they get the room first when
    // the list fills up.
    add_extra_groups(list, kGroupListSize, p.extra_groups, sizeof p.extra_groups);
    if (p.type == 3) {
      add_groups(list, kGroupListSize,
                 {"veltra", "zpfw", "antispam", "systeminfo", "zal", "unix_fw"});
    } else if (p.type == 1) {
      add_groups(list, kGroupListSize, {"veltra", "zpfw", "systeminfo", "zal"});
    } else if (listed(p.type, {2, 17, 20054})) {
      add_groups(list, kGroupListSize, {"veltra", "antispam"});
    } else if (listed(p.type, {4, 16, 18, 8195, 20055, 1882423297})) {
      add_groups(list, kGroupListSize, {"veltra"});
    }
  }
  // A second pass puts "confeng" behind the groups of all products; repeated adds are dropped by
  // engine_update_group_add. A type matching no branch above still gets its extra groups and this
  // one.
  for (const EngineProductRecord &p : instance->products) {
    if (p.in_use) engine_update_group_add(list, kGroupListSize, "confeng");
  }
}

u32 detection_data_version(_t_zorvs_scanner_ *instance) {
  const u16 *text = nullptr;
  u32 build = 0, date = 0;
  const u32 rc = engine_scanner_call(instance, engine_op_3024, kDetectionDataRow,
                                     static_cast<void *>(&text), static_cast<void *>(nullptr),
                                     static_cast<void *>(&build), static_cast<void *>(&date),
                                     static_cast<void *>(nullptr), static_cast<void *>(nullptr));
  // A failed call gives 0, and the User-Agent then says "VDB 0".
  return rc == 0 ? build : 0;
}

// The record must already reach at + 4 bytes; the value is stored in the machine's byte order.
void put_u32(std::vector<u8> *record, size_t at, u32 value) {
  memcpy(record->data() + at, &value, sizeof value);
}

// Type 23: asks the engine whether the server may be used.
long server_check(_t_zorvs_scanner_ *instance, const UpdateServerCheck *check) {
  const UpdateAddress *address = nullptr;
  if (check->addresses) {
    const UpdateAddress *entries = update_addresses(check->addresses);
    for (u64 i = 0; i < check->addresses->count; ++i) {
      // Takes the first IPv4 entry of acceptable length and ignores the rest. If there is none,
      // the check still goes out, with an address length of 0.
      if (entries[i].family == kFamilyIpv4 && entries[i].length <= kAddressLimit) {
        address = &entries[i];
        break;
      }
    }
  }
  const size_t url_length = strnlen(check->url, sizeof check->url);
  std::vector<u16> name(url_length + 1);
  const std::string url(check->url, url_length);
  StrToUtf16(url.c_str(), name.data(), name.size());
  // Counts the terminator, which is part of the record.
  const size_t name_bytes = (Utf16Len(name.data()) + 1) * sizeof(u16);
  const u32 address_length = address ? address->length : 0;
  // Five 32-bit words, then the name, then the address. For the URL "abc" the name takes 4 * 2 = 8
  // bytes, so the address starts at 20 + 8 = 28, and a 4-byte address makes the record 32 bytes
  // long.
  std::vector<u8> record(kCheckHeaderSize + name_bytes + address_length);
  put_u32(&record, 0, 8);
  put_u32(&record, 4, kServerCheckSelector);
  put_u32(&record, 8, kCheckHeaderSize);
  put_u32(&record, 12, static_cast<u32>(kCheckHeaderSize + name_bytes));
  put_u32(&record, 16, address_length);
  memcpy(record.data() + kCheckHeaderSize, name.data(), name_bytes);
  if (address) memcpy(record.data() + kCheckHeaderSize + name_bytes, address->bytes, address_length);
  // Zeroed because the engine is given only 12 of these 16 bytes: answer[1] starts at byte 8, so
  // at most its first four bytes are written.
  u64 answer[2] = {};
  const u32 rc = engine_scanner_call(instance, engine_op_4034, kServerCheckSelector,
                                     static_cast<void *>(record.data()), as_arg(record.size()),
                                     static_cast<void *>(answer), as_arg(kCheckAnswerSize),
                                     static_cast<void *>(nullptr));
  // A failed call counts as a refusal of the server.
  return rc == 0 && answer[1] != 0 ? 1 : 0;
}

}  // namespace

void engine_update_group_add(char *list, size_t size, const char *name) {
  if (!list || !name || !*name || size == 0) return;
  const size_t used = strnlen(list, size);
  // used == size means the list has no terminator, so this test has to come before strstr, which
  // would read past the end.
  if (used == size || strstr(list, name)) return;
  const size_t needed = used + (used ? 1 : 0) + strlen(name);
  // "db" added to "veltra" needs 6 + 1 + 2 = 9 characters, so size must be at least 10 to hold the
  // terminator as well.
  if (needed >= size) return;
  snprintf(list + used, size - used, "%s%s", used ? "," : "", name);
}

int engine_default_update_groups(_t_zorvs_scanner_ *instance, char *list, u32 size) {
  // The list must already be a terminated text, possibly empty, because names are appended to it.
  // The answer is 1 even without an instance or list.
  if (!instance || !list) return 1;
  for (const EngineProductRecord &p : instance->products) {
    if (!p.in_use) continue;
    // An empty list and one product of type 2 in use give "veltra,confeng,antispam,ostra,db".
    add_groups(list, size, {"veltra", "confeng"});
    if (listed(p.type, {2, 17, 20054})) {
      add_groups(list, size, {"antispam", "ostra", "db"});
    } else if (listed(p.type, {1, 3, 4, 16, 20055})) {
      add_groups(list, size, {"db"});
    } else if (listed(p.type, {18, 8195})) {
      add_groups(list, size, {"translator", "protoscan", "parental"});
    }
  }
  return 1;
}

void engine_update_user_agent(char *out, int vdb_version, _t_zorvs_scanner_ *instance,
                              bool mirror) {
  char name[sizeof(EngineSettings::name)] = {};
  {
    std::shared_lock<std::shared_mutex> hold(instance->settings_lock);
    // One byte less than the zeroed array is copied, so the name ends in a terminator even if the
    // setting fills its field. The copy lets the lock go before the text is built.
    memcpy(name, instance->settings.name, sizeof name - 1);
  }
  // Writes up to 512 bytes, so out must be that large. The parenthesis opened here is closed by
  // the last append.
  snprintf(out, kAgentSize, "Morv Update (%.31s; A; %s; PVT %c; VDB %d; BPC %s; APP %s",
           qor_osdata.os_name, "64bit", 'F', vdb_version, engine_api_version(), name);
  if (mirror) append(out, "; Mirror");
  // worker_lock is taken only when worker_lock_ready says it may be used.
  if ((instance->loaded_kinds & kEngineBitDelivery) && instance->worker_lock_ready) {
    std::lock_guard<std::recursive_mutex> hold(instance->worker_lock);
    const DeliverySettings &d = instance->delivery_settings;
    // A setting of 1 gives '0' in both places; other values give '1' for send_stats and '2' for
    // send_files. With 1 and 0 the text is "CH 0.2".
    append(out, "; CH %c.%c", d.send_stats == 1 ? '0' : '1', d.send_files == 1 ? '0' : '2');
  }
  u8 *buffer = static_cast<u8 *>(calloc(1, kSysinfoSize));
  if (!buffer) return;
  append_system_information(out, instance, buffer);
  free(buffer);
  struct utsname host;
  if (uname(&host) == 0 && host.release[0]) append(out, "; OSR %s", host.release);
  append(out, ")");
}

long engine_update_callback(int type, void *data, void *host_data) {
  auto *instance = static_cast<_t_zorvs_scanner_ *>(host_data);
  if (!instance) return 0;
  const EngineUpdateCallbacks &host = instance->update_callbacks;
  switch (type) {
    case UPDATE_KIND_QUERY:
      // The client's own default is handed back, so the host changes nothing here.
      return data ? static_cast<const UpdateQuery *>(data)->default_answer : 0;
    case UPDATE_KIND_PROGRESS:
      if (host.update_start && data) {
        const auto *p = static_cast<const UpdateProgress *>(data);
        host.update_start(static_cast<u32>(p->amount), p->value);
      }
      return 0;
    case UPDATE_KIND_INSTALL_PROGRESS:
      if (host.downloaded_size && data) {
        const auto *p = static_cast<const UpdateProgress *>(data);
        // One zeroed byte more than the field, so a text filling it still reaches the host
        // terminated.
        char text[sizeof p->text + 1] = {};
        memcpy(text, p->text, sizeof p->text);
        host.downloaded_size(text, static_cast<u32>(p->data));
      }
      return 0;
    case 11:
      // Answered with an empty text.
      if (data) static_cast<char *>(data)[0] = 0;
      return 0;
    case UPDATE_KIND_USER_AGENT:
      if (data) {
        auto *agent = static_cast<UpdateUserAgent *>(data);
        engine_update_user_agent(agent->text, static_cast<int>(detection_data_version(instance)),
                                 instance, agent->mirror != 0);
      }
      return 0;
    case 17:
      // product_groups treats names as a buffer of kGroupListSize bytes.
      if (data) product_groups(instance, static_cast<UpdateGroups *>(data)->names);
      return 0;
    case UPDATE_KIND_GROUPS:
      if (host.update_groups && data) {
        host.update_groups(instance, static_cast<UpdateGroups *>(data)->names, kGroupListSize);
      }
      return 0;
    case UPDATE_KIND_SIZE_QUESTION:
      // Agrees without looking at data.
      return 1;
    case UPDATE_KIND_SERVER_CHECK:
      return data ? server_check(instance, static_cast<const UpdateServerCheck *>(data)) : 0;
    case UPDATE_KIND_MODULES_FETCHED:
      if (host.download_server && data) {
        const auto *fetched = static_cast<const UpdateModulesFetched *>(data);
        // As with the progress text, the extra zero byte terminates a name that fills its field.
        char server[sizeof fetched->server + 1] = {};
        memcpy(server, fetched->server, sizeof fetched->server);
        host.download_server(server);
      }
      return 0;
    default:
      return 0;
  }
}
