// Feeds datagrams to the scan-cache handler. The first input byte picks
// whether the datagram gets a valid signature, so the fuzzer also reaches
// the store behind the signature check.
#include <cstring>

#include "scache/hmac_sha1.h"
#include "scache/logging.h"
#include "scache/udp_server.h"

namespace {

class NullLogger : public ScanCache::Logger {
 public:
  void Write(const char *, size_t) override {}
  void Flush() override {}
};

const u8 kKey[] = {'f', 0, 'u', 0, 'z', 0};

struct Harness {
  Harness() : server(8, kKey, sizeof kKey) {
    ScanCache::logging.SetLogger(new NullLogger);
    ScanCache::logging.SetLevel(ScanCache::kLogDebug);
    const u8 loopback[4] = {127, 0, 0, 1};
    sender = qor_sockaddr_create(loopback, 9, QOR_AF_INET | QOR_SOCK_DGRAM);
  }
  ScanCache::Server server;
  _qor_sockaddr_t_ *sender;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static Harness h;
  if (size == 0) return 0;
  const bool sign = data[0] & 1;
  u8 datagram[ScanCache::kMaxDatagramSize];
  size_t length = size - 1 < sizeof datagram ? size - 1 : sizeof datagram;
  memcpy(datagram, data + 1, length);
  if (sign && length >= ScanCache::kRequestHeadSize) {
    hmac_sha1(kKey, sizeof kKey, datagram, length - 20, datagram + length - 20, 20);
  }

  ScanCache::Server &s = h.server;
  const u32 before =
      s.hmac_error() + s.message_error() + s.store().search_total() + s.store().insert_total();
  s.HandleDatagram(datagram, length, h.sender);
  const u32 after =
      s.hmac_error() + s.message_error() + s.store().search_total() + s.store().insert_total();
  // Every datagram is counted exactly once, as an error or as a request.
  if (after != before + 1) __builtin_trap();
  if (s.store().data_count() > s.store().capacity()) __builtin_trap();
  if ((s.store().data_count() != 0) != (s.store().NextVictim() != nullptr)) __builtin_trap();
  return 0;
}
