// The name-server list: building, the pending list and reloads.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/dns/res_base.h"
#include "platform/str.h"

namespace {

// Family numbers of the list format, not those of the socket layer. The tests expect a server
// built from a family 2 entry to carry family 1, and one from family 23 to carry 2, so the two
// sets must not be mixed.
constexpr u16 kFamilyIpv4 = 2;
constexpr u16 kFamilyIpv6 = 23;

// Spelled exactly as add_entry writes an address, eight groups of four digits, because the match
// is made on text. A shortened form would never match.
const char *const kWellKnown[] = {
    "FEC0:0000:0000:FFFF:0000:0000:0000:0001",
    "FEC0:0000:0000:FFFF:0000:0000:0000:0002",
    "FEC0:0000:0000:FFFF:0000:0000:0000:0003",
};

// One entry of a socket-address list.
struct AddrEntry {
  u16 family;
  // Points into the caller's list, so an entry is valid only as long as that list.
  const u8 *bytes;  // entry start
  size_t size;      // L + 4
};

// Walks the entries of a socket-address list, ending at the first entry
// that does not fit what is left or is too short for its family.
class AddrWalk {
 public:
  // A null list or one under 4 bytes leaves the count at 0, so the first Next already returns
  // false. The fields are read with memcpy because the list need not be aligned.
  AddrWalk(const void *list, size_t size) : p_(static_cast<const u8 *>(list)), left_(size) {
    if (p_ && left_ >= 4) {
      memcpy(&count_, p_, 4);
      p_ += 4;
      left_ -= 4;
    }
  }
  bool Next(AddrEntry *e) {
    // The 4 bytes for L and the family must be there before they are read.
    if (taken_ >= count_ || left_ < 4) return false;
    u16 l;
    memcpy(&l, p_, 2);
    memcpy(&e->family, p_ + 2, 2);
    const size_t size = static_cast<size_t>(l) + 4;
    if (size > left_) return false;
    // The minimum covers the last address byte read later: IPv4 reads up to byte 9 and 6 + 4 = 10,
    // IPv6 up to byte 25 and 22 + 4 = 26. Other families pass with any L that fits, so they are
    // stepped over and do not end the walk.
    if (e->family == kFamilyIpv4 && l < 6) return false;
    if (e->family == kFamilyIpv6 && l < 22) return false;
    e->bytes = p_;
    e->size = size;
    p_ += size;
    left_ -= size;
    ++taken_;
    return true;
  }

 private:
  const u8 *p_;
  size_t left_;
  u32 count_ = 0;
  u32 taken_ = 0;
};

// Makes a server from a numeric host text; NULL when it does not resolve.
res_server *make_server(const char *host, bool ipv6) {
  // calloc leaves the links, the index and the well-known mark at zero. A true res_step_fails()
  // takes the same path as a failed allocation.
  auto *s = static_cast<res_server *>(res_step_fails() ? nullptr : calloc(1, sizeof(res_server)));
  if (!s) return nullptr;
  snprintf(s->host, sizeof s->host, "%s", host);
  memcpy(s->port, "53", 3);
  const u32 flags = QOR_RESOLVE_NUMERIC | (ipv6 ? QOR_RESOLVE_IPV6 : QOR_RESOLVE_IPV4);
  s->address = qor_sockaddr_resolve(s->host, 53, flags);
  if (!s->address) {
    free(s);
    return nullptr;
  }
  s->family = ipv6 ? QOR_AF_INET6 : QOR_AF_INET;
  return s;
}

void add_server(res_base *r, res_server *s) {
  // Numbers are given only to servers that were really made, so skipped or failed entries leave no
  // gaps. The list owns the server from here on.
  s->index = r->next_server_id++;
  r->servers.append(s);
}

void add_entry(res_base *r, const AddrEntry &e) {
  char host[64];
  const u8 *a = e.bytes;
  res_server *s = nullptr;
  if (e.family == kFamilyIpv4) {
    snprintf(host, sizeof host, "%u.%u.%u.%u", a[6], a[7], a[8], a[9]);
    s = make_server(host, false);
  } else if (e.family == kFamilyIpv6 && r->config.ipv6) {
    // Eight groups and seven colons make 39 characters, which fits host with its terminator.
    char *out = host;
    for (int group = 0; group < 8; ++group) {
      out += sprintf(out, group ? ":%02X%02X" : "%02X%02X", a[10 + 2 * group], a[11 + 2 * group]);
    }
    s = make_server(host, true);
    if (s) {
      for (const char *known : kWellKnown) {
        if (StrICmp(host, known) == 0) s->well_known = 1;
      }
    }
  }
  // Still null for an unknown family, for IPv6 with the switch off and for a failed make_server;
  // the entry is then passed over.
  if (s) add_server(r, s);
}

// Servers of the configuration's text: numeric addresses separated by ",".
void add_text_servers(res_base *r) {
  const char *text = r->config.server_text;
  if (!text) return;
  while (true) {
    const char *comma = strchr(text, ',');
    const size_t len = comma ? static_cast<size_t>(comma - text) : strlen(text);
    // Cut to 255 characters so that it fits the server's host field with its terminator. Working
    // on a copy leaves the configuration's text intact for the next reload.
    const std::string token(text, len < 255 ? len : 255);
    const bool ipv6 = token.find(':') != std::string::npos;
    // Doubled, leading or trailing commas give empty tokens, which are dropped. Blanks around an
    // address are not trimmed.
    if (!token.empty() && (!ipv6 || r->config.ipv6)) {
      if (res_server *s = make_server(token.c_str(), ipv6)) add_server(r, s);
    }
    if (!comma) break;
    text = comma + 1;
  }
}

void free_servers(res_base *r) {
  while (res_server *s = r->servers.first) {
    // Unlink before freeing, since the removal works on the server's links.
    r->servers.remove(s);
    res_server_free(s);
  }
  r->servers = res_list<res_server>{};
  // The next build numbers its servers from 0 again.
  r->next_server_id = 0;
}

}  // namespace

void res_server_free(res_server *s) {
  if (!s) return;
  qor_sockaddr_destroy(s->address);
  free(s);
}

// Only appends: a caller that wants a replacement must empty the list first, as the reload does.
int res_servers_build(res_base *r, const void *list, size_t size) {
  AddrWalk walk(list, size);
  AddrEntry e;
  while (walk.Next(&e)) add_entry(r, e);
  add_text_servers(r);
  return r->servers.count > 0 ? 0 : -1;
}

int res_servers_reload(res_base *r, const void *list, size_t size) {
  if (!r) return -1;
  int mode;
  res_gate_write_lock(&r->gate, &mode);
  // The pool lock is taken inside the gate, and res_servers_apply_pending holds the reload lock
  // around both. Keep the order reload lock, gate, pool lock to avoid a deadlock.
  qor_lmutex_lock(r->pool_lock);
  res_pool_detach_locked(r);
  qor_lmutex_unlock(r->pool_lock);
  // The old servers are gone before the new ones are built, so a reload that returns -1 leaves an
  // empty list, not the former one.
  free_servers(r);
  const int rc = res_servers_build(r, list, size);
  res_gate_unlock(&r->gate, &mode);
  return rc < 0 ? -1 : 0;
}

void res_servers_set_pending(res_base *r, const void *list, size_t size) {
  if (!r || !list || size < 4) return;
  u32 count;
  memcpy(&count, list, 4);
  // Only whole entries that fit the area are copied.
  size_t copied = 0;
  u32 entries = 0;
  // Read as signed, so a count of 0x80000000 or more is treated like 0 and empties the pending
  // list.
  if (static_cast<i32>(count) > 0) {
    AddrWalk walk(list, size);
    AddrEntry e;
    // The first entry that does not fit ends the copy, even if a smaller one follows. With 44-byte
    // entries three take 132 bytes and a fourth would need 176 of the 168.
    while (entries < RES_PENDING_MAX_ENTRIES && walk.Next(&e) &&
           copied + e.size <= RES_PENDING_AREA) {
      copied += e.size;
      ++entries;
    }
  }
  qor_lmutex_lock(r->reload_lock);
  r->reload_pending = 1;
  // The accepted entries lie side by side after the count, so one copy takes them all. The stored
  // count is that of the copied entries, not the one the list claims.
  memcpy(r->pending, static_cast<const u8 *>(list) + 4, copied);
  r->pending_count = entries;
  qor_lmutex_unlock(r->reload_lock);
}

void res_servers_apply_pending(res_base *r) {
  // Held through the whole reload, so a new request waits and its flag cannot be wiped by the
  // reset below.
  qor_lmutex_lock(r->reload_lock);
  if (r->reload_pending) {
    u8 list[4 + RES_PENDING_AREA];
    memcpy(list, &r->pending_count, 4);
    memcpy(list + 4, r->pending, RES_PENDING_AREA);
    // The whole area is passed, with whatever lies behind the last entry; the count keeps the walk
    // from reading that as entries.
    res_servers_reload(r, list, sizeof list);
    // Cleared even when the reload built no server, so the same list is not tried again on the
    // next call.
    r->reload_pending = 0;
  }
  qor_lmutex_unlock(r->reload_lock);
}

int res_servers_setup(res_base *r, const void *list, size_t size) {
  if (res_step_fails() || res_gate_init(&r->gate, r->config.gate_permits) < 0) return -1;
  // An instance may start without any server, so an empty result does not fail the setup.
  res_servers_build(r, list, size);
  r->id_lock = res_step_fails() ? nullptr : qor_lmutex_create();
  r->reload_lock = res_step_fails() ? nullptr : qor_lmutex_create();
  r->pool_lock = res_step_fails() ? nullptr : qor_lmutex_create();
  // All three locks are tried before this one check; the teardown copes with any of them missing.
  if (!r->id_lock || !r->reload_lock || !r->pool_lock) {
    res_servers_teardown(r);
    return -1;
  }
  return 0;
}

// Takes neither the gate nor a lock, so all other use of the instance must have ended before the
// call.
void res_servers_teardown(res_base *r) {
  if (r->pool_lock) {
    res_pool_detach_locked(r);
    qor_lmutex_destroy(r->pool_lock);
    r->pool_lock = nullptr;
  }
  res_gate_destroy(&r->gate);
  free_servers(r);
  if (r->reload_lock) qor_lmutex_destroy(r->reload_lock);
  if (r->id_lock) qor_lmutex_destroy(r->id_lock);
  r->reload_lock = nullptr;
  r->id_lock = nullptr;
}
