// The request table's access rules: every row through the real read path
// and dispatcher for a client of another user, the kinds the rules name,
// and each rule of the vocabulary against clients of root and of another
// user. Halt and reboot go to a recording runner.
#include "daemon/dispatch/request_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "daemon/core/core_requests_testutil.h"
#include "daemon/core/power_requests.h"
#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/dispatch/scanner_testing.h"

namespace {

using namespace scanner_testing;

constexpr uid_t kOtherUser = 65534;
constexpr u32 kRefused = 0x1510007B;
constexpr u32 kListenerId = 0x2000602;

std::vector<std::string> started;

int record_start(const char *const *argv) {
  started.emplace_back(argv[0]);
  return 0;
}

// The arguments of a refusal for want of privileges, as rendered.
// The refusal's record text for a row that refuses with event.
std::string not_permitted(u32 event) {
  const EventLogArgErrno reason("Reason", EPERM);
  buffer *record = event_log_build_record(0, 0, event, &reason);
  const std::string text = decode_record(BufferData(record), BufferLength(record)).text;
  BufferFree(record);
  return text;
}

bool refused_for_want_of_rights(const Reply &reply, const RequestRow &row) {
  if (reply.words[1] != row.type || reply.words[5] != 24) return false;
  const Event record = error_record(reply);
  return record.id == row.refused_event && record.text == not_permitted(row.refused_event);
}

bool open_to_any_client(const AccessRule &rule) {
  return rule.caller == Caller::kAnyClient || rule.or_caller == Caller::kAnyClient;
}

class RequestTable : public testing::Test {
 protected:
  void SetUp() override { saved_runner_ = power_set_command_runner(record_start); }
  void TearDown() override { power_set_command_runner(saved_runner_); }

  // Sends a request and then a ping; everything the client got before the
  // ping's answer. One worker keeps the replies in the order of requests.
  static std::vector<Reply> RepliesBefore(int fd, const std::string &request) {
    EXPECT_TRUE(write_all(fd, request + frame({0, 1, 0xF00D, kCliId, 0, 0})));
    std::vector<Reply> got;
    for (;;) {
      Reply reply = read_reply(fd);
      if (reply.words.empty()) {
        ADD_FAILURE() << "connection ended";
        return got;
      }
      if (reply.words[1] == 1 && reply.words[2] == 0xF00D) return got;
      got.push_back(reply);
    }
  }

  power_command_runner saved_runner_ = nullptr;
  Scanner scanner_{1, 0, 0};
};

TEST_F(RequestTable, AnotherUsersClientIsRefusedExactlyWhereTheRuleAsksMore) {
  const int fd = connect_as(scanner_, kOtherUser);
  ASSERT_GE(fd, 0);
  std::vector<u32> refused_types;
  for (const RequestRow &row : request_rows()) {
    SCOPED_TRACE(row.type);
    // The header alone: a handler that is reached finds nothing to act on.
    const std::vector<Reply> got = RepliesBefore(fd, frame({0, row.type, 7, kCliId, 0, 0}));
    size_t refusals = 0;
    for (const Reply &reply : got) refusals += refused_for_want_of_rights(reply, row);
    if (open_to_any_client(row.access)) {
      EXPECT_EQ(refusals, 0u);
    } else {
      refused_types.push_back(row.type);
      ASSERT_EQ(got.size(), 1u) << "the handler answered too";
      EXPECT_EQ(refusals, 1u);
      EXPECT_EQ(got[0].words[2], 7u);
    }
  }
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(refused_types, (std::vector<u32>{6,   10,  17,  18,  22,  23,  24,   25,   26,   28,  45,
                                             49,  61,  62,  63,  77,  78,  88,   89,   95,   96,  97,
                                             99,  100, 101, 102, 104, 106, 107,  118,  121,  125,
                                             126, 2053, 4096}));

  // Types without a row answer as unknown, not as refused.
  for (u32 type : {27u, 128u, 2049u, 4097u}) {
    const std::vector<Reply> got = RepliesBefore(fd, frame({0, type, 8, kCliId, 0, 0}));
    ASSERT_EQ(got.size(), 1u) << type;
    EXPECT_EQ(got[0].words[1], type);
    const Event record = error_record(got[0]);
    EXPECT_EQ(record.id, kRefused);
    EXPECT_NE(record.text.find("REQ" + std::to_string(type)), std::string::npos) << record.text;
  }
}

TEST(RequestRows, AreFoundByTypeAndNameOnlyKindsCheckedAtIdentification) {
  u32 previous = 0;
  for (const RequestRow &row : request_rows()) {
    EXPECT_GT(row.type, previous);
    previous = row.type;
    EXPECT_EQ(request_row(row.type), &row);
    const auto identified = [](Caller c) {
      return c == Caller::kIdentifiedAs || c == Caller::kRootIdentifiedAs;
    };
    const bool names_kinds = identified(row.access.caller) || identified(row.access.or_caller);
    EXPECT_EQ(names_kinds, row.access.kinds[0] != 0) << row.type;
    for (u32 id : row.access.kinds) {
      if (id == 0) continue;
      const ClientKind *kind = client_kind_find(id);
      ASSERT_NE(kind, nullptr) << row.type;
      // Any process may claim a kind; only these are held to their user.
      EXPECT_TRUE(kind->own_user) << row.type << " names " << kind->name;
    }
  }
  for (u32 type : {0u, 27u, 57u, 128u, 2047u, 2049u, 2054u, 4095u, 4097u, 0xFFFFFFFFu})
    EXPECT_EQ(request_row(type), nullptr) << type;
}

TEST(AccessRules, AdmitWhomTheySay) {
  RootOnlyPrivileges privileges;
  const AccessRule log_writers = either(identified_as(CLIENT_ID_MAC, CLIENT_ID_PFW), kPrivileged);
  const struct {
    const char *what;
    AccessRule rule;
    uid_t peer;
    u32 kind;  // 0: not identified
    bool admitted;
  } cases[] = {
      {"any client: another user's", kAnyClient, kOtherUser, 0, true},
      {"privileged: root's client", kPrivileged, 0, kCliId, true},
      {"privileged: another user's", kPrivileged, kOtherUser, kCliId, false},
      {"identified: the kind named", identified_as(CLIENT_ID_SCACHE), kOtherUser, CLIENT_ID_SCACHE,
       true},
      {"identified: another kind", identified_as(CLIENT_ID_SCACHE), 0, CLIENT_ID_SYSCON, false},
      {"identified: not yet", identified_as(CLIENT_ID_SCACHE), 0, 0, false},
      // The desktop client's kind is taken by anyone who claims it.
      {"identified: a kind without the user check", identified_as(kGuiId), 0, kGuiId, false},
      {"desktop client: another user's", kDesktopClient, kOtherUser, kGuiId, true},
      {"desktop client: root's command-line client", kDesktopClient, 0, kCliId, false},
      {"identified as root: root's listener", identified_as_root(kListenerId), 0, kListenerId,
       true},
      {"identified as root: another user's listener", identified_as_root(kListenerId),
       kOtherUser, kListenerId, false},
      {"identified as root: root's other kind", identified_as_root(kListenerId), 0,
       CLIENT_ID_SYSCON, false},
      {"root peer: root", kRootPeer, 0, kCliId, true},
      {"root peer: another user", kRootPeer, kOtherUser, kCliId, false},
      {"no client: root", kNoClient, 0, kCliId, false},
      {"own-user peer: root", kOwnUserPeer, 0, kCliId, true},
      {"own-user peer: another user", kOwnUserPeer, kOtherUser, kCliId, false},
      {"either: the second kind named", log_writers, kOtherUser, CLIENT_ID_PFW, true},
      {"either: privileged", log_writers, 0, kCliId, true},
      {"either: neither", log_writers, kOtherUser, kCliId, false},
  };
  for (const auto &c : cases) {
    core_requests_testing::HandlerClient client(c.peer);
    if (c.kind) client.Identify(c.kind);
    if (c.kind == kGuiId) client.con()->MarkGui();
    EXPECT_EQ(request_admits(c.rule, client.con()), c.admitted) << c.what;
  }
  // A request that left its connection passes open rules only.
  EXPECT_TRUE(request_admits(kAnyClient, nullptr));
  EXPECT_FALSE(request_admits(kPrivileged, nullptr));
  EXPECT_FALSE(request_admits(log_writers, nullptr));
}

// A tagged record {tag, length, data}.
std::string tagged(u32 tag, const std::string &data) {
  const u32 head[2] = {tag, static_cast<u32>(data.size())};
  return std::string(reinterpret_cast<const char *>(head), sizeof head) + data;
}

// A scan request of 23 words carrying list as its metadata (word 15) or
// block as its engine block (words 17-18).
std::string scan_with(u32 handle, const std::string &list, const std::string &block) {
  std::vector<u32> words(23, 0);
  words[1] = 4;
  words[2] = handle;
  words[3] = 0x2000100;
  words[6] = 0x200;
  const u32 at = static_cast<u32>(words.size() * 4);
  if (!list.empty()) words[15] = at;
  if (!block.empty()) {
    words[17] = at + static_cast<u32>(list.size());
    words[18] = static_cast<u32>(block.size());
  }
  return frame(words, list + block);
}

TEST_F(RequestTable, TagsOfAScanAClientMayNotSetAreRefusedAtTheDoor) {
  const RequestRow &row = *request_row(4);
  const std::string end(8, '\0');
  const std::string address(8, 'A');
  const std::string segment = std::string(32, '\0') + std::string("1\0\0\0", 4);
  const struct {
    const char *what;
    uid_t peer;
    std::string list, block;
    bool refused;
  } cases[] = {
      {"a memory record from root", 0, tagged(7, std::string(32, 'A')) + end, "", true},
      {"a synchronisation record from another user", kOtherUser,
       tagged(17, std::string(32, 'A')) + end, "", true},
      {"a segment record from another user", kOtherUser, tagged(13, segment) + end, "", true},
      {"a segment record from root", 0, tagged(13, segment) + end, "", false},
      {"a memory record behind another record", kOtherUser,
       tagged(22, "name") + tagged(7, std::string(32, 'A')) + end, "", true},
      {"a named-stream record from another user", kOtherUser, tagged(22, "name") + end, "",
       false},
      {"the engine object's stream from root", 0, "", tagged(0xF03E9, address), true},
      {"the user id from another user", kOtherUser, "", tagged(0x503F1, "\0\0\0\0"), true},
      {"the user id from root", 0, "", tagged(0x503F1, "\0\0\0\0"), false},
      {"a scan option from another user", kOtherUser, "", tagged(0x31777, "\1\0\0\0"), false},
  };
  u32 handle = 40;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = identified_client(scanner_, c.peer, 0x2000100);
    ASSERT_GE(fd, 0);
    const std::vector<Reply> got = RepliesBefore(fd, scan_with(++handle, c.list, c.block));
    size_t refusals = 0;
    for (const Reply &reply : got) refusals += refused_for_want_of_rights(reply, row);
    EXPECT_EQ(refusals, c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_EQ(got.size(), 1u) << "the handler was reached";
    }
    close(fd);
  }
}

// Words that speak for the management agent or a guest, or act for every
// user, from a client the word's rule does not admit: the refusal answers
// alone. A word past a short message's end is not set.
TEST_F(RequestTable, WordsAClientMayNotSetAreRefusedAtTheDoor) {
  const std::string text("x\0\0\0", 4);
  const struct {
    const char *what;
    std::vector<u32> words;
    std::string tail;
    bool refused;
  } cases[] = {
      {"an update naming a management command", {0, 5, 0, 0, 0, 0, 0, 40, 0, 0}, text, true},
      {"an update clearing the caches", {0, 5, 0, 0, 0, 0, 0, 0, 1, 0}, "", true},
      {"a session's command reference", {0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 56, 0}, text,
       true},
      {"a session's guest machine", {0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 56}, text, true},
      {"a short session begin", {0, 12, 0, 0, 0, 0, 5, 5}, "", false},
  };
  u32 handle = 80;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = identified_client(scanner_, kOtherUser, 0x2000100);
    ASSERT_GE(fd, 0);
    std::vector<u32> words = c.words;
    words[2] = ++handle;
    words[3] = 0x2000100;
    const RequestRow &row = *request_row(words[1]);
    const std::vector<Reply> got = RepliesBefore(fd, frame(words, c.tail));
    size_t refusals = 0;
    for (const Reply &reply : got) refusals += refused_for_want_of_rights(reply, row);
    EXPECT_EQ(refusals, c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_EQ(got.size(), 1u) << "the handler was reached";
    }
    close(fd);
  }
}

// An identified connection's later messages speak for its kind: one that
// claims the on-access agent's id asks in vain for a scan detached from its
// connection, and gets its answer like any client of its kind.
TEST_F(RequestTable, ALaterMessageSpeaksForTheKindItsConnectionIdentifiedAs) {
  const int fd = identified_client(scanner_, kOtherUser, 0x2000100);
  ASSERT_GE(fd, 0);
  std::vector<u32> words(23, 0);
  words[1] = 4;
  words[2] = 61;
  words[3] = CLIENT_ID_FAC;
  words[6] = 0x1000;
  const std::vector<Reply> got = RepliesBefore(fd, frame(words, "\0"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].words[1], 4u);
  EXPECT_EQ(got[0].words[2], 61u);
  close(fd);
}

}  // namespace
