// The translation-module wrapper (module kind 18): texts known by number,
// records rendered as text, the interface language, and the renderer the
// event log uses. Each function takes its own reference to the installed
// wrapper, loads the module once and calls one operation; module errors are
// logged and turn into none. With no translator installed every function
// behaves as with one whose module cannot be loaded.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/modules/ref_module.h"
#include "modules/translator/translator.h"
#include "platform/list.h"

class RefTranslator : public RefModule {
 public:
  RefTranslator(const char *dir, const char *alt_dir)
      : RefModule(MODULE_ID_TRANSLATOR, dir, alt_dir) {}
  explicit RefTranslator(_t_zorvs_scanner_ *instance) : RefModule(instance) {}

  // Operation 18010 with the option list, (3, 1) added when it has no entry
  // of tag 3 with a nonzero value: 7000 without a module.
  u32 FormatRecord(u32 record_type, const void *record, size_t record_length, u32 *words, void *out,
                   size_t *out_size, const void *options);
  // A record built by the module (free() it; its first u32 is its size),
  // or none. The event log calls it with type 2 and format 1 for the rows of
  // an event record.
  static void *DisklogAlloc(u32 type, u32 message_id, const void *data, u32 data_length);
};

// The option list FormatRecord hands the module for given (terminated).
std::vector<TranslatorOption> translator_format_options(const TranslatorOption *given);
// The option list DisklogAlloc hands the module for a record type.
const TranslatorOption *translator_disklog_options(u32 type);

void translator_module_create(const char *module_dir, const char *alt_dir);
void translator_module_attach(_t_zorvs_scanner_ *instance);
// Installs wrapper (taking over its reference) and makes DisklogAlloc the
// event log's renderer.
void translator_install(RefTranslator *wrapper);
void translator_reload();

// The "Cannot localize text" line the translator last reported on this
// thread, once, or none: a thread whose own events reach standard error
// only writes it where the text it could not render should have gone.
const char *translator_take_unlocalized();

// UTF-8 texts (free() them) or none.
char *translator_get_text(u32 text_id);
char *translator_get_text_lang(u32 text_id, u32 language);
char *translator_get_text_buffer(u32 first, u32 second);
u32 translator_format_record(void *ignored, u32 record_type, const void *record,
                             size_t record_length, u32 *words, void *out, size_t *out_size,
                             const void *options);
// Both end the process when no module can be loaded.
u16 translator_get_language();
void translator_set_language(u16 language);

// A name-value item of parse_name_value_list's list.
struct name_value_item {
  int value;
  char *name;
};
// "name=value,name,..." into a list of name_value_item, or none for a
// text without an end inside length (0: strlen + 1) or out of memory.
struct_list *parse_name_value_list(const char *text, size_t length);
