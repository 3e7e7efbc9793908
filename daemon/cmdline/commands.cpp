// The commands' interim run and their owned arguments.
#include "daemon/cmdline/commands.h"

#include <cstdlib>

#include "platform/event_log.h"
#include "platform/proc_utils.h"

int Command::Run(u8) {
  event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, "error",
                   "%s: commands to a running daemon are not available yet", Name());
  return 1;
}

TextCommand::TextCommand(const char *text) : text(strdup_or_abort(text)) {}

TextCommand::~TextCommand() { free(text); }
