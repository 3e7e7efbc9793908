// The scan-cache records the companion keeps from the host's system
// information: only the two cache tags, in the host's order; a record that
// runs past the end stops the walk; a failing host keeps the earlier
// records; the test-only read reports the size it needs.
#include "modules/scanner/vmcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A fake host serves the bytes in g_info, or fails with g_failure when that is non-zero, and the
// tests drive a refresh through it and read the kept records back. These globals and the module's
// own store outlive a single test, so a case sets g_info before it refreshes, and the failure test
// puts g_failure back to 0.
std::vector<uint8_t> g_info;
uint32_t g_failure = 0;

// The Microsoft-ABI va_list builtins must match the calling convention of this function, and the
// two pointers are taken in the order the caller passes them, buffer first.
uint32_t MODULE_ABI fake_host(uint32_t service, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, service);
  auto *out = __builtin_va_arg(args, uint8_t *);
  auto *size = __builtin_va_arg(args, uint64_t *);
  __builtin_ms_va_end(args);
  if (service != SCANNER_HOST_SYSTEM_INFO) return 7000;
  if (g_failure) return g_failure;
  // The capacity is saved before *size is overwritten; otherwise the size probe, which passes 0,
  // would look large enough.
  const uint64_t asked = *size;
  *size = g_info.size();
  if (asked < g_info.size()) return 7009;
  if (out && !g_info.empty()) memcpy(out, g_info.data(), g_info.size());
  return 0;
}

std::vector<uint8_t> record(uint32_t tag, std::vector<uint8_t> payload) {
  const uint32_t header[2] = {tag, static_cast<uint32_t>(payload.size())};
  std::vector<uint8_t> r(sizeof header + payload.size());
  memcpy(r.data(), header, sizeof header);
  if (!payload.empty()) memcpy(r.data() + sizeof header, payload.data(), payload.size());
  return r;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Reads in two steps: the first call has no room and only reports the size, the second fills a
// buffer of exactly that size.
std::vector<uint8_t> kept() {
  uint64_t size = 0;
  scanner_vmcache_records(nullptr, 0, &size);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(scanner_vmcache_records(out.data(), out.size(), &size), 0u);
  return out;
}

TEST(ScannerVmcache, KeepsTheCacheRecordsOfTheHostsSystemInformation) {
  const auto servers = record(SCANNER_TAG_VMCACHE_SERVERS, {'h', 0, 0, 0});
  const auto key = record(SCANNER_TAG_VMCACHE_KEY, {'k', 0});
  const auto other = record(339680, {7, 4, 0, 0});
  struct Case {
    const char *what;
    std::vector<uint8_t> info;
    std::vector<uint8_t> kept;
  };
  // The header still claims 4 payload bytes but only 3 follow, so the record needs 12 bytes where
  // 11 remain.
  std::vector<uint8_t> cut = record(SCANNER_TAG_VMCACHE_KEY, {1, 2, 3, 4});
  cut.resize(cut.size() - 1);
  const Case cases[] = {
      {"both among others", joined({other, servers, other, key}), joined({servers, key})},
      {"none", joined({other}), {}},
      {"an empty key record", joined({servers, record(SCANNER_TAG_VMCACHE_KEY, {})}),
       joined({servers, record(SCANNER_TAG_VMCACHE_KEY, {})})},
      {"a record past the end stops the walk", joined({servers, cut}), servers},
      {"a header cut short", joined({key, {1, 2, 3}}), key},
      {"nothing at all", {}, {}},
  };
  // The store carries over from case to case, so "none", coming after a case that kept two
  // records, also shows that a refresh drops the old ones.
  for (const Case &c : cases) {
    g_info = c.info;
    EXPECT_EQ(scanner_vmcache_changed(fake_host), 0u) << c.what;
    EXPECT_EQ(kept(), c.kept) << c.what;
  }
}

TEST(ScannerVmcache, AFailingHostKeepsTheEarlierRecordsAndTheReadTellsItsSize) {
  const auto key = record(SCANNER_TAG_VMCACHE_KEY, {'k', 0, 'y', 0});
  g_info = key;
  ASSERT_EQ(scanner_vmcache_changed(fake_host), 0u);
  g_failure = 8000;
  EXPECT_EQ(scanner_vmcache_changed(fake_host), 8000u);
  g_failure = 0;
  EXPECT_EQ(kept(), key);
  EXPECT_EQ(scanner_vmcache_changed(nullptr), 7010u);

  uint64_t size = 0;
  uint8_t small[4];
  // The kept record takes 8 + 4 = 12 bytes, so a 4-byte buffer is refused while the size is still
  // reported.
  EXPECT_EQ(scanner_vmcache_records(small, sizeof small, &size), 7009u);
  EXPECT_EQ(size, key.size());
  EXPECT_EQ(scanner_vmcache_records(small, sizeof small, nullptr), 7010u);
}

}  // namespace
