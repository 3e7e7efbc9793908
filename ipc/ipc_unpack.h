// The readers' side of the message catalogue: one unpacker per message a
// program reads, and the request-and-wait operations that send a request on
// a synchronous connection, wait for its reply and decode it.
//
// An unpacker accepts a message only when word 1 equals its id (messages
// with a descriptor do not match), the message has at least its minimum size
// and carries no error payload, unless noted. An error payload is written to
// the event log; a wrong id or a short message is refused silently. Strings
// and blocks handed out point into the message and live as long as it does.
// Unpackers noted "releases" free the message before returning, and then
// hand out only numbers, copies or new buffers. NULL outputs are skipped.
#pragma once

#include <cstddef>

#include "ipc/ipc_catalogue.h"
#include "ipc/ipc_lists.h"
#include "ipc/ipc_message.h"
#include "platform/buffer.h"
#include "platform/stats_block.h"
#include "platform/types.h"

class SLoopSocket;

// Frees *pointer when it is not NULL.
void ipc_free_ref(void *pointer_to_pointer);

// --- replies carrying typed-value lists (any id) ---

// At least 36 bytes: w6; s(w8); the text of the list at w7 as a new string
// (free() it), NULL when w7 is 0 or on failure.
char *ipc_unpack_result_text(const IpcMessageHeader *msg, u32 *w6, const char **s8);
// Replies to 5 and 77, at least 56 bytes: the words and the text of the list
// at w11, NULL when w11 is 0 or on failure.
char *ipc_unpack_update_result(const IpcMessageHeader *msg, u32 *w6, u32 *w7, u32 *w8,
                               u64 *w9, u32 *w12, u32 *w13);
// Any id, at least 32 bytes; releases -> 1, 0 on failure.
int ipc_unpack_two_words(IpcMessageHeader *msg, u32 *w6, u32 *w7);

// --- quarantine, scanning, sessions ---

// Releases -> false on success (code = w6, rest = the bytes from offset 28),
// true on failure (reported to the event log).
bool ipc_unpack_quar_reply(IpcMessageHeader *msg, u32 *code, buffer **rest);

// Decoded message 4 reply.
struct ipc_scan_reply {
  u32 status1;  // 100, 200, 201, 202, 203, 300 or 400; else 500
  u32 status2;  // 100, 200, 201, 300 or 400; else 500
  u32 w9;
  u32 w10;  // 3..9, else 0
  u32 cookie;
  u64 w11;
  u32 w13;
  u64 block[7];  // zero unless the reply carries all 56 bytes
};
// Releases -> w6 when it is 0..3, else 1; 1 with w10 = 1 for a rejected
// reply. data gets the block at w15 (length w16), text the string at w17,
// *rest a new buffer of the bytes from w18 to the end (NULL when none).
int ipc_unpack_scan_reply(IpcMessageHeader *msg, ipc_scan_reply *out, buffer *data,
                          buffer *text, buffer **rest);
// Releases -> the nonzero session handle, 0 on failure.
u64 ipc_unpack_session_begin(IpcMessageHeader *msg);

struct ipc_session_item {
  u64 value;
  const char *text[7];
};
using ipc_session_item_fn = void (*)(const ipc_session_item *item, void *user);
// Items of the block at w6 (length w7); *flag = w8 nonzero -> 0, -1.
int ipc_unpack_session_end(const IpcMessageHeader *msg, ipc_session_item_fn callback, void *user,
                           bool *flag);
// Releases -> 0, -1.
int ipc_unpack_session_interrupt(IpcMessageHeader *msg, u32 *w6);

// --- logs ---

struct ipc_formatlog_item {
  u32 number;
  const char *text;
};
using ipc_formatlog_fn = void (*)(const ipc_formatlog_item *item, void *user);
// s(w6); items of the block at w7 (length w8) -> 0, -1.
int ipc_unpack_formatlog(const IpcMessageHeader *msg, const char **s6, ipc_formatlog_fn callback,
                         void *user);
// Releases -> w6, 0 on failure.
u32 ipc_unpack_delete_disklog_records(IpcMessageHeader *msg);

enum : u32 { IPC_DISKLOG_HEAD_SIZE = 32 };
struct ipc_disklog_item {
  u8 head[IPC_DISKLOG_HEAD_SIZE];  // byte 16: a name follows; u64 at 24: body length
  const char *name;                // NULL without one
  const u8 *body;
};
using ipc_disklog_fn = void (*)(const ipc_disklog_item *item, void *user);
// Message 11 or 73: records of the block at w7 (length w8); s(w9) -> w6, 10.
u32 ipc_unpack_disklog_records(const IpcMessageHeader *msg, ipc_disklog_fn callback, void *user,
                               const char **s9);

// --- status and statistics ---

// s(w8); the statistics block at w7 when at least 104 bytes follow it.
const u8 *ipc_unpack_stats(const IpcMessageHeader *msg, u32 *w6, const char **s8);
// Releases. When the block at w7 is a whole statistics block of exactly w8
// bytes to the end, part w6 of it goes into stats -> 0; else stats stays
// untouched -> -1.
int ipc_unpack_stats_all(IpcMessageHeader *msg, stats_block *stats);

// --- messages from the daemon's user interface ---

// The string at offset 32; handle = w2.
const char *ipc_unpack_alertwin(const IpcMessageHeader *msg, u32 *handle, u64 *w6);
// The bytes from offset 32 to the end and their count.
const u8 *ipc_unpack_actionwin(const IpcMessageHeader *msg, u32 *handle, u64 *w6, size_t *count);

using ipc_msg19_fn = void (*)(void *user, u32 number, u64 value);
// Items {u32, u64} from offset 24 to the end -> 0, -1.
int ipc_unpack_msg_19(const IpcMessageHeader *msg, ipc_msg19_fn callback, void *user);
// Releases -> 0, -1.
int ipc_unpack_sched_deferred_task(IpcMessageHeader *msg, u32 *cookie, u32 *w6, u64 *w7,
                                   u64 *w9);
// The string at offset 24, NULL on failure.
const char *ipc_unpack_clear_update_files(const IpcMessageHeader *msg);
const char *ipc_unpack_export_settings(const IpcMessageHeader *msg);
// s(w6); when w7 is nonzero the block at w8 and its length w9 (0 when fewer
// bytes follow) -> 1, 0.
int ipc_unpack_import_settings(const IpcMessageHeader *msg, const char **name,
                               const u8 **block, u32 *length);

struct ipc_msg_40_record {
  char *text[7];  // heap copies, NULL where absent
};
int ipc_unpack_msg_40(const IpcMessageHeader *msg, ipc_msg_40_record *out);
// Releases -> 0 with w6 and the bytes from offset 28 as a new buffer, -1.
int ipc_unpack_suppform_reply(IpcMessageHeader *msg, u32 *w6, buffer **rest);

struct ipc_msg_42_record {
  bool flag;  // w6 nonzero
  char *s9;   // heap copies
  char *s11;
  char *s10;
  char *s12;
};
int ipc_unpack_msg_42(const IpcMessageHeader *msg, ipc_msg_42_record *out);
// Releases -> 0, -1.
int ipc_unpack_msg_44(IpcMessageHeader *msg, u32 *w6);
// Records of the chain headed by w7 (ipc_list_read_records) -> 0, -1.
int ipc_unpack_msg_48(const IpcMessageHeader *msg, ipc_record_fn callback, void *user);

// The daemon's decoder of message 61 -> 0, or -1 for a wrong id, a short
// message or an unknown kind. The record gets the kind's fields; block30 is
// NULL unless 30 bytes lie at w14.
int ipc_unpack_urlcheck(const IpcMessageHeader *msg, ipc_urlcheck_request *record, u32 *w13,
                        const u8 **block30, const char **s15, const char **s16, const char **s17);

// The block at w6 when exactly w7 bytes follow it; count = w8.
const u8 *ipc_unpack_cloud_process_info(const IpcMessageHeader *msg, u32 *count);
// w10; when w7 is nonzero the block at w6 (length w7) and the block at w8
// (length w9; NULL and 0 when it does not fit).
const u8 *ipc_unpack_cloudinfo(const IpcMessageHeader *msg, u32 *length, const u8 **second,
                               u32 *second_length, u32 *w10);
// The block at w6 (its length is not carried).
const u8 *ipc_unpack_geoip(const IpcMessageHeader *msg);
// The bytes from offset 24 to the end -> 0, -1.
int ipc_unpack_msg_68(const IpcMessageHeader *msg, const u8 **bytes, size_t *count);
// w6; the string at offset 28.
const char *ipc_unpack_msg_70(const IpcMessageHeader *msg, u32 *w6);
// Releases -> 0.
int ipc_unpack_msg_76(IpcMessageHeader *msg, u32 *w6);
// Releases on success -> 0; -1 and the message left to the caller for a
// wrong id or a short message.
int ipc_unpack_is_path_excluded(IpcMessageHeader *msg, bool *excluded);
// Bytes 24 and 25 -> 0, -1.
int ipc_unpack_presentation_mode(const IpcMessageHeader *msg, bool *first, bool *second);

struct ipc_msg_90_item {
  u32 number;
  const char *text[3];
};
using ipc_msg90_fn = void (*)(const ipc_msg_90_item *item, void *user);
// Items of the block at w7 (length the u64 at w8) -> w6, 0.
u32 ipc_unpack_msg_90(const IpcMessageHeader *msg, ipc_msg90_fn callback, void *user);
// s(w8); flag = byte 28 -> w6, 64 on failure.
u32 ipc_unpack_msg_91(const IpcMessageHeader *msg, const char **s8, bool *flag);

struct ipc_msg_94_record {
  u8 byte24;
  u32 w7;
  u32 w8;
  const char *s9;
  const char *s10;
};
// The record (zero when refused); an error payload is logged in every case.
int ipc_unpack_msg_94(const IpcMessageHeader *msg, ipc_msg_94_record *out);
// Releases -> false for an acceptable reply, true otherwise.
bool ipc_unpack_msg_101(IpcMessageHeader *msg);
// w2, w6, w7-8, s(w9) -> 1; on failure 0, 5000, all ones and NULL -> 0.
int ipc_unpack_sva_response(const IpcMessageHeader *msg, u32 *request, u32 *status, u64 *w7,
                            const char **text);
// Releases -> true with handle = w2, privileged = bit 0 of w6, authenticated
// = bits 0 and 1 set; false on failure.
bool ipc_unpack_access_level(IpcMessageHeader *msg, u32 *handle, bool *privileged,
                             bool *authenticated);

// --- request-and-wait operations (synchronous connection of the caller) ---

// Waits for 85 (or 4097) -> 0 with *excluded, -1.
int ipc_is_path_excluded(SLoopSocket *s, u32 sender, const char *name, const char *path,
                         bool *excluded);
// Sends 61 and waits for its reply -> 0 with the verdict and a new buffer of
// the reply's data (NULL when none), -1 for a short reply or a closed
// connection.
int ipc_urlcheck(SLoopSocket *s, u32 sender, const char *name, const ipc_urlcheck_request *request,
                 u32 w13, const void *block30, const char *s15, const char *s16, const char *s17,
                 u32 *verdict, buffer **data);
u64 ipc_session_begin(SLoopSocket *s, u32 sender, const char *name, u32 cookie, u32 w6,
                      const char *s7, const char *s8, u32 w9, u32 w10, const char *s11,
                      const char *s12, const char *s13);
int ipc_session_end(SLoopSocket *s, u32 sender, const char *name, u32 cookie, u32 w6, u64 session,
                    ipc_session_item_fn callback, void *user, bool *flag);
bool ipc_quarantine(SLoopSocket *s, u32 sender, const char *name, u32 flags, u64 value,
                    const char *file_name, const char *s10, const char *s11, const char *s12,
                    int fd, u32 *code, buffer **rest);
// 0 without sending when s8 is NULL or w9 is 0.
bool ipc_request_msg_101(SLoopSocket *s, u32 sender, const char *name, u32 w6, const char *s7,
                         const char *s8, u32 w9, u32 w10);

// Outputs of the scan requests; callers set the starting values.
struct ipc_scan_outputs {
  u32 status1;
  buffer *rest;  // new buffer of the reply's rest (ipc_scan)
  u32 w10;
  u64 block[7];
};
// Waits for 4 (or 4097) -> the reply's result.
int ipc_scan(SLoopSocket *s, u32 sender, const char *name, u32 request_class, int fd,
             const char *file_name, const char *target, const char *arg, u32 w10, u64 w11,
             u32 w16, ipc_scan_outputs *out);
// A scan of two data blocks; the reply's block and string are appended to
// data_out and text_out.
int ipc_scan_blob(SLoopSocket *s, u32 sender, const char *name, const char *file_name,
                  const char *target, const char *arg, const void *block1, size_t block1_len,
                  const void *block2, u64 block2_len, u32 w16, ipc_scan_outputs *out,
                  buffer *data_out, buffer *text_out);
int ipc_scan_boot_sectors(SLoopSocket *s, u32 sender, const char *name, u32 request_class,
                          const char *arg, u32 w10, u64 w11, u32 w16, ipc_scan_outputs *out);
// ipc_scan over a connection of its own (6 tries, failures reported), with
// the outputs starting at status 500, no rest and w10 = 1. Without a
// connection a descriptor marked LOOP_SOCKET_FD_CLOSE is closed, and the
// result is 1 when flag is 0, else 0.
int ipc_scan_once(u32 sender, const char *name, u32 request_class, int fd, const char *file_name,
                  const char *target, const char *arg, u32 w10, u64 w11, u32 w16, int flag,
                  ipc_scan_outputs *out);
