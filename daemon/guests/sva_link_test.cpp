// The guest link in process, over a request queue whose connections are
// socket pairs: message 103 byte for byte against frames built here from
// the message layout, request 104 relayed as task statuses to a management
// agent, and request 102's stamps, actions and message 120 to a console.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/core/client_kinds.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/guests/sva_link.h"
#include "daemon/guests/sva_machines.h"
#include "daemon/mgmt/plist/plist_parser.h"
#include "daemon/scan/config_snapshot.h"
#include "engine/scan/scan_testutil.h"
#include "modules/scanner/machine_key.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"

namespace {

using core_requests_testing::error_reply;
using core_requests_testing::header_of;
using core_requests_testing::word;
using Bytes = std::vector<u8>;

// 36 characters and the terminator, 37 bytes in all. The first id sorts before the second, and the
// registry test uses that to tell tree order from the order of arrival.
constexpr const char kGuestA[] = "564d0001-0000-0000-0000-00000000000a";
constexpr const char kGuestB[] = "564d0002-0000-0000-0000-00000000000b";

// A frame from the layout: header words (word 0 filled in), then texts.
class Frame {
 public:
  // Words start at 0, so a field that a test does not set compares as absent.
  explicit Frame(size_t words) : words_(words, 0) {}
  Frame &Word(size_t n, u32 value) {
    words_[n] = value;
    return *this;
  }
  // The offset is taken before the bytes are added and counts from the message start. In a 21-word
  // frame the first text lies at 84; after a 37-byte id the next one lies at 84 + 37 = 121.
  u32 Append(const std::string &bytes) {
    const u32 offset = static_cast<u32>(words_.size() * 4 + payload_.size());
    payload_ += bytes;
    return offset;
  }
  u32 Text(const char *text) { return Append(std::string(text) + '\0'); }
  // Word 0 is computed here, once the payload is complete, so a length set earlier through Word(0,
  // ...) would be overwritten.
  Bytes Get() {
    words_[0] = static_cast<u32>(words_.size() * 4 + payload_.size());
    Bytes out(words_.size() * 4);
    memcpy(out.data(), words_.data(), out.size());
    out.insert(out.end(), payload_.begin(), payload_.end());
    return out;
  }

 private:
  std::vector<u32> words_;
  std::string payload_;
};

Frame header_103(u32 cookie, u32 command) {
  Frame f(21);
  f.Word(1, 103).Word(2, cookie).Word(3, 0x2000120).Word(10, command);
  return f;
}

// The queue stands as the process's while it lives; its loop runs only to
// flush what the handlers wrote.
class GuestLink : public testing::Test {
 protected:
  void SetUp() override {
    loop_ = run_loop_get(1);
    // The leading zero byte is made with the count constructor, because a literal that begins with
    // one would give an empty std::string.
    const std::string name = std::string(1, '\0') + "trov-guest-link-" + std::to_string(getpid());
    const int fd = sock_listen_unix(name.c_str(), 0600);
    ASSERT_GE(fd, 0);
    queue_ = new CRQueue(new ELoopSocket(fd, 0), 16, 64, [](CRQueue *, long) {},
                         [](CRQueue *, LoopSocket *) {}, nullptr, 2);
    // The senders under test take no queue argument, so this global must be set before a test
    // calls them.
    crqueue = queue_;
  }
  // The global is cleared first, so nothing that runs during the teardown finds the queue through
  // it. Connections leave the queue before its reference is dropped, and one more loop pass runs
  // what that leaves pending. The registry goes last: sva_machines_destroy does nothing where a
  // test made none, but aborts if a test still holds a reference from sva_machines_get.
  void TearDown() override {
    crqueue = nullptr;
    for (int peer : peers_) close(peer);
    for (DaemonCon *con : open_) queue_->RemoveConnection(con);
    queue_->Unref();
    loop_testing::run_one_pass(loop_);
    sva_machines_destroy();
  }
  // A connection identified as client_id; *peer is its other end.
  DaemonCon *Connect(u32 client_id, int *peer) {
    int fds[2];
    // Non-blocking, because Received reads until read fails; on a blocking socket that last read
    // would hang.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    DaemonCon *con = DaemonCon::Create(fds[0]);
    // The fixture keeps and closes just this end; the other one belongs to the connection object.
    peers_.push_back(fds[1]);
    *peer = fds[1];
    queue_->AddConnection(con);
    EXPECT_TRUE(con->SetKind(client_kind_find(client_id)));
    queue_->JoinGroup(client_id, con);
    open_.push_back(con);
    return con;
  }
  // Every whole message waiting at peer.
  std::vector<Bytes> Received(int peer) {
    // The handlers' output is still queued until the loop has run once. Reading also drains the
    // socket, so a later call returns just what was sent since.
    loop_testing::run_one_pass(loop_);
    std::string data;
    char chunk[65536];
    ssize_t n;
    while ((n = read(peer, chunk, sizeof chunk)) > 0) data.append(chunk, static_cast<size_t>(n));
    std::vector<Bytes> messages;
    size_t at = 0;
    // Splits the stream by word 0 of each message. A size under 24, the six common header words,
    // ends the loop; a size of 0 would otherwise keep it in place for ever. An incomplete tail is
    // dropped, which a test sees as a missing message.
    while (data.size() - at >= 4) {
      u32 size;
      memcpy(&size, data.data() + at, 4);
      if (size < 24 || data.size() - at < size) break;
      messages.emplace_back(data.begin() + at, data.begin() + at + size);
      at += size;
    }
    return messages;
  }

  ERunLoop *loop_ = nullptr;
  CRQueue *queue_ = nullptr;
  std::vector<int> peers_;
  std::vector<DaemonCon *> open_;
};

// Each send is paired with a frame built by hand, in the same order, and the two whole lists are
// compared at the end. A message that is missing, doubled, out of order or wrong in one byte
// therefore fails the test.
TEST_F(GuestLink, CommandsReachEveryAgentConnectionAsTheLayoutSays) {
  int agent = -1, other = -1, console = -1;
  Connect(CLIENT_ID_SVA, &agent);
  Connect(CLIENT_ID_SVA, &other);
  Connect(CLIENT_ID_SYSCON, &console);

  std::vector<Bytes> expected;
  // Sync: two texts, an empty one with an offset, an absent one without.
  sva_send_sync_command(0, kGuestA, "inst-a");
  {
    Frame f = header_103(0, 6);
    // The id lies at 84 and the second text at 121; with its 7 bytes the message is 128 long.
    f.Word(6, f.Text(kGuestA));
    f.Word(7, f.Text("inst-a"));
    expected.push_back(f.Get());
  }
  sva_send_sync_command(9, "", nullptr);
  {
    Frame f = header_103(9, 6);
    // An empty text still takes its terminator: offset 84, length 85. The null second text leaves
    // word 7 at 0, which is how a receiver tells absent from empty.
    f.Word(6, f.Text(""));
    expected.push_back(f.Get());
  }
  // Policy: texts, the named value, the item list and the sorted set.
  sva_machine_info_t machine{};
  memcpy(machine.id, kGuestA, sizeof machine.id);
  // The record borrows a literal here. It is a local that must not reach sva_machine_info_free,
  // unlike the heap records of the announce test.
  machine.name = const_cast<char *>("inst-a");
  // Given out of alphabetical order, to show that the list keeps the caller's order while the set
  // of paths below comes out sorted.
  const std::vector<std::string> items = {"second", "first"};
  // The set holds views, so this array has to outlive the call that uses it.
  const std::string paths[] = {"/b", "/a"};
  const SvaTextSet excludes(std::begin(paths), std::end(paths));
  const SvaNamedValue extra{"named", 77};
  sva_send_policy(&machine, true, &items, 1, &excludes, 5000, 4, &extra);
  {
    Frame f = header_103(4, 1);
    // Since C++17 each call in such a chain is evaluated before the arguments of the next, so the
    // texts are appended as written: id at 84, name at 121, value name at 128.
    f.Word(6, f.Text(kGuestA)).Word(7, f.Text("inst-a")).Word(8, f.Text("named")).Word(9, 77);
    // Blocks of texts need an explicit length, as a plain literal would end at the first zero
    // byte. The items take 7 + 6 = 13 bytes from 134, and the paths 6 bytes from 147, for a total
    // of 153.
    f.Word(11, 1).Word(12, 1).Word(13, f.Append(std::string("second\0first\0", 13))).Word(14, 2);
    f.Word(15, f.Append(std::string("/a\0/b\0", 6))).Word(16, 2).Word(17, 5000);
    expected.push_back(f.Get());
  }
  // Policy with empty lists: offsets and counts 0.
  const SvaTextSet none;
  // A null list and an empty set must look the same on the wire. Word 12 still carries the section
  // number, while word 11 stays 0 for the scanner switched off.
  sva_send_policy(&machine, false, nullptr, 1, &none, 0, 0, nullptr);
  {
    Frame f = header_103(0, 1);
    f.Word(6, f.Text(kGuestA)).Word(7, f.Text("inst-a")).Word(12, 1);
    expected.push_back(f.Get());
  }
  // Scan: targets in their order, excludes sorted, the profile last.
  const mdm_command_t cmd{kGuestB, "cmd-7", 0x2000606};
  const std::vector<std::string> targets = {"/srv", "/home"};
  const std::string excluded[] = {"/srv/tmp", "/home/cache"};
  const SvaTextSet scan_excludes(std::begin(excluded), std::end(excluded));
  // False means that at least one agent connection took the message.
  EXPECT_FALSE(sva_send_scan_command(&cmd, "@Smart scan", true, targets, &scan_excludes, 0));
  {
    Frame f = header_103(0, 2);
    f.Word(6, f.Text(kGuestB)).Word(8, f.Text("cmd-7")).Word(9, 0x2000606);
    // In the payload the profile's text lies before both blocks, at 84 + 37 + 6 = 127, although
    // its offset is stored in word 19. The targets follow at 139 and the excludes at 150, which
    // makes 171 bytes.
    f.Word(19, f.Text("@Smart scan"));
    f.Word(12, f.Append(std::string("/srv\0/home\0", 11))).Word(13, 2).Word(14, 1);
    f.Word(17, f.Append(std::string("/home/cache\0/srv/tmp\0", 21))).Word(18, 2).Word(20, 1);
    expected.push_back(f.Get());
  }
  // No targets, no profile.
  sva_send_scan_command(&cmd, nullptr, false, {}, nullptr, 3);
  {
    Frame f = header_103(3, 2);
    // Word 14 is 1 even without targets. The words of the absent blocks, the profile and the
    // read-only flag stay 0.
    f.Word(6, f.Text(kGuestB)).Word(8, f.Text("cmd-7")).Word(9, 0x2000606).Word(14, 1);
    expected.push_back(f.Get());
  }

  EXPECT_EQ(Received(agent), expected);
  EXPECT_EQ(Received(other), expected);
  EXPECT_TRUE(Received(console).empty()) << "only the agent's connections";
}

TEST_F(GuestLink, WithoutAnAgentTheMessageIsDropped) {
  const mdm_command_t cmd{kGuestB, "cmd-7", 0x2000606};
  // With no connection at all the sender reports the drop through its result.
  EXPECT_TRUE(sva_send_scan_command(&cmd, "p", false, {}, nullptr, 0));
  int console = -1;
  Connect(CLIENT_ID_SYSCON, &console);
  // The sync sender returns nothing, so the silent console is the evidence here: a connection of
  // another client does not count as an agent.
  sva_send_sync_command(0, "a", "b");
  EXPECT_TRUE(Received(console).empty());
}

// Request 104 with result code, kind and command text.
Bytes command_result(u32 result, u32 kind = 2, const char *command = "cmd-4") {
  // 12 words are 48 bytes, the shortest request the handler acts on, so the texts start at offset
  // 48.
  Frame f(12);
  f.Word(1, 104).Word(3, CLIENT_ID_SVA);
  f.Word(6, f.Text(kGuestA));
  // A null command leaves word 8 at 0, the mark of an absent text.
  if (command) f.Word(8, f.Text(command));
  f.Word(9, CLIENT_ID_MDM).Word(10, kind).Word(11, result);
  return f.Get();
}

// (TaskStatus, error code) of each announce of each document at peer.
std::vector<std::vector<std::pair<i64, i64>>> task_statuses(const std::vector<Bytes> &messages) {
  std::vector<std::vector<std::pair<i64, i64>>> documents;
  for (const Bytes &m : messages) {
    EXPECT_EQ(word(m, 1), 4096u);
    // Built from a pointer alone, so the text ends at the first zero byte; the sender has to
    // terminate the document inside the message.
    const std::string text(reinterpret_cast<const char *>(m.data()) + word(m, 6));
    PListNode root = PListParser::parse_xml(text);
    std::vector<std::pair<i64, i64>> statuses;
    for (PListNode &a : *plist_dict_find_array(root.dict, "Announces")) {
      EXPECT_EQ(plist_dict_get_string(a.dict, "AnnounceType", "").first, "TaskStatus");
      EXPECT_EQ(plist_dict_get_string(a.dict, "CommandUUID", "").first, "cmd-4");
      EXPECT_EQ(plist_dict_get_string(a.dict, "AgentUUID", "").first, kGuestA);
      // 0 stands for an announce without an ErrorChain, and -1 for a chain whose first item has no
      // integer code. Later items of the chain are not looked at.
      i64 code = 0;
      if (PListArray *chain = plist_dict_find_array(a.dict, "ErrorChain"))
        code = plist_dict_get_integer(chain->at(0).dict, "ErrorCode", -1).first;
      statuses.emplace_back(plist_dict_get_integer(a.dict, "TaskStatus", -1).first, code);
    }
    documents.push_back(statuses);
  }
  return documents;
}

TEST_F(GuestLink, CommandResultsReachTheManagementAgentAsTaskStatuses) {
  int mdm = -1;
  Connect(CLIENT_ID_MDM, &mdm);
  using Documents = std::vector<std::vector<std::pair<i64, i64>>>;
  // The outer list is documents, the inner one the announces of a document. Result 4 gives one
  // document with two announces, status 0 and then status 4 with its error code; results 1 and 6
  // send no document at all.
  const struct {
    u32 result;
    Documents documents;
  } cases[] = {
      {0, {{{1, 0}}}},
      {1, {}},
      {2, {{{0, 0}}}},
      {3, {{{2, 0}}}},
      {4, {{{0, 0}, {4, 0x15100176}}}},
      {5, {{{0, 0}, {4, 0}}}},
      {6, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.result);
    const Bytes request = command_result(c.result);
    // No connection is passed, as for an ended scan session. The receiver is found by the client
    // id in word 9 of the request.
    sva_machine_cmd_resp(nullptr, header_of(request));
    EXPECT_EQ(task_statuses(Received(mdm)), c.documents);
  }
  // Another kind, no command text, or a message under 48 bytes: nothing.
  Bytes short_one = command_result(0);
  // Cutting to 44 bytes removes the result word and the texts. Word 0 is rewritten to match, so
  // that the length itself is what gets the request ignored and not a disagreement between header
  // and buffer.
  short_one.resize(44);
  const u32 size = 44;
  memcpy(short_one.data(), &size, 4);
  for (const Bytes &ignored : {command_result(0, 1), command_result(0, 2, nullptr), short_one}) {
    sva_machine_cmd_resp(nullptr, header_of(ignored));
    EXPECT_TRUE(Received(mdm).empty());
  }
}

// Request 102: action on the guest of words 7-8, entries of 40 bytes.
struct Entry {
  const char *uuid;
  const char *instance;
  // A value other than 0 counts as protected, whatever its size.
  u32 protection;
};
Bytes machine_list(u64 stamp, const std::vector<Entry> &entries, u32 action = 0,
                   const char *own = nullptr, u32 handle = 0, bool error = false) {
  Frame f(13);
  f.Word(1, 102).Word(2, handle).Word(3, CLIENT_ID_SVA).Word(6, action);
  // Naming the guest is what lets the handler run the action; without a name, the action word has
  // no effect.
  if (own) f.Word(7, f.Text(own)).Word(8, f.Text("own-inst"));
  std::string block;
  for (const Entry &e : entries) {
    u32 w[10] = {};
    std::string uuid(e.uuid);
    // The id field is 37 bytes wide. Shorter ids are padded with zeros; a longer one is cut to 37
    // characters, which leaves a character where the terminator belongs and so makes a damaged
    // entry.
    uuid.resize(37, '\0');
    if (strlen(e.uuid) > 36) uuid = std::string(e.uuid, 37);
    // The texts go into the payload first and the 40-byte entries are collected apart, because an
    // entry needs its texts' offsets and the entries must lie next to each other.
    w[0] = f.Append(uuid);
    w[1] = f.Text(e.instance);
    w[2] = e.protection;
    w[3] = f.Text("Linux");
    block.append(reinterpret_cast<const char *>(w), sizeof w);
  }
  if (!block.empty()) f.Word(9, f.Append(block));
  f.Word(10, static_cast<u32>(entries.size()));
  // The 64-bit stamp travels low word first.
  f.Word(11, static_cast<u32>(stamp)).Word(12, static_cast<u32>(stamp >> 32));
  // A non-zero word 5 is what marks the message as carrying an error payload.
  if (error) f.Word(5, f.Append(std::string(8, '\1')));
  return f.Get();
}

// (guests, protected, notice stamp) of each message 120.
std::vector<std::vector<u64>> notices(const std::vector<Bytes> &messages) {
  std::vector<std::vector<u64>> out;
  for (const Bytes &m : messages) {
    // Other messages to the console are passed over, so that they do not disturb the comparison.
    if (word(m, 1) != 120) continue;
    EXPECT_EQ(m.size(), 40u);
    EXPECT_EQ(word(m, 3), 0x2000120u);
    out.push_back({word(m, 6), word(m, 7), u64{word(m, 9)} << 32 | word(m, 8)});
  }
  return out;
}

// Returns the ids in tree order. No registry and an empty one both give an empty list. The
// reference must be given back, or sva_machines_destroy aborts in the teardown.
std::vector<std::string> registry() {
  std::vector<std::string> ids;
  SvaMachines *machines = sva_machines_get();
  if (!machines) return ids;
  for (btree_node *n = BtreeFirst(machines->Tree()); n; n = BtreeNext(n))
    ids.push_back(static_cast<const sva_machine_info_t *>(BtreeNodeData(n))->id);
  machines->Unref();
  return ids;
}

TEST_F(GuestLink, NewerListsReplaceTheRegistryAndEveryActionRuns) {
  int agent = -1, console = -1, second_agent = -1;
  DaemonCon *con = Connect(CLIENT_ID_SVA, &agent);
  Connect(CLIENT_ID_SYSCON, &console);
  ConfigSnapshot view;
  sva_machines_init();
  // The console was connected last, so it is the back of the list; another Connect placed before
  // this call would redirect the notice. The registry has to exist by now, since without one no
  // notice is sent.
  sva_machines_notify(open_.back());
  const auto first = notices(Received(console));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0], 0u);
  // The counter belongs to the process and other tests may have raised it, so the checks below use
  // differences from this value.
  const u64 stamp = first[0][2];

  // Stamp 5 is newer: the registry, the console, and a rising notice stamp.
  Bytes list = machine_list(5, {{kGuestB, "inst-b", 0}, {kGuestA, "inst-a", 3}});
  sva_machines_list_request(con, header_of(list), &view);
  EXPECT_EQ(registry(), (std::vector<std::string>{kGuestA, kGuestB}));
  // Two guests, of which one has a non-zero protection number (3).
  EXPECT_EQ(notices(Received(console)), (std::vector<std::vector<u64>>{{2, 1, stamp + 1}}));
  {
    SvaMachines *machines = sva_machines_get();
    EXPECT_NE(machines->Find(kGuestA), nullptr);
    std::string upper(kGuestA);
    for (char &c : upper) c = static_cast<char>(toupper(c));
    // The lookup compares ids exactly, so a change of case is enough to miss.
    EXPECT_EQ(machines->Find(upper.c_str()), nullptr);
    machines->Unref();
  }

  // Stamp 4 changes nothing, but its action (apply the guest's policy,
  // sent back with the request's handle) still runs.
  list = machine_list(4, {}, 1, kGuestA, 31);
  sva_machines_list_request(con, header_of(list), &view);
  EXPECT_EQ(registry().size(), 2u);
  EXPECT_TRUE(notices(Received(console)).empty());
  const std::vector<Bytes> pushed = Received(agent);
  // The agent's socket is read here for the first time, so the count also shows that the earlier
  // list, with action 0, sent it nothing.
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(word(pushed[0], 10), 1u);
  EXPECT_EQ(word(pushed[0], 2), 31u);
  EXPECT_EQ(word(pushed[1], 10), 6u);

  // A damaged entry ends the list there; the empty list empties it.
  list = machine_list(6, {{kGuestA, "inst-a", 1}, {"564d0003-0000-0000-0000-00000000000cX", "c", 1},
                          {kGuestB, "inst-b", 1}});
  sva_machines_list_request(con, header_of(list), &view);
  // The first guest stays and the second is lost, although its own entry is intact, because it
  // comes after the damaged one.
  EXPECT_EQ(registry(), std::vector<std::string>{kGuestA});
  list = machine_list(7, {});
  sva_machines_list_request(con, header_of(list), &view);
  EXPECT_TRUE(registry().empty());
  // The stamps follow on without a gap: the stale list in between used up no number.
  EXPECT_EQ(notices(Received(console)),
            (std::vector<std::vector<u64>>{{1, 1, stamp + 2}, {0, 0, stamp + 3}}));

  // A new connection starts from 0: stamp 0 is never newer, 1 is.
  DaemonCon *other = Connect(CLIENT_ID_SVA, &second_agent);
  // Stamps are compared per connection. The first agent has reached 7, yet 1 is accepted here
  // because this connection's last stamp is still 0.
  list = machine_list(0, {{kGuestA, "inst-a", 1}});
  sva_machines_list_request(other, header_of(list), &view);
  EXPECT_TRUE(registry().empty());
  list = machine_list(1, {{kGuestA, "inst-a", 1}});
  sva_machines_list_request(other, header_of(list), &view);
  EXPECT_EQ(registry(), std::vector<std::string>{kGuestA});

  // An error payload is refused with the list's reason; nothing changes.
  list = machine_list(9, {}, 0, nullptr, 12, true);
  // Stamp 9 would be newer, so an unchanged registry shows that the error payload stopped the
  // request before its list was used.
  sva_machines_list_request(other, header_of(list), &view);
  EXPECT_EQ(registry(), std::vector<std::string>{kGuestA});
  const std::vector<Bytes> replies = Received(second_agent);
  ASSERT_EQ(replies.size(), 1u);
  const core_requests_testing::ErrorReply refused = error_reply(replies[0]);
  EXPECT_EQ(refused.type, 102u);
  EXPECT_EQ(refused.handle, 12u);
  EXPECT_EQ(refused.event_id, 0x1510007Bu);
  EXPECT_NE(refused.lines.find("SVA_MACHINES_LIST"), std::string::npos) << refused.lines;
  view.Release();
}

// The engine calls its modules with the Microsoft calling convention, so the variable arguments
// must be read with the matching builtins; the plain va_list has a different layout.
u32 __attribute__((ms_abi)) scanner_entry(u32 code, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, code);
  const u32 rc = module_companion_operation(code, args);
  __builtin_ms_va_end(args);
  return rc;
}

// The 64-bit FNV-1a hash of a guest's UUID characters.
u64 machine_key(const std::string &uuid) {
  // Covers the 36 characters without the terminator; the product wraps modulo 2^64. It is computed
  // apart from sva_machine_info_hash, so the test does not measure that function against itself.
  u64 hash = 0xcbf29ce484222325ull;
  for (char c : uuid) {
    hash ^= static_cast<u8>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Action 2 hands the named guest's key to our scanner module; other
// actions, and a list that names no guest, hand it nothing.
TEST_F(GuestLink, ActionTwoHandsTheGuestsKeyToTheEngine) {
  EngineInterface iface{};
  iface.operation = scanner_entry;
  void *kind_handle = nullptr;
  _t_zorvs_scanner_ *instance = scan_test::scanner_instance_create(&iface, &kind_handle);
  ASSERT_NE(instance, nullptr);
  // The handler reaches the scanner through this global, so it has to be set before the first
  // request.
  ug_zorvs_scanner = instance;
  int agent = -1;
  DaemonCon *con = Connect(CLIENT_ID_SVA, &agent);
  ConfigSnapshot view;
  sva_machines_init();
  // The rows build on each other: the module keeps its last key, so the fourth row still expects
  // the first guest's key from the row before. Reordering them changes the expected values.
  const struct {
    u32 action;
    const char *own;
    u64 key;  // the module's last key afterwards
  } cases[] = {
      {0, kGuestA, 0},
      {2, nullptr, 0},
      {2, kGuestA, machine_key(kGuestA)},
      {0, kGuestB, machine_key(kGuestA)},
      {2, kGuestB, machine_key(kGuestB)},
  };
  u64 stamp = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.action << " " << (c.own ? c.own : "no guest"));
    const Bytes list = machine_list(stamp++, {}, c.action, c.own);
    sva_machines_list_request(con, header_of(list), &view);
    u64 key = 0;
    ASSERT_EQ(scanner_entry(SCANNER_OP_MACHINE_KEY, &key), 0u);
    EXPECT_EQ(key, c.key);
  }
  view.Release();
  // Cleared before the instance is destroyed, so the global does not point at a dead one; the
  // module's own handle is closed last.
  ug_zorvs_scanner = nullptr;
  engine_instance_destroy(instance);
  scanner_entry(SCANNER_OP_CLOSE, kind_handle);
}

TEST_F(GuestLink, AnnouncesCarryEachGuestsSystemAndWhatTheCallbackAdds) {
  btree *tree = BtreeNew(nullptr, compare_info, sva_machine_info_free);
  // The seven texts are name, version, platform, type, service pack, host name and domain. Both
  // null and empty ones occur, on each side of the point from which empty texts are left out.
  const char *const details[][7] = {
      {"Linux", "", "x86_64", nullptr, "SP1", "", "example.org"},
      {"Windows", "10", nullptr, "Server", nullptr, "host-b", nullptr},
  };
  const char *const ids[] = {kGuestA, kGuestB};
  for (int i = 0; i < 2; ++i) {
    // The tree frees its records through sva_machine_info_free, so the record and its texts are
    // all allocated on the heap.
    auto *m = static_cast<sva_machine_info_t *>(calloc(1, sizeof(sva_machine_info_t)));
    memcpy(m->id, ids[i], 37);
    m->name = strdup("inst");
    m->number = static_cast<u32>(i);
    m->details = static_cast<sva_machine_details_t *>(calloc(1, sizeof(sva_machine_details_t)));
    for (int t = 0; t < 7; ++t) m->details->text[t] = details[i][t] ? strdup(details[i][t]) : nullptr;
    BtreeInsert(tree, m, 1);
  }
  sva_machines_replace(tree);
  SvaMachines *machines = sva_machines_get();
  PListNode *document = nullptr;
  // The node's type is left unset, as sva_machines_announce sets it on its copy for each guest.
  PListNode status;
  plist_array_add_string(status.array, "given");
  sva_machines_announce(
      machines, &document, status,
      [](const sva_machine_info_t *m, PListNode *entries, void *) {
        if (m->number == 0) plist_array_add_string(entries->array, "unprotected");
      },
      nullptr);
  machines->Unref();
  ASSERT_NE(document, nullptr);
  PListArray &announces = *plist_dict_find_array(document->dict, "Announces");
  ASSERT_EQ(announces.size(), 2u);
  const std::vector<std::string> systems[] = {
      {"Domain=example.org", "Name=Linux", "Platform=x86_64", "ServicePack=SP1", "Version="},
      {"Hostname=host-b", "Name=Windows", "Type=Server", "Version=10"},
  };
  for (int i = 0; i < 2; ++i) {
    PListDict &a = announces[i].dict;
    EXPECT_EQ(plist_dict_get_string(a, "AgentUUID", "").first, ids[i]);
    EXPECT_EQ(plist_dict_get_string(a, "AnnounceType", "").first, "ProtectionStatus");
    EXPECT_EQ(plist_dict_get_integer(a, "ProductCategory", 0).first, 8);
    EXPECT_TRUE(plist_dict_get_string(a, "VirusDatabase", "").second);
    // The callback adds its entry for guest number 0 alone. The second guest still has one entry,
    // which shows that an addition does not leak into the shared status.
    EXPECT_EQ(plist_dict_find_array(a, "ProtectionStatus")->size(), i == 0 ? 2u : 1u);
    std::vector<std::string> system;
    // The dictionary is walked in key order, so the expected lines are alphabetical and not in the
    // order of the details.
    for (auto &[key, value] : *plist_dict_find_dict(a, "OperatingSystemInfo"))
      system.push_back(key + "=" + value.text);
    EXPECT_EQ(system, systems[i]);
  }
  plist_ptr_free(&document);
}

}  // namespace
