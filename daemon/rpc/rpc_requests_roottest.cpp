// The configuration RPC end to end: clients of different users on real Unix
// sockets to the scanner's client side in this process, over the in-memory
// configuration engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/dispatch/scanner_testing.h"
#include "daemon/rpc/rpc_requests.h"
#include "ipc/config_rpc.h"

namespace {

using namespace scanner_testing;

// Drives settings reads, writes, watches and statistics relays as framed messages, and judges them
// by the words, error records and texts that come back. The fixture starts a scanner over a fake
// engine, stores a port and a key as root, and hands out connected clients. Call sends one request
// and reads one message, so a connection's pending messages must be consumed before its next Call.
// Requests carry six header words plus their own: text behind eight words starts at byte 32, and
// behind a change message's nine words at byte 36.
constexpr uid_t kNobody = 65534;
constexpr u32 kRefused = 0x1510007B;
constexpr u32 kSysconId = 0x2000604;
// Searched for in reply bodies: finding it means the client was given the unmasked settings.
const char kKey[] = "k3y-not-for-everyone";

// The one-character string is spelled out because appending the literal "\0" would append nothing.
std::string with_nul(const std::string &text) { return text + std::string(1, '\0'); }

// Takes ownership of a malloc'ed text and frees it after copying. Null becomes an empty string.
std::string take(char *text) {
  std::string out = text ? text : "";
  free(text);
  return out;
}

std::string values_get(const char *path) {
  return take(rpc_build_screen_values_get_paths(1, 0, path, nullptr));
}
std::string values_set(json_t *values) { return take(rpc_build_screen_values_set(values, 1, 0)); }
std::string read_request(const char *method) {
  return take(rpc_short_request("trov_linux", method, "paths",
                                json_pack("[s]", "plugins.scache"), 1, 0, 0));
}

// The arguments of a refusal for want of privileges, as rendered.
std::string not_permitted(int reason_errno = EPERM) {
  // The expected text comes from building and decoding a real record, so comparisons follow the
  // renderer's wording. The text is copied out before the record's buffer is freed.
  const EventLogArgErrno reason("Reason", reason_errno);
  buffer *record = event_log_build_record(0, 0, kRefused, &reason);
  const std::string text = decode_record(BufferData(record), BufferLength(record)).text;
  BufferFree(record);
  return text;
}

// The text behind a reply's header of header_size bytes.
std::string body_of(const Reply &reply, size_t header_size) {
  // A reply with nothing behind its header yields "". Otherwise the copy stops at the first NUL,
  // so "plugins.scache" plus its terminator compares equal to the plain path.
  if (reply.bytes.size() <= header_size) return "";
  return std::string(reply.bytes.c_str() + header_size);
}

// Owns the process-wide pieces a test needs and takes them down in the reverse of the order SetUp
// made them.
class ConfigRpc : public testing::Test {
 protected:
  void SetUp() override {
    // Before this test's RPC object: building the snapshot makes and drops one.
    settings_snapshot_once();
    fake_engine::Reset(json_pack("{s:{s:{s:b}}}", "plugins", "scache", "enabled", 0));
    rpc_daemon_create("trov_linux", nullptr, nullptr);
    privileges_.emplace();
    // One worker: a connection's requests are answered in the order sent.
    scanner_ = new Scanner(1, 0, 0);
    root_client_ = Client(0, kCliId);
    // The scan-cache settings with a key, written by a privileged client.
    const Reply set = Call(root_client_, 2048, 9,
                           {1, 32}, values_set(json_pack("{s:{s:b, s:i, s:s}}", "plugins.scache",
                                                         "enabled", 1, "port", 3000,
                                                         "hmac_key", kKey)));
    ASSERT_EQ(set.Word(1), 2048u);
    // Word 5 is the offset of an error record and 0 on success, so the record is decoded only for
    // the failure message.
    ASSERT_EQ(set.Word(5), 0u) << error_record(set).text;
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so the scanner may not exist yet.
    if (!scanner_) return;
    // Watches end with their connections, which the loop must see close.
    for (int fd : clients_) scanner_->Disconnect(fd);
    EXPECT_TRUE(wait_until([] { return rpc_callback_count() == 0; }));
    // The scanner goes first, while the privileges, the RPC object and the engine it was started
    // over are still in place.
    delete scanner_;
    privileges_.reset();
    rpc_api_destroy();
    ce_engine_install(nullptr);
  }

  // A connected client of uid, identified as client_id by a first ping.
  int Client(uid_t uid, u32 client_id) {
    // Root connects directly. Any other uid needs a socket opened under that uid.
    const int fd = uid == 0 ? scanner_->Connect() : connect_as(*scanner_, uid);
    EXPECT_GE(fd, 0);
    clients_.push_back(fd);
    write_all(fd, frame({0, 1, 0, client_id, 0, 0}));
    // Waiting for the ping's answer means the scanner has handled the client id in word 3 before
    // the caller goes on. Tests that connect several clients rely on that.
    EXPECT_EQ(read_reply(fd).Word(1), 1u);
    return fd;
  }

  // Sends type with words 6 and up and text behind them; the next message.
  Reply Call(int fd, u32 type, u32 handle, std::vector<u32> words, const std::string &text) {
    // Word 3 is kCliId whatever id the connection's first ping gave. Two extra words make the
    // header 8 * 4 = 32 bytes, which is the text offset callers pass as word 7.
    std::vector<u32> all = {0, type, handle, kCliId, 0, 0};
    all.insert(all.end(), words.begin(), words.end());
    // An empty text adds no byte at all, not even a terminator, so a request can end right after
    // its words.
    write_all(fd, frame(all, text.empty() ? "" : with_nul(text)));
    return read_reply(fd);
  }

  Scanner *scanner_ = nullptr;
  std::optional<RootOnlyPrivileges> privileges_;
  int root_client_ = -1;
  // Every descriptor Client opened. A test that disconnects one itself must erase it here, or
  // TearDown would disconnect it again.
  std::vector<int> clients_;
};

TEST_F(ConfigRpc, UnprivilegedClientsReadButDoNotWrite) {
  const int nobody = Client(kNobody, kCliId);
  struct Case {
    std::string text;
    bool write;
  } cases[] = {
      {values_get("plugins.scache"), false},
      {read_request("_CE.rpc_api.value_flags_get"), false},
      {values_set(json_pack("{s:i}", "plugins.scache.port", 3001)), true},
      {take(rpc_build_screen_values_set_todefault(json_pack("[s]", "plugins.scache"), 1, 0)), true},
      {R"({"method":"_CE.rpc_api.storage_flush","id":1})", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // 77 is an arbitrary cookie that a successful reply must return in word 6.
    const Reply answer = Call(nobody, 2048, 5, {77, 32}, c.text);
    ASSERT_EQ(answer.Word(1), 2048u);
    EXPECT_EQ(answer.Word(2), 5u);
    if (c.write) {
      // 24 is the size of the six header words: the error record follows them directly.
      EXPECT_EQ(answer.Word(5), 24u);
      const Event refusal = error_record(answer);
      EXPECT_EQ(refusal.id, kRefused);
      EXPECT_EQ(refusal.text, not_permitted()) << refusal.text;
    } else {
      EXPECT_EQ(answer.Word(5), 0u) << error_record(answer).text;
      EXPECT_EQ(answer.Word(6), 77u);
      EXPECT_EQ(answer.Word(7), 32u);
      EXPECT_FALSE(body_of(answer, 32).empty());
    }
  }
  // The refused write changed nothing.
  const Reply now = Call(root_client_, 2048, 6, {0, 32}, values_get("plugins.scache.port"));
  // 3000 is the port SetUp stored. A 3001 here would mean the values_set case had gone through.
  EXPECT_NE(body_of(now, 32).find("3000"), std::string::npos) << body_of(now, 32);
}

TEST_F(ConfigRpc, SecretsAreMaskedForClientsOtherThanTheOwnUser) {
  struct Case {
    uid_t uid;
    u32 client_id;
    bool sees_key;
  } cases[] = {
      {kNobody, kCliId, false},
      {0, kCliId, true},
      {0, kScacheId, true},  // the scan-cache server needs its key
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + std::to_string(c.client_id));
    const int fd = Client(c.uid, c.client_id);
    const std::string text = body_of(Call(fd, 2048, 1, {0, 32}, values_get("plugins.scache")), 32);
    // Comparing two booleans checks both directions: the key must appear where it is expected and
    // must be absent elsewhere.
    EXPECT_EQ(text.find(kKey) != std::string::npos, c.sees_key) << text;
    // The port shows that a reply without the key still holds settings, so an empty or failed
    // answer cannot pass as a masked one.
    EXPECT_NE(text.find("3000"), std::string::npos) << text;
  }
}

TEST_F(ConfigRpc, WatchesPushEveryChangeWithTheirTagAndId) {
  const int nobody = Client(kNobody, kCliId);
  // Type 2050 registers a watch on the path in the text. The handle (41 here) comes back as word 2
  // of its change messages, and the reply's word 6 is the watch id.
  const Reply first = Call(root_client_, 2050, 41, {0, 32}, "plugins.scache");
  const Reply second = Call(root_client_, 2050, 42, {0, 32}, "plugins.scache");
  const Reply masked = Call(nobody, 2050, 43, {0, 32}, "plugins.scache");
  for (const Reply *reply : {&first, &second, &masked}) {
    ASSERT_EQ(reply->Word(1), 2050u);
    EXPECT_EQ(reply->Word(7), 32u);
    EXPECT_EQ(body_of(*reply, 32), "plugins.scache");
  }
  // Watching the same path twice on one connection still gives two separate watches.
  EXPECT_NE(first.Word(6), second.Word(6));

  // Written over a fresh connection: on root_client_ the reply could be mixed with the change
  // messages its two watches receive.
  const Reply set = Call(Client(0, kCliId), 2048, 9, {1, 32},
                         values_set(json_pack("{s:i}", "plugins.scache.port", 3001)));
  ASSERT_EQ(set.Word(5), 0u) << error_record(set).text;

  // Two watches on one connection: two change messages, in either order.
  std::set<std::pair<u32, u32>> seen;
  for (int i = 0; i < 2; ++i) {
    const Reply change = read_reply(root_client_);
    ASSERT_EQ(change.Word(1), 2049u);
    EXPECT_EQ(change.Word(6), 0u);
    EXPECT_EQ(change.Word(7), 36u);
    EXPECT_NE(body_of(change, 36).find("3001"), std::string::npos);
    EXPECT_NE(body_of(change, 36).find(kKey), std::string::npos);
    seen.insert({change.Word(2), change.Word(8)});
  }
  // Each message must pair its own registration's handle with that registration's id, so swapped
  // ids fail even though the order is free.
  EXPECT_EQ(seen, (std::set<std::pair<u32, u32>>{{41, first.Word(6)}, {42, second.Word(6)}}));
  const Reply pushed = read_reply(nobody);
  ASSERT_EQ(pushed.Word(1), 2049u);
  EXPECT_EQ(pushed.Word(2), 43u);
  EXPECT_EQ(pushed.Word(8), masked.Word(6));
  EXPECT_NE(body_of(pushed, 36).find("3001"), std::string::npos);
  EXPECT_EQ(body_of(pushed, 36).find(kKey), std::string::npos) << body_of(pushed, 36);
}

TEST_F(ConfigRpc, UnregisterEndsTheClientsOwnWatchesOrForAPrivilegedOneAny) {
  const int nobody = Client(kNobody, kCliId);
  const int other = Client(0, kCliId);
  // Later cases depend on earlier ones: each successful removal in the table changes what the next
  // attempt on that id must give.
  const u32 own = Call(nobody, 2050, 1, {0, 32}, "plugins.scache").Word(6);
  const u32 root_watch = Call(root_client_, 2050, 2, {0, 32}, "plugins.scache").Word(6);
  const u32 other_root_watch = Call(root_client_, 2050, 3, {0, 32}, "plugins.scache").Word(6);

  struct Case {
    int fd;
    u32 id;
    const char *reason;  // none: removed, no reply
  } cases[] = {
      {nobody, root_watch, "RPC_UNREGISTER_CALLBACK"},  // not its watch
      {nobody, own, nullptr},
      {nobody, own, "RPC_UNREGISTER_CALLBACK"},  // gone already
      {other, root_watch, nullptr},              // a privileged client's: any
      {root_client_, 0xFFFFFFFFu, "RPC_UNREGISTER_CALLBACK"},
      {root_client_, other_root_watch, nullptr},
      {root_client_, root_watch, "RPC_UNREGISTER_CALLBACK"},  // gone already
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.id));
    write_all(c.fd, frame({0, 2051, 7, kCliId, 0, 0, c.id}));
    // A ping behind it shows whether anything came before its answer.
    write_all(c.fd, frame({0, 1, 8, kCliId, 0, 0}));
    // Requests are answered in order, so a ping answer arriving first proves the removal itself
    // sent nothing.
    const Reply next = read_reply(c.fd);
    if (!c.reason) {
      EXPECT_EQ(next.Word(1), 1u);
      continue;
    }
    ASSERT_EQ(next.Word(1), 2051u);
    const Event refusal = error_record(next);
    EXPECT_EQ(refusal.id, kRefused);
    EXPECT_NE(refusal.text.find(c.reason), std::string::npos) << refusal.text;
    // After a refusal the ping's answer is still unread. It is consumed here so the next case on
    // this connection starts clean.
    EXPECT_EQ(read_reply(c.fd).Word(1), 1u);
  }
  EXPECT_EQ(Call(root_client_, 2051, 3, {}, "").Word(1), 2051u);  // too short: refused

  // The unprivileged client's watches end with its connection.
  EXPECT_EQ(Call(nobody, 2050, 4, {0, 32}, "plugins.scache").Word(1), 2050u);
  // The table removed all three earlier watches, so the one just registered is the only one left.
  // Without this check, the wait for zero below could pass trivially.
  ASSERT_EQ(rpc_callback_count(), 1u);
  scanner_->Disconnect(nobody);
  clients_.erase(std::find(clients_.begin(), clients_.end(), nobody));
  EXPECT_TRUE(wait_until([] { return rpc_callback_count() == 0; }));
  const Reply set = Call(root_client_, 2048, 9, {1, 32},
                         values_set(json_pack("{s:i}", "plugins.scache.port", 3002)));
  EXPECT_EQ(set.Word(1), 2048u);
}

TEST_F(ConfigRpc, AUserWithoutPrivilegesHoldsBoundedWatches) {
  const int nobody = Client(kNobody, kCliId);
  const int nobody_again = Client(kNobody, kCliId);
  // 15 + 1024 = 1039 characters.
  const std::string long_path = "plugins.scache." + std::string(1024, 'x');
  struct Case {
    const char *what;
    int fd;
    std::string path;
    u32 registered;  // of as many tries
  } cases[] = {
      {"a path over the bound", nobody, long_path, 0},
      {"more watches than the bound", nobody, "plugins.scache", 64},
      {"another connection of the same user", nobody_again, "plugins.scache", 0},
      {"a privileged client's, beyond it", root_client_, "plugins.scache", 70},
  };
  // Order matters: the second case uses up the user's 64 watches, and the third then shows that
  // the count belongs to the user and not to the connection.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // One try more than may succeed: 65 tries for 64 watches, so the last must be refused. The
    // floor of 2 makes a case expecting none try twice.
    const u32 tries = std::max(c.registered + 1, 2u);
    u32 registered = 0;
    for (u32 handle = 1; handle <= tries && registered <= c.registered; ++handle) {
      const Reply reply = Call(c.fd, 2050, handle, {0, 32}, c.path);
      ASSERT_EQ(reply.Word(1), 2050u);
      if (reply.Word(5) == 0) {
        ++registered;
        continue;
      }
      const Event refusal = error_record(reply);
      // Refusals at a bound carry EAGAIN, unlike the EPERM of a forbidden write.
      EXPECT_EQ(refusal.text, not_permitted(EAGAIN));
    }
    // The privileged client has no limit here, so all 71 of its tries must succeed.
    EXPECT_EQ(registered, c.fd == root_client_ ? tries : c.registered);
  }
}

TEST_F(ConfigRpc, StatisticsReachConsolesOnlyFromTheCacheServer) {
  const int console = Client(0, kSysconId);
  const int other_console = Client(0, kSysconId);
  const int cache = Client(0, kScacheId);
  const int impostor = Client(0, kCliId);
  auto stats = [](u32 size, u32 error_offset, u32 searches) {
    std::string out = frame({0, 107, 0, kScacheId, 0, error_offset, 5, searches, 2});
    // Overwrites the size word so it can count bytes appended afterwards: nine words are 36 bytes,
    // and 40 covers four more.
    memcpy(&out[0], &size, 4);
    return out;
  };
  // The message names kScacheId in word 3, but its connection identified itself as kCliId, and
  // that must decide.
  write_all(impostor, stats(36, 0, 111));
  write_all(cache, stats(40, 36, 222) + std::string(4, '\0'));  // error payload: dropped
  // Eight words, 32 bytes: one short of the full statistics message.
  std::string short_one = frame({0, 107, 0, kScacheId, 0, 0, 5, 333});
  write_all(cache, short_one);
  write_all(cache, stats(40, 0, 444) + std::string(4, '\0'));
  for (int fd : {console, other_console}) {
    const Reply relayed = read_reply(fd);
    // The 40-byte message is relayed as its first 36 bytes, with the size word adjusted. Reading
    // 444 first also shows that 222 and 333, sent earlier on the same connection, were dropped.
    ASSERT_EQ(relayed.bytes.size(), 36u);
    EXPECT_EQ(relayed.Word(0), 36u);
    EXPECT_EQ(relayed.Word(1), 107u);
    EXPECT_EQ(relayed.Word(3), kScacheId);
    EXPECT_EQ(relayed.Word(5), 0u);
    EXPECT_EQ(relayed.Word(6), 5u);
    EXPECT_EQ(relayed.Word(7), 444u);
    EXPECT_EQ(relayed.Word(8), 2u);
  }
  // Nothing of the impostor's came behind it either.
  write_all(cache, stats(36, 0, 555));
  EXPECT_EQ(read_reply(console).Word(7), 555u);
  // The server itself hears nothing back.
  write_all(cache, frame({0, 1, 3, kScacheId, 0, 0}));
  // A relayed copy sent back to the cache server would be read here ahead of the ping's answer.
  EXPECT_EQ(read_reply(cache).Word(1), 1u);
}

}  // namespace
