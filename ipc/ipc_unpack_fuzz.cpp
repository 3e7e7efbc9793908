// Every unpacker, list reader and the typed-value formatter over arbitrary
// bytes taken as one received message, with word 1 set to each unpacker's
// id in turn.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ipc/ipc_unpack.h"
#include "ipc/ipc_value_list.h"
#include "platform/event_log.h"

namespace {

// The copy is allocated with malloc because several unpackers free their message, and with exactly
// size bytes so that a memory checker can notice a read past the end. The size field is set to the
// real length, whatever the input holds there. size must cover the header, which the entry point
// ensures.
IpcMessageHeader *copy_with_id(const u8 *data, size_t size, u32 id) {
  auto *m = static_cast<IpcMessageHeader *>(malloc(size));
  memcpy(m, data, size);
  m->size = static_cast<u32>(size);
  m->id = id;
  return m;
}

void free_string(char *s) { free(s); }
// The record reader passes ownership of each record to its callback, so a callback that merely
// ignored the record would leak it.
void drop_record(ipc_list_record *r, void *) { ipc_list_record_free(r); }

using Run = void (*)(IpcMessageHeader *m);

// Pairs an unpacker with the message id it expects; without the right id the input would stop at
// the id check and never reach the decoding.
struct Target {
  u32 id;
  Run run;  // frees the message
};

// For unpackers that leave the message with the caller. The macro is variadic because the bodies
// contain commas outside parentheses, and the lambda captures nothing so that it converts to the
// plain function pointer Run.
#define KEEP(...) [](IpcMessageHeader *m) { __VA_ARGS__; free(m); }
// For unpackers that free the message themselves, or bodies that settle it on their own. Choosing
// the wrong macro for a target means a leak or a double free.
#define TAKE(...) [](IpcMessageHeader *m) { __VA_ARGS__; }

// Ids 11 and 73 go through the same unpacker, which accepts both. The entry for 85 frees the
// message itself when the call fails, since that unpacker releases it on success alone. Records
// whose strings are freed afterwards start zeroed, because a refused message leaves them unwritten
// and free must then see null pointers.
const Target kTargets[] = {
    {99, KEEP(free_string(ipc_unpack_result_text(m, nullptr, nullptr)))},
    {5, KEEP(free_string(ipc_unpack_update_result(m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)))},
    {77, TAKE(ipc_unpack_two_words(m, nullptr, nullptr))},
    {2, TAKE(buffer *rest = nullptr; u32 code; ipc_unpack_quar_reply(m, &code, &rest); BufferFree(rest))},
    {4, TAKE(buffer *a = BufferNew(0); buffer *b = BufferNew(0); buffer *rest = nullptr; ipc_scan_reply r;
             ipc_unpack_scan_reply(m, &r, a, b, &rest); BufferFree(a); BufferFree(b); BufferFree(rest))},
    {7, KEEP(ipc_status_record r; ipc_unpack_status(&r, m, [](void *, u32, const u8 *) {}, nullptr))},
    {8, KEEP(ipc_unpack_formatlog(m, nullptr, [](const ipc_formatlog_item *, void *) {}, nullptr))},
    {10, TAKE(ipc_unpack_delete_disklog_records(m))},
    {11, KEEP(ipc_unpack_disklog_records(m, [](const ipc_disklog_item *, void *) {}, nullptr, nullptr))},
    {73, KEEP(ipc_unpack_disklog_records(m, [](const ipc_disklog_item *, void *) {}, nullptr, nullptr))},
    {12, TAKE(ipc_unpack_session_begin(m))},
    {13, KEEP(bool f; ipc_unpack_session_end(m, [](const ipc_session_item *, void *) {}, nullptr, &f))},
    {14, TAKE(ipc_unpack_session_interrupt(m, nullptr))},
    {15, KEEP(ipc_unpack_stats(m, nullptr, nullptr))},
    {16, TAKE(static stats_block s; ipc_unpack_stats_all(m, &s))},
    {17, KEEP(ipc_unpack_alertwin(m, nullptr, nullptr))},
    {18, KEEP(size_t n; ipc_unpack_actionwin(m, nullptr, nullptr, &n))},
    {19, KEEP(ipc_unpack_msg_19(m, [](void *, u32, u64) {}, nullptr))},
    {20, TAKE(ipc_unpack_sched_deferred_task(m, nullptr, nullptr, nullptr, nullptr))},
    {24, KEEP(ipc_unpack_clear_update_files(m))},
    {25, KEEP(ipc_unpack_export_settings(m))},
    {26, KEEP(const char *n; const u8 *b; u32 l; ipc_unpack_import_settings(m, &n, &b, &l))},
    {40, KEEP(ipc_msg_40_record r{}; ipc_unpack_msg_40(m, &r); for (char *t : r.text) free(t))},
    {41, TAKE(buffer *rest = nullptr; ipc_unpack_suppform_reply(m, nullptr, &rest); BufferFree(rest))},
    {42, KEEP(ipc_msg_42_record r{}; ipc_unpack_msg_42(m, &r);
              for (char *t : {r.s9, r.s10, r.s11, r.s12}) free(t))},
    {44, TAKE(ipc_unpack_msg_44(m, nullptr))},
    {45, KEEP(ipc_unpack_mount_list(m, [](const ipc_mount_record *, void *) {}, nullptr))},
    {46, KEEP(ipc_unpack_current_mount(m, [](const ipc_mount_record *, void *) {}, nullptr))},
    {48, KEEP(ipc_unpack_msg_48(m, drop_record, nullptr))},
    {61, KEEP(ipc_urlcheck_request r; u32 w; const u8 *b; const char *s[3];
              ipc_unpack_urlcheck(m, &r, &w, &b, &s[0], &s[1], &s[2]))},
    {64, KEEP(ipc_unpack_cloud_process_info(m, nullptr))},
    {65, KEEP(u32 a, b, c; const u8 *p; ipc_unpack_cloudinfo(m, &a, &p, &b, &c))},
    {67, KEEP(ipc_unpack_geoip(m))},
    {68, KEEP(const u8 *b; size_t n; ipc_unpack_msg_68(m, &b, &n))},
    {70, KEEP(ipc_unpack_msg_70(m, nullptr))},
    {76, TAKE(ipc_unpack_msg_76(m, nullptr))},
    {85, TAKE(bool e; if (ipc_unpack_is_path_excluded(m, &e) != 0) free(m))},
    {88, KEEP(bool a, b; ipc_unpack_presentation_mode(m, &a, &b))},
    {90, KEEP(ipc_unpack_msg_90(m, [](const ipc_msg_90_item *, void *) {}, nullptr))},
    {91, KEEP(bool f; ipc_unpack_msg_91(m, nullptr, &f))},
    {94, KEEP(ipc_msg_94_record r; ipc_unpack_msg_94(m, &r))},
    {101, TAKE(ipc_unpack_msg_101(m))},
    {102, KEEP(sva_machine_info_t own{}; BtreeFree(ipc_unpack_machine_list(m, nullptr, &own, nullptr));
               free(own.name))},
    {106, KEEP(ipc_unpack_sva_response(m, nullptr, nullptr, nullptr, nullptr))},
    {116, TAKE(ipc_unpack_access_level(m, nullptr, nullptr, nullptr))},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  // The static initializer runs once per process, so logging is silenced before the first input
  // and not set up again for later ones.
  static const bool quiet = (event_log_init_quiet(), true);
  (void)quiet;
  // The lower limit lets the header fields be written and read; the upper one, 1 MiB, bounds the
  // work per input, which is copied once for each target.
  if (size < IPC_HEADER_SIZE || size > (1u << 20)) return 0;
  // Each target gets a fresh copy, because the one before may already have freed its message.
  for (const Target &t : kTargets) t.run(copy_with_id(data, size, t.id));
  IpcMessageHeader *m = copy_with_id(data, size, 1);
  // Tries words 6 to 23 in turn as the offset of a value list and of a record list. The condition
  // keeps the word itself inside the message: 28 bytes allow word 6 alone, and a bare header of 24
  // bytes allows none.
  for (u32 w = 6; w * 4 + 4 <= size && w < 24; ++w) {
    BufferFree(ipc_values_format(m, m->size, ipc_msg_word(m, w)));
    ipc_list_read_records(m, ipc_msg_word(m, w), drop_record, nullptr);
  }
  free(m);
  return 0;
}
