// The quarantine commands and announces with parsed command dictionaries,
// our signed scanner module's store as the engine and connected agents on
// a request queue: "Quarantine" through its task statuses, uploads queued
// one at a time on a recording machine with the announce that reports
// them, and "QuarantineChanged" sent to the agent the owner's machine
// names.
#include "daemon/mgmt/quarantine_commands.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/mgmt/mdm_commands.h"
#include "daemon/mgmt/mdm_listener.h"
#include "daemon/mgmt/mdm_machines_testutil.h"
#include "daemon/mgmt/plist/plist_parser.h"
#include "daemon/quarantine/engine_quarantine.h"
#include "daemon/quarantine/quarantine_owner.h"
#include "engine/host/engine_instance.h"
#include "engine/host/product_engine_testutil.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"
#include "platform/freed_copies_testutil.h"

namespace {

// Calls the command and announce functions directly and checks what arrives at the far ends of
// socket pairs. The fixture sets up an engine over a temporary store and a request queue, both
// held in process globals, and joins one connection for each of two agents. A test runs a command,
// one pass of the run loop delivers the queued documents, and Documents() cuts the bytes into
// frames that summary() reduces to short strings for comparison. Reading drains a peer, so each
// check sees only what came since the last one. Machines defined here stand in for the transfer
// itself.
constexpr char kGetinfo[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><ZORV><VELTRA_REQUEST><ZAL><QUARANTINE>"
    "<COMMAND ID=\"GETINFO\"><OPTIONS CRC=\"0\" /></COMMAND></QUARANTINE></ZAL></VELTRA_REQUEST>"
    "</ZORV>";
constexpr char kGuest[] = "564d00aa-0000-4000-8000-00000000abcd";
constexpr u32 kListenerKind = 0x2000602;

// One document an agent got: its flags word and the property list.
struct Received {
  // Taken from word 4 of the frame header, not from the property list.
  u32 flags;
  PListNode root;
};

// Announce types and task statuses of a document, in order ("ack" for a
// result entry).
std::vector<std::string> summary(const PListNode &root) {
  std::vector<std::string> out;
  // Results are listed before announces whatever their order in the document, since the two arrays
  // are read separately.
  auto results = plist_dict_get_array(root.dict, "Results");
  for (size_t i = 0; i < results.first.size(); ++i) out.push_back("ack");
  auto announces = plist_dict_get_array(root.dict, "Announces");
  for (const PListNode &a : announces.first) {
    std::string type = plist_dict_get_string(a.dict, "AnnounceType", "?").first;
    // A task status without its number becomes "TaskStatus-1", which no expectation holds, so a
    // missing member fails the comparison instead of passing as status 0.
    if (type == "TaskStatus")
      type += std::to_string(plist_dict_get_integer(a.dict, "TaskStatus", -1).first);
    out.push_back(type);
  }
  return out;
}

// The returned reference points into r, so the document must outlive it. at() throws when there is
// no announce, which fails the test at once.
const PListNode &first_announce(const Received &r) {
  return r.root.dict.at("Announces").array.at(0);
}

// Gives every member the string type. A command that needs a data member, as "Quarantine" does,
// has to be built by hand.
PListDict command_of(std::initializer_list<std::pair<const char *, const char *>> strings) {
  PListDict dict;
  for (const auto &member : strings) {
    PListNode value;
    value.type = PLIST_STRING;
    value.text = member.second;
    dict[member.first] = value;
  }
  return dict;
}

// A machine whose Upload records its texts, reports a path and answers a
// chosen code; with `hold` set it waits inside until released.
class UploadMachine : public RecordingMachine {
 public:
  UploadMachine() : RecordingMachine(false) {}

  struct Call {
    std::string agent, hash, path, user, password, archive_password;
  };

  int Upload(const char *agent_uuid, const char *object_hash, const char *upload_path,
             const char *upload_user, const char *upload_password, const char *archive_password,
             char *out_path, size_t out_size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The credentials and the archive password may be null and are stored as "(none)", so a test
    // can tell an absent text from an empty one. The first three texts must not be null.
    uploads.push_back({agent_uuid, object_hash, upload_path, upload_user ? upload_user : "(none)",
                       upload_password ? upload_password : "(none)",
                       archive_password ? archive_password : "(none)"});
    entered.notify_all();
    // Waiting gives up mutex_, so Count() and Release() still work while an upload is held here.
    // With hold false the wait returns at once.
    entered_.wait(lock, [this] { return !hold; });
    snprintf(out_path, out_size, "\\\\srv\\up\\%s.zip", object_hash);
    return upload_answer;
  }

  // Returns once count uploads have entered Upload; they need not have ended.
  void WaitForUploads(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    entered.wait(lock, [&] { return uploads.size() >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // hold stays false from here on, so an upload that starts later passes straight through as
    // well.
    hold = false;
    entered_.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads.size();
  }

  // Tests read this without the mutex, which is sound only after the uploads have returned.
  std::vector<Call> uploads;
  int upload_answer = 0;
  // Set it before the thread that uploads is started; only Release() changes it under the mutex.
  bool hold = false;

 private:
  std::mutex mutex_;
  // entered wakes the test when an upload has been recorded; entered_ wakes the uploads that are
  // being held.
  std::condition_variable entered, entered_;
};

class QuarantineCommands : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarcmdXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ug_zorvs_scanner = engine_test::load_product_engine(MGMT_TEST_MODMAPDIR,
                                                MGMT_TEST_PRODUCT_MODULES, kEngineBitScanner,
                                                root_ + "/quarantine/");
    // The skip leaves SetUp before the queue exists and the test body does not run, but TearDown
    // still does; hence its checks for null.
    if (!ug_zorvs_scanner) GTEST_SKIP() << "no signed product modules";

    loop_ = run_loop_get(1);
    // On Linux a leading NUL marks an abstract socket name, which leaves no file behind; the pid
    // keeps test processes running side by side apart.
    const std::string name = std::string(1, '\0') + "trov-quarcmd-" + std::to_string(getpid());
    const int fd = sock_listen_unix(name.c_str(), 0600);
    ASSERT_GE(fd, 0);
    queue_ = new CRQueue(new ELoopSocket(fd, 0), 16, 64, [](CRQueue *, long) {},
                         [](CRQueue *, LoopSocket *) {}, nullptr, 2);
    crqueue = queue_;
    zalg2_ = Connect(CLIENT_ID_ZALG2);
    mdm_ = Connect(CLIENT_ID_MDM);
  }
  void TearDown() override {
    if (queue_) {
      // Cleared first, so that nothing finds the queue through the global while its connections
      // are being removed.
      crqueue = nullptr;
      for (int peer : peers_) close(peer);
      for (DaemonCon *con : open_) queue_->RemoveConnection(con);
      queue_->Unref();
      loop_testing::run_one_pass(loop_);
    }
    if (ug_zorvs_scanner) engine_instance_destroy(ug_zorvs_scanner);
    ug_zorvs_scanner = nullptr;
    mdm_machines_replace(nullptr, nullptr);
    // Comes after the engine is destroyed, because the engine's store lies under this folder.
    std::system(("rm -rf " + root_).c_str());
  }

  // The peer end of a connection identified as client_id.
  int Connect(u32 client_id) {
    int fds[2];
    // Both ends are non-blocking: Documents() reads until nothing is left and would otherwise hang
    // on a quiet peer.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    DaemonCon *con = DaemonCon::Create(fds[0]);
    peers_.push_back(fds[1]);
    queue_->AddConnection(con);
    EXPECT_TRUE(con->SetKind(client_kind_find(client_id)));
    queue_->JoinGroup(client_id, con);
    // Appended last, so open_.back() is the connection made most recently; the listener's
    // registration relies on that.
    open_.push_back(con);
    return fds[1];
  }

  // Every document waiting at peer.
  std::vector<Received> Documents(int peer) {
    // Documents are only queued by the commands; this pass writes them to the sockets before the
    // read.
    loop_testing::run_one_pass(loop_);
    std::string data;
    char chunk[65536];
    ssize_t n;
    while ((n = read(peer, chunk, sizeof chunk)) > 0) data.append(chunk, static_cast<size_t>(n));
    std::vector<Received> documents;
    // A frame starts with seven 32-bit words, 28 bytes: word 0 is the whole frame's length, word 4
    // the flags, word 6 the offset of the text. With frames of 100 and 60 bytes, at goes 0, 100,
    // 160 and the loop ends.
    for (size_t at = 0; data.size() - at >= 28;) {
      u32 words[7];
      // Copied out because a frame may start at an offset that is not aligned for u32.
      memcpy(words, data.data() + at, sizeof words);
      // A length below the header's would stall or misplace the next step, and one beyond the data
      // would read past its end; both end the parse.
      if (words[0] < 28 || data.size() - at < words[0]) break;
      EXPECT_EQ(words[1], 4096u);
      // The text is read up to its NUL; for the last frame the string's own terminator bounds it
      // at the latest.
      const std::string text(data.data() + at + words[6]);
      documents.push_back({words[4], PListParser::parse_xml(text)});
      at += words[0];
    }
    return documents;
  }
  std::vector<std::vector<std::string>> Summaries(int peer) {
    std::vector<std::vector<std::string>> out;
    for (const Received &r : Documents(peer)) out.push_back(summary(r.root));
    return out;
  }

  void Quarantine(const std::string &bytes) {
    const std::string path = root_ + "/source";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the engine reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(quarantine_add(ug_zorvs_scanner, path.c_str(), "object", "text"), 0);
  }

  std::string root_;
  ERunLoop *loop_ = nullptr;
  CRQueue *queue_ = nullptr;
  std::vector<int> peers_;
  std::vector<DaemonCon *> open_;
  int zalg2_ = -1, mdm_ = -1;
};

using Docs = std::vector<std::vector<std::string>>;

TEST_F(QuarantineCommands, QuarantinePassesTheRequestThroughItsTaskStatuses) {
  // Gives the store one object, so that the GETINFO answer has a FILE entry to look for.
  Quarantine("quarantined bytes");
  const mdm_command_t cmd{"", "cmd-q", CLIENT_ID_ZALG2};
  const struct {
    const char *label;
    const char *data;  // none: the key is absent
    int code;
    Docs documents;
  } cases[] = {
      {"GETINFO", kGetinfo, MDM_CMD_ANSWERED, {{"ack"}, {"TaskStatus0"}, {"TaskStatus1"}}},
      {"a request the engine refuses", "<ZORV/>", MDM_CMD_ANSWERED,
       {{"ack"}, {"TaskStatus0"}, {"TaskStatus2"}}},
      {"no Data", nullptr, MDM_CMD_FAILED, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    PListDict command;
    if (c.data) {
      PListNode data;
      data.type = PLIST_DATA;
      data.text = c.data;
      command["Data"] = data;
    }
    // A request the engine refuses still returns MDM_CMD_ANSWERED: the failure travels as task
    // status 2. Without Data the command itself fails and not even an acknowledgement is sent.
    EXPECT_EQ(mdm_cmd_quarantine(command, &cmd), c.code);
    const std::vector<Received> documents = Documents(zalg2_);
    std::vector<std::vector<std::string>> got;
    for (const Received &r : documents) got.push_back(summary(r.root));
    EXPECT_EQ(got, c.documents);
    // The code check comes first because data is null in the failing case, and the size check
    // keeps documents[2] in range, since the EXPECT above does not stop the test.
    if (c.code == MDM_CMD_ANSWERED && std::string(c.data) == kGetinfo && documents.size() == 3) {
      const PListNode &status = first_announce(documents[2]);
      EXPECT_EQ(status.dict.at("Data").type, PLIST_DATA);
      EXPECT_NE(status.dict.at("Data").text.find("<FILE HASH="), std::string::npos);
    }
    EXPECT_EQ(quarantine_owner(), nullptr) << "the owner is cleared again";
  }
}

TEST_F(QuarantineCommands, UploadsAreQueuedAndReportedWithTheirPassword) {
  UploadMachine machine;
  const mdm_command_t cmd{kGuest, "cmd-u", CLIENT_ID_MDM};
  const char *hash = "00112233445566778899AABBCCDDEEFF00112233";

  // First the hash is missing, then the path; either one is refused before any document is sent or
  // the machine is called.
  EXPECT_EQ(mdm_cmd_quarantine_upload(command_of({{"UploadPath", "smb://srv/up"}}), &cmd, &machine),
            MDM_CMD_FAILED);
  EXPECT_EQ(mdm_cmd_quarantine_upload(command_of({{"ObjectHash", hash}}), &cmd, &machine),
            MDM_CMD_FAILED);
  EXPECT_TRUE(Documents(mdm_).empty());
  EXPECT_EQ(machine.Count(), 0u);

  // Without an archive password one is made up and reported.
  EXPECT_EQ(mdm_cmd_quarantine_upload(
                command_of({{"ObjectHash", hash}, {"UploadPath", "smb://srv/up"}}), &cmd, &machine),
            MDM_CMD_ANSWERED);
  // With one, and with the share's credentials, they are passed as given.
  EXPECT_EQ(mdm_cmd_quarantine_upload(command_of({{"ObjectHash", hash},
                                                  {"UploadPath", "file:///srv"},
                                                  {"ObjectPassword", "given pw"},
                                                  {"UploadUser", "dom\\u"},
                                                  {"UploadPassword", "share pw"}}),
                                      &cmd, &machine),
            MDM_CMD_ANSWERED);
  // Changed without the mutex, which relies on the two earlier uploads having ended before their
  // calls returned.
  machine.upload_answer = 7010;
  EXPECT_EQ(mdm_cmd_quarantine_upload(
                command_of({{"ObjectHash", hash}, {"UploadPath", "smb://srv/up"}}), &cmd, &machine),
            MDM_CMD_ANSWERED);

  const std::vector<Received> documents = Documents(mdm_);
  std::vector<std::vector<std::string>> got;
  for (const Received &r : documents) got.push_back(summary(r.root));
  const Docs reported = {{"ack"}, {"TaskStatus0"}, {"TaskStatus1"}, {"QuarantineUpload"}};
  Docs expected = reported;
  expected.insert(expected.end(), reported.begin(), reported.end());
  // A failed upload ends with task status 2 and has no "QuarantineUpload" announce, so the three
  // uploads make 4 + 4 + 3 = 11 documents.
  expected.insert(expected.end(), {{"ack"}, {"TaskStatus0"}, {"TaskStatus2"}});
  ASSERT_EQ(got, expected);

  ASSERT_EQ(machine.Count(), 3u);
  const auto &made = machine.uploads[0];
  EXPECT_EQ(made.agent, kGuest);
  EXPECT_EQ(made.hash, hash);
  // The generated password differs from run to run, so only its length is checked here; the loop
  // below compares the announced one with what the machine was given.
  EXPECT_EQ(made.archive_password.size(), 12u);
  EXPECT_EQ(made.user, "(none)");
  EXPECT_EQ(made.password, "(none)");
  const auto &given = machine.uploads[1];
  EXPECT_EQ(given.archive_password, "given pw");
  EXPECT_EQ(given.user, "dom\\u");
  EXPECT_EQ(given.password, "share pw");
  EXPECT_EQ(given.path, "file:///srv");

  // Each successful upload sends four documents with the announce last, so the announces are at 4
  // * 0 + 3 = 3 and 4 * 1 + 3 = 7.
  for (size_t i : {0u, 1u}) {
    const PListNode &announce = first_announce(documents[4 * i + 3]);
    EXPECT_EQ(plist_dict_get_string(announce.dict, "AgentUUID", "").first, kGuest);
    EXPECT_EQ(plist_dict_get_string(announce.dict, "CommandUUID", "").first, "cmd-u");
    EXPECT_EQ(plist_dict_get_string(announce.dict, "UploadedObjectHash", "").first, hash);
    EXPECT_EQ(plist_dict_get_string(announce.dict, "UploadedFilePath", "").first,
              std::string("\\\\srv\\up\\") + hash + ".zip");
    EXPECT_EQ(plist_dict_get_string(announce.dict, "UploadedFilePassword", "").first,
              machine.uploads[i].archive_password);
  }
  EXPECT_EQ(quarantine_owner(), nullptr);
}

TEST_F(QuarantineCommands, SecondUploadStartsWhenTheFirstHasEnded) {
  UploadMachine machine;
  machine.hold = true;
  const mdm_command_t cmd{"", "cmd-s", CLIENT_ID_ZALG2};
  const PListDict command = command_of({{"ObjectHash", "AB"}, {"UploadPath", "smb://srv/up"}});
  std::thread first([&] { mdm_cmd_quarantine_upload(command, &cmd, &machine); });
  // Ensures that the first upload is already inside the machine, so the order of the two threads
  // is certain.
  machine.WaitForUploads(1);
  std::thread second([&] { mdm_cmd_quarantine_upload(command, &cmd, &machine); });
  // Joining while the first is still held shows that queueing an upload does not block its caller.
  second.join();
  EXPECT_EQ(machine.Count(), 1u) << "the second waits in the queue";
  EXPECT_EQ(Summaries(zalg2_), (Docs{{"ack"}, {"TaskStatus0"}, {"ack"}}))
      << "both are acknowledged at once";
  machine.Release();
  first.join();
  // The second thread returned long ago, so its upload has to be run before the first call comes
  // back.
  EXPECT_EQ(machine.Count(), 2u);
  EXPECT_EQ(Summaries(zalg2_),
            (Docs{{"TaskStatus1"}, {"QuarantineUpload"}, {"TaskStatus0"}, {"TaskStatus1"},
                  {"QuarantineUpload"}}));
}

TEST_F(QuarantineCommands, ChangesGoToTheAgentOfTheOwnersMachine) {
  Quarantine("changed");
  mdm_send_quarantine();
  EXPECT_TRUE(Documents(zalg2_).empty()) << "no owner, nothing to announce";

  const struct {
    const char *label;
    const char *machine;
    bool to_guests;
  } cases[] = {
      {"the appliance", "00000000-0000-0000-0000-000000000000", false},
      {"a guest", kGuest, true},
      {"a guest in capitals", "564D00AA-0000-4000-8000-00000000ABCD", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // The owner belongs to the calling thread, so it is set and cleared around each announce;
    // otherwise it would carry over into the next case.
    SetTsdQuarUser(1, nullptr, c.machine);
    mdm_send_quarantine();
    UnsetTsdQuarUser();
    // Both peers are drained in every round, so a document sent to the wrong agent shows up here
    // and not in a later case.
    const std::vector<Received> to_zalg2 = Documents(zalg2_), to_mdm = Documents(mdm_);
    const std::vector<Received> &got = c.to_guests ? to_mdm : to_zalg2;
    EXPECT_TRUE((c.to_guests ? to_zalg2 : to_mdm).empty());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, c.to_guests ? 1u : 0u);
    EXPECT_EQ(summary(got[0].root), std::vector<std::string>{"QuarantineChanged"});
    const PListNode &announce = first_announce(got[0]);
    EXPECT_NE(announce.dict.at("Data").text.find("<FILE HASH="), std::string::npos);
  }

  // Called with no owner set: the report has to supply one itself, and must leave none behind, as
  // the check below confirms.
  mdm_local_machine.ReportQuarantine();
  EXPECT_EQ(Summaries(zalg2_), (Docs{{"QuarantineChanged"}}));
  EXPECT_EQ(quarantine_owner(), nullptr);

  char out[64];
  EXPECT_EQ(mdm_guest_machines.Upload("../../etc", "AB", "file:///srv", nullptr, nullptr, "pw",
                                      out, sizeof out),
            7010)
      << "an agent UUID names a directory only when it is a machine UUID";
}

#ifdef FREED_COPIES_WATCHABLE
// Answers every upload; keeps none of its texts.
class SilentMachine : public RecordingMachine {
 public:
  SilentMachine() : RecordingMachine(false) {}
  int Upload(const char *, const char *, const char *, const char *, const char *, const char *,
             char *out_path, size_t out_size) override {
    snprintf(out_path, out_size, "/srv/up/object.zip");
    return 0;
  }
};

TEST_F(QuarantineCommands, TheUploadsPasswordsLeaveNoUnwipedCopies) {
  // Long enough that no copy fits inside a string object.
  const std::string archive_password = "archive password 0123456789";
  const std::string share_password = "share password 9876543210";
  // Built before the watches and destroyed after them, so its own copies of the passwords are not
  // freed while copies are being counted.
  const PListDict command = command_of({{"ObjectHash", "AB"},
                                        {"UploadPath", "smb://srv/up"},
                                        {"ObjectPassword", archive_password.c_str()},
                                        {"UploadUser", "u"},
                                        {"UploadPassword", share_password.c_str()}});
  const mdm_command_t cmd{kGuest, "cmd-w", CLIENT_ID_MDM};
  SilentMachine machine;
  // A listener gets its marked copy of every document too.
  const int listener = Connect(kListenerKind);
  mdm_listener_register(open_.back(), nullptr);
  {
    freed_copies::Watch watch(archive_password);
    ASSERT_TRUE(watch.Installed());
    // A control: an ordinary string freed without wiping must count as exactly one copy, or a
    // count of zero below would prove nothing.
    delete new std::string(archive_password);
    ASSERT_EQ(watch.Copies(), 1) << "the watch sees a copy freed as it is";
  }

  // A watch looks for a single text, so the same upload runs once for each password.
  for (const std::string *secret : {&archive_password, &share_password}) {
    SCOPED_TRACE(*secret);
    freed_copies::Watch watch(*secret);
    EXPECT_EQ(mdm_cmd_quarantine_upload(command, &cmd, &machine), MDM_CMD_ANSWERED);
    // Delivery happens inside the watch, so that buffers freed while sending are counted too.
    loop_testing::run_one_pass(loop_);
    EXPECT_EQ(watch.Copies(), 0);
  }

  // The announce did carry the archive password; the listener's copy not.
  const std::vector<Received> documents = Documents(mdm_);
  ASSERT_EQ(summary(documents.back().root), std::vector<std::string>{"QuarantineUpload"});
  EXPECT_EQ(plist_dict_get_string(first_announce(documents.back()).dict, "UploadedFilePassword",
                                  "")
                .first,
            archive_password);
  char echoed[65536];
  const ssize_t n = read(listener, echoed, sizeof echoed);
  // Proves that the listener received something, without which the absence of the password would
  // mean nothing, and keeps a failed read's -1 out of the size below.
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(echoed, static_cast<size_t>(n)).find(archive_password), std::string::npos);
}
#endif

}  // namespace
