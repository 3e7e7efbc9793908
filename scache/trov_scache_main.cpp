// trov_scache: the scan-cache server program. So far it answers its command
// line; serving follows once the daemon connection exists.
#include "platform/accounts.h"
#include "platform/app_startup.h"
#include "platform/cmdline.h"
#include "platform/translate.h"

namespace {

// Every option of this program is a common one.
void on_option(unsigned id, const cmdline_option *, const char *value, void *context) {
  cmdline_handle_common_option(id, value, static_cast<const cmdline_context *>(context));
}

}  // namespace

int main(int argc, char **argv) {
  drop_to_real_identity();
  app_startup(argv[0], 1, 1, "", nullptr, 0);
  const cmdline_option options[] = {
      {0, nullptr, nullptr, translate_ids("IDUS_LABEL_COMMON_OPTIONS|Common options:")},
      {'h', "help", nullptr, translate_ids("IDUS_CMDL_HELP|show help and quit")},
      {'v', "version", nullptr,
       translate_ids("IDUS_CMDL_VERSION|show version information and quit")},
      {0, nullptr, nullptr, nullptr},
  };
  cmdline_context ctx{argc,
                      argv,
                      options,
                      nullptr,
                      translate_ids("IDUS_SCACHE_DESC|${ProductName} Scan Cache"),
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr};
  cmdline_parse(argc, argv, options, on_option, &ctx);
  return 0;
}
