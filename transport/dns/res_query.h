// Outgoing DNS query messages (a header and one question) and the byte-order
// routine every wire field of the resolver goes through.
#pragma once

#include "transport/dns/res_base.h"
#include "platform/types.h"

struct res_request {
  u32 id;          // query id of the message (low 16 bits)
  u32 check_id;    // 1: a reply must carry id
  char name[256];  // the question name, dotted, without a trailing dot
  u16 type;
  u16 qclass;
  u8 *message;     // the built message, owned
  u32 length;
  i32 rcode;       // RCODE of the accepted reply; -1 until a header was read
};

// A zeroed request with check_id 1 and rcode -1, or NULL.
res_request *res_request_new();
// -1 for a NULL request or name; else resets the question (rcode is kept).
int res_request_init(res_request *q, u16 type, u16 qclass, const char *name);
void res_request_free(res_request *q);

// Builds the message for q with the next id of the resolver's id source and
// keeps it in q; message and length, when given, receive it too. -1 when q
// is NULL, memory runs out, or the name is not a valid host name: empty, an
// empty label (a trailing dot included), a label over 63 bytes or a name
// over 253 bytes. Nothing is built then.
int res_build_query(res_base *r, res_request *q, u8 **message, u16 *length, int unused,
                    int no_recursion);

// Reverses the n bytes at p when the resolver's byte-order flag is set.
void res_swap(const res_base *r, void *p, int n);
// The first two bytes in host order; -1 for a short or missing message.
int res_read_id(const res_base *r, const u8 *message, int length, u32 *id);
