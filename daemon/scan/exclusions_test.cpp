// Exclusions end to end inside one process: "daemon.settings.excludes" in
// our configuration-engine module, the table our scanner module is
// handed (4049, recorded byte for byte) and its answers (4050), request 85
// over a real socket, and the XML import through the configuration RPC.
#include "daemon/scan/exclusions.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/config/testing/event_records.h"
#include "daemon/core/daemon_con.h"
#include "daemon/scan/scanner_profiles.h"
#include "engine/host/engine_instance.h"
#include "engine/modules/confeng_wrapper.h"
#include "engine/scan/scan_testutil.h"
#include "engine/host/engine_sharing.h"
#include "ipc/config_rpc.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"
#include "modules/scanner/scanner.h"
#include "platform/install_type.h"

namespace {

// What the module entry saw of 4049, and a code to fail.
struct Recorded {
  // counts and tables grow together, one element for each 4049 call, refused calls included.
  std::vector<u32> counts;
  std::vector<std::string> tables;
  // The operation that recording_entry answers with 5000 instead of passing it on; the tests set
  // it back to 0 to end the failure.
  u32 fail_code = 0;
};
Recorded &recorded() {
  // The module entry takes no user pointer, so the record has to be reachable from a plain
  // function. It outlives a test, which is why SetUp clears it.
  static Recorded r;
  return r;
}

// Placed in iface_ as the module's entry: it notes what 4049 carries, then lets the real module do
// the work, so the later questions get real answers. The Microsoft calling convention requires the
// __builtin_ms_va_* forms throughout.
u32 __attribute__((ms_abi)) recording_entry(u32 code, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, code);
  if (code == SCANNER_OP_SET_EXCLUSIONS) {
    __builtin_ms_va_list peek;
    // Reading from a copy leaves args at its first argument for module_companion_operation.
    __builtin_ms_va_copy(peek, args);
    const u32 count = __builtin_va_arg(peek, u32);
    auto table = __builtin_va_arg(peek, const char *);
    const u64 size = __builtin_va_arg(peek, u64);
    __builtin_ms_va_end(peek);
    recorded().counts.push_back(count);
    // The bytes are copied with their explicit size: the table is full of zero bytes, and its
    // snapshot may be gone by the time a test compares it.
    recorded().tables.push_back(table ? std::string(table, size) : std::string("(none)"));
  }
  // A failed operation does not reach the module, whose state stays as it was.
  const u32 rc = code == recorded().fail_code ? 5000 : module_companion_operation(code, args);
  __builtin_ms_va_end(args);
  return rc;
}

// Right for ASCII only, as each byte simply gets a zero high byte: "a" becomes 61 00 00 00,
// terminator included.
std::string utf16(const std::string &text) {
  std::string out;
  for (unsigned char c : text) out += std::string{static_cast<char>(c), '\0'};
  return out + std::string(2, '\0');
}

// The words' bytes in host order, as the table and the message headers hold them.
std::string words(std::initializer_list<u32> values) {
  std::string out;
  for (u32 v : values) out.append(reinterpret_cast<const char *>(&v), sizeof v);
  return out;
}

void set_value(const std::string &path, const std::string &json_text) {
  // JSON_DECODE_ANY admits a bare value such as false, which FollowsSettingsChanges sets.
  json_t *value = json_loads(json_text.c_str(), JSON_DECODE_ANY, nullptr);
  ASSERT_NE(value, nullptr) << json_text;
  // The "o" format hands the reference to value over to the packed object, so value is not
  // released here.
  json_t *error = rpc_api_screen_values_set(json_pack("{s:o}", path.c_str(), value), 0);
  EXPECT_EQ(error, nullptr) << path;
  json_decref(error);
}

// Nothing is escaped; a quote or backslash in either text would spoil the JSON.
std::string entry_json(const std::string &path, const std::string &infiltration = "") {
  return R"({"path": ")" + path + R"(", "infiltration": ")" + infiltration + R"("})";
}

// Joins a real settings module, a scanner instance behind recording_entry and a temporary
// directory. The observer is not created here: each test that needs it first writes its settings,
// so that the first table handed over is the one it wants to see.
class Exclusions : public testing::Test {
 protected:
  void SetUp() override {
    recorded() = Recorded{};
    // Without the settings module the test is skipped, and nothing below this line has been set up
    // when TearDown runs.
    if (!settings_.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    iface_.operation = recording_entry;
    instance_ = scan_test::scanner_instance_create(&iface_, &kind_handle_);
    ASSERT_NE(instance_, nullptr);
    ug_zorvs_scanner = instance_;
    char dir[] = "/tmp/trov-excl-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char real[PATH_MAX];
    // The table holds resolved paths, so expected values need the real name in case the temporary
    // directory lies behind a symbolic link.
    ASSERT_NE(realpath(dir, real), nullptr);
    dir_ = dir;
    real_dir_ = real;
    // Starts from an enabled, empty list: the import needs an array to append to, and tests can
    // then set "files" alone.
    Settings(R"({"enabled": true, "files": []})");
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when there is no instance or directory to clean
    // up.
    if (!settings_.IsOpen()) return;
    // The observer goes first, while the settings and the engine it uses still exist. A test may
    // have destroyed it already.
    excludes_observer_destroy();
    ug_zorvs_scanner = nullptr;
    settings_.Close();
    // Hands the module an empty table directly, as the observer is gone. u64{0} matches the 64-bit
    // size that recording_entry reads.
    recording_entry(SCANNER_OP_SET_EXCLUSIONS, 0u, nullptr, u64{0});
    engine_instance_destroy(instance_);
    if (kind_handle_) recording_entry(SCANNER_OP_CLOSE, kind_handle_);
    // Children come before their parents, since rmdir removes only empty directories. Both calls
    // are tried on each name, and the one that does not fit simply fails.
    const std::string rm[] = {"/real/sub", "/real", "/link"};
    for (const std::string &p : rm) {
      unlink((dir_ + p).c_str());
      rmdir((dir_ + p).c_str());
    }
    rmdir(dir_.c_str());
  }
  void Settings(const std::string &excludes) { set_value("daemon.settings.excludes", excludes); }
  std::string Files() {
    json_t *answer =
        rpc_api_screen_values_get(json_pack("[s]", "daemon.settings.excludes.files"), 0);
    // Compact output lets tests compare the list with a literal. The list is borrowed from answer,
    // so it is dumped before answer is released.
    char *text = json_dumps(json_object_get(answer, "daemon.settings.excludes.files"),
                            JSON_COMPACT);
    std::string out = text ? text : "";
    free(text);
    json_decref(answer);
    return out;
  }

  confeng_test::ModuleSettings settings_;
  void *kind_handle_ = nullptr;
  _t_zorvs_scanner_ *instance_ = nullptr;
  // The instance is created with this object's address, so it is a member and lasts until TearDown
  // has destroyed the instance.
  EngineInterface iface_{};
  // dir_ is the name as created, real_dir_ the same directory with symbolic links resolved.
  std::string dir_, real_dir_;
};

TEST_F(Exclusions, TableHandedToTheEngineIsByteExact) {
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
  // A leading wildcard, a wildcard in a middle component (the split is at
  // the '/' before it) and a symbolic link in the directory part.
  Settings(R"({"enabled": true, "files": [)" + entry_json("*.log") + "," +
           entry_json("/nonexistent-trov/b?x/old/*", "Eicar") + "," +
           entry_json(dir_ + "/link/*.gz") + "," + entry_json(dir_ + "/link/sub/new") + "]}");
  excludes_observer_create();

  const std::string gz = real_dir_ + "/real/*.gz";
  // Only "/link" exists to be resolved; "sub/new" does not exist and is kept as written behind the
  // resolved part.
  const std::string added = real_dir_ + "/real/sub/new";
  // Path offsets count from each record: 64 - 0, then past "*.log" (12
  // bytes) and "" (2), and so on.
  const u32 gz_at = 64 + 12 + 2 + 56 + 12 - 32;
  // Four records take 64 bytes. The second path starts at 64 + 12 + 2 = 78 and takes 56 bytes,
  // "Eicar" starts at 134 and takes 12, so the third path starts at 146. Its record is at 32,
  // hence gz_at = 114. The fourth record lies 16 bytes further on, which explains the last two
  // subtractions.
  const std::string want =
      words({0, 0, 64, 76}) + words({0, 0, 78 - 16, 134 - 16}) +
      words({0, 0, gz_at, gz_at + 2 * static_cast<u32>(gz.size() + 1)}) +
      words({0, 0, gz_at + 2 * static_cast<u32>(gz.size() + 1) + 2 - 16,
             gz_at + 2 * static_cast<u32>(gz.size() + added.size() + 2) + 2 - 16}) +
      utf16("*.log") + utf16("") + utf16("/nonexistent-trov/b?x/old/*") + utf16("Eicar") +
      utf16(gz) + utf16("") + utf16(added) + utf16("");
  // Exactly one call: creating the observer hands the table over once.
  ASSERT_EQ(recorded().counts, std::vector<u32>{4});
  EXPECT_EQ(recorded().tables.at(0), want);

  CEExcludes *snapshot = ce_excludes_observer->Get();
  EXPECT_EQ(snapshot->TableSize(), want.size());
  EXPECT_EQ(snapshot->Count(), 4u);
  // Get gave this test a reference of its own, which has to be returned.
  snapshot->Unref();

  const struct {
    std::string path;
    bool excluded;
  } asks[] = {
      {"/var/log/syslog.log", true},
      {real_dir_ + "/real/a.gz", true},
      {dir_ + "/link/a.gz", false},  // the table holds resolved paths only
      {real_dir_ + "/real/sub/new/inner", true},
      {"/nonexistent-trov/box/old/x", false},  // tied to an infiltration
      {real_dir_ + "/real/a.txt", false},
  };
  // Asks the real module, so this also shows that it can read the layout compared above, and that
  // an entry without a wildcard covers what lies below it.
  for (const auto &ask : asks) EXPECT_EQ(is_path_excluded(ask.path.c_str()), ask.excluded) << ask.path;
}

TEST_F(Exclusions, DisabledOrEmptyListsHandNoTable) {
  const char *cases[] = {
      R"({"enabled": false, "files": [{"path": "/srv", "infiltration": ""}]})",
      R"({"enabled": true, "files": []})",
  };
  for (const char *settings : cases) {
    SCOPED_TRACE(settings);
    // Cleared in each round so that the comparisons see this round's single call only.
    recorded() = Recorded{};
    Settings(settings);
    excludes_observer_create();
    // The engine is still called, with count 0 and a null table; without that call an earlier
    // table would stay in force.
    EXPECT_EQ(recorded().counts, std::vector<u32>{0});
    EXPECT_EQ(recorded().tables, std::vector<std::string>{"(none)"});
    EXPECT_FALSE(is_path_excluded("/srv/a"));
    // The next round needs a new observer, whose creation reads the new settings.
    excludes_observer_destroy();
  }
}

TEST_F(Exclusions, FollowsSettingsChanges) {
  Settings(R"({"enabled": true, "files": [)" + entry_json("/srv/a") + "]}");
  excludes_observer_create();
  EXPECT_TRUE(is_path_excluded("/srv/a/f"));
  // Sets a member below the observed path. The next line asks at once, so the new table must be in
  // force when set_value returns.
  set_value("daemon.settings.excludes.files", "[" + entry_json("/srv/b") + "]");
  EXPECT_FALSE(is_path_excluded("/srv/a/f"));
  EXPECT_TRUE(is_path_excluded("/srv/b/f"));
  set_value("daemon.settings.excludes.enabled", "false");
  EXPECT_FALSE(is_path_excluded("/srv/b/f"));
  // One call for the creation, one for the new list and one, with no table, for the disabling.
  EXPECT_EQ(recorded().counts, (std::vector<u32>{1, 1, 0}));
}

TEST_F(Exclusions, RefusalsAndMissingEngineAreEventsAndAnswerNotExcluded) {
  event_records::Capture events;
  // Only the hand-over fails here; creating the observer still succeeds and leaves just the event.
  recorded().fail_code = SCANNER_OP_SET_EXCLUSIONS;
  excludes_observer_create();
  EXPECT_EQ(events.Count(0x151000CF), 1);
  excludes_observer_destroy();

  ug_zorvs_scanner = nullptr;
  excludes_observer_create();
  // The capture keeps counting, so 2 means one more event, this time for the missing engine.
  EXPECT_EQ(events.Count(0x151000CF), 2);
  EXPECT_FALSE(is_path_excluded("/srv/a"));

  ug_zorvs_scanner = instance_;
  // Now the question fails and the hand-over works, so the table set on the next line is accepted.
  recorded().fail_code = SCANNER_OP_IS_EXCLUDED;
  set_value("daemon.settings.excludes.files", "[" + entry_json("/srv") + "]");
  EXPECT_FALSE(is_path_excluded("/srv/a"));
  recorded().fail_code = 0;
  // True without another settings change: the table was in force all along and only the failed
  // question had hidden it.
  EXPECT_TRUE(is_path_excluded("/srv/a"));
  EXPECT_FALSE(is_path_excluded(""));
  EXPECT_FALSE(is_path_excluded(nullptr));
}

// Four threads ask without pause while the list is replaced 50 times. A moment with no table, or
// with a half-replaced one, would show up as a wrong answer for the entry that each table
// contains.
TEST_F(Exclusions, TableSwapsWhileOtherThreadsAsk) {
  // Every table excludes /srv/always; the other entry changes each swap.
  auto files = [](int i) {
    return "[" + entry_json("/srv/always") + "," + entry_json("/srv/" + std::to_string(i)) + "]";
  };
  Settings(R"({"enabled": true, "files": )" + files(0) + "}");
  excludes_observer_create();
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; t++) {
    askers.emplace_back([&] {
      while (!done.load()) {
        // The askers only count; the check waits until they have been joined.
        if (!is_path_excluded("/srv/always/f")) wrong++;
        if (is_path_excluded("/srv/never/f")) wrong++;
      }
    });
  }
  for (int i = 1; i <= 50; i++) set_value("daemon.settings.excludes.files", files(i));
  done = true;
  for (std::thread &t : askers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The last table alone must remain: number 50 is excluded and its predecessor 49 no longer is.
  EXPECT_TRUE(is_path_excluded("/srv/50/f"));
  EXPECT_FALSE(is_path_excluded("/srv/49/f"));
}

// A connection over one end of a socket pair, written by the process's
// run loop on a thread of its own.
class Request85 : public Exclusions {
 protected:
  void SetUp() override {
    Exclusions::SetUp();
    // A skip in the base SetUp returns only from that function, so it is checked again here. con_
    // then stays null, which TearDown tests.
    if (IsSkipped()) return;
    run_loop_set_use_epoll(true);
    loop_ = run_loop_get(1);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The connection gets one end of the pair; the test reads the replies from the other, peer_.
    con_ = DaemonCon::Create(fds[0]);
    ASSERT_NE(con_, nullptr);
    peer_ = fds[1];
    con_->Start([](LoopSocket *, long, void *) {}, nullptr);
    thread_ = std::thread([this] { loop_->Run(); });
    // Requests are sent only once the loop is running on its thread.
    loop_testing::wait_running(loop_);
  }
  void TearDown() override {
    if (con_) {
      // The loop's thread is stopped and joined before the connection is closed, so the two
      // threads never handle con_ at once. The last pass then runs on this thread.
      loop_->Stop();
      thread_.join();
      con_->Close();
      con_->Unref();
      loop_testing::run_one_pass(loop_);
    }
    close(peer_);
    Exclusions::TearDown();
  }
  // Sends the request through the handler and reads the whole answer.
  std::string Ask(const std::string &request) {
    std::string copy = request;
    handle_is_path_excluded(con_, reinterpret_cast<const IpcMessageHeader *>(&copy[0]));
    // Reads the 24 bytes that both kinds of reply have, then uses the size word to fetch the rest:
    // 4 more bytes for an ordinary answer.
    std::string reply(24, '\0');
    if (!ReadFull(&reply[0], 24)) return "";
    u32 size;
    memcpy(&size, reply.data(), 4);
    // Bounds the size before it is used to resize. For a value outside the range the caller gets
    // the first 24 bytes, and "" stands for a failed read.
    if (size < 24 || size > 4096) return reply;
    reply.resize(size);
    if (size > 24 && !ReadFull(&reply[24], size - 24)) return "";
    return reply;
  }
  // A stream socket may deliver a reply in pieces, so this reads until n bytes are there. It gives
  // up after 10 seconds without data, or when the other end closes.
  bool ReadFull(char *out, size_t n) {
    while (n) {
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return false;
      const ssize_t got = read(peer_, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  ERunLoop *loop_ = nullptr;
  DaemonCon *con_ = nullptr;
  int peer_ = -1;
  std::thread thread_;
};

std::string request(u32 size, u32 offset, const std::string &tail) {
  // The size word is written as given, not derived from tail, so a caller must keep the two in
  // step. The header is seven words long, so tail starts at byte 28.
  std::string out = words({size, 85, 0x1234, 0x200010F, 0, 0, offset}) + tail;
  return out;
}

TEST_F(Request85, AnswersOverAConnection) {
  Settings(R"({"enabled": true, "files": [)" + entry_json("/srv/cache") + "]}");
  excludes_observer_create();
  const std::string inside = "/srv/cache/a";
  const std::string outside = "/srv/other";
  struct Case {
    std::string request;
    u32 answer;
  };
  // Sizes include the terminator: "/srv/cache/a" has 12 characters, which makes 28 + 13 = 41. In
  // the last case offset 33 equals the size, the first value that lies outside the message.
  const Case cases[] = {
      {request(28 + inside.size() + 1, 28, inside + '\0'), 1},
      {request(28 + outside.size() + 1, 28, outside + '\0'), 0},
      {request(28, 0, ""), 0},                                 // no path
      {request(28 + 5, 33, "abcd" + std::string(1, '\0')), 0},  // offset past the end
  };
  for (const Case &c : cases) {
    const std::string reply = Ask(c.request);
    ASSERT_EQ(reply.size(), 28u);
    // The request's 0x1234 comes back in word 2 and the answer is in word 6.
    EXPECT_EQ(reply, words({28, 85, 0x1234, 0, 0, 0, c.answer}));
  }
}

TEST_F(Request85, MalformedRequestsGetTheErrorReply) {
  event_records::Capture events;
  const std::string unterminated = "/srv/cache";
  // The first message is 24 + 3 = 27 bytes long, one short of a complete word 6. The second ends
  // with its text's last character, leaving no room for a terminator.
  const std::string cases[] = {
      words({27, 85, 0x1234, 0, 0, 0}) + "abc",
      request(28 + unterminated.size(), 28, unterminated),
      request(28 + 4, 8, "abc" + std::string(1, '\0')),  // into the header
  };
  for (const std::string &c : cases) {
    SCOPED_TRACE(c.size());
    const std::string reply = Ask(c);
    ASSERT_GE(reply.size(), 24u);
    u32 header[6];
    memcpy(header, reply.data(), sizeof header);
    EXPECT_EQ(header[1], 85u);
    EXPECT_EQ(header[2], 0x1234u);
    EXPECT_EQ(header[5], 24u);  // the error record follows
  }
  // One event for each of the three cases: door_event_due holds none of them back here.
  EXPECT_EQ(events.Count(0x1510007B, "ISPATHEXCLUDED"), 3);
}

// Builds the nesting that the import's element path looks for. The values are inserted without XML
// escaping. The last entry has no Infiltration, so the import must leave it out, which the exact
// list and the count in the tests below would reveal.
std::string import_document(const std::vector<std::pair<std::string, std::string>> &entries) {
  std::string doc =
      "<DOCUMENT><SECTION><SETTINGS><PLUGINS><PLUGIN><PROFILES><NODE TYPE=\"SUBNODE\">"
      "<NODE NAME=\"Exclusions\" TYPE=\"SUBNODE\">";
  for (const auto &e : entries) {
    doc += "<NODE NAME=\"x\" TYPE=\"SUBNODE\"><NODE NAME=\"FullPath\" TYPE=\"STRING\" VALUE=\"" +
           e.first + "\" /><NODE NAME=\"Infiltration\" TYPE=\"STRING\" VALUE=\"" + e.second +
           "\" /></NODE>";
  }
  return doc + "<node NAME=\"no infiltration\"><NODE NAME=\"FullPath\" VALUE=\"/skipped\" /></node>"
               "</NODE></NODE></PROFILES></PLUGIN></PLUGINS></SETTINGS></SECTION></DOCUMENT>";
}

TEST_F(Exclusions, ImportAppendsInOrder) {
  Settings(R"({"enabled": true, "files": [)" + entry_json("/a") + "," + entry_json("/b") + "," +
           entry_json("/c", "X") + "]}");
  excludes_observer_create();
  const std::string doc = import_document({{"/d", ""}, {"/e/*.tmp", "Y"}});
  // Goes through the configuration engine like a settings change, with the observer already in
  // place.
  ASSERT_EQ(excludes_import_xml_settings(0, doc.data(), static_cast<unsigned>(doc.size())), 0);
  EXPECT_EQ(Files(),
            R"([{"path":"/a","infiltration":""},{"path":"/b","infiltration":""},)"
            R"({"path":"/c","infiltration":"X"},{"path":"/d","infiltration":""},)"
            R"({"path":"/e/*.tmp","infiltration":"Y"}])");
  // The observer followed: the engine has the five entries.
  EXPECT_EQ(recorded().counts.back(), 5u);
  EXPECT_TRUE(is_path_excluded("/d/f"));
}

TEST_F(Exclusions, ImportEdgeCases) {
  event_records::Capture events;
  // No observer is created in this test; it looks only at the stored list, the return values and
  // the events.
  const std::string before = Files();
  const std::string none = "<SECTION><SETTINGS /></SECTION>";
  // Well-formed XML without an Exclusions element is a success that changes nothing.
  EXPECT_EQ(excludes_import_xml_settings(0, none.data(), static_cast<unsigned>(none.size())), 0);
  EXPECT_EQ(Files(), before);

  const std::string broken = "<SECTION><SETTINGS></SECTION>";
  // The mismatched end tag makes the parse fail before the settings are touched.
  EXPECT_EQ(excludes_import_xml_settings(0, broken.data(), static_cast<unsigned>(broken.size())),
            -1);
  EXPECT_EQ(events.Count(0x15100080), 1);
  EXPECT_EQ(Files(), before);

  // 5000 characters against a buffer of 4096 bytes: 4095 remain in front of the terminator, and
  // the entry is kept, not dropped.
  const std::string long_path = "/" + std::string(4999, 'p');
  const std::string doc = import_document({{long_path, ""}});
  ASSERT_EQ(excludes_import_xml_settings(0, doc.data(), static_cast<unsigned>(doc.size())), 0);
  json_t *files = json_loads(Files().c_str(), 0, nullptr);
  ASSERT_EQ(json_array_size(files), 1u);
  EXPECT_EQ(std::string(json_string_value(json_object_get(json_array_get(files, 0), "path"))),
            long_path.substr(0, 4095));
  json_decref(files);
}

}  // namespace
