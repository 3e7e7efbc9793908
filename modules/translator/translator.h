// The translation companion (module kind 18): the interface language, the
// texts of the product's error event ids, and event records rendered as rows
// or text lines. A buffer that is too short gets 18002 with the size needed.
#pragma once

#include "modules/confeng/module_string.h"

enum : uint32_t {
  TRANSLATOR_KIND = 18,
  TRANSLATOR_OP_SET_LANGUAGE = 18000,  // (u16 language)
  TRANSLATOR_OP_LOG_TEXT = 18006,      // (u32 log id, u32 number, u16 *out, u32 *units)
  TRANSLATOR_OP_BUILD_RECORD = 18007,  // (u32 type, data, u32 length, u32 format, out, u64 size, options)
  TRANSLATOR_OP_NUMBER_TEXT = 18008,   // (u32 first, u32 second, u16 *out, u64 *units, options)
  TRANSLATOR_OP_RENDER = 18010,        // (u32 type, record, u64 length, u32 *words, out, u64 *size, options)
  TRANSLATOR_OP_GET_LANGUAGE = 18015,  // (u16 *language)
  TRANSLATOR_OP_TEXT = 18017,          // (u32 id, u32 language, u32 1, ModuleString<u16> *text)
  TRANSLATOR_E_SHORT = 18002,
  TRANSLATOR_E_NOT_FOUND = 18003,
  TRANSLATOR_DEFAULT_LANGUAGE = 0x409,
  TRANSLATOR_RECORD_EVENT = 2,
  TRANSLATOR_FORMAT_ROWS = 1,
};

// An option list entry; the list ends with tag 0.
struct TranslatorOption {
  uint32_t tag;
  uint64_t value;
};

extern "C" {
uint32_t MODULE_ABI module_companion_open(uint32_t kind, uint32_t flags,
                                          const uint16_t *module_dir, HostCallback callback,
                                          void **handle_out);
uint32_t MODULE_ABI module_companion_operation(uint32_t code, __builtin_ms_va_list args);
}
