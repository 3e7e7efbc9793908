// The kind-2 companion's entries: kind handles are records of their own, so
// that several loader images sharing this library keep apart; settings
// handles and objects are the records of records.h; every operation checks
// that the pointer it is handed is one of ours.
#include "modules/scanner/scanner.h"

#include <atomic>
#include <mutex>
#include <new>
#include <set>

#include "modules/scanner/cloud.h"
#include "modules/scanner/delivery.h"
#include "modules/scanner/exclusions.h"
#include "modules/scanner/log_records.h"
#include "modules/scanner/machine_key.h"
#include "modules/scanner/module_state.h"
#include "modules/scanner/quarantine.h"
#include "modules/scanner/records.h"
#include "modules/scanner/scan.h"
#include "modules/scanner/sessions.h"
#include "modules/scanner/support_lists.h"
#include "modules/scanner/url.h"
#include "modules/scanner/vmcache.h"

namespace {

// The empty u"" literal joins the plain TROV_VERSION literal beside it and makes the whole text
// UTF-16, so the macro can stay an ordinary string.
constexpr char16_t kVersion[] = u"" TROV_VERSION;
// 15 units long; the tests allow this text at most 23.
constexpr char16_t kDataVersion[] = u"1042 (20261201)";
// Together with kQueryKind this is the one pair query() accepts when no record body is passed;
// another pair answers 7000.
constexpr uint32_t kQueryLog = 1;
constexpr uint32_t kQueryKind = 0x10001;

// Callers hold the address of such a record as their handle, and that address, not the content, is
// what is_handle() and close_handle() look up.
struct Handle {
  uint32_t flags;
};

// The live kind handles; those never closed go when the library does.
struct LiveHandles {
  std::set<Handle *> set;
  ~LiveHandles() {
    for (Handle *h : set) delete h;
  }
};

// Guards the set behind handles(). The reference that handles() returns outlives the lock, so hold
// the lock for as long as the set is used.
std::mutex handles_lock;
// The static is built on the first call, so the set exists by the time an entry needs it.
std::set<Handle *> &handles() {
  static LiveHandles live;
  return live.set;
}

// Objects read their streams through the host that opened us last; every
// loader image in one process hands over the same host entry.
std::atomic<HostCallback> host_entry{nullptr};

// Compares addresses and does not read through the pointer, so null or a foreign pointer is simply
// not found.
bool is_handle(void *handle) {
  std::lock_guard<std::mutex> hold(handles_lock);
  return handles().count(static_cast<Handle *>(handle)) != 0;
}

uint32_t close_handle(void *handle) {
  std::lock_guard<std::mutex> hold(handles_lock);
  auto *h = static_cast<Handle *>(handle);
  // Erasing under the lock decides who deletes: of two closes of one handle, the first finds it
  // and the second gets 7010.
  if (!handles().erase(h)) return 7010;
  delete h;
  return 0;
}

// Takes the list by reference so that successive calls walk along it. T must match what the caller
// passed: an argument fills one 8-byte slot, so a pointer read as uint32_t would lose its upper
// half.
template <typename T>
T arg(__builtin_ms_va_list &args) {
  return __builtin_va_arg(args, T);
}

uint32_t version(__builtin_ms_va_list args) {
  void *handle = arg<void *>(args);
  auto text = arg<const uint16_t **>(args);
  auto build = arg<uint32_t *>(args);
  // Both checks come before the first write, so a refused call leaves the caller's variables
  // alone. A null build is allowed and skipped.
  if (!is_handle(handle) || !text) return 7010;
  *text = scanner_version();
  if (build) *build = SCANNER_BUILD;
  return 0;
}

// Every row shows the companion's version but the detection data's row.
uint32_t info(__builtin_ms_va_list args) {
  // No handle is passed here, unlike version(); the list starts with the row kind. Kind 3
  // (kScannerDataRow) gets the data version, while kind 2, for example, gets the companion's own.
  const uint32_t kind = arg<uint32_t>(args);
  auto text = arg<const uint16_t **>(args);
  (void)arg<uint64_t>(args);
  // The unused slot above has to be read first, or build and date would each be taken one argument
  // too early.
  auto build = arg<uint32_t *>(args);
  auto date = arg<uint32_t *>(args);
  if (!text) return 7010;
  *text = kind == kScannerDataRow ? scanner_data_version() : scanner_version();
  if (build) *build = SCANNER_BUILD;
  if (date) *date = 0;
  return 0;
}

// The caller owns the new record and gives it back through settings_free(). A failed allocation
// answers 7002 and leaves *out as it was.
uint32_t settings_new(__builtin_ms_va_list args) {
  auto out = arg<void **>(args);
  if (!out) return 7010;
  auto *settings = new (std::nothrow) Settings;
  if (!settings) return 7002;
  *out = settings;
  return 0;
}

// Takes no lock, so the caller must make sure that no other call is still using the handle.
uint32_t settings_free(__builtin_ms_va_list args) {
  Settings *settings = as_settings(arg<void *>(args));
  if (!settings) return 7010;
  settings->tag = 0;
  delete settings;
  return 0;
}

// Copies the stored values only; the target keeps its own template_id and init_packet.
uint32_t merge(__builtin_ms_va_list args) {
  Settings *source = as_settings(arg<void *>(args));
  Settings *target = as_settings(arg<void *>(args));
  if (!source || !target) return 7010;
  // Must come before the locking: the same mutex cannot be locked twice by one thread.
  if (source == target) return 0;
  // scoped_lock takes both mutexes without deadlock, even when another thread merges the same two
  // handles in the opposite direction.
  std::scoped_lock hold(source->lock, target->lock);
  for (const auto &value : source->values.Entries())
    target->values.Set(value.first, value.second.data(), value.second.size());
  return 0;
}

// The template number comes before the handle, the reverse of the other settings calls. Only the
// number is recorded here; no value is changed.
uint32_t apply_template(__builtin_ms_va_list args) {
  const uint32_t id = arg<uint32_t>(args);
  Settings *settings = as_settings(arg<void *>(args));
  if (!settings) return 7010;
  std::lock_guard<std::mutex> hold(settings->lock);
  settings->template_id = id;
  return 0;
}

uint32_t init_packet(__builtin_ms_va_list args) {
  Settings *settings = as_settings(arg<void *>(args));
  if (!settings) return 7010;
  std::lock_guard<std::mutex> hold(settings->lock);
  settings->init_packet = true;
  return 0;
}

// Works on settings handles and objects alike through as_record(). An id that was never set
// answers 0 without writing to out, so callers should preset it.
uint32_t get_int(__builtin_ms_va_list args) {
  Record *record = as_record(arg<void *>(args));
  const uint32_t id = arg<uint32_t>(args);
  auto out = arg<int32_t *>(args);
  return record ? record_get_int(record, id, out) : 7010;
}

// The meaning of value depends on the id: the tests pass integers by address but the stream handle
// itself, both with a length of 0.
uint32_t set_value(__builtin_ms_va_list args) {
  Record *record = as_record(arg<void *>(args));
  const uint32_t id = arg<uint32_t>(args);
  auto value = arg<const void *>(args);
  const uint64_t bytes = arg<uint64_t>(args);
  return record ? record_set(record, id, value, bytes) : 7010;
}

uint32_t get_data(__builtin_ms_va_list args) {
  Record *record = as_record(arg<void *>(args));
  const uint32_t id = arg<uint32_t>(args);
  auto data = arg<void **>(args);
  auto bytes = arg<uint32_t *>(args);
  return record ? record_get_data(record, id, data, bytes) : 7010;
}

uint32_t object_open(__builtin_ms_va_list args) {
  void *settings = arg<void *>(args);
  auto out = arg<void **>(args);
  // Null settings are allowed; a pointer that is given has to be a settings handle.
  if (!out || (settings && !as_settings(settings))) return 7010;
  auto *object = new (std::nothrow) Object;
  if (!object) return 7002;
  // Stores the caller's pointer and makes no copy of the settings.
  object->settings = settings;
  *out = object;
  return 0;
}

uint32_t object_params(__builtin_ms_va_list args) {
  Object *object = as_object(arg<void *>(args));
  auto data = arg<const void *>(args);
  const uint64_t bytes = arg<uint64_t>(args);
  return object ? record_set_tagged(object, data, bytes) : 7010;
}

uint32_t object_scan(__builtin_ms_va_list args) {
  Object *object = as_object(arg<void *>(args));
  // The acquire load pairs with the release store in module_companion_open(), so the scan uses the
  // callback of the latest open.
  return object ? scanner_scan(object, host_entry.load(std::memory_order_acquire)) : 7010;
}

uint32_t object_close(__builtin_ms_va_list args) {
  Object *object = as_object(arg<void *>(args));
  if (!object) return 7010;
  object->tag = 0;
  delete object;
  return 0;
}

uint32_t set_exclusions(__builtin_ms_va_list args) {
  const uint32_t count = arg<uint32_t>(args);
  auto table = arg<const void *>(args);
  const uint64_t size = arg<uint64_t>(args);
  return exclusion_table_load(count, table, size);
}

uint32_t is_excluded(__builtin_ms_va_list args) {
  auto path = arg<const uint16_t *>(args);
  auto flag = arg<uint32_t *>(args);
  return exclusion_table_match(path, flag);
}

// A body length tells a record decode from an object query.
uint32_t query(__builtin_ms_va_list args) {
  // Both forms of the call fill the same seven slots, so all are read before the form is known. An
  // object query passes length 0, as in (1, 0x10001, 3, object, 0, buffer, size).
  const uint32_t log = arg<uint32_t>(args);
  const uint32_t kind = arg<uint32_t>(args);
  const uint32_t selector = arg<uint32_t>(args);
  void *target = arg<void *>(args);
  const uint64_t length = arg<uint64_t>(args);
  auto buffer = arg<void *>(args);
  const uint64_t size = arg<uint64_t>(args);
  // Has to come before as_object(): with a length, target is a record body and not an object.
  if (length != 0) return scanner_log_decode(kind, selector, target, length, buffer, size);
  if (log != kQueryLog || kind != kQueryKind) return 7000;
  Object *object = as_object(target);
  return object ? scanner_query(object, selector, buffer, size) : 7010;
}

// The size arrives as a pointer here, whereas query() takes it by value.
uint32_t threat_record(__builtin_ms_va_list args) {
  Object *object = as_object(arg<void *>(args));
  auto buffer = arg<void *>(args);
  auto size = arg<uint64_t *>(args);
  return object ? scanner_threat_record_op(object, buffer, size) : 7010;
}

uint32_t url_report(__builtin_ms_va_list args) {
  auto text = arg<const char *>(args);
  const uint32_t value = arg<uint32_t>(args);
  return scanner_url_report(text, value);
}

// Nine slots, of which four serve: url is the fourth, flags the sixth, verdict the eighth and
// secondary the ninth. The others are read just to keep the position.
uint32_t url_evaluate(__builtin_ms_va_list args) {
  (void)arg<uint32_t>(args);
  (void)arg<uint32_t>(args);
  (void)arg<const void *>(args);
  auto url = arg<const char *>(args);
  (void)arg<const void *>(args);
  const uint32_t flags = arg<uint32_t>(args);
  (void)arg<uint32_t>(args);
  auto verdict = arg<uint32_t *>(args);
  auto secondary = arg<uint32_t *>(args);
  return scanner_url_evaluate(url, flags, verdict, secondary);
}

// C++ leaves the evaluation order of call arguments open, so a call expression may hold one arg()
// at most; the earlier values go into locals first.
uint32_t list_create(__builtin_ms_va_list args) {
  auto options = arg<const ScannerUrlListOptions *>(args);
  return scanner_url_list_create(options, arg<void **>(args));
}

uint32_t list_add(__builtin_ms_va_list args) {
  void *list = arg<void *>(args);
  auto url = arg<const char *>(args);
  return scanner_url_list_add(list, url);
}

uint32_t list_match(__builtin_ms_va_list args) {
  void *list = arg<void *>(args);
  auto url = arg<const char *>(args);
  auto index = arg<int32_t *>(args);
  return scanner_url_list_match(list, url, index);
}

// The capacity counts UTF-16 units, not bytes.
uint32_t log_text(__builtin_ms_va_list args) {
  const uint32_t log = arg<uint32_t>(args);
  const uint32_t number = arg<uint32_t>(args);
  auto out = arg<uint16_t *>(args);
  const uint64_t units = arg<uint64_t>(args);
  return scanner_log_text(log, number, out, units);
}

uint32_t cloud_info(__builtin_ms_va_list args) {
  auto list = arg<const uint16_t *>(args);
  const uint32_t bytes = arg<uint32_t>(args);
  void *answer = arg<void *>(args);
  const uint32_t size = arg<uint32_t>(args);
  return cloud_info_answer(list, bytes, answer, size, arg<uint32_t *>(args));
}

// The second and third slots are skipped; the output pointer and its size follow them.
uint32_t support_answer(__builtin_ms_va_list args) {
  const uint32_t selector = arg<uint32_t>(args);
  (void)arg<const void *>(args);
  (void)arg<uint64_t>(args);
  void *out = arg<void *>(args);
  return scanner_support_answer(selector, out, arg<uint64_t>(args));
}

uint32_t vmcache_records(__builtin_ms_va_list args) {
  void *out = arg<void *>(args);
  const uint64_t capacity = arg<uint64_t>(args);
  return scanner_vmcache_records(out, capacity, arg<uint64_t *>(args));
}

}  // namespace

// The text has static storage, so the pointer stays valid while the library is loaded and callers
// must not free it.
const uint16_t *scanner_version() { return reinterpret_cast<const uint16_t *>(kVersion); }
const uint16_t *scanner_data_version() { return reinterpret_cast<const uint16_t *>(kDataVersion); }

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_open(
    uint32_t kind, uint32_t flags, const uint16_t *module_dir, HostCallback callback,
    void **handle_out) {
  if (kind != SCANNER_KIND && kind != SCANNER_WEB_KIND) return 7000;
  // The directory only has to be present; its content is not read here.
  if (!module_dir || !callback || !handle_out) return 7010;
  auto *handle = new (std::nothrow) Handle{flags};
  if (!handle) return 7002;
  // The host is replaced for the whole library, not per handle: objects opened earlier are also
  // scanned through this callback from now on.
  host_entry.store(callback, std::memory_order_release);
  std::lock_guard<std::mutex> hold(handles_lock);
  handles().insert(handle);
  *handle_out = handle;
  return 0;
}

// The list is passed on by value, so each helper starts reading at the first argument. The
// explicit cases win over the two range checks in the default branch.
extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_operation(
    uint32_t code, __builtin_ms_va_list args) {
  switch (code) {
    case SCANNER_OP_CLOSE:
      return close_handle(arg<void *>(args));
    case SCANNER_OP_VERSION:
      return version(args);
    case SCANNER_OP_INFO:
      return info(args);
    case SCANNER_OP_SETTINGS_NEW:
      return settings_new(args);
    case SCANNER_OP_SETTINGS_FREE:
      return settings_free(args);
    case SCANNER_OP_SETTINGS_RELEASE:
      // Only checks the handle; the memory goes with the SCANNER_OP_SETTINGS_FREE call that
      // follows.
      return as_settings(arg<void *>(args)) ? 0 : 7010;
    case SCANNER_OP_MERGE:
      return merge(args);
    case SCANNER_OP_TEMPLATE:
      return apply_template(args);
    case SCANNER_OP_INIT_PACKET:
      return init_packet(args);
    case SCANNER_OP_GET_INT:
      return get_int(args);
    case SCANNER_OP_SET_VALUE:
      return set_value(args);
    case SCANNER_OP_GET_DATA:
      return get_data(args);
    case SCANNER_OP_OBJECT_OPEN:
      return object_open(args);
    case SCANNER_OP_OBJECT_PARAMS:
      return object_params(args);
    case SCANNER_OP_SCAN:
      return object_scan(args);
    case SCANNER_OP_OBJECT_CLOSE:
      return object_close(args);
    case SCANNER_OP_QUERY:
      return query(args);
    case SCANNER_OP_THREAT_RECORD:
      return threat_record(args);
    case SCANNER_OP_LOG_TEXT:
      return log_text(args);
    case SCANNER_OP_LOG_ENCODE:
      // Answered without reading the arguments, so the out buffer and capacity stay untouched.
      return SCANNER_BODY_UNCHANGED;
    case SCANNER_OP_SCANNING_START:
      return 0;
    case SCANNER_OP_TAKE_OVER:
      return is_handle(arg<void *>(args)) ? 0 : 7010;
    case SCANNER_OP_SCAN_CONTROL:
      return scan_control(args);
    case SCANNER_OP_SET_EXCLUSIONS:
      return set_exclusions(args);
    case SCANNER_OP_IS_EXCLUDED:
      return is_excluded(args);
    case SCANNER_OP_URL_REPORT:
      return url_report(args);
    case SCANNER_OP_URL_EVALUATE:
      return url_evaluate(args);
    case SCANNER_OP_PHISHING:
      return scanner_phishing_switch(arg<uint32_t>(args));
    case SCANNER_OP_LIST_CREATE:
      return list_create(args);
    case SCANNER_OP_LIST_ADD:
      return list_add(args);
    case SCANNER_OP_LIST_MATCH:
      return list_match(args);
    case SCANNER_OP_LIST_FINISH:
      return scanner_url_list_finish(arg<void *>(args));
    case SCANNER_OP_LIST_FREE:
      return scanner_url_list_free(arg<void *>(args));
    case SCANNER_OP_WEB_REPLACE:
      return SCANNER_WEB_KEEP_RUNNING;
    case SCANNER_OP_VMCACHE_CHANGED:
      return scanner_vmcache_changed(host_entry.load(std::memory_order_acquire));
    case SCANNER_OP_VMCACHE_RECORDS:
      return vmcache_records(args);
    case SCANNER_OP_SUPPORT:
      return support_answer(args);
    case SCANNER_OP_CLOUD_INFO:
      return cloud_info(args);
    case SCANNER_OP_CLOUD_SWITCH:
      return cloud_switch_set(arg<uint32_t>(args));
    case SCANNER_OP_MACHINE_COMMAND:
      return scanner_machine_command(arg<uint64_t>(args));
    case SCANNER_OP_MACHINE_KEY:
      return scanner_machine_key(arg<uint64_t *>(args));
    case SCANNER_OP_STATUS_QUERY:
      (void)arg<void *>(args);
      // The first argument was skipped above; the query is the second.
      return scanner_status_query(arg<const uint32_t *>(args));
    case SCANNER_OP_QUARANTINE_RESCAN:
      return scanner_rescan_quarantine();
    case SCANNER_OP_RESCAN_COUNT:
      return scanner_rescan_count(arg<uint64_t *>(args));
    default:
      // Both ends belong to the range. The delivery and quarantine handlers get the unread list
      // and the code, since they pick the operation themselves.
      if (code >= SCANNER_OP_DELIVERY_FIRST && code <= SCANNER_OP_DELIVERY_LAST) {
        return scanner_delivery_operation(code, args);
      }
      if (scanner_is_quarantine_operation(code)) {
        return scanner_quarantine_operation(code, args, host_entry.load(std::memory_order_acquire));
      }
      return 7000;
  }
}
