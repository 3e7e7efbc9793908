// The option collector, which turns generic long options into variables, and
// the parser of command lines that know only the common options.
#include <cstdlib>
#include <cstring>

#include "platform/cmdline.h"
#include "platform/oom.h"
#include "platform/str.h"
#include "platform/translate.h"
#include "platform/variable.h"

namespace {

variable *option_variable(const cmdline_option *row, const char *value) {
  const char *name = row->long_name;
  if (row->value_name) {
    if (!value) return VariableNewString(name, nullptr, 1);  // an optional value left out
    char *copy = StrDup(value);
    if (!copy) qor_out_of_memory();
    return VariableNewString(name, copy, 0);
  }
  int on = 1;
  if (strncmp(name, "no-", 3) == 0) {
    name += 3;
    on = 0;
  }
  int *number = VariableAllocInt(on);
  if (!number) qor_out_of_memory();
  return VariableNewBool(name, number, 0);
}

}  // namespace

void cmdline_collect_option(unsigned id, const cmdline_option *row, const char *value,
                            void *context) {
  auto *ctx = static_cast<cmdline_context *>(context);
  if (id == 0 && row) {
    // Only tables that carry generic options have id-0 rows, and those
    // come with a list for them.
    if (!ctx->variables) abort();
    variable *var = option_variable(row, value);
    if (!var) qor_out_of_memory();
    ListAppend(ctx->variables, var);
    return;
  }
  if (id == CMDLINE_ARGUMENT && ctx->arguments) {
    char *copy = StrDup(value);
    if (!copy) qor_out_of_memory();
    ListAppend(ctx->arguments, copy);
    return;
  }
  cmdline_handle_common_option(id, value, ctx);
}

void cmdline_parse_common(int argc, char **argv, const char *description, const char *after_options,
                          const char *trailing) {
  const cmdline_option table[] = {
      {0, nullptr, nullptr, translate_ids("IDUS_LABEL_COMMON_OPTIONS|Common options:")},
      {'h', "help", nullptr, translate_ids("IDUS_CMDL_HELP|show help and quit")},
      {'v', "version", nullptr,
       translate_ids("IDUS_CMDL_VERSION|show version information and quit")},
      {0, nullptr, nullptr, nullptr},
  };
  cmdline_context ctx{argc,          argv,     table,   nullptr, description,
                      after_options, trailing, nullptr, nullptr};
  cmdline_parse(argc, argv, table, cmdline_collect_option, &ctx);
}
