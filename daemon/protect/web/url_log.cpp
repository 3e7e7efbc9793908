// Writing one URL-log record.
#include "daemon/protect/web/url_log.h"

#include "daemon/logs/disklog_table.h"
#include "platform/param_struct.h"

namespace {

// Builds one URL-log record and hands it to the disk log. The variable parts are appended first,
// and the offset each append returns is later stored in the header, where 0 marks an absent part.
u32 append_text(CBuffer *record, const char *text) {
  return text ? static_cast<u32>(record->AppendUtf16OrZero(text)) : 0;
}

}  // namespace

void url_log_write(const char *url, u32 verdict, const char *third_text, const char *user_name,
                   const void *address, u32 address_bytes) {
  CParamStructHelper<URL_LOG_RECORD_HEADER> record;
  if (!record.Header()) return;
  const u32 url_at = append_text(&record, url);
  const u32 third_at = append_text(&record, third_text);
  const u32 user_at = append_text(&record, user_name);
  const long address_at = address && address_bytes ? record.Append(address, address_bytes) : 0;
  // Fetched only after the last append, so no header pointer is kept while the record grows; the
  // earlier call just checks that there is one.
  URL_LOG_RECORD_HEADER *header = record.Header();
  header->header_size = sizeof(URL_LOG_RECORD_HEADER);
  header->verdict = verdict;
  header->url = url_at;
  header->third_text = third_at;
  header->user_name = user_at;
  header->address = address_at > 0 ? static_cast<u32>(address_at) : 0;
  disklog_write(DISKLOG_SLOT_URLS, record.Data(), static_cast<u32>(record.Length()));
}
