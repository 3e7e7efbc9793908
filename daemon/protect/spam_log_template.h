// The antispam summary's template: the snapshot of
// "daemon.settings.global_scanner.antispam" (a text of at most 2047
// characters) with the placeholder names the translation module gives for
// the columns of an antispam record, time first, and the parameter block
// handed to the record conversion.
#pragma once

#include <string>
#include <vector>

#include "daemon/config/ce_observer.h"
#include "platform/types.h"

class CESpamLogTemplate : public CEJsonPathObserver {
 public:
  // A value that is not a text ends the process, as the settings schema
  // guarantees one.
  explicit CESpamLogTemplate(const char *path);

  const char *Template() const { return template_; }
  // None when the translation module has no list.
  const std::vector<std::string> *Names() const { return has_names_ ? &names_ : nullptr; }
  // {2, whether the install type offers antispam}, taken once per process.
  const u32 *Params() const { return params_; }

 private:
  char template_[2048];
  std::vector<std::string> names_;
  bool has_names_ = false;
  const u32 *params_;
};

// The names of translation text id (language 1033): the comma-separated
// entries, each "name" or "name=number", as lower-case names; empty entries
// are skipped. False when the module has no such text.
bool parse_name_list(u32 text_id, std::vector<std::string> *names);

// The current snapshot with a reference for the caller (Unref it), or none
// while there is no observer.
CESpamLogTemplate *spam_log_template_get();
