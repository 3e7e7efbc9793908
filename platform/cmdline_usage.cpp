// The usage text, the version line and the common option tail that every
// program's option callback ends in.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/cmdline.h"
#include "platform/event_log.h"
#include "platform/format_check.h"
#include "platform/proc_utils.h"
#include "platform/translate.h"
#include "platform/types.h"

namespace {

constexpr char kProductShortName[] = "trov";
constexpr char kSupportAddress[] = "https://trov.example.org/support";
constexpr char kDefaultUsage[] = "IDUS_USAGE_OPTS|Usage: %s [OPTIONS..]";

const char *base_name(const char *path) {
  if (!path) return "";
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// A program's own usage format stands in for the default line only when it
// reads the same argument, the program name.
const char *usage_format(const cmdline_context *ctx) {
  const char *fallback = translate_ids(kDefaultUsage);
  if (ctx->usage_format && format_same_conversions(ctx->usage_format, fallback))
    return ctx->usage_format;
  return fallback;
}

// Reports a command-line error and ends the process at once.
[[noreturn]] void fail(u32 event_id, const char *arg_name, const char *text) {
  EventLogArg arg(arg_name, text);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &arg);
  _exit(64);
}

}  // namespace

void cmdline_print_version(FILE *stream, const char *program_path) {
  fprintf(stream, "%s (%s) %s\n", program_path ? program_path : "", kProductShortName,
          product_version_get());
}

void cmdline_print_usage(FILE *stream, const cmdline_context *ctx) {
  // translate_ids hands out a translated format only when it reads the
  // default text's arguments.
  fprintf(stream, usage_format(ctx), base_name(ctx->argv ? ctx->argv[0] : nullptr));
  fputc('\n', stream);
  if (ctx->description) fprintf(stream, "%s\n", ctx->description);
  fputc('\n', stream);
  cmdline_print_help(ctx->table, stream);
  if (ctx->after_options) fprintf(stream, "\n%s\n", ctx->after_options);
  fputc('\n', stream);
  fprintf(stream, "%s\n",
          translate_ids("IDUS_COPYRIGHT|Copyright (C) the trov developers. All rights reserved."));
  fprintf(stream, translate_ids("IDUS_BUGREPORT|To report issues, please visit %s"),
          kSupportAddress);
  fputc('\n', stream);
  if (ctx->trailing) fprintf(stream, "\n%s\n", ctx->trailing);
}

void cmdline_handle_common_option(unsigned id, const char *value, const cmdline_context *ctx) {
  switch (id) {
    case 'h':
      cmdline_print_usage(stdout, ctx);
      exit(0);
    case 'v':
      cmdline_print_version(stdout, ctx->argv ? ctx->argv[0] : nullptr);
      exit(0);
    case CMDLINE_ARGUMENT:
      fail(0x15100029, "Arg", value);
    case CMDLINE_UNKNOWN:
      fail(0x1510002A, "Option", value);
    case CMDLINE_MISSING_VALUE:
      fail(0x15100028, "Option", value);
    case CMDLINE_UNEXPECTED_VALUE:
      fail(0x15100027, "Option", value);
    default:
      abort();  // the program's own options never reach the tail
  }
}
