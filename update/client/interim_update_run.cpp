// Interim update run: nothing is fetched, downloaded or installed.
#include "update/client/update_context.h"

int upd_engine_run(UpdateContext *, const UpdateOptions *, int *out_flags) {
  if (out_flags) *out_flags = 0;
  return 12289;
}
