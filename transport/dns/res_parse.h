// The DNS reply parser: checks a received message against the request that
// produced it and turns its records into entries of a res_reply.
#pragma once

#include "transport/dns/res_base.h"
#include "transport/dns/res_query.h"
#include "transport/dns/res_reply.h"

enum : int {
  RES_PARSE_MEMORY = -1,
  RES_PARSE_TRUNCATED = -2,   // TC set: ask again over a stream
  RES_PARSE_MALFORMED = -3,
  RES_PARSE_UNHANDLED = -4,   // an answer record of a type not handled
  RES_PARSE_MISMATCH = -5,    // not the answer to this request: keep waiting
};

// >0: ANCOUNT of the message; 0: no entry of the reply's type; else one of
// the codes above. A reply is accepted only with QR set, opcode 0 and one
// question equal to the request's (name without regard to ASCII case, type
// and class), or with no question and no records at all. Whatever was
// linked into the reply stays there on failure; the caller frees it whole.
int res_parse_reply(res_base *r, const u8 *msg, int len, res_request *q, res_reply *reply);

// res_parse_rr flags.
enum : int {
  RES_RR_GLUE = 1,         // an A record becomes a res_rr_host in glue
  RES_RR_SKIP_UNKNOWN = 2, // skip unhandled types instead of failing
  RES_RR_ANSWER = 4,       // the record counts for the reply's expiry and TTL
};

// One resource record at *cursor, whose *remaining bytes are what may be
// read in place; msg and msg_len bound compression pointers. Advances the
// cursor by the bytes the record's fields consume. 0, -1, -3 or -4.
int res_parse_rr(res_base *r, const u8 *msg, int msg_len, const u8 **cursor, int *remaining,
                 res_reply *reply, int flags);

// Expands the name at *cursor into out as dotted text (up to 254
// characters; at most 10 compression pointers). On success the cursor moves
// past the name's bytes in place (past the first pointer if there is one).
// -1 with out terminated where it stood on failure.
int res_expand_name(const res_base *r, const u8 *msg, int msg_len, const u8 **cursor,
                    int *remaining, char out[256]);
