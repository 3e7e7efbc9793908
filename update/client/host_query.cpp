// Questions the update client puts to its host through the host callback.
#include "update/client/update_context.h"

long upd_call_host_callback(const UpdateOptions *options, int query, int code,
                            u32 default_answer, void *arg1, void *arg2, void *arg3) {
  if (!options || !options->callback) return default_answer;
  UpdateQuery record{query, code, default_answer, {arg1, arg2, arg3},
                     {options->run_ids[0], options->run_ids[1]}};
  return options->callback(UPDATE_KIND_QUERY, &record, options->host_data);
}
