// The URL-list hit message as GUI clients of an in-process scanner receive
// it on a real Unix socket: its layout with the address record's bytes, the
// kinds a decision announces, and unique consecutive numbers when threads
// hit at once. Settings come from the in-memory engine, the URL lists from
// our scanner module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/dispatch/scanner_testing.h"
#include "daemon/protect/config_observers.h"
#include "daemon/protect/proxy_agent.h"
#include "daemon/protect/web/web_testutil.h"
#include "platform/install_type.h"
#include "platform/install_type_test_product.h"

namespace {

using namespace scanner_testing;

// Each test calls the agent's URL-list lookups directly and reads what they announce from a client
// socket. The fixture swaps in a test install type, stores these settings, creates the agent and
// registers one GUI client; decode() then splits a reply into number, kind, URL and address. The
// white and exclude lists notify and the black list does not, and excluded.test/white matches
// entries of two lists, so one lookup can announce two hits.
const char kProxySettings[] = R"({
  "enabled": true, "listen_port": 8091, "verbose": 0,
  "protoscan": {
    "common": {"web_protection_enabled": true, "email_protection_enabled": false,
               "phishing_protection_enabled": false},
    "http": {"enable": true, "ssl_enable": false, "ports": "80", "ssl_ports": "443"},
    "ftp": {"enable": false, "ssl_enable": false, "ports": "21", "ssl_ports": "990"},
    "pop3": {"enable": false, "ssl_enable": false, "ports": "110", "ssl_ports": "995"},
    "imap": {"enable": false, "ssl_enable": false, "ports": "143", "ssl_ports": "993"}},
  "url_exclude": {"enable": true, "notify": true, "url": ["excluded.test"]},
  "url_white": {"enable": true, "notify": true, "url": ["white.test", "excluded.test/white"]},
  "url_black": {"enable": true, "notify": false, "url": ["black.test"]},
  "url_allow_only_white_list": false})";

struct Hit {
  u32 number;
  u32 kind;
  std::string url;
  std::string address;
};

// The six header words take 24 bytes; then come a 4-byte kind, the URL with its terminator and a
// fixed-size address field. For an 18-character URL and the 30 address bytes the first test
// expects, the body is 4 + 18 + 1 + 30 = 53 bytes.
Hit decode(const Reply &reply) {
  Hit hit{reply.words[2], 0, "", ""};
  EXPECT_EQ(reply.words[1], kProxyUrlListHitMessage);
  EXPECT_EQ(reply.words[3], 0u);
  EXPECT_EQ(reply.words[4], 0u);
  EXPECT_EQ(reply.words[5], 0u);
  const std::string body = reply.bytes.substr(24);
  if (body.size() < 4 + 1 + kProxyHitAddressBytes) {
    ADD_FAILURE() << "short body";
    return hit;
  }
  memcpy(&hit.kind, body.data(), 4);
  hit.url = body.c_str() + 4;
  // Equality shows that the URL's terminator was there and that nothing follows the address field.
  EXPECT_EQ(body.size(), 4 + hit.url.size() + 1 + kProxyHitAddressBytes);
  hit.address = body.substr(4 + hit.url.size() + 1);
  return hit;
}

class HitMessage : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves saved_ null, so TearDown, which still runs, does not touch the install
    // type.
    if (!engine_.Open(kEngineBitScanner | kEngineBitProtoscan)) GTEST_SKIP() << "no modules";
    saved_ = zorvs_itype;
    zorvs_itype = itype_record_by_type(kItypeTrovTest);
    // The install type and the settings are in place before the agent is created, so it cannot
    // start on other values.
    fake_engine::Set("plugins.proxy", kProxySettings);
    proxy_agent_init(0);
    agent_ = proxy_agent_get();
    ASSERT_NE(agent_, nullptr);
    gui_ = scanner_.Connect();
    ASSERT_TRUE(write_all(gui_, frame({0, 1, 1, kGuiId, 0, 0})));
    // Three replies answer the registration. Reading them here makes a hit message the next thing
    // a test finds on the socket.
    ASSERT_EQ(read_reply(gui_).words[1], 116u);
    ASSERT_EQ(read_reply(gui_).words[1], 2052u);
    ASSERT_EQ(read_reply(gui_).words[1], 1u);
  }
  void TearDown() override {
    proxy_agent_release();
    if (saved_) zorvs_itype = saved_;
  }

  // Members are destroyed in reverse order, so the scanner outlives the engine and the privileges
  // object.
  Scanner scanner_{1, 0, 0};
  RootOnlyPrivileges privileges_;
  web_test::ProductScanner engine_;
  install_type *saved_ = nullptr;
  ProxyAgent *agent_ = nullptr;
  int gui_ = -1;
};

TEST_F(HitMessage, CarriesKindUrlAndTheAddressBytesInsideTheRequest) {
  const std::string record = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  // The 40 bytes are more than the message's address field takes, so the tail is cut; the 12-byte
  // record below is padded with zeros instead.
  const ProxyClientAddress whole{record.data(), record.size()};
  const ProxyClientAddress short_one{record.data(), 12};
  EXPECT_TRUE(proxy_url_white_listed(agent_, "http://white.test/", &whole));
  // The block check returns false here yet announces a white-list hit, so this call too accounts
  // for one expected message.
  EXPECT_FALSE(proxy_url_user_blocked(agent_, "http://white.test/x", &short_one));
  // This URL is on both lists: the exclude hit is expected first, then the white one.
  EXPECT_TRUE(proxy_url_excluded(agent_, "http://excluded.test/white", nullptr));
  // The black list does not notify; a URL on no list sends nothing.
  EXPECT_TRUE(proxy_url_user_blocked(agent_, "http://black.test/", &whole));
  EXPECT_FALSE(proxy_url_excluded(agent_, "http://other.test/", &whole));
  // Called directly, the notification goes out although the black list's notify setting is off,
  // and a null URL arrives as empty text. It also closes the sequence: a stray message from the
  // two lookups above would arrive before it and fail the comparison.
  proxy_notify_url_list_hit(agent_, PROXY_LIST_BLACK, nullptr, nullptr);

  struct Want {
    u32 kind;
    std::string url;
    std::string address;
  };
  const std::string zeros(kProxyHitAddressBytes, '\0');
  const Want wants[] = {
      {PROXY_LIST_WHITE, "http://white.test/", record.substr(0, 30)},
      {PROXY_LIST_WHITE, "http://white.test/x", record.substr(0, 12) + zeros.substr(12)},
      {PROXY_LIST_EXCLUDED, "http://excluded.test/white", zeros},
      {PROXY_LIST_WHITE, "http://excluded.test/white", zeros},
      {PROXY_LIST_BLACK, "", zeros},
  };
  u32 first = 0;
  for (size_t i = 0; i < std::size(wants); ++i) {
    const Hit hit = decode(read_reply(gui_));
    if (i == 0) first = hit.number;
    // The starting number is not fixed, so later ones are checked against the first: after 7 come
    // 8, 9, 10 and 11.
    EXPECT_EQ(hit.number, first + i);
    EXPECT_EQ(hit.kind, wants[i].kind) << i;
    EXPECT_EQ(hit.url, wants[i].url) << i;
    EXPECT_EQ(hit.address, wants[i].address) << i;
  }
}

TEST_F(HitMessage, ThreadsHittingAtOnceGetUniqueConsecutiveNumbers) {
  constexpr int kPerThread = 200;
  auto hit = [this] {
    for (int i = 0; i < kPerThread; ++i) proxy_url_white_listed(agent_, "http://white.test/", nullptr);
  };
  std::thread one(hit), two(hit);
  std::vector<u32> numbers;
  // Reading while both threads still send means the 400 messages need not fit in the socket's
  // buffer.
  for (int i = 0; i < 2 * kPerThread; ++i) {
    const Reply reply = read_reply(gui_);
    ASSERT_FALSE(reply.words.empty());
    numbers.push_back(decode(reply).number);
  }
  one.join();
  two.join();
  std::sort(numbers.begin(), numbers.end());
  // Arrival order does not matter after sorting. A duplicate or a gap breaks the run: 5, 6, 6
  // fails at index 2, where 7 is due.
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[0] + i);
}

}  // namespace
