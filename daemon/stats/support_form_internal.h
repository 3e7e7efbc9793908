// The support form's parts shared between its files and tests: the engine
// answers it decodes, the queue's names, and the work-directory helpers of
// a bundle. Helpers taking a connection and request send the error reply
// themselves when they fail.
#pragma once

#include <string>
#include <vector>

#include "ipc/ipc_message.h"
#include "platform/buffer.h"
#include "platform/types.h"

class DaemonCon;
struct _t_zorvs_scanner_;

// --- engine answers (support_form_lists.cpp) ---

constexpr u32 kSuppformListHeader = 16;
// The engine is asked again at most this often for a larger list buffer,
// and a list may not announce more than kSuppformListMax bytes.
constexpr int kSuppformListRounds = 4;
constexpr u32 kSuppformListMax = 1u << 20;

// Appends the reply body of mode 0 (selector 10: third, first and second
// text of each entry used) or mode 1 (selector 8: each non-empty text) from
// an engine answer of size bytes. false for an answer whose entries or
// texts do not lie wholly inside it (nothing appended then).
bool suppform_list_decode(const u8 *answer, size_t size, u32 mode, bool ovr_enabled,
                          buffer *body);
// Asks the engine for the list of mode and appends the reply body: 0, or
// -1 with the thread's last error set.
int suppform_engine_list(_t_zorvs_scanner_ *scanner, u32 mode, bool ovr_enabled, buffer *body);
// The host text of a selector-9 answer (size bytes) in the locale's code
// set, cut to host_size - 1 bytes; false when its offset or text leaves
// the answer.
bool suppform_host_decode(const u8 *answer, size_t size, char *host, size_t host_size);

// --- the queue (support_form_queue.cpp) ---

// "<cache>/suppform".
std::string suppform_queue_dir();
// Whether name is "<prefix><digits><suffix>" (prefix e.g. "_s", suffix ".gz").
bool suppform_name_is(const char *name, const char *prefix, const char *suffix);
// path is "<queue>/_s<digits>.gz" (kind 's') or "<queue>/_a<digits>.tgz"
// (kind 'a'), its directory the queue directory itself once canonical.
bool suppform_in_queue(const char *path, char kind);

// One queued request of a pass: names in the queue directory, either may
// be empty.
struct SuppformPair {
  std::string form;
  std::string archive;
};
// Pairs the entries of a listing in their order: s<N> takes the a<N> of
// the same number text and the other way round; names starting with '_'
// or without a '.' are left out.
std::vector<SuppformPair> suppform_pairs(const std::vector<std::string> &names);

// --- work directories and packing (support_form_files.cpp) ---

// The path without the '_' that starts its base name; none when the base
// name does not start with '_' or path is none. Free with free().
char *suppform_final_name(const char *path);
bool suppform_file_exists(const char *path);
// mkdir with mode 0700: 0, else -1.
int suppform_mkdir_private(const char *path);
// A new private directory "suppform.<n>" in the temporary directory: 0 and
// its path, else -1 after the error reply.
int suppform_work_dir(std::string *dir, DaemonCon *con, const IpcMessageHeader *msg);
// Closes file; a failure writes event 0x15100054 with path.
void suppform_file_close(int fd, const char *path);
// Deletes path: 0, else -1 (with the error reply when con is given).
int suppform_file_delete(const char *path, DaemonCon *con, const IpcMessageHeader *msg);
// "rm -rf -- dir": 0, else -1 after the error reply.
int suppform_dir_remove(const char *dir, DaemonCon *con, const IpcMessageHeader *msg);
// "tar -czf archive -- <entries>" inside dir: 0, else -1 after the error
// reply. The archive gets mode 0600.
int suppform_tar_dir(const char *dir, const char *archive, DaemonCon *con,
                     const IpcMessageHeader *msg);
// "gzip -c" from the file at source into the open descriptor out: 0, else
// -1 after the error reply.
int suppform_gzip(const char *source, int out, DaemonCon *con, const IpcMessageHeader *msg);
// Appends "<name>:\n" and the bytes of each file of dir: 0, else -1 after
// the error reply.
int suppform_append_dir_files(buffer *text, const char *dir, DaemonCon *con,
                              const IpcMessageHeader *msg);
// The error reply with the event of the thread's last error.
void suppform_reply_lasterr(DaemonCon *con, const IpcMessageHeader *msg);

// --- the bundle (support_form_bundle.cpp) ---

// Mode 2 on a request of at least 84 bytes.
void suppform_build(DaemonCon *con, const IpcMessageHeader *msg, int fd);
