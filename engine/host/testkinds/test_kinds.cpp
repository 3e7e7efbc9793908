// The scripted companion of the engine-host tests. Handles are records of a
// fixed pool that lives as long as the library, so a handle a test keeps
// stays readable after the images that opened it are gone.
#include "engine/host/testkinds/test_kinds.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Slots are not reused, not even after a close or a reset, so this bounds the opens in the
// library's whole lifetime. The next one gets 7002.
constexpr uint32_t kPoolSize = 4096;

// The version and its text are copied from the script at open time, so a handle keeps what it was
// opened with when a test changes the script later.
struct Handle {
  uint32_t kind;
  uint32_t version;
  char16_t version_text[TEST_KINDS_VERSION_UNITS];
  bool closed;
};

// The single script shared by the test and the loader images. The operations read and write it
// without taking pool_lock, which covers the pool alone.
TestKinds control;
// The host's service entry, as the scanner kind was last opened with it.
std::atomic<HostCallback> scanner_host;
std::mutex pool_lock;
Handle pool[kPoolSize];
// Only grows, so slots below it have been handed out and those from it on have not. Guarded by
// pool_lock.
uint32_t pool_used;

// Kinds start at 0 and run to TEST_KINDS_MAX - 1. Callers must allow for null unless they know the
// kind is in range.
TestKindScript *script(uint32_t kind) {
  return kind < TEST_KINDS_MAX ? &control.kinds[kind] : nullptr;
}

// The range test comes before the first read, so a null or foreign pointer is just not found. The
// lock is released on return; the record stays valid because slots are neither moved nor freed.
Handle *find(void *handle) {
  auto *h = static_cast<Handle *>(handle);
  if (h < pool || h >= pool + kPoolSize) return nullptr;
  std::lock_guard<std::mutex> hold(pool_lock);
  return h < pool + pool_used && !h->closed ? h : nullptr;
}

// Returns 7000 for a kind out of range, the scripted result if that is not 0, and 7002 when the
// pool is full. handle_out is written only on success.
uint32_t open_handle(uint32_t kind, void **handle_out) {
  TestKindScript *s = script(kind);
  if (!s) return 7000;
  // Counted before the scripted failure, so a test sees refused opens as well.
  s->opens++;
  if (s->open_result != 0) return s->open_result;
  std::lock_guard<std::mutex> hold(pool_lock);
  if (pool_used == kPoolSize) return 7002;
  Handle *h = &pool[pool_used++];
  h->kind = kind;
  h->version = s->version;
  memcpy(h->version_text, s->version_text, sizeof h->version_text);
  *handle_out = h;
  return 0;
}

// The arguments are all read before the handle is judged. The text handed out lies in the pool
// record and so stays readable after the handle is closed.
uint32_t version_of(__builtin_ms_va_list args) {
  Handle *h = find(__builtin_va_arg(args, void *));
  auto text = __builtin_va_arg(args, const char16_t **);
  auto version = __builtin_va_arg(args, uint32_t *);
  if (!h) return 7010;
  if (text) *text = h->version_text;
  if (version) *version = h->version;
  return 0;
}

// Asks by kind, not by handle, and needs no open. The text points into the live script, unlike the
// one from version_of, so it changes when the test edits the script. The third argument is skipped
// but must be read to reach the ones after it.
uint32_t information(__builtin_ms_va_list args) {
  TestKindScript *s = script(__builtin_va_arg(args, uint32_t));
  auto text = __builtin_va_arg(args, const char16_t **);
  (void)__builtin_va_arg(args, void *);
  auto build = __builtin_va_arg(args, uint32_t *);
  auto date = __builtin_va_arg(args, uint32_t *);
  if (!s) return 7010;
  s->info_calls++;
  if (s->info_result != 0) return s->info_result;
  if (text) *text = s->version_text;
  if (build) *build = s->info_build;
  if (date) *date = s->info_date;
  return 0;
}

// The script is not checked for null: callers pass 2 or the kind of a found handle, and
// open_handle gives out handles only for kinds in range.
uint32_t hand_over(uint32_t kind, void *old_handle) {
  TestKindScript *s = script(kind);
  s->last_handover = old_handle;
  s->handovers++;
  return s->handover_result;
}

void log_operation(uint32_t code) {
  TestDeliveryScript &d = control.delivery;
  // fetch_add gives each call its own slot, even from several threads. The length goes on counting
  // past the end of the log, so a reader has to cap it at TEST_KINDS_LOG_SIZE.
  const uint32_t at = d.log_length.fetch_add(1);
  if (at < TEST_KINDS_LOG_SIZE) d.log[at] = code;
}

// Runs the test's hook, if one is set, on the thread that makes the call and while the operation
// is still in progress.
void during_call() {
  if (control.delivery.during_call) control.delivery.during_call(control.delivery.during_arg);
}

// 4017: the threat record; 11003 with the size when the buffer is missing
// or too small.
uint32_t threat_record(__builtin_ms_va_list args) {
  (void)__builtin_va_arg(args, void *);
  auto buffer = __builtin_va_arg(args, uint8_t *);
  auto size = __builtin_va_arg(args, uint64_t *);
  const TestDeliveryScript &d = control.delivery;
  if (!size) return 7010;
  // With a 40-byte record, a null buffer gets 11003 and a size of 40; a second call with 40 bytes
  // gets the record. A larger buffer has its size lowered to 40.
  if (!buffer || *size < d.threat_record_size) {
    *size = d.threat_record_size;
    return 11003;
  }
  memcpy(buffer, d.threat_record, d.threat_record_size);
  *size = d.threat_record_size;
  return 0;
}

// The capacity counts 16-bit units with the terminator and must be at least 1, as the zero is
// written in any case. With a capacity of 4, "abcde" becomes "abc". A null source gives an empty
// text.
void copy_units(char16_t *to, size_t capacity, const char16_t *from) {
  size_t n = 0;
  while (from && from[n] && n + 1 < capacity) {
    to[n] = from[n];
    n++;
  }
  to[n] = 0;
}

// The layout in which submit reads the caller's records, so field order and widths have to match
// what the host passes.
struct TypedParam {
  uint32_t tag;
  uint32_t length;
  const void *value;
};

uint32_t submit(__builtin_ms_va_list args) {
  auto record = __builtin_va_arg(args, const TypedParam *);
  const uint32_t count = __builtin_va_arg(args, uint32_t);
  TestDeliveryScript &d = control.delivery;
  // The hook runs before anything is stored, so it still sees the values of the previous
  // submission.
  during_call();
  d.submit_count = count;
  // The full count was kept above, but at most eight tags are: ten records give a count of 10 and
  // eight tags. The first record's value is taken to be the UTF-16 path.
  for (uint32_t i = 0; record && i < count && i < 8; ++i) {
    d.submit_tags[i] = record[i].tag;
    if (i == 0) copy_units(d.submit_path, 64, static_cast<const char16_t *>(record[i].value));
  }
  return 0;
}

// 11011: (cookie, name, name size, path, path size, flag out, kind out).
uint32_t list_entry(__builtin_ms_va_list args) {
  auto cookie = __builtin_va_arg(args, uint64_t *);
  auto name = __builtin_va_arg(args, char *);
  auto name_size = __builtin_va_arg(args, uint64_t *);
  auto path = __builtin_va_arg(args, char16_t *);
  auto path_size = __builtin_va_arg(args, uint64_t *);
  auto flag = __builtin_va_arg(args, uint32_t *);
  auto kind = __builtin_va_arg(args, uint32_t *);
  const TestDeliveryScript &d = control.delivery;
  // The caller's cookie is the index of the next entry. With two entries, cookies 0 and 1 give an
  // entry each and move on by one, and cookie 2 gets 7017, which ends the listing.
  if (!cookie || *cookie >= d.queue_length) return 7017;
  const TestQueueEntry &e = d.queue[(*cookie)++];
  // The name size counts bytes, the path size below 16-bit units. Longer texts are cut to fit, and
  // neither size is written back.
  if (name && name_size && *name_size) {
    snprintf(name, *name_size, "%s", e.name);
  }
  if (path && path_size && *path_size) copy_units(path, *path_size, e.path);
  if (flag) *flag = e.flag;
  if (kind) *kind = e.kind;
  return 0;
}

uint32_t delivery_operation(uint32_t code, __builtin_ms_va_list args) {
  TestDeliveryScript &d = control.delivery;
  // Logged before the code is looked at, so codes without a case of their own show up in the log
  // too and are answered with 0.
  log_operation(code);
  switch (code) {
    case 11000:
      // The array's size in bytes is halved because copy_units counts 16-bit units.
      copy_units(d.start_dir, sizeof d.start_dir / 2, __builtin_va_arg(args, const char16_t *));
      return d.start_result;
    case 11001:
      return d.stop_result;
    case 11002: {
      // Only the low byte of the argument is kept, so 0x101 is recorded as 1.
      d.last_urgent = __builtin_va_arg(args, uint32_t) & 0xFF;
      auto counter = __builtin_va_arg(args, int32_t *);
      d.last_run_kind = __builtin_va_arg(args, uint32_t);
      // A wait_store of 0 leaves the caller's counter untouched, so a test can't script a store of
      // zero.
      if (counter && d.wait_store) *counter = d.wait_store;
      return 0;
    }
    case 11003:
      return submit(args);
    case 11005:
    case 11006:
      during_call();
      return 0;
    case 11011:
      return list_entry(args);
    case 11012:
      // Copies as many bytes as the script's settings hold, so the caller's block must be at least
      // that large.
      memcpy(d.settings, __builtin_va_arg(args, const void *), sizeof d.settings);
      return 0;
    case 11016:
      d.last_word = __builtin_va_arg(args, uint32_t);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TestKinds *test_kinds_control() {
  return &control;
}

// Puts the script back to its defaults. The pool and the saved host callback are left alone, so
// handles from before a reset can still be found. Logged codes, queue entries and the threat
// record keep their bytes, but their lengths become 0.
extern "C" __attribute__((visibility("default"))) void test_kinds_reset() {
  for (TestKindScript &s : control.kinds) {
    s.open_result = s.info_result = s.handover_result = s.replace_answer = 0;
    s.language_result = s.expand_result = 0;
    s.version = 1;
    s.info_build = s.info_date = 0;
    s.language = 0;
    memset(s.version_text, 0, sizeof s.version_text);
    s.opens = s.handovers = s.replace_questions = s.language_sets = s.info_calls = 0;
    s.last_handover = nullptr;
    s.query_answer = s.last_query_length = 0;
    s.sysinfo_result = s.last_query_selector = 0;
    memset(s.sysinfo, 0, sizeof s.sysinfo);
    s.flag_answer = s.status_result = s.scanning_result = 0;
    memset(s.last_path, 0, sizeof s.last_path);
    memset(s.list_answer, 0, sizeof s.list_answer);
    // 16 is the size of the header alone, so an unscripted list answers with an empty one and the
    // size announced in case 4034 comes out as 0.
    s.list_answer_size = 16;
    s.list_rounds_7009 = s.list_announce = s.list_result = 0;
    s.list_calls = 0;
  }
  TestQuarantineScript &q = control.quarantine;
  q.needed = q.listing_size = 0;
  q.calls = 0;
  memset(q.listing, 0, sizeof q.listing);
  memset(q.sizes, 0, sizeof q.sizes);
  TestDeliveryScript &d = control.delivery;
  d.log_length = 0;
  d.property_result = d.property_value = d.last_property = 0;
  d.threat_record_size = 0;
  d.op4071_result = d.start_result = d.stop_result = 0;
  d.cloud_answer_size = d.cloud_flag = d.cloud_flag_result = 0;
  memset(d.cloud_answer, 0, sizeof d.cloud_answer);
  d.wait_store = 0;
  d.last_urgent = d.last_run_kind = d.submit_count = d.queue_length = d.last_word = 0;
  d.during_call = nullptr;
  d.during_arg = nullptr;
  memset(d.op4071_args, 0, sizeof d.op4071_args);
  memset(d.start_dir, 0, sizeof d.start_dir);
  memset(d.settings, 0, sizeof d.settings);
  memset(d.submit_tags, 0, sizeof d.submit_tags);
  memset(d.submit_path, 0, sizeof d.submit_path);
}

// Tells a test which kind and version a handle was opened for. A closed or foreign handle gives
// false and leaves both outputs as they were; on success both are written without a null check.
extern "C" __attribute__((visibility("default"))) bool test_kinds_handle(void *handle,
                                                                        uint32_t *kind,
                                                                        uint32_t *version) {
  Handle *h = find(handle);
  if (!h) return false;
  *kind = h->kind;
  *version = h->version;
  return true;
}

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_open(
    uint32_t kind, uint32_t flags, const uint16_t *module_dir, HostCallback callback,
    void **handle_out) {
  (void)flags;
  if (!module_dir || !callback || !handle_out) return 7010;
  // Kept even when the open below fails by script. A later scanner open replaces it.
  if (kind == 2) scanner_host = callback;
  return open_handle(kind, handle_out);
}

// Each case must read its arguments in the order and width the caller passed them, since a skipped
// or narrower read would shift the ones that follow. Scripted results come back as they are.
extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_operation(
    uint32_t code, __builtin_ms_va_list args) {
  switch (code) {
    case 3020: {
      Handle *h = find(__builtin_va_arg(args, void *));
      if (!h) return 7010;
      // Taken only now because find locks the same mutex itself and std::mutex is not recursive.
      std::lock_guard<std::mutex> hold(pool_lock);
      h->closed = true;
      return 0;
    }
    case 3022:
      return version_of(args);
    case 3024:
      return information(args);
    case 4057:
      return hand_over(2, __builtin_va_arg(args, void *));
    case 60001: {
      void *old_handle = __builtin_va_arg(args, void *);
      Handle *h = find(old_handle);
      // The kind comes from the old handle, so that handle must still be open; 4057 above accepts
      // any pointer and records it for kind 2.
      return h ? hand_over(h->kind, old_handle) : 7010;
    }
    case 19207:
      control.kinds[20].replace_questions++;
      return control.kinds[20].replace_answer;
    case 18015: {
      auto language = __builtin_va_arg(args, uint16_t *);
      if (control.kinds[18].language_result != 0) return control.kinds[18].language_result;
      if (language) *language = control.kinds[18].language;
      return 0;
    }
    case 18000:
      // Passed as a full 32-bit argument and cut to 16 bits. A later 18015 returns the value set
      // here.
      control.kinds[18].language = static_cast<uint16_t>(__builtin_va_arg(args, uint32_t));
      control.kinds[18].language_sets++;
      return 0;
    case 4034: {
      const uint32_t selector = __builtin_va_arg(args, uint32_t);
      auto record = __builtin_va_arg(args, const uint8_t *);
      auto length = __builtin_va_arg(args, uint64_t);
      auto answer = __builtin_va_arg(args, uint64_t *);
      TestKindScript &s = control.kinds[2];
      // Recorded for each selector and before any check, so a refused query can be seen as well.
      s.last_query_selector = selector;
      // Here the answer argument is the buffer and its size is the next one, which is read only if
      // the buffer is not null.
      if (selector == 3) {
        // (parameter, its length, a 528-byte buffer, 528, output word)
        if (s.sysinfo_result != 0) return s.sysinfo_result;
        if (!answer || __builtin_va_arg(args, uint64_t) < sizeof s.sysinfo) return 7010;
        memcpy(answer, s.sysinfo, sizeof s.sysinfo);
        return 0;
      }
      if (selector == 8 || selector == 9 || selector == 10) {
        // (input, its size, out, its size, extra)
        const uint64_t out_size = __builtin_va_arg(args, uint64_t);
        s.list_calls++;
        if (s.list_result != 0) return s.list_result;
        if (!answer || out_size < 16) return 7010;
        // The list is given only when no refusals are left and the buffer holds all of it. With
        // two rounds scripted, the first two calls are refused whatever their buffer size and the
        // third gets the list.
        if (s.list_rounds_7009 == 0 && out_size >= s.list_answer_size) {
          memcpy(answer, s.list_answer, s.list_answer_size);
          return 0;
        }
        if (s.list_rounds_7009 > 0) s.list_rounds_7009--;
        auto words = reinterpret_cast<uint32_t *>(answer);
        // The refusal is written into the answer's second word while the operation itself returns
        // 0, so a caller has to look into the header.
        words[1] = 7009;
        // The announced size leaves out the 16-byte header: a 48-byte answer announces 32, unless
        // the test scripts another number.
        words[3] = s.list_announce ? s.list_announce : s.list_answer_size - 16;
        return 0;
      }
      // The remaining selectors keep a copy of the record, so it must fit last_query. The answer
      // is two 64-bit words, the second one scripted.
      if (!record || !answer || length > sizeof s.last_query) return 7010;
      memcpy(s.last_query, record, length);
      s.last_query_length = length;
      answer[0] = 0;
      answer[1] = s.query_answer;
      return 0;
    }
    case 4035:
      *__builtin_va_arg(args, uint32_t *) = control.kinds[2].flag_answer;
      return 0;
    case 4036:
      return control.kinds[2].status_result;
    case 4043:
      return control.kinds[2].scanning_result;
    case 4050: {
      auto path = __builtin_va_arg(args, const char16_t *);
      auto flag = __builtin_va_arg(args, uint32_t *);
      TestKindScript &s = control.kinds[2];
      size_t n = 0;
      // The limit is in units and leaves room for the terminator, so a longer path is cut. The
      // path itself must not be null.
      while (path[n] && n + 1 < sizeof s.last_path / sizeof s.last_path[0]) {
        s.last_path[n] = path[n];
        n++;
      }
      s.last_path[n] = 0;
      *flag = s.flag_answer;
      return 0;
    }
    case 18002: {
      (void)__builtin_va_arg(args, uint32_t);
      (void)__builtin_va_arg(args, void *);
      auto text = __builtin_va_arg(args, const void **);
      TestKindScript &s = control.kinds[18];
      if (s.expand_result != 0) {
        if (text) *text = nullptr;  // a failing module may leave anything behind
        return s.expand_result;
      }
      // The script has no separate field for the expanded text, so a test sets it through
      // version_text of kind 18.
      if (text) *text = s.version_text;
      return 0;
    }
    case 4005: {
      (void)__builtin_va_arg(args, void *);
      TestDeliveryScript &d = control.delivery;
      d.last_property = __builtin_va_arg(args, uint32_t);
      auto value = __builtin_va_arg(args, uint32_t *);
      // The property asked for is already recorded here, so a test can check it even when the
      // operation is scripted to fail.
      if (d.property_result != 0) return d.property_result;
      if (value) *value = d.property_value;
      return 0;
    }
    case 4017:
      return threat_record(args);
    case 4071: {
      TestDeliveryScript &d = control.delivery;
      // All five arguments are kept as integers before anything is judged: 2 is the answer buffer,
      // 3 its capacity and 4 the address of the size.
      d.op4071_args[0] = __builtin_va_arg(args, uint64_t);
      d.op4071_args[1] = __builtin_va_arg(args, uint32_t);
      d.op4071_args[2] = __builtin_va_arg(args, uint64_t);
      d.op4071_args[3] = __builtin_va_arg(args, uint32_t);
      d.op4071_args[4] = __builtin_va_arg(args, uint64_t);
      if (d.op4071_result != 0) return d.op4071_result;
      auto *answer = reinterpret_cast<uint8_t *>(d.op4071_args[2]);
      auto *size = reinterpret_cast<uint32_t *>(d.op4071_args[4]);
      // The size is stored before the capacity check. For a 100-byte answer, a null buffer gets 0
      // and a capacity of 64 gets 7009, and both learn the 100.
      if (size) *size = d.cloud_answer_size;
      if (!answer) return 0;
      if (d.op4071_args[3] < d.cloud_answer_size) return 7009;
      memcpy(answer, d.cloud_answer, d.cloud_answer_size);
      return 0;
    }
    case 4054: {
      TestQuarantineScript &q = control.quarantine;
      auto *buffer = __builtin_va_arg(args, uint8_t *);
      auto *size = __builtin_va_arg(args, uint32_t *);
      const uint32_t call = q.calls.fetch_add(1);
      // The sizes of the first eight calls are kept to show how a caller grows its buffer. Later
      // calls are only counted.
      if (call < 8) q.sizes[call] = *size;
      // needed is scripted apart from listing_size, so a test can demand a larger buffer than the
      // listing fills. With 300 needed, a size of 200 becomes 300 and gets 7009.
      if (*size < q.needed) {
        *size = q.needed;
        return 7009;
      }
      memcpy(buffer, q.listing, q.listing_size < *size ? q.listing_size : *size);
      return 0;
    }
    case 4077: {
      TestDeliveryScript &d = control.delivery;
      d.cloud_flag = __builtin_va_arg(args, uint32_t);
      // Written to the delivery log by hand, as this code lies outside the range that
      // delivery_operation logs.
      log_operation(4077);
      return d.cloud_flag_result;
    }
    case TEST_KINDS_OP_CALL: {
      auto fn = __builtin_va_arg(args, void (*)(void *));
      void *arg = __builtin_va_arg(args, void *);
      // Runs on the calling thread inside the module operation. The function has no result, so 0
      // is returned whatever it does.
      if (fn) fn(arg);
      return 0;
    }
    case TEST_KINDS_OP_HOST_SERVICE: {
      const uint32_t service = __builtin_va_arg(args, uint32_t);
      void *arguments[6];
      // Six pointers are read whatever the service needs, so the caller has to pass all six.
      for (void *&argument : arguments) argument = __builtin_va_arg(args, void *);
      // Loaded once, so the null test and the call use the same pointer even if the scanner is
      // opened again meanwhile.
      const HostCallback host = scanner_host;
      return host ? host(service, arguments[0], arguments[1], arguments[2], arguments[3],
                         arguments[4], arguments[5])
                  : 7000;
    }
    default:
      // Reached only by codes without a case above. Those outside the delivery range get 7000, the
      // same answer as for an unknown kind.
      if (code >= 11000 && code <= 11016) return delivery_operation(code, args);
      return 7000;
  }
}
