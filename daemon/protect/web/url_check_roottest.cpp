// The URL check and URL report requests of an in-process scanner over a real
// Unix socket: the error replies, the reply records byte for byte, the
// decisions of the lists, the engine and the switches, the URL-log records
// read back from the disk log, and who may send them. Settings come from the
// in-memory engine, URL verdicts and lists from our scanner module.
#include "daemon/protect/web/url_check.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/name_cache.h"
#include "daemon/dispatch/scanner_testing.h"
#include "daemon/logs/config_observers.h"
#include "daemon/logs/disklog_reader.h"
#include "daemon/logs/disklog_store.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/protect/config_observers.h"
#include "daemon/protect/proxy_agent.h"
#include "daemon/protect/web/web_testutil.h"
#include "daemon/scan/settings_snapshot.h"
#include "ipc/config_rpc.h"
#include "ipc/ipc_catalogue.h"
#include "modules/scanner/url.h"
#include "platform/event_log_args.h"
#include "platform/install_paths.h"
#include "platform/install_testutil.h"
#include "platform/install_type.h"
#include "platform/install_type_test_product.h"

namespace {

using namespace scanner_testing;

const char kProxySettings[] = R"({
  "enabled": true, "listen_port": 8091, "verbose": 0,
  "protoscan": {
    "common": {"web_protection_enabled": true, "email_protection_enabled": false,
               "phishing_protection_enabled": true},
    "http": {"enable": true, "ssl_enable": false, "ports": "80", "ssl_ports": "443"},
    "ftp": {"enable": false, "ssl_enable": false, "ports": "21", "ssl_ports": "990"},
    "pop3": {"enable": false, "ssl_enable": false, "ports": "110", "ssl_ports": "995"},
    "imap": {"enable": false, "ssl_enable": false, "ports": "143", "ssl_ports": "993"}},
  "url_exclude": {"enable": true, "notify": false, "url": ["excluded.test"]},
  "url_white": {"enable": true, "notify": false,
                "url": ["white.test", "phishing.trov.test/white"]},
  "url_black": {"enable": true, "notify": false,
                "url": ["black.test", "b\u00fccher.test"]},
  "url_allow_only_white_list": false})";

const char kDisklogSettings[] = R"({"lifetime_enabled": false, "lifetime": 0,
  "optimize_enabled": false, "optimize_percent": 0, "max_last": 100})";

// 18 words make 72 bytes, the least a check may have. The first text or block of a frame therefore
// starts at offset 72.
constexpr u32 kHeaderWords = 18;

// The address record as clients send it: a length word, two bytes, data,
// and what the 30-byte block holds past the data.
std::string address_record(u16 length, const std::string &data, size_t total) {
  // The length takes the first two of these four bytes; the other two stay zero.
  std::string out(4, '\0');
  memcpy(&out[0], &length, sizeof length);
  out += data;
  // With 6 data bytes and a total of 30 this adds 20 'z' bytes, which would show up in a log
  // record that copied more than the length word covers. A total below 4 plus the data size would
  // cut the data instead.
  out.resize(total, 'z');
  return out;
}

// The explicit count of 6 is needed because the data holds zero bytes; without it the string would
// end after its first byte.
const std::string kAddress = address_record(6, std::string("\x7f\x00\x00\x01\x1f\x90", 6), 30);

// One URL check request; each text or block is placed only when present.
struct Check {
  u32 kind = 1;
  std::string url;
  bool with_url = true;
  // Sent for kind 1 only, without a NUL; its length goes in word 8.
  std::string block = "engine block";
  u32 value12 = 12;
  u32 value13 = 13;
  std::string address = kAddress;
  bool with_address = true;
  // User 0 comes out as the name "root" in the log record, so the text is resolved on the way and
  // not copied.
  std::string user = "0";
  std::string group = "0";
  std::string third = "third text";
};

// A message under construction: the fixed words, then the texts and blocks that the words point to
// by offset from the message's start.
struct Frame {
  std::vector<u32> words;
  std::string tail;

  // Appends the bytes and returns their offset. The words must all be in place before the first
  // call, since a word added later would shift the tail and make earlier offsets wrong. With 18
  // words and the default 12-byte block, the block lands at 72 and the URL at 84.
  u32 Add(const std::string &bytes) {
    const u32 at = static_cast<u32>(4 * words.size() + tail.size());
    tail += bytes;
    return at;
  }
  std::string Bytes() const { return frame(words, tail); }
};

// Items that are left out keep offset 0 in their word, which is how the tests send a request with
// no URL or no address record. The change functions of the malformed cases patch single words
// after this has filled in a valid frame.
Frame check_frame(const Check &c, u32 sender, u32 client) {
  Frame f{std::vector<u32>(kHeaderWords, 0), ""};
  f.words[1] = IPC_MSG_URLCHECK;
  f.words[2] = sender;
  f.words[3] = client;
  f.words[6] = c.kind;
  if (c.kind == 1 && !c.block.empty()) {
    f.words[7] = f.Add(c.block);
    f.words[8] = static_cast<u32>(c.block.size());
  }
  // The NUL is added as a counted byte, because the tail takes only what the string's size covers.
  if (c.with_url) f.words[11] = f.Add(c.url + '\0');
  f.words[12] = c.value12;
  f.words[13] = c.value13;
  if (c.with_address) f.words[14] = f.Add(c.address);
  // An empty user, group or third text still gets an offset, to a lone NUL, so it differs from an
  // item that was left out.
  f.words[15] = f.Add(c.user + '\0');
  f.words[16] = f.Add(c.group + '\0');
  f.words[17] = f.Add(c.third + '\0');
  return f;
}

// Gives 0 when the word does not lie wholly inside the bytes, so a short reply or record fails a
// comparison with a nonzero value and is not read past its end. Where 0 is expected, the result
// alone does not tell the two apart.
u32 word_at(const std::string &b, size_t offset) {
  u32 v = 0;
  if (offset + 4 <= b.size()) memcpy(&v, b.data() + offset, 4);
  return v;
}

std::string words_bytes(const std::vector<u32> &words) {
  return std::string(reinterpret_cast<const char *>(words.data()), 4 * words.size());
}

// The URL-log records on disk, in order.
std::vector<std::string> url_log() {
  std::vector<std::string> out;
  const std::string path = std::string(disklog_data_dir()) + "/urllog.dat";
  // A log that cannot be opened counts as empty, which is the state SetUp leaves by removing the
  // file.
  disklog_store *store = disklog_store_open(path.c_str(), 0);
  if (!store) return out;
  void *buffer = nullptr;
  u32 capacity = 0, length = 0, kind = 0;
  // The same buffer and capacity go into every read, so each record is copied out before the next
  // read, and the buffer is freed once after the loop.
  while (disklog_read_record(store, &kind, nullptr, nullptr, nullptr, &buffer, &capacity, &length))
    out.emplace_back(static_cast<const char *>(buffer), length);
  free(buffer);
  disklog_store_close(store);
  return out;
}

// A UTF-16LE text of a record as UTF-8 (code units below 0x800 suffice here).
std::string utf16_at(const std::string &b, u32 offset) {
  if (offset == 0) return "<none>";
  std::string text;
  for (size_t at = offset; at + 2 <= b.size(); at += 2) {
    // The casts to u8 come first because char may be signed: a byte such as 0xFC would otherwise
    // extend to a negative value and spoil the unit.
    const u16 unit = static_cast<u8>(b[at]) | static_cast<u16>(static_cast<u8>(b[at + 1]) << 8);
    if (unit == 0) break;
    if (unit < 0x80) {
      text += static_cast<char>(unit);
    } else {
      // For unit 0xFC the first byte is 0xC0 | 3 = 0xC3 and the second 0x80 | 0x3C = 0xBC.
      text += static_cast<char>(0xC0 | (unit >> 6));
      text += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return text;
}

// Builds the expected refusal with the event log's own builder and decodes it like a received one,
// so the tests compare whole texts without repeating the message's wording.
std::string reason_text(const char *reason) {
  const EventLogArg argument("Reason", reason);
  buffer *record = event_log_build_record(0, 0, kUrlCheckRefusedEvent, &argument);
  const std::string text = decode_record(BufferData(record), BufferLength(record)).text;
  BufferFree(record);
  return text;
}

// The same as reason_text, but the reason is an errno argument, as the privilege refusal carries
// it, and not one of the fixed words.
std::string not_permitted() {
  const EventLogArgErrno reason("Reason", EPERM);
  buffer *record = event_log_build_record(0, 0, kUrlCheckRefusedEvent, &reason);
  const std::string text = decode_record(BufferData(record), BufferLength(record)).text;
  BufferFree(record);
  return text;
}

// The process RPC object over the in-memory engine that the scanner's
// settings snapshot already follows (so the privileges keep both).
class RpcObject {
 public:
  RpcObject() { rpc_daemon_create("TROV", nullptr, nullptr); }
  ~RpcObject() { rpc_api_destroy(); }
  // A copy would destroy the process-wide RPC object a second time.
  RpcObject(const RpcObject &) = delete;
  RpcObject &operator=(const RpcObject &) = delete;
};

// The scanner's user and group name caches, made before its threads run.
struct NameCaches {
  // The caches are process-wide: the first test makes them, and later tests find them set and keep
  // them.
  NameCaches() {
    if (!pwname) pwname = new PWName();
    if (!grname) grname = new GRName();
  }
};

// Each test gets its own scanner thread set, settings and root connection, but the install root
// and the name caches last for the whole process. Tests change settings through fake_engine::Set
// while the scanner runs, and SetUp puts the starting values back before the next test.
class UrlCheck : public testing::Test {
 protected:
  void SetUp() override {
    // The name is copied into a string because a later setlocale call may overwrite the storage it
    // returns.
    saved_locale_ = setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // A skip here leaves saved_itype_ null and attached_ false, so TearDown, which still runs,
    // restores the locale and nothing else.
    if (!engine_.Open(kEngineBitScanner | kEngineBitProtoscan)) GTEST_SKIP() << "no modules";
    saved_itype_ = zorvs_itype;
    zorvs_itype = itype_record_by_type(kItypeTrovTest);
    // Made once and never deleted, so all tests share one directory tree; that is why the URL log
    // of the previous test has to be removed below.
    static install_test::InstallRoot *root = new install_test::InstallRoot();
    if (!install_dirs_get(1, root->root().c_str())) abort();
    std::filesystem::create_directories(disklog_data_dir());
    std::filesystem::remove(std::string(disklog_data_dir()) + "/urllog.dat");

    json_t *features = runtime_feature_table(zorvs_itype);
    char *features_text = json_dumps(features, 0);
    json_decref(features);
    fake_engine::Set(kRuntimeSettingsPath, features_text);
    free(features_text);
    fake_engine::Set("daemon.settings.disklogs", kDisklogSettings);
    // With "unwanted" at 0 the engine is called with flags 2, the number the expected call lines
    // end in; a test sets it to 1 and then sees 3.
    fake_engine::Set("daemon.settings.global_scanner",
                     R"({"application": {"unwanted": 0, "unsafe": 0, "suspicious": 0}})");
    fake_engine::Set("plugins.proxy", kProxySettings);
    // Rebuilt so that the workers' settings hold the paths above: changes
    // to paths a snapshot lacks are not followed.
    cecfg_snapshot_teardown();
    cecfg_snapshot_build();
    // The observers attach only after the snapshot has been rebuilt, and TearDown releases them in
    // reverse order.
    ce_runtime_attach_nowatch();
    ce_disklogs_attach();
    proxy_agent_init(0);
    // With the agent off every check would end in the PROXY_AGENT refusal, so the fixture stops
    // here and does not let each test fail for that reason.
    ASSERT_TRUE(proxy_agent_is_enabled());
    ASSERT_TRUE(runtime_settings_get_bool("features.web_protection.enabled", false));
    root_ = identified_client(scanner_, 0, CLIENT_ID_PROXY);
    ASSERT_GE(root_, 0);
    // Drops calls recorded so far, so that the call lists the tests compare hold their own
    // requests only.
    web_test::clear_scanner_calls();
    // Set last: a skip or a failed assertion returns from SetUp before this, and TearDown then
    // leaves the releases out.
    attached_ = true;
  }
  void TearDown() override {
    if (attached_) {
      proxy_agent_release();
      ce_disklogs_release();
      ce_runtime_release();
    }
    if (saved_itype_) zorvs_itype = saved_itype_;
    setlocale(LC_CTYPE, saved_locale_.c_str());
  }

  // Waits for exactly one reply, so a request that gets none, such as an accepted URL report, must
  // be sent together with one that does.
  Reply Send(int fd, const std::string &bytes) {
    EXPECT_TRUE(write_all(fd, bytes));
    return read_reply(fd);
  }
  // Each request carries a fresh sender number, starting at 101, so an error reply can be matched
  // to its request.
  Reply Ask(const Check &c) {
    return Send(root_, check_frame(c, ++sender_, CLIENT_ID_PROXY).Bytes());
  }
  static std::string Url(const char *host, const char *path = "/") {
    return std::string("http://") + host + path;
  }
  struct Verdict {
    std::string url;
    u32 code;
    u32 verdict;
  };
  // Asks for each URL and expects its code and the engine verdict word.
  void ExpectVerdicts(const std::vector<Verdict> &cases) {
    for (const Verdict &c : cases) {
      SCOPED_TRACE(c.url);
      Check check;
      check.url = c.url;
      const Reply reply = Ask(check);
      // Word 5 is zero in a success reply; the error text is decoded only when this check fails.
      EXPECT_EQ(reply.Word(5), 0u) << error_record(reply).text;
      EXPECT_EQ(reply.Word(6), c.code);
      // The record starts at byte 36, after the nine reply words, and the verdict is its third
      // word, hence the further 8.
      EXPECT_EQ(word_at(reply.bytes, 36 + 8), c.verdict);
    }
  }

  // Members are constructed in this order and destroyed in reverse: the name caches must exist
  // before scanner_ starts its threads.
  NameCaches names_;
  Scanner scanner_{1, 0, 0};
  RpcObject rpc_;
  RootOnlyPrivileges privileges_;
  web_test::ProductScanner engine_;
  install_type *saved_itype_ = nullptr;
  std::string saved_locale_;
  bool attached_ = false;
  int root_ = -1;
  u32 sender_ = 100;
};

TEST_F(UrlCheck, MalformedRequestsGetTheErrorReplyAndReachNothing) {
  struct Case {
    const char *name;
    std::function<std::string(u32)> request;
    u32 event;
    const char *reason;  // none: no arguments
  };
  // Returns a function that makes the frame only when the case runs, since the sender number is
  // not known earlier. The change is applied to the finished frame, so each case breaks one thing
  // in an otherwise valid request.
  auto build = [](Check c, std::function<void(Frame *)> change = nullptr) {
    return [c, change](u32 sender) {
      Frame f = check_frame(c, sender, CLIENT_ID_PROXY);
      if (change) change(&f);
      return f.Bytes();
    };
  };
  Check plain;
  // The URL is on the black list on purpose: a malformed request that was let through would be
  // blocked and logged, and the check for an empty log would catch it.
  plain.url = Url("black.test");
  Check kind3 = plain;
  kind3.kind = 3;
  Check no_url = plain;
  no_url.with_url = false;
  Check no_address = plain;
  no_address.with_address = false;
  Check failing = plain;
  failing.url = Url(kScannerFailingHost);
  // The message's full length, 72 + 12 + 19 + 30 + 2 + 2 + 11 = 148, is the first offset outside
  // it. The sender and client numbers do not change the size, so zeros will do.
  const u32 size = static_cast<u32>(check_frame(plain, 0, 0).Bytes().size());
  // The first case sends 17 words, 68 bytes. The texts without a NUL and the one-byte address
  // record are appended last, so no following byte can supply the missing NUL or the second half
  // of the length word.
  const Case cases[] = {
      {"shorter than 72 bytes",
       [](u32 sender) { return frame({0, IPC_MSG_URLCHECK, sender, CLIENT_ID_PROXY, 0, 0, 2, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0}); },
       kUrlCheckRefusedEvent, "URLCHECK"},
      {"kind 3", build(kind3), kUrlCheckRefusedEvent, "PROTOCOL"},
      {"no URL", build(no_url), kUrlCheckRefusedEvent, "URLCHECK"},
      {"no address record", build(no_address), kUrlCheckRefusedEvent, "URLCHECK"},
      {"URL past the end", build(plain, [size](Frame *f) { f->words[11] = size; }),
       kUrlCheckRefusedEvent, "URLCHECK"},
      {"URL without its NUL",
       build(plain, [](Frame *f) { f->words[11] = f->Add("http://black.test/"); }),
       kUrlCheckRefusedEvent, "URLCHECK"},
      {"user past the end", build(plain, [size](Frame *f) { f->words[15] = size + 40; }),
       kUrlCheckRefusedEvent, "URLCHECK"},
      {"group past the end", build(plain, [size](Frame *f) { f->words[16] = size + 1; }),
       kUrlCheckRefusedEvent, "URLCHECK"},
      {"third text without its NUL", build(plain, [](Frame *f) { f->words[17] = f->Add("x"); }),
       kUrlCheckRefusedEvent, "URLCHECK"},
      {"engine block past the end", build(plain, [size](Frame *f) { f->words[7] = size + 8; }),
       kUrlCheckRefusedEvent, "URLCHECK"},
      {"address record's length word cut",
       build(plain, [](Frame *f) { f->words[14] = f->Add("\x06"); }), kUrlCheckRefusedEvent,
       "URLCHECK"},
      {"the engine's evaluation fails", build(failing), kUrlEvaluationFailedEvent, nullptr},
  };
  // All cases use one connection, so each also shows that the refusal before it left the
  // connection usable.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const u32 sender = ++sender_;
    const Reply reply = Send(root_, c.request(sender));
    ASSERT_EQ(reply.Word(1), IPC_MSG_URLCHECK);
    EXPECT_EQ(reply.Word(2), sender);
    ASSERT_EQ(reply.Word(5), 24u);
    const Event record = error_record(reply);
    EXPECT_EQ(record.id, c.event);
    if (c.reason) {
      EXPECT_EQ(record.text, reason_text(c.reason));
    }
  }
  // Only the failing host got as far as the engine.
  EXPECT_EQ(web_test::calls_of("evaluate"), "evaluate " + Url(kScannerFailingHost) + " 2\n");
  EXPECT_TRUE(url_log().empty());

  // The same well-formed request is now refused because of the switch alone, which shows that the
  // running scanner follows the setting without a new proxy_agent_init.
  fake_engine::Set("plugins.proxy.enabled", "false");
  const Reply off = Ask(plain);
  EXPECT_EQ(error_record(off).text, reason_text("PROXY_AGENT"));
}

TEST_F(UrlCheck, RepliesOfBothKindsByteForByte) {
  struct Case {
    u32 kind;
    const char *host;
    u32 code;
    std::vector<u32> record;
  };
  const u32 listed = SCANNER_URL_VERDICT_BLACKLIST, secondary = SCANNER_URL_BLACKLIST_SECONDARY;
  const Case cases[] = {
      {1, kScannerBlacklistHost, URL_CHECK_ENGINE_BLACKLIST, {28, 0, listed, secondary, 0, 0, 0}},
      {2, kScannerBlacklistHost, URL_CHECK_ENGINE_BLACKLIST, {16, 0, listed, secondary, 0, 0, 0}},
      {1, "black.test", URL_CHECK_USER_BLOCKED_KIND1, {28, 0, 0x200, 0, 0, 0, 0}},
      {2, "black.test", URL_CHECK_USER_BLOCKED_KIND2, {16, 0, 0x200, 0, 0, 0, 0}},
      {1, "plain.test", URL_CHECK_ALLOWED, {28, 0, 0, 0, 0, 0, 0}},
      {2, "excluded.test", URL_CHECK_EXCLUDED, {16, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.host) + " kind " + std::to_string(c.kind));
    Check check;
    check.kind = c.kind;
    check.url = Url(c.host);
    const Reply reply = Ask(check);
    const std::string record = words_bytes(c.record);
    // The reply is 64 bytes for both kinds: a kind-2 record says 16 in its size word, yet 28 bytes
    // are sent. Words 2 to 5 are zero, so unlike an error reply a success does not repeat the
    // sender number.
    const std::string want =
        words_bytes({36 + 28, IPC_MSG_URLCHECK, 0, 0, 0, 0, c.code, 36, 28}) + record;
    EXPECT_EQ(reply.bytes, want);
  }
}

TEST_F(UrlCheck, ListsEngineVerdictsAndSwitchesDecide) {
  // Web protection on: the lists, then the engine unless white-listed.
  ExpectVerdicts({{Url("black.test", "/x"), URL_CHECK_USER_BLOCKED_KIND1, 0x200},
                  {Url("phishing.trov.test", "/login"), URL_CHECK_PHISHING, 0x102},
                  {Url("phishing.trov.test", "/white"), URL_CHECK_ALLOWED, 0},
                  {Url("router.trov.test"), URL_CHECK_HACKED_ROUTER, 0x103},
                  {Url(kScannerBlacklistHost), URL_CHECK_ENGINE_BLACKLIST, 0x1A0},
                  {Url("unwanted.trov.test"), URL_CHECK_ALLOWED, 0},
                  {Url("excluded.test"), URL_CHECK_EXCLUDED, 0},
                  {Url("white.test"), URL_CHECK_ALLOWED, 0},
                  {Url("plain.test"), URL_CHECK_ALLOWED, 0}});
  // The host was evaluated, but with flags 2, which do not ask for unwanted sites; it passed for
  // that reason and not for want of a call.
  EXPECT_EQ(web_test::calls_of("evaluate " + Url("unwanted.trov.test")),
            "evaluate " + Url("unwanted.trov.test") + " 2\n");

  // The machine's "unwanted" setting adds flag 1.
  fake_engine::Set("daemon.settings.global_scanner.application.unwanted", "1");
  web_test::clear_scanner_calls();
  ExpectVerdicts({{Url("unwanted.trov.test"), URL_CHECK_UNWANTED, 0x101}});
  EXPECT_EQ(web_test::calls_of("evaluate"), "evaluate " + Url("unwanted.trov.test") + " 3\n");

  // Without phishing protection the engine is not asked about phishing.
  fake_engine::Set("plugins.proxy.protoscan.common.phishing_protection_enabled", "false");
  ExpectVerdicts({{Url("phishing.trov.test", "/login"), URL_CHECK_ALLOWED, 0}});

  // Web protection off: neither the lists nor the engine block; all ends
  // as excluded.
  fake_engine::Set("plugins.proxy.protoscan.common.web_protection_enabled", "false");
  ExpectVerdicts({{Url("black.test"), URL_CHECK_EXCLUDED, 0},
                  {Url("router.trov.test"), URL_CHECK_EXCLUDED, 0},
                  {Url("plain.test"), URL_CHECK_EXCLUDED, 0}});

  // Only the blocks by the lists and the engine were logged, in order.
  std::vector<std::pair<u32, std::string>> logged;
  // In a log record word 12 bytes in is the verdict, and the one at 8 is the offset of the URL
  // text.
  for (const std::string &record : url_log())
    logged.emplace_back(word_at(record, 12), utf16_at(record, word_at(record, 8)));
  // The phishing host appears once though it was asked three times: the white-listed path and the
  // request with phishing protection off were allowed. The later black.test request is missing
  // because web protection was off by then.
  const std::vector<std::pair<u32, std::string>> want = {
      {0x200, Url("black.test", "/x")},
      {0x102, Url("phishing.trov.test", "/login")},
      {0x103, Url("router.trov.test")},
      {0x1A0, Url(kScannerBlacklistHost)},
      {0x101, Url("unwanted.trov.test")},
  };
  EXPECT_EQ(logged, want);
}

// A host a browser refuses once decoded is on no list that allows: the
// engine's verdict holds against the white list and nothing is excluded;
// tabs and line breaks are not there for the lists nor for the engine.
TEST_F(UrlCheck, AHostABrowserRefusesPassesNoAllowingList) {
  // The refused hosts stand beside their plain twins, which proves that the list entries do match.
  // Decoding %2F would put a slash into the host and make it look like the listed one; the
  // excluded twin gives code 3, the disguised host code 0.
  ExpectVerdicts({
      {"http://phishing.trov.test%2F.evil.test/white", URL_CHECK_PHISHING, 0x102},
      {"http://phishing.trov.test/white", URL_CHECK_ALLOWED, 0},
      {"http://excluded.test%2F.evil.test/", URL_CHECK_ALLOWED, 0},
      {"http://excluded.test/", URL_CHECK_EXCLUDED, 0},
      {"http:\t//black.test/p", URL_CHECK_USER_BLOCKED_KIND1, 0x200},
      {"ht\ntp:/\r\n/router.trov.test/", URL_CHECK_HACKED_ROUTER, 0x103},
  });
}

TEST_F(UrlCheck, LogRecordsCarryTheRequestsItemsWithTheAddressClamped) {
  Check whole;
  whole.url = Url("black.test", "/whole");
  whole.third = "agent note";
  ASSERT_EQ(Ask(whole).Word(6), URL_CHECK_USER_BLOCKED_KIND1);
  // An address record whose length word runs past the request's end: the
  // log gets the bytes that lie inside, with the length word saying so.
  Check cut;
  cut.url = Url("black.test", "/cut");
  cut.user = "";
  cut.third = "";
  Frame f = check_frame(cut, ++sender_, CLIENT_ID_PROXY);
  // The length word claims 200 bytes, but only 8 follow its four-byte head before the message
  // ends. The valid record that check_frame placed stays in the frame, with no word pointing to
  // it.
  f.words[14] = f.Add(address_record(200, "abcdefgh", 12));
  ASSERT_EQ(Send(root_, f.Bytes()).Word(6), URL_CHECK_USER_BLOCKED_KIND1);

  const std::vector<std::string> records = url_log();
  ASSERT_EQ(records.size(), 2u);
  const std::string &first = records[0];
  EXPECT_EQ(word_at(first, 0), 32u);
  EXPECT_EQ(word_at(first, 12), 0x200u);
  EXPECT_EQ(utf16_at(first, word_at(first, 8)), Url("black.test", "/whole"));
  EXPECT_EQ(utf16_at(first, word_at(first, 16)), "agent note");
  EXPECT_EQ(utf16_at(first, word_at(first, 20)), "root");
  // Ten bytes are expected, the four-byte head and six of data, without the 'z' filler. Taking
  // everything up to the record's end also shows that the address is its last item.
  EXPECT_EQ(first.substr(word_at(first, 24)), kAddress.substr(0, 4 + 6));

  const std::string &second = records[1];
  EXPECT_EQ(utf16_at(second, word_at(second, 8)), Url("black.test", "/cut"));
  // The logged length word is 8, not the 200 that was sent, so a reader of the log stays within
  // the record.
  EXPECT_EQ(second.substr(word_at(second, 24)), address_record(8, "abcdefgh", 12));
}

TEST_F(UrlCheck, InternationalHostsAreEvaluatedListedAndLoggedDecoded) {
  Check check;
  check.url = "http://xn--bcher-kva.test/p";
  EXPECT_EQ(Ask(check).Word(6), URL_CHECK_USER_BLOCKED_KIND1);
  // A label that does not decode leaves the URL as it came.
  check.url = "http://xn--bcher-kv!.test/p";
  EXPECT_EQ(Ask(check).Word(6), URL_CHECK_ALLOWED);
  // The black-listed URL is in the call list too: the engine is asked even when a list decides.
  // The literal is split after \xBC because the following "c" is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(web_test::calls_of("evaluate"),
            "evaluate http://b\xC3\xBC" "cher.test/p 2\nevaluate http://xn--bcher-kv!.test/p 2\n");
  const std::vector<std::string> records = url_log();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(utf16_at(records[0], word_at(records[0], 8)), "http://b\xC3\xBC" "cher.test/p");
}

TEST_F(UrlCheck, VerboseProxyLogsEachDecision) {
  fake_engine::Set("plugins.proxy.verbose", "8192");
  Check check;
  check.url = Url("black.test");
  Ask(check);
  check.url = Url("excluded.test");
  Ask(check);
  // Each decision is logged once, under a name for its outcome; the counts of 1 also rule out a
  // second event for the same request.
  EXPECT_EQ(count_events(0, "http_eval user_blacklist"), 1);
  EXPECT_EQ(count_events(0, "http_eval excluded"), 1);
}

TEST_F(UrlCheck, ReportsReachTheEngineWithoutReply) {
  const std::string url = Url("reported.test");
  // Eight words take 32 bytes, so offset 32 in word 6 points to the text right behind them; 9 is
  // the value handed on to the engine.
  std::vector<u32> words = {0, IPC_MSG_62, 7, CLIENT_ID_PROXY, 0, 0, 32, 9};
  const std::string report = frame(words, url + '\0');
  // The ping behind it is the next thing answered.
  const Reply reply = Send(root_, report + frame({0, 1, 8, CLIENT_ID_PROXY, 0, 0}));
  EXPECT_EQ(reply.Word(1), 1u);
  EXPECT_EQ(reply.Word(2), 8u);
  // The reply to the ping shows that the report ahead of it has been dealt with, so the call can
  // be checked without waiting.
  EXPECT_EQ(web_test::calls_of("report"), "report " + url + " 9\n");
}

TEST_F(UrlCheck, ClientsWithoutPrivilegeAreRefusedAndChangeNothing) {
  constexpr uid_t kNobody = 65534;
  // Identified properly but with an unprivileged user id, so the refusal comes from the privilege
  // check and not from a missing identification.
  const int nobody = identified_client(scanner_, kNobody, kCliId);
  ASSERT_GE(nobody, 0);
  Check check;
  check.url = Url("black.test");
  const Reply refused = Send(nobody, check_frame(check, 5, kCliId).Bytes());
  EXPECT_EQ(refused.Word(1), IPC_MSG_URLCHECK);
  EXPECT_EQ(error_record(refused).id, kUrlCheckRefusedEvent);
  EXPECT_EQ(error_record(refused).text, not_permitted());
  const std::string report =
      frame({0, IPC_MSG_62, 6, kCliId, 0, 0, 32, 9}, Url("reported.test") + '\0');
  // Send is fine here although reports have no reply: the refusal itself is answered, under the
  // report's message number.
  const Reply report_refused = Send(nobody, report);
  EXPECT_EQ(report_refused.Word(1), IPC_MSG_62);
  EXPECT_EQ(error_record(report_refused).text, not_permitted());
  EXPECT_TRUE(url_log().empty());
  // Neither request got as far as the engine, so the privilege check comes before evaluation and
  // report alike.
  EXPECT_EQ(web_test::scanner_calls(), "");
}

}  // namespace
