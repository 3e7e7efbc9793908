// Test helpers: a resolver instance with a fixed clock and counting ids,
// and a builder for hand-made DNS messages.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "daemon/legacy/resolver/res_base.h"
#include "platform/types.h"

// A wire-layer resolver whose clock reads `now`.
struct TestResolver {
  res_base base{};
  i64 now = 1000000;

  TestResolver() {
    res_config_init(&base.config);
    base.byte_order = 1;
    base.id_lock = qor_lmutex_create();
    base.next_id = res_counter_id;
    base.clock = {[](void *ctx) { return *static_cast<i64 *>(ctx); }, &now};
  }
  ~TestResolver() {
    res_config_clear(&base.config);
    qor_lmutex_destroy(base.id_lock);
  }
  TestResolver(const TestResolver &) = delete;
  TestResolver &operator=(const TestResolver &) = delete;
  res_base *get() { return &base; }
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
