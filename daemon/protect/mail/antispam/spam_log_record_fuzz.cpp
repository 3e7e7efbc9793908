// Scan-result texts and mail bytes (split at the first NUL of the input)
// through the record builder: the record always holds its header, its
// length is the buffer's (an empty text leaves the header zero), and every
// text offset lies inside it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/protect/mail/antispam/spam_log_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto *bytes = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(bytes, 0, size));
  const std::string text(bytes, nul ? static_cast<size_t>(nul - bytes) : size);
  const size_t mail_at = nul ? static_cast<size_t>(nul - bytes) + 1 : size;

  static const int fd = memfd_create("mail", 0);
  if (fd < 0) abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes + mail_at, size - mail_at, 0) < 0) abort();
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  SpamLogRecord record;
  antispam_build_record(&record, path, text.c_str());
  const _SPAM_LOG_RECORD_HEADER *header = record.Header();
  if (!header) abort();
  if (text.empty()) {
    static const char zero[sizeof *header] = {};
    if (record.Length() != sizeof *header || memcmp(header, zero, sizeof zero) != 0) abort();
    return 0;
  }
  if (header->total_length != record.Length()) abort();
  for (u32 offset : {header->senders, header->recipients, header->subject})
    if (offset && (offset < sizeof *header || offset + 2 > record.Length())) abort();
  return 0;
}
