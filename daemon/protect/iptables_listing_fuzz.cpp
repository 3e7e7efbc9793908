// Fuzz target: any captured iptables-save output parses, and every part of
// the listing stays readable until it is freed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "daemon/protect/iptables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  buffer *text = BufferNew(size);
  BufferAppend(text, data, size);
  iptables_listing *listing = iptables_listing_parse(text);
  size_t total = 0;
  for (const iptables_table *t = listing->tables; t; t = t->next) {
    total += strlen(t->name);
    for (const iptables_chain *c = t->chains; c; c = c->next)
      total += strlen(c->name) + strlen(c->policy) + static_cast<size_t>(c->packets != c->bytes);
    for (const iptables_rule *r = t->rules; r; r = r->next)
      total += strlen(r->text) + (r->chain ? strlen(r->chain) : 0) +
               (r->target ? strlen(r->target) : 0);
  }
  iptables_listing_free(listing);
  BufferFree(text);
  return total == SIZE_MAX;
}
