// Interim update context: none can be created, so no host ever holds one
// and every operation answers as it does without a context.
#include "update/client/update_context.h"

UpdateContext *upd_engine_create(const char *, const char *, const char *, const char *, int) {
  return nullptr;
}

void upd_engine_destroy(UpdateContext *) {}

int upd_engine_run(UpdateContext *, const UpdateOptions *, int *out_flags) {
  if (out_flags) *out_flags = 0;
  return 12289;
}

void upd_engine_cancel(UpdateContext *) {}
