// Feeds arbitrary messages to the reply parser. The request echoes the
// message's own question when it has one, so the record parsing behind the
// question check is reached too.
#include <cstring>

#include "transport/dns/res_parse.h"

static void parse_once(res_base *r, const u8 *data, int size, res_request *q) {
  res_reply *reply = res_reply_new();
  res_parse_reply(r, data, size, q, reply);
  res_reply_free(reply);
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size > 65535) return 0;
  const int len = static_cast<int>(size);
  res_base r{};
  r.config.default_ttl = 600;
  r.byte_order = 1;

  res_request q{};
  res_request_init(&q, 1, 1, "a.example");
  q.check_id = 0;
  parse_once(&r, data, len, &q);

  if (size > 12) {
    const u8 *p = data + 12;
    int left = len - 12;
    char name[256];
    if (res_expand_name(&r, data, len, &p, &left, name) == 0 && left >= 4) {
      res_request_init(&q, static_cast<u16>(p[0] << 8 | p[1]), static_cast<u16>(p[2] << 8 | p[3]),
                       name);
      q.check_id = 1;
      q.id = static_cast<u32>(data[0] << 8 | data[1]);
      parse_once(&r, data, len, &q);
    }
  }
  return 0;
}
