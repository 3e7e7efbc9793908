// The engine's DNS hooks: the system resolver's servers in the portable
// address form, and the registry of the modules' DNS-change callbacks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "daemon/core/portable_sockaddr.h"
#include "daemon/main/engine_hooks.h"

namespace {

// Answers the engine's questions about DNS. The server hook opens a fresh resolver state on each
// call, collects its servers and writes a count followed by packed address entries. The
// registration hook keeps callbacks with their handles in a list guarded by registry_mutex;
// nothing in it calls them. Both return 0 or one of the error numbers below.
constexpr int kMissingArgument = 7010;
constexpr int kTooSmall = 7009;
constexpr int kNoResolver = 21211;
constexpr size_t kMostServers = 12;
constexpr u32 kEntrySize = sizeof(portable_sockaddr);

// Closes the resolver state on every path.
class ResolverState {
 public:
  ResolverState() { memset(&state_, 0, sizeof state_); }
  ~ResolverState() {
    if (open_) res_nclose(&state_);
  }
  // Stores the outcome as well as returning it, so the destructor closes only a state that was
  // really initialised.
  bool Open() { return open_ = res_ninit(&state_) == 0; }
  const struct __res_state &Get() const { return state_; }

 private:
  struct __res_state state_;
  bool open_ = false;
};

struct Server {
  bool v6;
  sockaddr_in in;
  sockaddr_in6 in6;
};

// IPv4 servers in their order, then IPv6 servers, at most kMostServers.
std::vector<Server> servers_of(const struct __res_state &state) {
  std::vector<Server> found;
  const int count = state.nscount < MAXNS ? state.nscount : MAXNS;
  for (int i = 0; i < count && found.size() < kMostServers; ++i) {
    // The resolver library keeps IPv6 servers in the extension array, so their slots here do not
    // carry AF_INET; the second loop picks them up.
    if (state.nsaddr_list[i].sin_family != AF_INET) continue;
    found.push_back({false, state.nsaddr_list[i], {}});
  }
  for (int i = 0; i < count && found.size() < kMostServers; ++i) {
    const sockaddr_in6 *in6 = state._u._ext.nsaddrs[i];
    if (!in6 || in6->sin6_family != AF_INET6) continue;
    found.push_back({true, {}, *in6});
  }
  return found;
}

bool unspecified(const Server &server) {
  if (!server.v6) return server.in.sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&server.in6.sin6_addr);
}

struct DnsRegistration {
  DnsChangeCallback callback;
  void *user;
  u32 handle;
};

std::mutex registry_mutex;
// "dns_registered_cbks": lives to the end of the process.
std::vector<DnsRegistration> *dns_registered_cbks;
u32 next_handle;

}  // namespace

// Two-step size protocol: the needed size is stored even when the buffer is too small, so a caller
// can ask again with enough room. In that case the buffer is left untouched.
int engine_dns_servers_hook(void *out, u32 capacity, u32 *needed) {
  if (!out || !needed) return kMissingArgument;
  ResolverState resolver;
  if (!resolver.Open()) return kNoResolver;
  const std::vector<Server> servers = servers_of(resolver.Get());
  // The size is an upper bound: full-size entries for all servers found, even those skipped later,
  // and room for one when there are none.
  const size_t slots = servers.empty() ? 1 : servers.size();
  *needed = static_cast<u32>(slots * kEntrySize + sizeof(u32));
  if (*needed > capacity) return kTooSmall;
  auto *bytes = static_cast<unsigned char *>(out);
  u32 count = 0;
  size_t at = sizeof count;
  for (const Server &server : servers) {
    if (unspecified(server)) continue;
    portable_sockaddr entry;
    memset(&entry, 0, sizeof entry);
    // Entries are packed at their own length, so a reader must step by each entry's size. An IPv4
    // entry takes less than the kEntrySize reserved for it.
    u32 size = PORTABLE_SOCKADDR_IN_SIZE;
    if (server.v6) {
      sockaddr_in6_to_portable(&server.in6, &entry);
      size = PORTABLE_SOCKADDR_IN6_SIZE;
    } else {
      sockaddr_in_to_portable(&server.in, &entry);
    }
    memcpy(bytes + at, &entry, size);
    at += size;
    ++count;
  }
  // Written last, because only now is it known how many servers were not skipped.
  memcpy(bytes, &count, sizeof count);
  return 0;
}

// A null callback means removal of the entry with the given handle, and an unknown handle still
// returns 0. Otherwise the pair of callback and user is registered and its handle stored.
int engine_dns_register_hook(DnsChangeCallback callback, void *user, u32 *handle) {
  if (!handle) return kMissingArgument;
  std::lock_guard<std::mutex> hold(registry_mutex);
  if (!dns_registered_cbks) dns_registered_cbks = new std::vector<DnsRegistration>;
  std::vector<DnsRegistration> &list = *dns_registered_cbks;
  if (!callback) {
    for (auto entry = list.begin(); entry != list.end(); ++entry) {
      if (entry->handle != *handle) continue;
      list.erase(entry);
      break;
    }
    return 0;
  }
  // Registering the same pair twice adds nothing and returns the first handle, so a single removal
  // is enough to undo both.
  for (const DnsRegistration &entry : list) {
    if (entry.callback != callback || entry.user != user) continue;
    *handle = entry.handle;
    return 0;
  }
  // The counter moves on only for a new entry, so a removed handle is not given out again to the
  // next one.
  list.push_back({callback, user, next_handle});
  *handle = next_handle++;
  return 0;
}
