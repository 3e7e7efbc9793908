// Query records and the building of query messages.
#include "transport/dns/res_query.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Allocated with calloc, so it must be released through res_request_free and never with delete.
res_request *res_request_new() {
  auto *q = static_cast<res_request *>(calloc(1, sizeof(res_request)));
  if (!q) return nullptr;
  q->check_id = 1;
  q->rcode = -1;
  return q;
}

int res_request_init(res_request *q, u16 type, u16 qclass, const char *name) {
  if (!q || !name) return -1;
  q->id = 0;
  q->check_id = 1;
  q->type = type;
  q->qclass = qclass;
  q->message = nullptr;
  q->length = 0;
  // At most 255 bytes are copied, leaving room for the terminator. A cut name is still over 253
  // bytes, so res_build_query refuses it rather than asking for a shortened name.
  const size_t len = strnlen(name, sizeof q->name - 1);
  memcpy(q->name, name, len);
  q->name[len] = '\0';
  return 0;
}

void res_request_free(res_request *q) {
  if (!q) return;
  free(q->message);
  free(q);
}

// Reversal is its own inverse, so the same call serves reading and writing. With the flag set, the
// value 1 held as bytes 01 00 becomes 00 01.
void res_swap(const res_base *r, void *p, int n) {
  if (!r->byte_order || n <= 1) return;
  auto *bytes = static_cast<u8 *>(p);
  std::reverse(bytes, bytes + n);
}

int res_read_id(const res_base *r, const u8 *message, int length, u32 *id) {
  if (!id || !message || length < 2) return -1;
  // Copied into a u16 because the message may not be aligned; widening it afterwards leaves the
  // upper half of *id zero.
  u16 value;
  memcpy(&value, message, 2);
  res_swap(r, &value, 2);
  *id = value;
  return 0;
}

// A length byte above 63 would read as a compression pointer, so labels
// and names are held to the wire limits before anything is built.
static bool res_name_valid(const char *name, size_t len) {
  if (len == 0 || len > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < len; ++i) {
    if (name[i] != '.') {
      if (++label > 63) return false;
      continue;
    }
    // A dot with no bytes since the last one means an empty label, as at the start of ".a" or the
    // second dot of "a..b". A trailing dot is caught by the final return.
    if (label == 0) return false;
    label = 0;
  }
  return label > 0;
}

// Swaps its own copy of the value, and memcpy allows odd addresses such as the type field after a
// name.
static void res_put16(const res_base *r, u8 *at, u16 value) {
  res_swap(r, &value, 2);
  memcpy(at, &value, 2);
}

int res_build_query(res_base *r, res_request *q, u8 **message, u16 *length, int,
                    int no_recursion) {
  if (!q) return -1;
  const size_t name_len = strlen(q->name);
  if (!res_name_valid(q->name, name_len)) return -1;
  // 12 header bytes, the name, one extra length byte, the closing zero and 4 bytes of type and
  // class. "ab.cd" gives 5 + 18 = 23, and the longest name 271, so u16 suffices.
  const u16 size = static_cast<u16>(name_len + 18);
  // Zero-filled memory supplies what is never written: the other three counts, the second flags
  // byte and the zero ending the name.
  u8 *msg = static_cast<u8 *>(calloc(size, 1));
  if (!msg) return -1;

  // Taken only after the name check and the allocation, so a refused query uses up no id.
  const u16 id = r->next_id ? r->next_id(r) : res_random_id(r);
  q->id = id;
  res_put16(r, msg, id);
  // Bit 0 of this byte is the recursion-desired flag.
  msg[2] = no_recursion ? 0 : 0x01;
  res_put16(r, msg + 4, 1);

  // Each label gets a length byte in place of its dot: "ab.cd" becomes 2 a b 2 c d.
  u8 *out = msg + 12;
  const char *label = q->name;
  while (true) {
    const char *dot = strchr(label, '.');
    const size_t n = dot ? static_cast<size_t>(dot - label) : strlen(label);
    *out++ = static_cast<u8>(n);
    memcpy(out, label, n);
    out += n;
    if (!dot) break;
    label = dot + 1;
  }
  res_put16(r, msg + size - 4, q->type);
  res_put16(r, msg + size - 2, q->qclass);

  // The old message is released only once the new one is complete, so a failed build leaves it
  // intact. Pointers handed out by an earlier build end here.
  free(q->message);
  q->message = msg;
  q->length = size;
  // The caller borrows this pointer; q still owns and frees it.
  if (message) *message = msg;
  if (length) *length = size;
  return 0;
}
