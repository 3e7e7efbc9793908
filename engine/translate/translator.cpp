// The translation-module wrapper and its text, record and language
// functions.
#include "engine/translate/translator.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/host/engine_kind_wrappers.h"
#include "engine/host/engine_operations.h"
#include "engine/modules/module_allocator.h"
#include "engine/modules/scope_guards.h"
#include "platform/charset.h"
#include "platform/disklog_render.h"
#include "platform/event_log.h"
#include "platform/event_record.h"
#include "platform/language_table.h"
#include "platform/lasterr.h"
#include "platform/strformat.h"
#include "platform/translate.h"

namespace {

// Gives the program texts and rendered records from a translation module, held as one
// reference-counted wrapper for the whole process. A call takes a reference, lets the wrapper load
// its module and sends numbered operations through engine_kind_call; a scope guard then drops the
// reference. Module text arrives as UTF-16 and leaves as heap UTF-8. Failed lookups by id and
// failed disk-log records go through report, which logs a line and keeps it for the calling
// thread. One of the install functions has to run before get can find a wrapper.
constexpr u32 kShort = 18002;
constexpr u32 kNotFound = 18003;
constexpr u32 kNoTranslator = 6002;
constexpr u32 kNotLoaded = 7015;
constexpr u32 kNoModule = 7000;
constexpr u32 kNoId = 0xFFFFFFFF;
constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr u32 kDefaultOptionTag = 3;
constexpr size_t kFirstRecordSize = 4096;
constexpr size_t kFirstTextUnits = 256;

// Option lists carry no count; an entry with tag 0 ends them.
const TranslatorOption kUnixOptions[] = {{kDefaultOptionTag, 1}, {0, 0}};
const TranslatorOption kNoOptions[] = {{0, 0}};

// Null until the first translator_install, then kept and reused for later wrappers.
RefCounter *holder;

// The last line report wrote on this thread, for translator_take_unlocalized.
struct UnlocalizedLine {
  char line[8192];
  // Starts as true, so a thread that has reported nothing gets null from
  // translator_take_unlocalized.
  bool taken = true;
};
thread_local UnlocalizedLine unlocalized;

// The installed wrapper with a reference, or none.
RefTranslator *get() { return module_get<RefTranslator>(holder); }

[[noreturn]] void out_of_memory() {
  // The logger may not exist yet, in which case the process ends without an event.
  if (zorv_event_log) {
    EventLogArg empty("", "");
    zorv_event_log->Write(EVENT_SEVERITY_ERROR, kOutOfMemoryEvent, &empty, &empty, &empty, &empty,
                          &empty, &empty, &empty);
  }
  abort();
}

// The module's UTF-16 text as a heap UTF-8 text, or none.
char *to_utf8(const u16 *units, size_t count) {
  // MB_CUR_MAX is the most bytes one character can take in the current locale. With a value of 6,
  // 10 units get 93 bytes.
  const size_t size = count * MB_CUR_MAX + 33;
  auto *text = static_cast<char *>(malloc(size));
  if (!text) return nullptr;
  // The copy exists to add a terminator: Utf16ToStr is given no length, and count alone marks the
  // end of the module's text.
  std::vector<u16> terminated(units, units + count);
  terminated.push_back(0);
  Utf16ToStr(terminated.data(), text, size - 1);
  return text;
}

u32 interface_language() { return LangGetLcid(current_language_entry()); }

// Operation 18017 into a module string -> its text (heap UTF-8) or none
// with *result the module's code.
char *module_text(_t_zorvs_scanner_ *instance, u32 text_id, u32 language, u32 *result) {
  // to_utf8 makes its own copy, so the module string can be released before returning. A null
  // return with *result 0 means that copy could not be allocated.
  ModuleString<u16> string;
  string.Init(&g_module_allocator);
  *result = engine_kind_call(instance, MODULE_ID_TRANSLATOR, engine_op_18017, text_id, language, 1u,
                             static_cast<void *>(&string));
  char *text = *result == 0 ? to_utf8(string.Data(), string.length) : nullptr;
  string.Release();
  return text;
}

// Logs why the text of text_id (with detail) could not be had.
void report(u32 code, u32 text_id, const char *detail) {
  char reason[4096];
  switch (code) {
    case kNotLoaded:
      StrPrintf(reason, sizeof reason, translate_ids("IDUS_ERROR_MODULE_NOT_LOADED|Cannot load module %s"),
                "Loader");
      break;
    case kNotFound:
      StrPrintf(reason, sizeof reason, "%s",
                translate_ids("IDUS_ERROR_TRANSLATOR_ELEMENT_NOT_FOUND|Cannot find ids in translator"));
      break;
    case kNoTranslator:
      StrPrintf(reason, sizeof reason, translate_ids("IDUS_ERROR_MODULE_NOT_LOADED|Cannot load module %s"),
                "Translator");
      break;
    // Other codes are explained with the module's own text for the thread's last error. If that
    // cannot be had either, the bare number is printed.
    default: {
      char *text = nullptr;
      RefTranslator *wrapper = get();
      if (wrapper) {
        ScopedMemberCall<RefObj, bool> release(&RefObj::Unref, wrapper);
        u32 ignored;
        // Calls module_text directly and ignores its code. Going through text_by_id would report a
        // failed lookup again and could recurse without end.
        if (_t_zorvs_scanner_ *instance = wrapper->Load())
          text = module_text(instance, qor_errcode_to_event_id(qor_lasterr_code()),
                             interface_language(), &ignored);
      }
      if (text)
        StrPrintf(reason, sizeof reason, "%s", text);
      else
        StrPrintf(reason, sizeof reason, "VELTRA_E: %u", code);
      free(text);
    }
  }
  // A detail from report_record has at most 4095 characters; with "0x", eight digits, the colon
  // and the terminator that makes 4107 bytes.
  char id[4200];
  if (detail && *detail)
    StrPrintf(id, sizeof id, "0x%x:%s", text_id, detail);
  else
    StrPrintf(id, sizeof id, "0x%x", text_id);
  // Written into the thread's buffer first, so the line can still be fetched after it was logged;
  // the next report on this thread overwrites it.
  StrPrintf(unlocalized.line, sizeof unlocalized.line,
            translate_ids("IDUS_ERROR_UNKNOWN_IDS|Cannot localize text (%s): %s"), id, reason);
  unlocalized.taken = false;
  event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, "error", "%s", unlocalized.line);
}

// Reports code for a record: an event parameter record names its event id
// and text; the offsets are checked, the record comes from another process.
void report_record(u32 code, u32 type, const void *data, u32 length) {
  // Stays in place for records that fail the checks below, which are then reported without a
  // usable id and with an empty detail.
  u32 text_id = kNoId;
  char detail[4096] = "";
  _WARNING_LOG_RECORD_HEADER_VER2 h;
  PARAM_STRING block;
  const auto *bytes = static_cast<const char *>(data);
  if (type == 2 && data && length > 27) {
    memcpy(&h, data, sizeof h);
    // The offset is compared with length before the subtraction, which would otherwise wrap to a
    // huge unsigned value and let the copy below read outside the record.
    if (h.header_size == 28 && h.kind == 1 && h.body_offset <= length &&
        length - h.body_offset >= sizeof block) {
      memcpy(&block, bytes + h.body_offset, sizeof block);
      text_id = block.event_id;
      // The block's own size is not relied on: with length 60, body offset 28 and a claimed size
      // of 100, end becomes 60.
      const size_t end = h.body_offset + std::min<size_t>(block.size, length - h.body_offset);
      if (block.string_offset != 0 && block.string_offset <= end - h.body_offset) {
        std::vector<u16> units;
        // Stops at a zero unit or when fewer than two bytes remain. Units are copied with memcpy
        // because the offset may be odd.
        for (size_t at = h.body_offset + block.string_offset; at + 1 < end; at += 2) {
          u16 unit;
          memcpy(&unit, bytes + at, 2);
          if (!unit) break;
          units.push_back(unit);
        }
        units.push_back(0);
        Utf16ToStr(units.data(), detail, sizeof detail);
      }
    }
  }
  report(code, text_id, detail);
}

char *text_by_id(u32 text_id, const u32 *language) {
  RefTranslator *wrapper = get();
  // A missing wrapper or module gives null without a report; only codes returned by the module are
  // logged.
  if (!wrapper) return nullptr;
  ScopedMemberCall<RefObj, bool> release(&RefObj::Unref, wrapper);
  _t_zorvs_scanner_ *instance = wrapper->Load();
  if (!instance) return nullptr;
  u32 result;
  char *text = module_text(instance, text_id, language ? *language : interface_language(), &result);
  if (result != 0) report(result, text_id, nullptr);
  return text;
}

// The instance for the language calls; ends the process without one.
template <typename Call>
void with_language_module(Call call) {
  RefTranslator *wrapper = get();
  _t_zorvs_scanner_ *instance = wrapper ? wrapper->Load() : nullptr;
  if (!instance) {
    event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, "error",
                     "Cannot set language for translator: handle is not initialized");
    abort();
  }
  // The guard can wait until here, because the branch above does not return.
  ScopedMemberCall<RefObj, bool> release(&RefObj::Unref, wrapper);
  call(instance);
}

}  // namespace

std::vector<TranslatorOption> translator_format_options(const TranslatorOption *given) {
  std::vector<TranslatorOption> list;
  bool has_default = false;
  for (const TranslatorOption *o = given; o && o->tag; o++) {
    list.push_back(*o);
    // An entry of tag 3 with value 0 does not count: {3, 0} becomes {3, 0}, {3, 1}, while {3, 2}
    // is left alone. A null list yields just {3, 1}.
    if (o->tag == kDefaultOptionTag && o->value) has_default = true;
  }
  if (!has_default) list.push_back({kDefaultOptionTag, 1});
  list.push_back({0, 0});
  return list;
}

const TranslatorOption *translator_disklog_options(u32 type) {
  return type == 4 || type == 9 ? kUnixOptions : kNoOptions;
}

void translator_install(RefTranslator *wrapper) {
  if (!holder) holder = new RefCounter;
  // Replaces the current wrapper. The renderer hook is set even for a null wrapper; DisklogAlloc
  // then reports kNoTranslator and returns null.
  holder->Set(wrapper);
  DisklogAllocInstall(RefTranslator::DisklogAlloc);
}

void translator_module_create(const char *module_dir, const char *alt_dir) {
  translator_install(new RefTranslator(module_dir, alt_dir));
}

void translator_module_attach(_t_zorvs_scanner_ *instance) {
  translator_install(new RefTranslator(instance));
}

void translator_reload() {
  RefTranslator *wrapper = get();
  if (!wrapper) return;
  ScopedMemberCall<RefObj, bool> release(&RefObj::Unref, wrapper);
  wrapper->Reload();
}

const char *translator_take_unlocalized() {
  if (unlocalized.taken) return nullptr;
  // Marks the line as handed out, so a second call returns null until the next report. The pointer
  // is to the thread's own buffer and must not be freed.
  unlocalized.taken = true;
  return unlocalized.line;
}

char *translator_get_text(u32 text_id) { return text_by_id(text_id, nullptr); }

char *translator_get_text_lang(u32 text_id, u32 language) { return text_by_id(text_id, &language); }

char *translator_get_text_buffer(u32 first, u32 second) {
  RefTranslator *wrapper = get();
  if (!wrapper) return nullptr;
  ScopedMemberCall<RefObj, bool> release(&RefObj::Unref, wrapper);
  _t_zorvs_scanner_ *instance = wrapper->Load();
  if (!instance) return nullptr;
  u64 units = kFirstTextUnits;
  std::vector<u16> buffer(units);
  while (true) {
    // Remembers the capacity offered, since the module overwrites units with the one it wants.
    const u64 asked = units;
    const u32 result = engine_kind_call(instance, MODULE_ID_TRANSLATOR, engine_op_18008, first,
                                        second, static_cast<void *>(buffer.data()),
                                        static_cast<void *>(&units),
                                        const_cast<void *>(static_cast<const void *>(kUnixOptions)));
    if (result == 0) {
      // The text may fill the whole buffer, so a terminator is added before its length is searched
      // for.
      buffer.push_back(0);
      return to_utf8(buffer.data(), std::char_traits<char16_t>::length(
                                        reinterpret_cast<const char16_t *>(buffer.data())));
    }
    // Another round only while the module asks for more, so it cannot
    // keep the loop going.
    if (result != kShort || units <= asked || units > INT_MAX) return nullptr;
    // Each round is larger than the one before, for example 256 units and then 700. The old
    // contents are dropped, as the module writes the text anew.
    buffer.assign(units, 0);
  }
}

u32 RefTranslator::FormatRecord(u32 record_type, const void *record, size_t record_length,
                                u32 *words, void *out, size_t *out_size, const void *options) {
  _t_zorvs_scanner_ *instance = Load();
  if (!instance) return kNoModule;
  // A local copy with the default added; it has to live until the call below returns.
  std::vector<TranslatorOption> list =
      translator_format_options(static_cast<const TranslatorOption *>(options));
  // In and out value: the capacity goes in, the module's size comes out. Without out_size the
  // module is told 0.
  u64 size = out_size ? *out_size : 0;
  const u32 result = engine_kind_call(instance, MODULE_ID_TRANSLATOR, engine_op_18010, record_type,
                                      const_cast<void *>(record),
                                      reinterpret_cast<void *>(record_length),
                                      static_cast<void *>(words), out, static_cast<void *>(&size),
                                      static_cast<void *>(list.data()));
  // Stored on failure as well, so a caller that gets kShort can read the size it needs.
  if (out_size) *out_size = size;
  return result;
}

u32 translator_format_record(void *, u32 record_type, const void *record, size_t record_length,
                             u32 *words, void *out, size_t *out_size, const void *options) {
  RefTranslator *wrapper = get();
  if (!wrapper) return kNoModule;
  ScopedMemberCall<RefObj, bool> release(&RefObj::Unref, wrapper);
  return wrapper->FormatRecord(record_type, record, record_length, words, out, out_size, options);
}

// Tries with 4096 bytes and, if the module answers kShort, once more with the size it asked for. A
// second kShort counts as failure like any other code. Failures are reported with the record's id
// and text where those can be read, and the buffer is freed.
void *RefTranslator::DisklogAlloc(u32 type, u32 message_id, const void *data, u32 data_length) {
  RefTranslator *wrapper = get();
  _t_zorvs_scanner_ *instance = wrapper ? wrapper->Load() : nullptr;
  ScopedMemberCall<RefObj, bool> release(&RefObj::Unref, wrapper);
  if (!instance) {
    report_record(kNoTranslator, type, data, data_length);
    return nullptr;
  }
  size_t size = kFirstRecordSize;
  void *buffer = malloc(size);
  if (!buffer) out_of_memory();
  const TranslatorOption *options = translator_disklog_options(type);
  // Captures by reference, so the second call sees the grown buffer and its new size.
  auto build = [&] {
    return engine_kind_call(instance, MODULE_ID_TRANSLATOR, engine_op_18007, type,
                            const_cast<void *>(data), reinterpret_cast<void *>(u64{data_length}),
                            message_id, buffer, reinterpret_cast<void *>(size),
                            const_cast<void *>(static_cast<const void *>(options)));
  };
  u32 result = build();
  if (result == kShort) {
    // On kShort the module leaves the size it needs in the buffer's first four bytes. An answer of
    // 10300 leads to one retry with 10300 bytes; 4096 or less is given up.
    u32 needed;
    memcpy(&needed, buffer, sizeof needed);
    if (needed <= size) {  // no more room asked for: nothing a second call could change
      report_record(result, type, data, data_length);
      free(buffer);
      return nullptr;
    }
    void *grown = realloc(buffer, needed);
    if (!grown) out_of_memory();
    buffer = grown;
    size = needed;
    result = build();
  }
  if (result != 0) {
    report_record(result, type, data, data_length);
    free(buffer);
    return nullptr;
  }
  return buffer;
}

u16 translator_get_language() {
  // The operation's result is not looked at, so 0 is what callers get if the module writes
  // nothing.
  u16 language = 0;
  with_language_module([&](_t_zorvs_scanner_ *instance) {
    engine_kind_call(instance, MODULE_ID_TRANSLATOR, engine_op_18015,
                     static_cast<void *>(&language), static_cast<void *>(nullptr), 0u);
  });
  return language;
}

void translator_set_language(u16 language) {
  with_language_module([&](_t_zorvs_scanner_ *instance) { module_set_language(instance, language); });
}
