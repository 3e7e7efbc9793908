// The calling thread's refusal text. A plain buffer: the companion may be
// unloaded while the thread lives on.
#include "modules/confeng/refusal.h"

char *confeng_last_refusal() {
  static thread_local char reason[kRefusalSize];
  return reason;
}
