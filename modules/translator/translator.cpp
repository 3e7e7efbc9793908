// The kind-18 companion's entries.
#include "modules/translator/translator.h"

#include <atomic>
#include <cstring>
#include <string>

#include "modules/confeng/utf16.h"
#include "modules/translator/event_rows.h"
#include "modules/translator/field_rows.h"
#include "modules/translator/record_batch.h"
#include "modules/translator/spam_rows.h"
#include "modules/translator/status_texts.h"
#include "modules/translator/translator_texts.h"

namespace {

std::atomic<uint16_t> language{TRANSLATOR_DEFAULT_LANGUAGE};
int handle_word;  // the handle every open gives: the companion keeps no per-handle state

// Copies bytes into a caller's buffer of size bytes -> 0, or 18002 with the
// size needed in the buffer's first u32 (when it can hold one).
uint32_t deliver_block(const std::string &bytes, void *out, uint64_t size) {
  if (!out) return 7010;
  if (bytes.size() > size) {
    if (size >= 4) {
      const uint32_t needed = static_cast<uint32_t>(bytes.size());
      memcpy(out, &needed, sizeof needed);
    }
    return TRANSLATOR_E_SHORT;
  }
  memcpy(out, bytes.data(), bytes.size());
  return 0;
}

// A record in the rows format as its rows table: events and antispam
// records by their layouts, the raw logs' records by their fields.
uint32_t build_record(uint32_t type, const void *data, uint32_t length, uint32_t format, void *out,
                      uint64_t size) {
  if (format != TRANSLATOR_FORMAT_ROWS) return 7000;
  if (field_rows_type(type)) {
    if (!data && length) return 7010;
    return deliver_block(
        field_rows_table(record_fields(static_cast<const uint8_t *>(data), length)), out, size);
  }
  if (type == kSpamLogType) {
    std::vector<std::string> fields;
    if (!spam_rows_fields(static_cast<const uint8_t *>(data), length, &fields)) return 7010;
    return deliver_block(field_rows_table(fields), out, size);
  }
  if (type != TRANSLATOR_RECORD_EVENT) return 7000;
  EventRows rows;
  if (!event_rows(static_cast<const uint8_t *>(data), length, &rows)) return 7010;
  return deliver_block(event_rows_table(rows), out, size);
}

// A record as text lines into out; *size is in bytes: the room given, then
// the bytes written or needed. A list of offsets naming disk-log record
// images (or none) renders the batch they name.
uint32_t render(uint32_t type, const void *record, uint64_t length, const uint32_t *offsets,
                void *out, uint64_t *size) {
  if (!size || length > UINT32_MAX) return 7010;
  std::string text;
  const auto *bytes = static_cast<const uint8_t *>(record);
  if (offsets && record_batch_named(bytes, length, offsets)) {
    if (!record_batch_text(type, bytes, length, offsets, &text)) return 7010;
  } else {
    if (type != TRANSLATOR_RECORD_EVENT) return 7000;
    EventRows rows;
    if (!event_rows(bytes, length, &rows)) return 7010;
    text = event_rows_text(rows);
  }
  if (text.size() + 1 > *size || !out) {
    *size = text.size() + 1;
    return TRANSLATOR_E_SHORT;
  }
  memcpy(out, text.c_str(), text.size() + 1);
  *size = text.size() + 1;
  return 0;
}

// The text of first into a UTF-16 buffer of *units code units.
uint32_t number_text(uint32_t first, uint16_t *out, uint64_t *units) {
  if (!units) return 7010;
  const char *text = translator_text(first);
  if (!text) return TRANSLATOR_E_NOT_FOUND;
  const std::u16string wide = utf8_to_utf16(text);
  if (wide.size() + 1 > *units || !out) {
    *units = wide.size() + 1;
    return TRANSLATOR_E_SHORT;
  }
  memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(uint16_t));
  return 0;
}

uint32_t text_of(uint32_t id, ModuleString<uint16_t> *out) {
  if (!out) return 7010;
  const char *text = translator_text(id);
  if (!text) return TRANSLATOR_E_NOT_FOUND;
  const std::u16string wide = utf8_to_utf16(text);
  return out->Assign(reinterpret_cast<const uint16_t *>(wide.data()), wide.size()) ? 0 : 7002;
}

}  // namespace

namespace {

// The antispam summary's placeholder names, time first, then the columns of
// an antispam record's row (spam_rows.h); one list whether or not the
// install type offers antispam.
constexpr const char kSpamSummaryNames[] = "time,sender,recipient,subject,verdict";
const TranslatorText kOwnTexts[] = {
    {0x20009, kSpamSummaryNames},
    {0x2002B, kSpamSummaryNames},
};

}  // namespace

const char *translator_text(uint32_t id) {
  for (const TranslatorText &own : kOwnTexts)
    if (own.id == id) return own.text;
  if (const char *status = status_item_text(id)) return status;
  for (size_t i = 0; i < kTranslatorTextCount; i++)
    if (kTranslatorTexts[i].id == id) return kTranslatorTexts[i].text;
  return nullptr;
}

namespace {

// 18006: the column texts of the logs the daemon stores as they come, as a
// "Name=index,..." list; 18002 with the units needed when out is too small.
uint32_t log_text(uint32_t log_id, uint32_t number, uint16_t *out, uint32_t *units) {
  static const char16_t *const kTexts[] = {
      nullptr,
      nullptr,
      u"Time=0,Level=1,Module=2,Event=3,User=4",
      nullptr,
      u"Time=0,Rule=1,Application=2,Address=3,Action=4",
      u"Time=0,Sender=1,Recipient=2,Subject=3,Verdict=4",
      nullptr,
      nullptr,
      u"Time=0,User=1,Address=2,Category=3,Action=4",
      u"Time=0,Device=1,User=2,Rule=3,Action=4",
      u"Time=0,User=1,Address=2,Rule=3,Action=4",
      u"Time=0,Address=1,Application=2,User=3,Action=4",
  };
  if (!out || !units || number != 1) return 7010;
  const char16_t *text = log_id < sizeof kTexts / sizeof kTexts[0] ? kTexts[log_id] : nullptr;
  if (!text) return TRANSLATOR_E_NOT_FOUND;
  const uint32_t needed = static_cast<uint32_t>(std::char_traits<char16_t>::length(text) + 1);
  if (*units < needed) {
    *units = needed;
    return TRANSLATOR_E_SHORT;
  }
  memcpy(out, text, needed * sizeof(char16_t));
  *units = needed;
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_open(
    uint32_t kind, uint32_t, const uint16_t *module_dir, HostCallback callback,
    void **handle_out) {
  if (kind != TRANSLATOR_KIND) return 7000;
  if (!module_dir || !callback || !handle_out) return 7010;
  *handle_out = &handle_word;
  return 0;
}

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_operation(
    uint32_t code, __builtin_ms_va_list args) {
  switch (code) {
    case TRANSLATOR_OP_SET_LANGUAGE:
      language = static_cast<uint16_t>(__builtin_va_arg(args, uint32_t));
      return 0;
    case TRANSLATOR_OP_GET_LANGUAGE: {
      auto *out = __builtin_va_arg(args, uint16_t *);
      if (!out) return 7010;
      *out = language;
      return 0;
    }
    case TRANSLATOR_OP_TEXT: {
      const uint32_t id = __builtin_va_arg(args, uint32_t);
      (void)__builtin_va_arg(args, uint32_t);  // every language reads the same
      (void)__builtin_va_arg(args, uint32_t);
      return text_of(id, __builtin_va_arg(args, ModuleString<uint16_t> *));
    }
    case TRANSLATOR_OP_LOG_TEXT: {
      const uint32_t log_id = __builtin_va_arg(args, uint32_t);
      const uint32_t number = __builtin_va_arg(args, uint32_t);
      auto *out = __builtin_va_arg(args, uint16_t *);
      return log_text(log_id, number, out, __builtin_va_arg(args, uint32_t *));
    }
    case TRANSLATOR_OP_BUILD_RECORD: {
      const uint32_t type = __builtin_va_arg(args, uint32_t);
      const void *data = __builtin_va_arg(args, const void *);
      const uint32_t length = __builtin_va_arg(args, uint32_t);
      const uint32_t format = __builtin_va_arg(args, uint32_t);
      void *out = __builtin_va_arg(args, void *);
      return build_record(type, data, length, format, out, __builtin_va_arg(args, uint64_t));
    }
    case TRANSLATOR_OP_NUMBER_TEXT: {
      const uint32_t first = __builtin_va_arg(args, uint32_t);
      (void)__builtin_va_arg(args, uint32_t);
      auto *out = __builtin_va_arg(args, uint16_t *);
      return number_text(first, out, __builtin_va_arg(args, uint64_t *));
    }
    case TRANSLATOR_OP_RENDER: {
      const uint32_t type = __builtin_va_arg(args, uint32_t);
      const void *record = __builtin_va_arg(args, const void *);
      const uint64_t length = __builtin_va_arg(args, uint64_t);
      const uint32_t *offsets = __builtin_va_arg(args, uint32_t *);
      void *out = __builtin_va_arg(args, void *);
      return render(type, record, length, offsets, out, __builtin_va_arg(args, uint64_t *));
    }
    default:
      return 7000;
  }
}
