// The interface language: the row whose locale the message catalogue names.
#include <atomic>

#include "platform/event_log.h"
#include "platform/language_table.h"
#include "platform/translate.h"

const language_row *current_language_entry() {
  const char *locale = translate_ids("IDUS_LANG|en");
  if (const language_row *row = LangFindByLocale(locale)) return row;
  // A catalogue naming a language we have no row for must not stop the
  // program: report it once per text and carry on in English.
  static std::atomic<const char *> reported{nullptr};
  if (reported.exchange(locale) != locale)
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, nullptr,
                     translate_ids("IDUS_LANG_UNKNOWN|Unknown interface language %s, using en"),
                     locale);
  return LangFindByLocale("en");
}
