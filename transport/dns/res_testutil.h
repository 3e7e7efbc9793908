// Test helpers: a resolver instance with a fixed clock and counting ids,
// and a builder for hand-made DNS messages.
#pragma once

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "transport/dns/res_base.h"
#include "platform/types.h"

// A resolver instance whose clock reads `now` and whose ids count down.
struct TestResolver {
  res_base *r;
  i64 now = 1000000;

  explicit TestResolver(const res_config *config = nullptr, const void *servers = nullptr,
                        size_t size = 0)
      : r(res_create(config, servers, size)) {
    if (!r) abort();
    r->next_id = res_counter_id;
    r->clock = {[](void *ctx) { return *static_cast<i64 *>(ctx); }, &now};
  }
  ~TestResolver() { res_free(r); }
  TestResolver(const TestResolver &) = delete;
  TestResolver &operator=(const TestResolver &) = delete;
  res_base *get() { return r; }
};

// Appends big-endian fields, names as labels, and compression pointers.
struct Wire {
  std::vector<u8> bytes;

  Wire &u8_(unsigned v) {
    bytes.push_back(static_cast<u8>(v));
    return *this;
  }
  Wire &u16_(unsigned v) { return u8_(v >> 8).u8_(v & 0xFF); }
  Wire &u32_(u32 v) { return u16_(v >> 16).u16_(v & 0xFFFF); }
  Wire &raw(const std::string &s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // Labels of a dotted name, then the root byte unless pointer follows.
  Wire &labels(const std::string &dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      u8_(static_cast<unsigned>(dot - start)).raw(dotted.substr(start, dot - start));
      start = dot + 1;
    }
    return *this;
  }
  Wire &name(const std::string &dotted) { return labels(dotted).u8_(0); }
  Wire &pointer(unsigned offset) { return u16_(0xC000 | offset); }
  Wire &header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
    return u16_(id).u16_(flags).u16_(qd).u16_(an).u16_(ns).u16_(ar);
  }
  Wire &question(const std::string &dotted, unsigned type, unsigned qclass = 1) {
    return name(dotted).u16_(type).u16_(qclass);
  }
  // A record header for the name at the question (offset 12).
  Wire &rr(unsigned type, u32 ttl, unsigned rdlength) {
    return pointer(12).u16_(type).u16_(1).u32_(ttl).u16_(rdlength);
  }
  size_t size() const { return bytes.size(); }
  const u8 *data() const { return bytes.data(); }
};

// Socket-address lists in the resolver's input format.
struct AddrList {
  std::vector<u8> bytes = std::vector<u8>(4, 0);

  AddrList &entry(u16 family, const std::vector<u8> &address, u16 l = 0) {
    const bool v6 = family == 23;
    if (l == 0) l = v6 ? 24 : 12;
    std::vector<u8> e(static_cast<size_t>(l) + 4, 0);
    memcpy(e.data(), &l, 2);
    memcpy(e.data() + 2, &family, 2);
    const size_t at = v6 ? 10 : 6;
    for (size_t i = 0; i < address.size() && at + i < e.size(); ++i) e[at + i] = address[i];
    bytes.insert(bytes.end(), e.begin(), e.end());
    u32 count;
    memcpy(&count, bytes.data(), 4);
    ++count;
    memcpy(bytes.data(), &count, 4);
    return *this;
  }
  AddrList &ipv4(u8 a, u8 b, u8 c, u8 d) { return entry(2, {a, b, c, d}); }
  AddrList &ipv6(const std::vector<u8> &address) { return entry(23, address); }
  const void *data() const { return bytes.data(); }
  size_t size() const { return bytes.size(); }
};
