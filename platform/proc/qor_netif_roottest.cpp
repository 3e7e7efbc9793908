// The interface list in a network namespace of the test's own, with links
// whose addresses the test chose.
#include "platform/proc/qor_netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/proc/run_cmd.h"

namespace {

constexpr int kSkip = 77;

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return run_cmd(argv.data(), nullptr, nullptr, nullptr, 10, nullptr, nullptr) == 0;
}

std::string describe(const qor_netif *e) {
  char text[INET6_ADDRSTRLEN * 2 + 64];
  char addr[INET6_ADDRSTRLEN], mask[INET6_ADDRSTRLEN];
  switch (e->kind) {
    case QOR_NETIF_LINK:
      snprintf(text, sizeof text, "%s link %02x:%02x:%02x:%02x:%02x:%02x", e->name, e->mac[0],
               e->mac[1], e->mac[2], e->mac[3], e->mac[4], e->mac[5]);
      break;
    case QOR_NETIF_IPV4:
      inet_ntop(AF_INET, e->ipv4.addr, addr, sizeof addr);
      inet_ntop(AF_INET, e->ipv4.mask, mask, sizeof mask);
      snprintf(text, sizeof text, "%s ipv4 %s/%s", e->name, addr, mask);
      break;
    case QOR_NETIF_IPV6:
      inet_ntop(AF_INET6, e->ipv6.addr, addr, sizeof addr);
      inet_ntop(AF_INET6, e->ipv6.mask, mask, sizeof mask);
      snprintf(text, sizeof text, "%s ipv6 %s/%s", e->name, addr, mask);
      break;
    default:
      snprintf(text, sizeof text, "%s kind %u", e->name, e->kind);
  }
  return text;
}

// In a child: a fresh network namespace, two links (one with two IPv4 and
// one IPv6 address, the other without any), then the list.
void list_in_private_namespace(int out_fd) {
  if (unshare(CLONE_NEWNET) != 0) {
    dprintf(out_fd, "no network namespace: %s", strerror(errno));
    _exit(kSkip);
  }
  // Dummy links where the kernel has them, else a veth pair: two Ethernet
  // links either way, listed in index order.
  const bool made = (ip({"link", "add", "trovdummy0", "index", "10", "type", "dummy"}) &&
                     ip({"link", "add", "trovdummy1", "index", "11", "type", "dummy"})) ||
                    ip({"link", "add", "trovdummy0", "index", "10", "type", "veth", "peer",
                        "name", "trovdummy1", "index", "11"});
  if (!made) {
    dprintf(out_fd, "neither dummy nor veth links can be made here");
    _exit(kSkip);
  }
  const bool set_up =
      ip({"link", "set", "trovdummy0", "address", "02:00:00:00:00:01", "addrgenmode", "none"}) &&
      ip({"link", "set", "trovdummy1", "address", "02:00:00:00:00:02", "addrgenmode", "none"}) &&
      ip({"link", "set", "trovdummy0", "up"}) && ip({"link", "set", "trovdummy1", "up"}) &&
      ip({"addr", "add", "10.1.0.1/24", "dev", "trovdummy0"}) &&
      ip({"addr", "add", "10.2.0.1/16", "dev", "trovdummy0"}) &&
      ip({"addr", "add", "fd00::1/64", "dev", "trovdummy0", "nodad"});
  if (!set_up) _exit(1);
  qor_netif *first = qor_netif_list();
  for (const qor_netif *e = first; e; e = e->next) dprintf(out_fd, "%s\n", describe(e).c_str());
  qor_netif_list_free(first);
  _exit(0);
}

TEST(QorNetif, ListsExactlyTheAddressesOfAPrivateNamespace) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    list_in_private_namespace(fds[1]);
  }
  close(fds[1]);
  std::string text;
  char chunk[512];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << text;
  ASSERT_EQ(WEXITSTATUS(status), 0) << text;
  // The loopback link is not Ethernet and, down, has no address.
  EXPECT_EQ(text,
            "trovdummy0 link 02:00:00:00:00:01\n"
            "trovdummy1 link 02:00:00:00:00:02\n"
            "trovdummy0 ipv4 10.1.0.1/255.255.255.0\n"
            "trovdummy0 ipv4 10.2.0.1/255.255.0.0\n"
            "trovdummy0 ipv6 fd00::1/ffff:ffff:ffff:ffff::\n");
}

TEST(QorNetif, FreeingNothingIsFine) { qor_netif_list_free(nullptr); }

}  // namespace
