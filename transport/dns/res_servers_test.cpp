// The name-server list: both families, server text, the ipv6 switch,
// well-known addresses, index numbering, bad entries and reloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/dns/res_base.h"
#include "transport/dns/res_testutil.h"

namespace {

// Written out by add_entry, these bytes give the first of the well-known addresses.
const std::vector<u8> kSiteLocal1 = {0xFE, 0xC0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1};
const std::vector<u8> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Holds copies of a server's fields, so a result stays usable after a reload has freed the servers
// it was read from.
struct Server {
  i32 index;
  std::string host;
  u16 family;
  u32 well_known;
  bool operator==(const Server &o) const {
    return index == o.index && host == o.host && family == o.family && well_known == o.well_known;
  }
};

// Lets a failed comparison print the fields instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Server &s) {
  return os << "{" << s.index << " " << s.host << " " << s.family << " " << s.well_known << "}";
}

std::vector<Server> Servers(const res_base *r) {
  std::vector<Server> out;
  for (const res_server *s = r->servers.first; s; s = s->next) {
    // Port and address are checked during the walk because the copied fields leave them out.
    EXPECT_STREQ(s->port, "53");
    EXPECT_NE(s->address, nullptr);
    out.push_back({s->index, s->host, s->family, s->well_known});
  }
  return out;
}

// The expected families are those of the socket layer, 1 for IPv4 and 2 for IPv6, while the
// entries are built with 2 and 23.
TEST(ResServers, BuildTable) {
  const std::string site1 = "FEC0:0000:0000:FFFF:0000:0000:0000:0001";
  struct Case {
    const char *what;
    AddrList list;
    const char *text;
    u32 ipv6;
    std::vector<Server> servers;
  } cases[] = {
      {"IPv4 entry", AddrList().ipv4(192, 0, 2, 1), nullptr, 0, {{0, "192.0.2.1", 1, 0}}},
      {"IPv6 well-known entry", AddrList().ipv6(kSiteLocal1), nullptr, 1, {{0, site1, 2, 1}}},
      {"IPv6 entry written in full", AddrList().ipv6(kLoopback6), nullptr, 1,
       {{0, "0000:0000:0000:0000:0000:0000:0000:0001", 2, 0}}},
      {"well-known address in text is not marked", AddrList(), "fec0:0:0:ffff::1", 1,
       {{0, "fec0:0:0:ffff::1", 2, 0}}},
      {"IPv6 skipped without the switch", AddrList().ipv6(kSiteLocal1).ipv4(192, 0, 2, 9),
       "::1,192.0.2.2", 0, {{0, "192.0.2.9", 1, 0}, {1, "192.0.2.2", 1, 0}}},
      {"text follows the list's numbering",
       AddrList().ipv4(192, 0, 2, 7).ipv4(192, 0, 2, 8), "192.0.2.1,192.0.2.2", 0,
       {{0, "192.0.2.7", 1, 0}, {1, "192.0.2.8", 1, 0}, {2, "192.0.2.1", 1, 0},
        {3, "192.0.2.2", 1, 0}}},
      {"family 10 and others skipped",
       AddrList().entry(10, kLoopback6).entry(99, {}).ipv4(192, 0, 2, 3), nullptr, 1,
       {{0, "192.0.2.3", 1, 0}}},
      {"names and blanks are never looked up", AddrList(),
       "localhost,,192.0.2.6", 0, {{0, "192.0.2.6", 1, 0}}},
      {"short IPv4 entry ends the walk",
       AddrList().entry(2, {192, 0, 2, 1}, 5).ipv4(192, 0, 2, 2), nullptr, 0, {}},
      {"short IPv6 entry ends the walk",
       AddrList().entry(23, kLoopback6, 21).ipv4(192, 0, 2, 2), nullptr, 1, {}},
  };
  for (const auto &c : cases) {
    res_config config;
    ASSERT_EQ(res_config_init(&config), 0);
    config.ipv6 = c.ipv6;
    if (c.text) config.server_text = strdup(c.text);
    res_base *r = res_create(&config, c.list.data(), c.list.size());
    // Creation must succeed even for the last two rows, where the first entry is bad and no server
    // is expected.
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(Servers(r), c.servers) << c.what;
    if (c.text) {
      // Splitting at the commas must not write into the text, since each reload reads it again.
      EXPECT_STREQ(r->config.server_text, c.text) << "text left unchanged";
    }
    res_free(r);
    res_config_clear(&config);
  }
}

TEST(ResServers, EntryRunningPastTheListEndsTheWalk) {
  AddrList list = AddrList().ipv4(192, 0, 2, 1).ipv4(192, 0, 2, 2);
  // The list is 4 + 16 + 16 = 36 bytes. With 35 passed, 15 are left for the second entry, which
  // needs 16, so only the first becomes a server.
  res_base *r = res_create(nullptr, list.data(), list.size() - 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Servers(r), (std::vector<Server>{{0, "192.0.2.1", 1, 0}}));
  // A count larger than the entries present reads no further.
  u32 count = 9;
  memcpy(list.bytes.data(), &count, 4);
  // After two entries no bytes are left, which ends the walk although the count still asks for
  // seven more.
  EXPECT_EQ(res_servers_reload(r, list.data(), list.size()), 0);
  EXPECT_EQ(Servers(r).size(), 2u);
  res_free(r);
}

TEST(ResServers, ReloadFromPendingList) {
  res_config config;
  ASSERT_EQ(res_config_init(&config), 0);
  config.server_text = strdup("192.0.2.50");
  const AddrList first = AddrList().ipv4(192, 0, 2, 1).ipv4(192, 0, 2, 2);
  res_base *r = res_create(&config, first.data(), first.size());
  // Cleared right after creation, yet the text's server still turns up after the reloads below:
  // the instance does not depend on the caller's config.
  res_config_clear(&config);
  ASSERT_NE(r, nullptr);
  // Two servers from the list and one from the text.
  ASSERT_EQ(Servers(r).size(), 3u);

  // Nothing requested: applying changes nothing.
  res_servers_apply_pending(r);
  EXPECT_EQ(Servers(r).size(), 3u);

  // The temporary list lives only until the end of this statement, which is enough because the
  // call copies the entries into the instance.
  res_servers_set_pending(r, AddrList().ipv4(192, 0, 2, 9).data(), 4 + 16);
  EXPECT_EQ(r->reload_pending, 1u);
  res_servers_apply_pending(r);
  EXPECT_EQ(r->reload_pending, 0u);
  // The former list servers are gone, the numbering restarts at 0, and the text's server is added
  // again behind the new one.
  EXPECT_EQ(Servers(r), (std::vector<Server>{{0, "192.0.2.9", 1, 0}, {1, "192.0.2.50", 1, 0}}));

  // An empty pending list keeps only the servers of the text.
  const AddrList empty;
  // Four zero bytes, just a count of 0. That is still a request, unlike passing no list at all.
  res_servers_set_pending(r, empty.data(), empty.size());
  EXPECT_EQ(r->pending_count, 0u);
  res_servers_apply_pending(r);
  EXPECT_EQ(Servers(r), (std::vector<Server>{{0, "192.0.2.50", 1, 0}}));
  res_free(r);
}

TEST(ResServers, PendingListCopiesWhatFits) {
  res_config config;
  ASSERT_EQ(res_config_init(&config), 0);
  config.ipv6 = 1;
  res_base *r = res_create(&config, nullptr, 0);
  res_config_clear(&config);
  ASSERT_NE(r, nullptr);

  AddrList eight;
  for (u8 i = 1; i <= 8; ++i) eight.ipv4(192, 0, 2, i);
  // Eight entries of 16 bytes take 128 and would fit the area, so here it is the limit of five
  // entries that stops the copy.
  res_servers_set_pending(r, eight.data(), eight.size());
  EXPECT_EQ(r->pending_count, 5u);
  res_servers_apply_pending(r);
  EXPECT_EQ(Servers(r).size(), 5u);
  EXPECT_EQ(Servers(r).back().host, "192.0.2.5");

  // Entries of 44 bytes: three fit the 168-byte area, and an oversized
  // entry is not copied at all.
  AddrList wide;
  for (int i = 0; i < 5; ++i) wide.entry(23, kLoopback6, 40);
  // This request is never applied: the next one overwrites it, and none of its addresses show up
  // in the final list.
  res_servers_set_pending(r, wide.data(), wide.size());
  EXPECT_EQ(r->pending_count, 3u);
  // The second entry takes 200 + 4 = 204 bytes, more than the whole area, so only the 16 bytes of
  // the first are kept.
  AddrList big = AddrList().ipv4(192, 0, 2, 1).entry(2, {192, 0, 2, 2}, 200);
  res_servers_set_pending(r, big.data(), big.size());
  EXPECT_EQ(r->pending_count, 1u);
  res_servers_apply_pending(r);
  EXPECT_EQ(Servers(r), (std::vector<Server>{{0, "192.0.2.1", 1, 0}}));

  res_servers_set_pending(r, nullptr, 0);
  // The flag was reset by the apply just before, so a 0 here shows that the call raised no new
  // request.
  EXPECT_EQ(r->reload_pending, 0u) << "no list does nothing";
  res_free(r);
}

TEST(ResServers, ReloadWithoutServersFails) {
  // The size is the 4-byte count plus one 16-byte entry.
  res_base *r = res_create(nullptr, AddrList().ipv4(192, 0, 2, 1).data(), 20);
  ASSERT_NE(r, nullptr);
  const AddrList empty;
  // There is no server text to fall back on, so an empty list builds nothing.
  EXPECT_EQ(res_servers_reload(r, empty.data(), empty.size()), -1);
  // The failed reload does not bring the old server back: the list stays empty and the next index
  // is 0 again.
  EXPECT_EQ(r->servers.count, 0);
  EXPECT_EQ(r->next_server_id, 0);
  EXPECT_EQ(res_servers_reload(nullptr, empty.data(), empty.size()), -1);
  res_free(r);
}

}  // namespace
