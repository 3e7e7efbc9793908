// The cached client end to end: questions through the stub resolver to a
// scripted categorisation zone on 127.0.9.1:53, in a private network
// namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "transport/dns/res_net_testutil.h"
#include "transport/dns/res_public.h"
#include "daemon/cloud/urlcat/cached_dia.h"
#include "daemon/cloud/urlcat/category_name.h"
#include "daemon/cloud/urlcat/dia_testutil.h"

namespace {

using resolver_testing::ChildProcess;
using resolver_testing::TempDir;

// A dispatcher over the stub resolver: "no data" is 21208, other failures
// their own code, and an answer chain is the reply's first answer view.
class ResolverDispatcher : public IDNSDispatcher {
 public:
  explicit ResolverDispatcher(res_base *r) : r_(r) {}
  // A DNS failure such as a result of -3 becomes 30003, above the DIA_ codes of dia.h, so the
  // client cannot mistake it for no data or a suspension.
  int query(const char *name, int type, int qclass, res_answer **answers) override {
    *answers = nullptr;
    const res_result rc =
        res_query_com(r_, static_cast<u16>(type), static_cast<u16>(qclass), name, nullptr);
    if (rc == 0) return DIA_NO_DATA;
    res_reply *reply = res_result_reply(rc);
    if (!reply) return static_cast<int>(-rc) + 30000;
    *answers = res_rr_answer(res_reply_first(r_, reply));
    // The caller gets a null chain here and has nothing to hand to release(), so the reply has to
    // be given back before returning.
    if (!*answers) {
      res_reply_release(reply);
      return DIA_NO_DATA;
    }
    return 0;
  }
  void release(res_answer *answers) override {
    // Any view leads back to the reply that owns it, so the whole chain goes with one call.
    if (answers) res_reply_release(answers->owner);
  }

 private:
  res_base *r_;
};

// A file that cannot be opened counts as 0 lines.
size_t lines_of(const std::string &path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(CachedDiaNetTest, SyncClassificationFillsTheCacheThroughTheResolver) {
  FakeConfig config;
  inline_buffer key;
  ASSERT_TRUE(key.resize(static_cast<u32>(config.key.size())));
  memcpy(key.data, config.key.data(), config.key.size());
  std::string token;
  ASSERT_EQ(key.derive_token(7, token), 0);
  const std::string url = "www.site.test/a/page";
  const std::string name = category_query_name(token, config.zone_text, url);
  const std::string missing = category_query_name(token, config.zone_text, "none.test/x");

  TempDir dir;
  const std::string script = dir.path + "/script.json", log = dir.path + "/queries.log";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before the server starts. The \t and \n stay as JSON escapes in the raw strings.
  std::ofstream(script) << R"({"servers": ["127.0.9.1"], "rules": [
      {"name": "a.z.cat.test", "type": 1, "answers": [["A", "0.0.0.7"]]},
      {"name": ")" << name << R"(", "type": 16, "answers": [["TXT", "12\t)" << url
                   << R"(\tnote\n"]]},
      {"name": ")" << missing << R"(", "rcode": 3}]})";
  ChildProcess dns;
  dns.Start({"/usr/bin/python3", RES_FAKE_DNS_SERVER, script, log}, "ready");

  res_config rc;
  res_config_init(&rc);
  rc.timeout = 2;
  rc.server_text = strdup("127.0.9.1");
  res_base *r = res_create(&rc, nullptr, 0);
  res_config_clear(&rc);
  ASSERT_NE(r, nullptr);
  {
    // The dispatcher keeps a plain pointer to r, so it and the client live in an inner block that
    // ends before res_free.
    ResolverDispatcher dispatcher(r);
    cached_dia_sync client(config, dispatcher);
    category_set out{};
    std::string matched;
    // The rule was named from the URL without its scheme, so this matches only if the scheme is
    // dropped before the name is built.
    EXPECT_EQ(client.classify("http://" + url, out, matched), 0);
    EXPECT_EQ(client.token(), token);
    EXPECT_EQ(out.words[0], 12 | 0x8000);
    const size_t asked = lines_of(log);
    EXPECT_EQ(asked, 2u);  // the serial and the category question
    EXPECT_EQ(client.classify("http://" + url, out, matched), 0);
    EXPECT_EQ(out.words[0], 12 | 0x8000);
    EXPECT_EQ(lines_of(log), asked);  // from the cache, no datagram

    // The name error reaches dia::lookup as DIA_NO_DATA, which records "0\tnone.test/x": an exact
    // record of category 0, hence bit 15 alone.
    EXPECT_EQ(client.classify("none.test/x", out, matched), 0);  // no data: category 0
    EXPECT_EQ(out.words[0], 0x8000);
  }
  res_free(r);
}

}  // namespace
