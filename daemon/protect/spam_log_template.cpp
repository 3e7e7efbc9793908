// The antispam summary's template observer and its placeholder names.
#include "daemon/protect/spam_log_template.h"

#include <cstdlib>
#include <cstring>

#include "daemon/protect/config_observers.h"
#include "daemon/settings/json_path.h"
#include "engine/translate/translator.h"
#include "platform/components.h"

namespace {

// Keeps one reference-counted snapshot of the antispam template in ce_spamlog, bound to this path
// between attach and release. Constructing a snapshot copies the configured text and parses the
// placeholder list that fits the install type. Readers borrow the current snapshot through
// spam_log_template_get.
constexpr char kPath[] = "daemon.settings.global_scanner.antispam";
constexpr u32 kNamesWithAntispam = 0x20009;
constexpr u32 kNamesWithoutAntispam = 0x2002B;
constexpr u32 kNamesLanguage = 1033;

CERefCounter<CESpamLogTemplate> *ce_spamlog = nullptr;

const u32 *process_params() {
  // Computed on the first call; being static, the block outlives every snapshot that stores a
  // pointer to it.
  static const u32 params[2] = {2, itype_has_antispam(1) ? 1u : 0u};
  return params;
}

std::string lower_ascii(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

CESpamLogTemplate::CESpamLogTemplate(const char *path)
    : CEJsonPathObserver(path), params_(process_params()) {
  has_names_ = parse_name_list(params_[1] ? kNamesWithAntispam : kNamesWithoutAntispam, &names_);
  const char *text = nullptr;
  json_get_string_checked(Value(), &text);
  // A longer text is cut to 2047 characters, always terminated.
  snprintf(template_, sizeof template_, "%s", text);
}

bool parse_name_list(u32 text_id, std::vector<std::string> *names) {
  names->clear();
  char *text = translator_get_text_lang(text_id, kNamesLanguage);
  if (!text) return false;
  // Splits text in place, overwriting each comma with a terminator.
  for (char *entry = text; entry;) {
    char *comma = strchr(entry, ',');
    if (comma) *comma = '\0';
    std::string name(entry);
    // Cuts at the last equals sign: "Time=1,,Host" yields "time" and "host", while "a=b=3" keeps
    // "a=b".
    const size_t equals = name.rfind('=');
    if (equals != std::string::npos) name.resize(equals);
    if (!name.empty()) names->push_back(lower_ascii(name));
    entry = comma ? comma + 1 : nullptr;
  }
  free(text);
  return true;
}

CESpamLogTemplate *spam_log_template_get() { return ce_spamlog ? ce_spamlog->Get() : nullptr; }

void ce_spamlog_attach() { ce_observer_attach(&ce_spamlog, kPath); }
void ce_spamlog_release() { ce_observer_release(&ce_spamlog); }
