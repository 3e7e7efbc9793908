// The guests' policy push against the guest-protection agent simulator: the
// push's decision table, each row through the guest link's own senders and
// a real Unix socket to the simulator, whose record of the 103 messages is
// compared byte for byte with frames built here from the message layout.
#include <gtest/gtest.h>
#include <jansson.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "daemon/guests/sva_agent_sim_testutil.h"
#include "daemon/scan/vm_policy.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"

namespace {

using Bytes = std::vector<u8>;

constexpr const char kMachine[] = "564d1234-5678-9abc-def0-123456789abc";
constexpr const char kInstance[] = "instance-7";
constexpr u32 kCommand = 103;

// Message 103 from its layout: header words, then the texts in the order
// the sender appends them.
class Frame {
 public:
  // Words that are not set later stay 0, as they do in the sender's header. Word 0 has to wait for
  // Get, since the length is not known yet.
  Frame(u32 cookie, u32 command) : words_(21, 0) {
    words_[1] = kCommand;
    words_[2] = cookie;
    words_[3] = 0x2000120;
    words_[10] = command;
  }
  Frame &Word(size_t n, u32 value) {
    words_[n] = value;
    return *this;
  }
  // Returns the offset for a header word. The terminator is part of the payload.
  u32 Text(const std::string &text) { return Append(text + '\0'); }
  // A block of texts: its offset into word n, its count into word n + 1.
  Frame &Block(size_t n, const std::vector<std::string> &texts) {
    std::string block;
    for (const std::string &t : texts) block += t + '\0';
    // An empty block adds no bytes and leaves its offset and its count at 0, which is what the
    // sender has to produce for an empty list.
    if (texts.empty()) return *this;
    return Word(n, Append(block)).Word(n + 1, static_cast<u32>(texts.size()));
  }
  Bytes Get() {
    // The length covers header and payload. For the sync frame that is 84 bytes of header, 37 for
    // the machine text and 11 for the instance text, 132 in total.
    words_[0] = static_cast<u32>(words_.size() * 4 + payload_.size());
    Bytes out(words_.size() * 4);
    memcpy(out.data(), words_.data(), out.size());
    out.insert(out.end(), payload_.begin(), payload_.end());
    return out;
  }

 private:
  u32 Append(const std::string &bytes) {
    // Taken before the bytes are added, so it is where they begin: 84 for the first text, and 121
    // for one that follows the 37 bytes of kMachine.
    const u32 offset = static_cast<u32>(words_.size() * 4 + payload_.size());
    payload_ += bytes;
    return offset;
  }
  std::vector<u32> words_;
  std::string payload_;
};

// The texts are appended in the order of the calls: machine, instance, excludes. The header words
// may be set in any order. Words 13 and 14 stay 0 because the push is expected to send no items,
// so the excludes start at word 15.
Bytes policy_frame(u32 cookie, u32 scanner, const std::vector<std::string> &excludes, u32 cache) {
  Frame f(cookie, 1);
  f.Word(6, f.Text(kMachine)).Word(7, f.Text(kInstance));
  f.Block(15, excludes).Word(11, scanner).Word(12, 1).Word(17, cache);
  return f.Get();
}

// The cookie is 0 even when the policy message before it carried another one, as in the first row
// of the table.
Bytes sync_frame() {
  Frame f(0, 6);
  f.Word(6, f.Text(kMachine)).Word(7, f.Text(kInstance));
  return f.Get();
}

// A guest policy from its scanner values; more is spliced in as members.
std::string guest(const char *scanner_enabled, const char *cache, const char *excludes,
                  const char *more = "") {
  // The arguments are pasted in as raw JSON, which lets a row pass a value of the wrong type, such
  // as "yes" for a number. A non-empty more has to begin with a comma.
  return std::string(R"({"plugins": {"fac": {"settings": {"scanner_enabled": )") +
         scanner_enabled + R"(, "clean_file_cache": )" + cache +
         R"(}}}, "daemon": {"settings": {"excludes": )" + excludes + "}}" + more + "}";
}

// The JSON document is released here, so the configuration must not depend on the caller for it.
// The caller drops the returned configuration with Unref.
CeConfiguration *policy(const std::string &text) {
  json_error_t error;
  json_t *doc = json_loads(text.c_str(), 0, &error);
  EXPECT_NE(doc, nullptr) << error.text << " in " << text;
  CeConfiguration *cfg = PluginsSvaVmDefaults::NewFromJson(doc);
  json_decref(doc);
  return cfg;
}

class PushToTheAgent : public testing::Test {
 protected:
  void SetUp() override {
    loop_ = run_loop_get(1);
    char dir[] = "/tmp/trov-guest-push-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    queue_listener_ = new sva_sim_test::Listener(dir_ + "-queue");
    ASSERT_TRUE(queue_listener_->Ok());
    // Needed just until the simulator's connection is accepted, so it can go at the end of SetUp.
    // The queue's listener is a member because TearDown deletes it after the queue.
    sva_sim_test::Listener agent(dir_);
    ASSERT_TRUE(agent.Ok());
    // The queue's own listener is never served: the agent is added to it.
    queue_ = new CRQueue(new ELoopSocket(dup(queue_listener_->Fd()), 0), 4, 16,
                         [](CRQueue *, long) {}, [](CRQueue *, LoopSocket *) {}, nullptr, 1);
    // The push takes no queue as an argument, so this global has to be set before a test sends.
    crqueue = queue_;
    sim_ = new sva_sim_test::Simulator(agent.Address(), "", nullptr);
    // The simulator is created first because the connection accepted here is its own.
    const int fd = agent.Accept();
    ASSERT_GE(fd, 0);
    con_ = DaemonCon::Create(fd);
    queue_->AddConnection(con_);
    // sva_agent_send addresses a client kind and not a connection, so the connection is given that
    // kind and joined to its group.
    ASSERT_TRUE(con_->SetKind(client_kind_find(CLIENT_ID_SVA)));
    queue_->JoinGroup(CLIENT_ID_SVA, con_);
    // The id is an array inside the record and is copied. The name is a pointer, so it refers to
    // the fixture's own instance_, which lives as long as the record.
    snprintf(machine_.id, sizeof machine_.id, "%s", kMachine);
    machine_.name = instance_;
  }
  void TearDown() override {
    delete sim_;
    // Cleared before the queue is released, so the global does not point at a queue that is gone.
    crqueue = nullptr;
    if (con_) queue_->RemoveConnection(con_);
    if (queue_) queue_->Unref();
    loop_testing::run_one_pass(loop_);
    delete queue_listener_;
    rmdir(dir_.c_str());
  }
  // The next message 103 the simulator recorded.
  Bytes Received() {
    // Runs the loop first, so that output still waiting on the daemon's side can reach the
    // simulator.
    loop_testing::run_one_pass(loop_);
    return sim_->NextMessage(kCommand);
  }

  ERunLoop *loop_ = nullptr;
  std::string dir_;
  sva_sim_test::Listener *queue_listener_ = nullptr;
  CRQueue *queue_ = nullptr;
  DaemonCon *con_ = nullptr;
  sva_sim_test::Simulator *sim_ = nullptr;
  char instance_[16] = "instance-7";
  sva_machine_info_t machine_{};
};

// Each row expects the sync message at the end, sent or not. That also proves the absence of a
// policy message: an unwanted one would arrive first and differ from the sync frame.
TEST_F(PushToTheAgent, EveryRowOfTheDecisionTable) {
  const std::string base =
      guest("1", R"({"enabled": 1, "size": 64})",
            R"({"enabled": 1, "files": [{"path": "/srv/a"}, {"path": "/srv/b"}]})");
  const std::vector<std::string> both = {"/srv/a", "/srv/b"};
  struct Case {
    const char *what;
    std::string old_policy;  // "" for none
    std::string policy;
    u32 cookie;
    // When false, the expected values after it are not looked at.
    bool sent;  // a policy message before the sync
    u32 scanner;
    std::vector<std::string> excludes;
    // The size as sent, 0 when the cache is off.
    u32 cache;
  };
  // The rows show that comparing and sending differ. Paths are compared in document order, so a
  // mere reordering is sent, but they go out sorted and without duplicates: b, a, b becomes a, b.
  // Sizes are compared in full and sent as 32 bits: 4294967360 is 2^32 + 64, so it differs from 64
  // and still goes out as 64. A path that changes while exclusions are off causes a message with
  // no paths in it.
  const Case cases[] = {
      {"no old policy: always sent", "", base, 5, true, 1, both, 64},
      {"identical", base, base, 0, false, 0, {}, 0},
      {"a change outside the compared values", base,
       guest("1", R"({"enabled": 1, "size": 64})",
             R"({"enabled": 1, "files": [{"path": "/srv/a", "infiltration": "x"},
                                         {"path": "/srv/b"}]})",
             R"(, "scan": {"ondemand": {"profile": [{"name": "other"}]}})"),
       0, false, 0, {}, 0},
      {"the same paths reordered", base,
       guest("1", R"({"enabled": 1, "size": 64})",
             R"({"enabled": 1, "files": [{"path": "/srv/b"}, {"path": "/srv/a"}]})"),
       0, true, 1, both, 64},
      {"duplicate paths are sent once", base,
       guest("1", R"({"enabled": 1, "size": 64})",
             R"({"enabled": 1, "files": [{"path": "/srv/b"}, {"path": "/srv/a"},
                                         {"path": "/srv/b"}]})"),
       0, true, 1, both, 64},
      {"a path changed while exclusions are off",
       guest("1", R"({"enabled": 1, "size": 64})", R"({"enabled": 0, "files": [{"path": "/a"}]})"),
       guest("1", R"({"enabled": 1, "size": 64})", R"({"enabled": 0, "files": [{"path": "/c"}]})"),
       0, true, 1, {}, 64},
      {"cache off: size 0 whatever size holds", base,
       guest("1", R"({"enabled": 0, "size": 64})",
             R"({"enabled": 1, "files": [{"path": "/srv/a"}, {"path": "/srv/b"}]})"),
       0, true, 1, both, 0},
      {"a size change alone counts, low 32 bits sent", base,
       guest("1", R"({"enabled": 1, "size": 4294967360})",
             R"({"enabled": 1, "files": [{"path": "/srv/a"}, {"path": "/srv/b"}]})"),
       0, true, 1, both, 64},
      {"scanner switch non-zero is 1", guest("0", "{}", "{}"), guest("7", "{}", "{}"), 0, true, 1,
       {}, 0},
      {"scanner switch off", base,
       guest("0", R"({"enabled": 1, "size": 64})",
             R"({"enabled": 1, "files": [{"path": "/srv/a"}, {"path": "/srv/b"}]})"),
       0, true, 0, both, 64},
      {"one more path", base,
       guest("1", R"({"enabled": 1, "size": 64})",
             R"({"enabled": 1, "files": [{"path": "/srv/a"}, {"path": "/srv/b"}, {"path": "/z"}]})"),
       0, true, 1, {"/srv/a", "/srv/b", "/z"}, 64},
      {"mistyped members read as 0 or empty", guest("0", "{}", R"({"enabled": 1, "files": [{}]})"),
       guest(R"("yes")", R"({"enabled": "on", "size": [1]})",
             R"({"enabled": 1, "files": [{"path": 5}]})"),
       0, false, 0, {}, 0},
      {"an absent path is an empty text", guest("0", "{}", R"({"enabled": 1, "files": [{}]})"),
       guest("0", "{}", R"({"enabled": 1, "files": [{"path": "/x"}]})"), 0, true, 0, {"/x"}, 0},
      {"files that are no array count none", guest("0", "{}", R"({"enabled": 1, "files": []})"),
       guest("0", "{}", R"({"enabled": 1, "files": {"path": "/x"}})"), 0, false, 0, {}, 0},
      {"a policy without members against values", base, "{}", 0, true, 0, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An empty text stands for a guest without an old policy and becomes a null pointer, which is
    // not the same as the policy "{}".
    CeConfiguration *old = c.old_policy.empty() ? nullptr : policy(c.old_policy);
    CeConfiguration *now = policy(c.policy);
    // The cookie belongs to the policy message; sync_frame expects 0 in its place.
    vm_policy_push(&machine_, now, old, c.cookie);
    if (c.sent) {
      EXPECT_EQ(Received(), policy_frame(c.cookie, c.scanner, c.excludes, c.cache));
    }
    EXPECT_EQ(Received(), sync_frame());
    // The policies are made anew for each row, so their references are dropped here.
    now->Unref();
    if (old) old->Unref();
  }
}

}  // namespace
