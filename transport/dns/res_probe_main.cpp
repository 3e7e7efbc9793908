// A probe for cross-checking the wire layer against another implementation:
//   res_probe query NAME TYPE      prints the built query as hex
//   res_probe parse NAME TYPE ID   parses a reply from stdin, prints records
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/dns/res_parse.h"

namespace {

void print_ipv4(const char *label, const char *name, u32 address) {
  printf("%s%s%s %u.%u.%u.%u\n", label, name ? " " : "", name ? name : "", address >> 24,
         (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

// Walks the lists directly, because res_reply_first serves only the question's own type and never
// SOA or glue. Output is grouped by type, not in message order, so a comparison has to allow for
// that.
void print_records(const res_reply *reply) {
  for (const res_rr_a *e = reply->a.first; e; e = e->next) print_ipv4("A", nullptr, e->address);
  // Each half is padded to 16 digits, so leading zeros survive and the address is always 32
  // digits.
  for (const res_rr_aaaa *e = reply->aaaa.first; e; e = e->next)
    printf("AAAA %016llx%016llx\n", static_cast<unsigned long long>(e->high),
           static_cast<unsigned long long>(e->low));
  for (const res_rr_mx *e = reply->mx.first; e; e = e->next)
    printf("MX %u %s\n", e->preference, e->exchange);
  for (const res_rr_ns *e = reply->ns.first; e; e = e->next)
    printf("NS %s %s\n", e->owner, e->target);
  for (const res_rr_soa *e = reply->soa.first; e; e = e->next)
    printf("SOA %s %s %u %u %u %u %u\n", e->mname, e->rname, e->serial, e->refresh, e->retry,
           e->expire, e->minimum);
  for (const res_rr_ptr *e = reply->ptr.first; e; e = e->next) printf("PTR %s\n", e->name);
  for (const res_rr_txt *e = reply->txt.first; e; e = e->next) {
    printf("TXT ");
    // Hex keeps NUL and newline bytes visible. The cast to u8 stops a signed char such as 0xFF
    // from printing as ffffffff.
    for (u32 i = 0; i < e->length; ++i) printf("%02x", static_cast<u8>(e->text[i]));
    printf("\n");
  }
  for (const res_rr_host *e = reply->glue.first; e; e = e->next)
    print_ipv4("GLUE", e->name, e->address);
}

}  // namespace

int main(int argc, char **argv) {
  // Three arguments are enough for a query; the fourth that parse needs is checked at its own
  // branch.
  if (argc < 4) return 2;
  res_base *r = res_create(nullptr, nullptr, 0);
  if (!r) return 1;
  // The counting source replaces random ids so that the printed query can be compared between
  // runs.
  r->next_id = res_counter_id;
  res_request *q = res_request_new();
  // The type is read as a number, so 15 asks for MX, while a word such as "mx" becomes 0. The
  // class is fixed at 1, Internet.
  res_request_init(q, static_cast<u16>(atoi(argv[3])), 1, argv[2]);
  int status = 0;
  if (strcmp(argv[1], "query") == 0) {
    if (res_build_query(r, q, nullptr, nullptr, 0, 0) == 0) {
      for (u32 i = 0; i < q->length; ++i) printf("%02x", q->message[i]);
      printf("\n");
    } else {
      status = 1;
    }
  } else if (strcmp(argv[1], "parse") == 0 && argc >= 5) {
    // Set after the init, which zeroes the id. The request checks ids, so the reply must carry
    // this one.
    q->id = static_cast<u32>(atoi(argv[4]));
    std::vector<u8> msg;
    u8 chunk[4096];
    // Signed, so that -1 from a failed read ends the loop just as 0 at end of input does.
    ssize_t n;
    while ((n = read(0, chunk, sizeof chunk)) > 0) msg.insert(msg.end(), chunk, chunk + n);
    res_reply *reply = res_reply_new();
    // The parse runs before the next line because it fills q->rcode. A refused reply is shown by
    // rc alone and leaves the exit status at 0.
    printf("rc %d\n", res_parse_reply(r, msg.data(), static_cast<int>(msg.size()), q, reply));
    printf("rcode %d\n", q->rcode);
    print_records(reply);
    res_reply_free(reply);
  } else {
    // An unknown command, or parse without an ID, still falls through to the two frees below.
    status = 2;
  }
  res_request_free(q);
  res_free(r);
  return status;
}
