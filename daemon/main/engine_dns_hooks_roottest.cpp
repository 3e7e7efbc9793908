// The engine's DNS hooks over resolver configurations written into the
// sandbox's private /etc: the size protocol, the portable entries in their
// order, and the same answers and registration handles where a module asks
// for them through its host services 2932 and 2934.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/main/engine_hooks.h"
#include "engine/host/engine_operations.h"
#include "engine/host/instance_testutil.h"
#include "platform/host_callbacks.h"

namespace {

// True when /etc is a mount of its own, as the sandbox's overlay is: the
// machine's own /etc must never be written.
bool etc_is_private() {
  // The mount point is the fifth field of a mountinfo line, so the loop below overwrites
  // mount_point until the fifth field is in it.
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string field, mount_point;
    for (int i = 0; i < 5 && fields >> field; i++) mount_point = field;
    if (mount_point == "/etc") return true;
  }
  return false;
}

// The tests here are skipped unless this variable is set; its value does not matter, even an empty
// one counts.
bool in_daemon_sandbox() { return getenv("TROV_DNS_HOOKS_DAEMON_SANDBOX") != nullptr; }

void write_resolv_conf(const std::string &text) {
  unlink("/etc/resolv.conf");  // may be a link out of /etc
  std::ofstream("/etc/resolv.conf") << text;
}

// Builds the expected bytes by hand instead of calling the converter, so an error there would
// show. The entry is 6 + 4 + 8 = 18 bytes long, with the address in network order.
std::string v4_entry(const char *address) {
  std::string entry = {14, 0, 2, 0, 0, 53};
  in_addr in;
  inet_pton(AF_INET, address, &in);
  entry.append(reinterpret_cast<const char *>(&in), 4);
  return entry + std::string(8, '\0');
}

// The same for IPv6, 6 + 4 + 16 + 4 = 30 bytes, which is also the size reserved for each server.
std::string v6_entry(const char *address) {
  std::string entry = {26, 0, 23, 0, 0, 53};
  entry += std::string(4, '\0');
  in6_addr in6;
  inet_pton(AF_INET6, address, &in6);
  entry.append(reinterpret_cast<const char *>(&in6), 16);
  return entry + std::string(4, '\0');
}

// The count is in the machine's own byte order, as the hook copies the u32 unchanged.
std::string count_word(u32 count) { return std::string(reinterpret_cast<const char *>(&count), 4); }

// needed is the size the hook must ask for, answer the bytes it must write; the answer may be
// shorter.
struct Case {
  const char *label;
  std::string conf;
  u32 needed;
  std::string answer;
};

std::vector<Case> cases() {
  std::string many;
  for (int i = 1; i <= 14; ++i) many += "nameserver 192.0.2." + std::to_string(i) + "\n";
  // needed is 4 bytes of count plus 30 per server found: 34 for one, 64 for two, 94 for three. In
  // the mixed case only 4 + 18 + 30 = 52 bytes are written. In the unspecified case all three
  // servers count towards the 94, though a single 18-byte entry follows the count.
  return {
      {"one IPv4 server", "nameserver 192.0.2.1\n", 34, count_word(1) + v4_entry("192.0.2.1")},
      {"IPv4 before IPv6", "nameserver 2001:db8::5\nnameserver 192.0.2.7\n", 64,
       count_word(2) + v4_entry("192.0.2.7") + v6_entry("2001:db8::5")},
      {"unspecified addresses are skipped",
       "nameserver 0.0.0.0\nnameserver ::\nnameserver 192.0.2.9\n", 94,
       count_word(1) + v4_entry("192.0.2.9")},
      // The resolver keeps the first three servers.
      {"more than twelve servers", many, 94,
       count_word(3) + v4_entry("192.0.2.1") + v4_entry("192.0.2.2") + v4_entry("192.0.2.3")},
  };
}

// Calls the hook directly, first with one byte too few and then with exactly the size needed, for
// each configuration.
TEST(EngineDnsHooksRoot, ServersInThePortableForm) {
  if (!in_daemon_sandbox()) GTEST_SKIP() << "needs the sandbox's --daemon option";
  ASSERT_TRUE(etc_is_private()) << "run only inside the sandbox's /etc overlay";
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.label);
    write_resolv_conf(c.conf);
    // The filler differs from the first byte of the answers, so a write during the refused call
    // can be seen.
    std::vector<char> out(512, '\x55');
    u32 needed = 0;
    EXPECT_EQ(engine_dns_servers_hook(out.data(), c.needed - 1, &needed), 7009);
    EXPECT_EQ(needed, c.needed);
    EXPECT_EQ(out[0], '\x55');  // nothing written
    // Reset so that the next check proves the successful call stores the size too.
    needed = 0;
    ASSERT_EQ(engine_dns_servers_hook(out.data(), c.needed, &needed), 0);
    EXPECT_EQ(needed, c.needed);
    EXPECT_EQ(std::string(out.data(), c.answer.size()), c.answer);
  }
  u32 needed = 0;
  char out[64];
  EXPECT_EQ(engine_dns_servers_hook(nullptr, 64, &needed), 7010);
  EXPECT_EQ(engine_dns_servers_hook(out, 64, nullptr), 7010);
}

// A module of the test directory asks through its host services.
class EngineDnsHooksFromModule : public instance_test::KindModules {
 protected:
  // The sandbox checks come first, before the base class sets anything up. GTEST_SKIP and a failed
  // ASSERT return from this function only.
  void SetUp() override {
    if (!in_daemon_sandbox()) GTEST_SKIP() << "needs the sandbox's --daemon option";
    ASSERT_TRUE(etc_is_private()) << "run only inside the sandbox's /etc overlay";
    KindModules::SetUp();
    // The base class's set-up may itself skip or fail; its return does not stop this function, so
    // the state is tested before an instance is created.
    if (IsSkipped() || HasFatalFailure()) return;
    instance_ = Create(kEngineBitScanner);
    ASSERT_NE(instance_, nullptr);
    ASSERT_EQ(engine_reload_modules(instance_), 0);
    engine_hooks_install();
  }
  // Also runs after a skipped or failed SetUp, so instance_ may still be null. The hooks are
  // cleared while the instance exists.
  void TearDown() override {
    engine_hooks_clear();
    if (instance_) engine_instance_destroy(instance_);
    KindModules::TearDown();
  }

  // Operation arguments are pointer-sized, so the service number travels as a pointer value. The
  // const casts only fit the parameter types.
  u32 HostService(u32 service, const void *a, const void *b, const void *c) {
    return engine_scanner_call(instance_, engine_op_13002,
                               reinterpret_cast<void *>(static_cast<uintptr_t>(service)),
                               const_cast<void *>(a), const_cast<void *>(b), const_cast<void *>(c),
                               nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  _t_zorvs_scanner_ *instance_ = nullptr;
};

// Only its address matters: it is the user value that, with the callback, identifies a
// registration.
int module_user;
void dns_changed(void *) {}

// The same configurations as in the direct test, now through a module, so this also covers the
// slot functions that convert the arguments. The results come back unsigned.
TEST_F(EngineDnsHooksFromModule, ServersAndRegistration) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.label);
    write_resolv_conf(c.conf);
    std::vector<char> out(512, '\x55');
    u32 needed = 0;
    // The capacity is passed by value in a pointer-sized argument, not as the address of a number.
    const void *small = reinterpret_cast<const void *>(static_cast<uintptr_t>(c.needed - 1));
    const void *exact = reinterpret_cast<const void *>(static_cast<uintptr_t>(c.needed));
    EXPECT_EQ(HostService(2932, out.data(), small, &needed), 7009u);
    EXPECT_EQ(needed, c.needed);
    ASSERT_EQ(HostService(2932, out.data(), exact, &needed), 0u);
    EXPECT_EQ(std::string(out.data(), c.answer.size()), c.answer);
  }
  // Both start from the same odd value, so the later comparison needs the assertions that the
  // calls returned 0.
  u32 first = 99, again = 99;
  const void *callback = reinterpret_cast<const void *>(dns_changed);
  EXPECT_EQ(HostService(2934, callback, &module_user, nullptr), 7010u);
  ASSERT_EQ(HostService(2934, callback, &module_user, &first), 0u);
  ASSERT_EQ(HostService(2934, callback, &module_user, &again), 0u);
  EXPECT_EQ(again, first);
  // A null callback removes the registration named by the handle in first.
  ASSERT_EQ(HostService(2934, nullptr, nullptr, &first), 0u);
  ASSERT_EQ(HostService(2934, callback, &module_user, &again), 0u);
  // The handle is new although the pair is the same, because the old entry is gone. Compared with
  // first and not with a fixed number, since the counter belongs to the whole process.
  EXPECT_EQ(again, first + 1);
}

}  // namespace
