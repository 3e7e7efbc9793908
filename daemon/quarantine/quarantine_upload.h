// Uploading a quarantined object: the engine's quarantine information
// request (GETINFO) and its answer forms, the lookup of an object by its
// hash, and the upload itself, which reads the object twice (once for its
// CRC-32, once into the share stream) and leaves it on the target as a
// one-entry zip archive named after the hash.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

// Results beside the engine's own.
enum : u32 {
  QUAR_UPLOAD_E_FAILED = 5000,       // bad hash text, answer or no matching object
  QUAR_UPLOAD_E_NO_MEMORY = 7002,    // also: an answer without any object
  QUAR_UPLOAD_E_TOO_SMALL = 7009,
  QUAR_UPLOAD_E_BAD_ARGUMENT = 7010,
  QUAR_UPLOAD_E_BAD_ANSWER = 7013,   // unknown answer kind, unreadable answer file
};

// The answer buffer grows in steps of this many bytes, up to the limit.
constexpr size_t kQuarAnswerStep = 4095;
constexpr size_t kQuarAnswerLimit = 64u << 20;

struct QuarantineObjectInfo {
  u64 uid;
  u32 size;
};

// Sends the engine request of length bytes and leaves the answer text in
// *answer (an earlier allocation there is reused; the caller frees it): 0,
// 7002 when the answer outgrows the limit, 7013 for an answer it cannot
// take, or the engine's result (then *answer is none). An answer handed
// over in a file is read and the file deleted.
u32 quar_request_answer(const char *request, size_t length, char **answer);
// The GETINFO answer for the machine (none: the appliance) in *answer (the
// caller frees it): 0, 7010 for a machine text that is not a UUID, or the
// request's error.
u32 quarantine_getinfo(const char *machine, char **answer);
// quarantine_getinfo of the appliance.
u32 quarantine_getinfo_local(char **answer);
// The machine's GETINFO answer copied with its terminator into buffer: 0,
// 7009 when it does not fit in size bytes (nothing copied), or the
// request's error. *needed, when given, receives the answer's size with
// its terminator whenever there is an answer.
u32 quarantine_getinfo_copy(const char *machine, char *buffer, size_t size, size_t *needed);
// The object whose hash (hexadecimal text) the machine's GETINFO answer
// lists: 0, 5000, 7002, 7010 or the request's error.
u32 quarantine_find_by_hash(const char *machine, const char *hash, QuarantineObjectInfo *info);
// Uploads the object to url (file:// or smb://) as an archive encrypted
// with archive_password (none or empty: stored plain), looking for it in
// each of dirs in turn (none: where the engine keeps it; an empty list
// fails with 5000). 0 with the archive's path in out, else an error code.
u32 quarantine_upload(const char *machine, const std::vector<std::string> *dirs,
                      const char *hash, const char *url, const char *user, const char *password,
                      const char *archive_password, char *out, size_t out_size);
// quarantine_upload of an object of the appliance's own quarantine.
u32 quarantine_upload_local(const char *hash, const char *url, const char *user,
                            const char *password, const char *archive_password, char *out,
                            size_t out_size);

// Whether text is a machine UUID as requests may carry it: 36 hexadecimal
// digits and '-'.
bool quarantine_machine_uuid_valid(const char *text);
