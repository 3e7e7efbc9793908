// The commands to a running daemon against the scripted fake daemon: the
// bytes each sends, whether it waits, what it prints and its exit status.
// Each command runs in a child process whose standard output is caught.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/cmdline/commands.h"
#include "engine/translate/translator.h"
#include "engine/translate/translator_testutil.h"
#include "ipc/daemon_testing.h"
#include "platform/buffer.h"
#include "platform/install_type.h"

namespace {

using daemon_testing::FakeDaemon;

// Each test scripts a FakeDaemon's replies through script(), forks a command through run(), then
// checks the exit status, the caught output and the frames the fake logged. Expected frames are
// built as 32-bit words by bytes_of() and from_ctl() and compared as hex text. A reply has to be
// scripted before the command that asks for it runs. The fake's log grows over a whole test, so
// checks take the last frame or a count made beforehand.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new daemon_testing::DaemonPath);

constexpr u32 kCtl = 0x2000600;

// Word 0 is overwritten with the whole length in bytes, so callers pass 0 there: 9 words and a
// 5-byte tail give 41. The list must hold at least one word; it is a copy, so the caller's stays
// as it was.
std::string bytes_of(std::vector<u32> words, const std::string &tail = "") {
  words[0] = static_cast<u32>(words.size() * 4 + tail.size());
  return std::string(reinterpret_cast<const char *>(words.data()), words.size() * 4) + tail;
}

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps a byte such as 0xFF from turning negative, which would make the
  // shifted value an index outside digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A message of the "ctl" client as it goes out: the header words, the
// payload, then the name.
std::string from_ctl(std::vector<u32> words, const std::string &payload = "") {
  // The list needs at least five words, since words 3 and 4 are filled in here.
  words[3] = kCtl;
  // Word 4 is the offset of the name, right behind the payload: 7 words and no payload give 28, 7
  // words and 14 payload bytes give 42.
  words[4] = static_cast<u32>(words.size() * 4 + payload.size());
  // The explicit length 4 takes the terminating NUL of "ctl" into the frame.
  return bytes_of(words, payload + std::string("ctl", 4));
}

// The status is -1 if the child did not exit by itself, for example when a signal ended it. The
// pid is kept because some requests carry their sender's pid in word 2.
struct Outcome {
  int status;
  std::string output;
  pid_t pid;
};

// Runs the command in a child, as the daemon program would, with the
// install type given (none: the process's own).
Outcome run(Command *command, u8 wait_respond, const install_type *itype = nullptr) {
  // The parent's copy of the command is freed here on return; the child leaves through _exit and
  // runs no destructor. Each command can therefore be passed to run() only once.
  std::unique_ptr<Command> owned(command);
  int out[2];
  if (pipe(out) != 0) abort();
  // Text still buffered in the parent would be copied by fork and flushed by the child into the
  // pipe, mixing with the command's output.
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    install_type copy{};
    // The copy lives in the child only, so the parent's zorvs_itype is the same for the next run.
    if (itype) {
      copy = *itype;
      zorvs_itype = &copy;
    }
    const int status = owned->Run(wait_respond);
    // _exit does not flush stdio, so without this the buffered output would be lost.
    fflush(stdout);
    // An exit status keeps only the low 8 bits. A value such as 256 would look like success, so it
    // is turned into 1.
    _exit(status & 0xFF ? status & 0xFF : status ? 1 : 0);
  }
  // As long as the parent holds a write end, its own read would never see the end of the output.
  close(out[1]);
  std::string output;
  char chunk[4096];
  // The pipe is drained before waitpid; a child that wrote more than the pipe holds would
  // otherwise block while the parent waited for it.
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) output.append(chunk, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output, child};
}

// The bytes the fake logged for messages of id, in order.
std::vector<std::string> sent(const FakeDaemon &fake, u32 id) {
  std::vector<std::string> frames;
  // The space after the number keeps id 7 from matching the lines of 77 and 79.
  const std::string prefix = std::to_string(id) + " ";
  for (const std::string &line : fake.Log()) {
    const size_t at = line.find(" hex=");
    if (line.rfind(prefix, 0) == 0 && at != std::string::npos)
      frames.push_back(line.substr(at + 5));
  }
  return frames;
}

// Waits (safety net only) until the fake logged count messages of id.
std::vector<std::string> sent_eventually(const FakeDaemon &fake, u32 id, size_t count) {
  // The steady clock is not moved by changes of the system time. When the time runs out the
  // shorter list is returned, so callers assert the count before they use a frame.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> frames = sent(fake, id);
  while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    frames = sent(fake, id);
  }
  return frames;
}

// Builds one line such as "reply 79 <hex>,<hex>". The entry "close" goes out as that word and not
// as hex.
bool script(FakeDaemon &fake, u32 id, const std::vector<std::string> &replies) {
  std::string command = "reply " + std::to_string(id) + " ";
  for (size_t i = 0; i < replies.size(); ++i)
    command += (i ? "," : "") + (replies[i] == "close" ? replies[i] : hex(replies[i]));
  return fake.Command(command.c_str());
}

TEST(Commands, SendTheirRequestsAndPrintTheReplies) {
  FakeDaemon fake("trov-commands");
  ASSERT_TRUE(fake.Ready());
  // The value does not fit 32 bits, so the expected frames show both halves: the low word
  // 0x23456789, then the high word 1.
  const i64 until = 0x123456789LL;
  char mdm_file[] = "/tmp/trov-mdm.XXXXXX";
  const int fd = mkstemp(mdm_file);
  ASSERT_GE(fd, 0);
  // The file holds 13 bytes without a terminator, while the expected payload has 14, so the
  // command has to add the NUL.
  ASSERT_EQ(write(fd, "<get-status/>", 13), 13);
  close(fd);
  // Nine words make 36 bytes, so the text starts at offset 36, the value in word 8.
  ASSERT_TRUE(script(fake, 79, {bytes_of({0, 79, 0, 0, 0, 0, 1, 0, 36}, std::string("held", 5))}));
  // Seven words make 28 bytes, and word 6 holds that offset of the text.
  ASSERT_TRUE(script(fake, 4096, {bytes_of({0, 4096, 0, 0, 0, 0, 28}, std::string("ok", 3))}));
  ASSERT_TRUE(script(fake, 77, {bytes_of({0, 77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}));

  // The commands are allocated while the table is built, and each is handed over to run() when its
  // case comes up.
  const struct {
    const char *what;
    Command *command;
    u8 wait_respond;
    u32 id;
    std::string bytes;
    int status;
    std::string output;
  } cases[] = {
      {"rtp enable", new Rtp(true), 0, 29, from_ctl({0, 29, 0, 0, 0, 0, 1}), 0, ""},
      {"rtp disable", new Rtp(false), 1, 29, from_ctl({0, 29, 0, 0, 0, 0, 0}), 0, ""},
      {"rollback without waiting", new UpdateRollback(until), 0, 77,
       from_ctl({0, 77, 0, 0, 0, 0, 0x23456789, 1}), 0, ""},
      {"rollback waiting for its reply", new UpdateRollback(until), 1, 77,
       from_ctl({0, 77, 0, 0, 0, 0, 0x23456789, 1}), 0, ""},
      {"update blocked: three lines", new UpdateIsBlocked, 0, 79, from_ctl({0, 79, 0, 0, 0, 0}), 0,
       "done\nheld\n\n"},
      {"management command", new MDM(mdm_file), 0, 4096,
       from_ctl({0, 4096, 0, 0, 0, 0, 28}, std::string("<get-status/>", 14)), 0, "ok\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Ids 29 and 77 occur in two cases each, so the frames already logged have to be counted
    // first.
    const size_t before = sent(fake, c.id).size();
    const Outcome outcome = run(c.command, c.wait_respond);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.output, c.output);
    // A command that does not wait may exit before the fake has logged its request, so the log is
    // polled.
    const std::vector<std::string> frames = sent_eventually(fake, c.id, before + 1);
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frames.back(), hex(c.bytes));
  }
  // A reply without text prints "(NULL)".
  ASSERT_TRUE(script(fake, 4096, {bytes_of({0, 4096, 0, 0, 0, 0, 0})}));
  EXPECT_EQ(run(new MDM(mdm_file), 0).output, "(NULL)\n");
  unlink(mdm_file);
}

TEST(Commands, ApplianceUpdatesOnlyWhereTheInstallTypeOffersThem) {
  FakeDaemon fake("trov-appliance");
  ASSERT_TRUE(fake.Ready());
  install_type offering{};
  offering.appliance_sys_upg_enabled = true;
  const install_type without{};
  // Twelve words make 48 bytes; the 64-bit value goes to bytes 24 to 31. After the cut the length
  // word is rewritten, so the 40-byte reply is consistent in itself and only too short.
  const auto status_reply = [](u64 word, u32 size) {
    std::string reply = bytes_of({0, 2052, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    memcpy(&reply[24], &word, 8);
    reply.resize(size);
    memcpy(&reply[0], &size, 4);
    return reply;
  };
  // Bit 16 alone decides: set by itself it gives 1, and with every other bit set but this one
  // clear it gives 0. The short reply gives 70, although its bit 16 is set.
  const struct {
    const char *what;
    std::string reply;
    int status;
  } cases[] = {
      {"updates pending", status_reply(1u << 16, 48), 1},
      {"none pending", status_reply(~(u64{1} << 16), 48), 0},
      {"a reply under 48 bytes", status_reply(1u << 16, 40), 70},
  };
  // Holds the pid of the latest run, which the last logged frame must carry in word 2.
  pid_t asker = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(script(fake, 2052, {c.reply}));
    const Outcome outcome = run(new OSUpdatesAvailCmd, 0, &offering);
    EXPECT_EQ(outcome.status, c.status);
    asker = outcome.pid;
  }
  EXPECT_EQ(sent(fake, 2052).back(), hex(from_ctl({0, 2052, static_cast<u32>(asker), 0, 0, 0})));

  const Outcome update = run(new OSUpdateCmd, 0, &offering);
  EXPECT_EQ(update.status, 0);
  // No reply is scripted for 127, so the command's exit does not show that the fake has logged the
  // request yet.
  const std::vector<std::string> frames = sent_eventually(fake, 127, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], hex(from_ctl({0, 127, static_cast<u32>(update.pid), 0, 0, 0})));

  // Counted before the two refused runs, to show that they end with 78 without sending anything.
  const size_t asked = sent(fake, 2052).size();
  EXPECT_EQ(run(new OSUpdatesAvailCmd, 0, &without).status, 78);
  EXPECT_EQ(run(new OSUpdateCmd, 0, &without).status, 78);
  EXPECT_EQ(sent(fake, 2052).size(), asked);
  EXPECT_EQ(sent(fake, 127).size(), 1u);
}

TEST(Commands, TheListenerPrintsTheBlocksOfItsMask) {
  FakeDaemon fake("trov-listener");
  ASSERT_TRUE(fake.Ready());
  // Nine words put the text at offset 36, the value in word 8. Word 6 is the kind and word 7 the
  // sender.
  const auto block = [](u32 kind, u32 sender, const char *text) {
    return bytes_of({0, 98, 0, 0, 0, 0, kind, sender, 36}, std::string(text) + '\0');
  };
  // run() reads until the child's output ends, so the script finishes with "close" after the last
  // block.
  ASSERT_TRUE(script(fake, 97,
                     {block(1, 0, "asked"), block(2, 0x2000606, "from mdm"), block(3, 0, "skipped"),
                      block(4, 0x2000600, "to all"), block(4, 1234, "numbered"), "close"}));
  // Each heading is filled up to the same 58 columns: "REQUEST: " is 9 long and takes 49 dashes,
  // "SEND FROM: 02000606" is 19 and takes 39, the broadcast headings are 23 and take 35.
  const std::string line(58, '-');
  const std::string request = "REQUEST: " + std::string(49, '-') + "\nasked\n" + line + "\n";
  const std::string send_from =
      "SEND FROM: 02000606" + std::string(39, '-') + "\nfrom mdm\n" + line + "\n";
  const std::string broadcast = "BROADCAST:          Ctl" + std::string(35, '-') + "\nto all\n" +
                                line + "\nBROADCAST:         1234" + std::string(35, '-') +
                                "\nnumbered\n" + line + "\n";
  // Mask 7 takes kinds 1, 2 and 4. Kind 3 shares bits with masks 2 and 7 but is not printed, so a
  // common bit is not enough to select a block.
  const struct {
    u32 mask;
    std::string output;
  } cases[] = {{2, send_from}, {7, request + send_from + broadcast}, {0, ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mask);
    const Outcome outcome = run(new ListenerCmd(c.mask), 0);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, c.output);
  }
  // The registration has no payload, so the name starts at 24, right after six words; 13 counts
  // the 12 letters and the NUL.
  const std::string registration =
      bytes_of({0, 97, 0, 0x2000602, 24, 0}, std::string("mdm_listener", 13));
  EXPECT_EQ(sent(fake, 97).back(), hex(registration));
}

// A file that cannot be opened gives the same empty text as an empty file, which would leave
// status_settings() without a value for "plugins.fac".
std::string read_file(const char *path) {
  std::string text;
  FILE *f = fopen(path, "r");
  if (!f) return text;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  fclose(f);
  return text;
}

// An install type whose settings product is the one the fake expects.
const install_type &product() {
  // A static record, so the address passed to run() stays valid after this function returns.
  static install_type record = [] {
    install_type r{};
    r.ce_product = "TROV";
    return r;
  }();
  return record;
}

// The settings a status run reads: the runtime flags, the scheduler's tasks
// (an enabled automatic update and start-up scan after logon, a disabled
// start-up scan after update) and the on-access settings (events open and
// create; advanced heuristics on executing and creating only).
std::string status_settings(bool onaccess) {
  // The four numbers of a task are, in order, enabled, date_type, event_type and action_type.
  const char *task = R"({"trigger":{"enabled":%d,"date_type":%d,"event_type":%d},)"
                     R"("action":{"action_type":%d}})";
  char tasks[512];
  // The format is joined from three copies of the task, so it takes twelve numbers in groups of
  // four. The result is 247 characters, well inside the 512 bytes.
  snprintf(tasks, sizeof tasks, ("[" + std::string(task) + "," + task + "," + task + "]").c_str(),
           1, 3, 0, 2, 1, 0, 5, 5, 0, 0, 4, 5);
  return std::string(R"({"runtime.settings":{"features":{"ondemand":{"enabled":true},)") +
         R"("onaccess":{"enabled":)" + (onaccess ? "true" : "false") + "}}}," +
         R"("daemon.settings.scheduler.settings.tasks":)" + tasks + "," + R"("plugins.fac":)" +
         read_file(TROV_FAC_SETTINGS_FIXTURE) + "}";
}

TEST(Commands, StatusPrintsTasksOnAccessAndStatistics) {
  // Twenty words make 80 bytes, so "q" lies at offset 80 and "d" at 82, the values of words 6 and
  // 7.
  const std::string scripted_info = [] {
    std::string info = bytes_of({0, 117, 0, 0, 0, 0, 80, 82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                std::string("q\0d", 4));
    const u64 counts[] = {4, 5, 6, 1, 2, 3};
    // The six counters fill bytes 32 to 79, up to the texts. The first three (4, 5, 6) are printed
    // as RTPStatistics, the last three (1, 2, 3) as ScanStatistics.
    memcpy(&info[32], counts, sizeof counts);
    return info;
  }();
  const std::string summary =
      "AutomaticUpdateSignature=Enabled\nStartupScanAfterLogon=Enabled\n"
      "StartupScanAfterUpdate=Disabled\n";
  const std::string onaccess_block =
      "RTPEventMask=open:create\nRTPAdvHeuristic=Disabled\nRTPAdvHeuristicExec=Enabled\n"
      "RTPAdvHeuristicCreate=Enabled\n";
  const std::string statistics =
      "LastQuickScanStatistics=q\nLastDeepScanStatistics=d\n"
      "ScanStatistics=Infected:1|Cleaned:2|Deleted:3\n";
  const std::string rtp_statistics = "RTPStatistics=Infected:4|Cleaned:5|Deleted:6\n";
  // What the summary prints of a status reply too short to read: the
  // product's version, build 0.
  const std::string version = "ClientVer=1.2.5.0\n";
  const std::string rtp = "RTPStatus=Disabled\nPendingRestart=No\n";
  // The settings are given to the fake when it is built, so each round needs its own. With
  // on-access off, the RTP status, its settings and its statistics are left out.
  for (bool onaccess : {true, false}) {
    SCOPED_TRACE(onaccess);
    FakeDaemon fake("trov-status", status_settings(onaccess));
    ASSERT_TRUE(fake.Ready());
    ASSERT_TRUE(script(fake, 7, {bytes_of({0, 7, 0, 0, 0, 0})}));
    ASSERT_TRUE(script(fake, 117, {scripted_info}));
    ASSERT_TRUE(script(fake, 2052, {bytes_of({0, 2052, 0, 0, 0, 0, 0x30, 0, 0, 0, 0, 0})}));
    const Outcome outcome = run(new Status, 0, &product());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output,
              onaccess ? rtp + version + summary + onaccess_block + statistics + rtp_statistics
                       : version + summary + statistics);
    // All three requests go out once in both rounds, whatever is printed of their replies.
    for (u32 id : {7u, 117u, 2052u}) {
      const std::vector<std::string> frames = sent(fake, id);
      ASSERT_EQ(frames.size(), 1u) << id;
      EXPECT_EQ(frames[0], hex(bytes_of({0, id, static_cast<u32>(outcome.pid), 0x2000605, 24, 0},
                                        std::string("status", 7))));
    }
  }
}

// The settings have no task list, so the run ends with 1 after the version line and never gets as
// far as request 117, which is why no reply to it is scripted.
TEST(Commands, StatusStopsWhenTheTasksCannotBeRead) {
  FakeDaemon fake("trov-status-short", R"({"runtime.settings":{}})");
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(script(fake, 7, {bytes_of({0, 7, 0, 0, 0, 0})}));
  const Outcome outcome = run(new Status, 0, &product());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "ClientVer=1.2.5.0\n");
  EXPECT_TRUE(sent(fake, 117).empty());
}

// The texts the commands print through our signed translation module: it
// has the platform's error texts, so one of those stands for any text id.
class TranslatedTexts : public testing::Test {
 protected:
  static constexpr u32 kKnownText = 0x1410000A;
  static constexpr u32 kUnknownText = 0x1234ABCD;

  static void SetUpTestSuite() { instance_ = translator_test::attach(TROV_TEST_PRODUCT_MODULES, TROV_TEST_MODMAPDIR); }
  static void TearDownTestSuite() {
    translator_test::detach(instance_);
    instance_ = nullptr;
  }
  void SetUp() override {
    if (!instance_) GTEST_SKIP() << "the build wrote no signed loader image";
  }

  // The translator's text is released with free() after it is copied. A missing text gives an
  // empty string, which the tests refuse first, as comparing against it would prove little.
  static std::string known_text() {
    char *text = translator_get_text_lang(kKnownText, 0x409);
    std::string copy = text ? text : "";
    free(text);
    return copy;
  }

  static _t_zorvs_scanner_ *instance_;
};

_t_zorvs_scanner_ *TranslatedTexts::instance_ = nullptr;

TEST_F(TranslatedTexts, StatusAlertLinesNameTheirSeverity) {
  const std::string text = known_text();
  ASSERT_FALSE(text.empty());
  // Severities outside 0 to 2, on either side, are named UnknownAlert. A text id without a text
  // writes no line at all, even for a known severity.
  const struct {
    int severity;
    u32 text_id;
    std::string line;
  } cases[] = {
      {0, kKnownText, "SystemState=" + text + "\n"},
      {1, kKnownText, "WarningAlert=" + text + "\n"},
      {2, kKnownText, "CriticalAlert=" + text + "\n"},
      {3, kKnownText, "UnknownAlert=" + text + "\n"},
      {-1, kKnownText, "UnknownAlert=" + text + "\n"},
      {1, kUnknownText, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.severity);
    buffer *lines = BufferNew(0);
    status_alert_line(lines, c.severity, c.text_id);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(BufferData(lines)), BufferLength(lines)),
              c.line);
    BufferFree(lines);
  }
}

// An update reply prints the text of its value list; without one, the text
// of its result id; with neither, nothing.
TEST_F(TranslatedTexts, UpdateRepliesPrintTheirText) {
  const std::string text = known_text();
  ASSERT_FALSE(text.empty());
  FakeDaemon fake("trov-update-texts");
  ASSERT_TRUE(fake.Ready());
  // A value list at offset 56: one plain string.
  const auto with_list = [](u32 id, const std::string &shown) {
    std::vector<u32> words(14, 0);
    words[1] = id;
    words[11] = 56;
    std::string value(shown);
    value += '\0';
    const u32 head[3] = {0, 10, static_cast<u32>(value.size())};
    return bytes_of(words, std::string(reinterpret_cast<const char *>(head), sizeof head) + value);
  };
  // Word 11 stays 0, so there is no list, and the result id sits in word 13.
  const auto with_text_id = [](u32 id, u32 text_id) {
    std::vector<u32> words(14, 0);
    words[1] = id;
    words[13] = text_id;
    return bytes_of(words);
  };
  // The commands are made by functions, so one exists only once its case is reached. The rollback
  // with only an id prints nothing: unlike Update, it does not fall back to the id's text.
  const struct {
    const char *what;
    u32 id;
    std::string reply;
    std::function<Command *()> command;
    std::string output;
  } cases[] = {
      {"update with a list", 5, with_list(5, "modules are current"), [] { return new Update; },
       "modules are current\n"},
      {"update with a result id", 5, with_text_id(5, kKnownText), [] { return new Update; },
       text + "\n"},
      {"update with an unknown id", 5, with_text_id(5, kUnknownText), [] { return new Update; },
       ""},
      {"rollback with a list", 77, with_list(77, "rolled back"),
       [] { return new UpdateRollback(0); }, "rolled back\n"},
      {"rollback with only an id", 77, with_text_id(77, kKnownText),
       [] { return new UpdateRollback(0); }, ""},
      {"resume with a list", 78, with_list(78, "resumed"), [] { return new UpdateResume; },
       "resumed\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(script(fake, c.id, {c.reply}));
    // The text comes from the reply, so each command is run with waiting on.
    const Outcome outcome = run(c.command(), 1);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, c.output);
  }
}

// No fake runs here, and the two commands report it differently, with 1 and 69. The second needs
// an install type that offers updates, or it would end with 78 instead.
TEST(Commands, WithoutADaemonTheRequestFails) {
  EXPECT_EQ(run(new Rtp(true), 0).status, 1);
  install_type offering{};
  offering.appliance_sys_upg_enabled = true;
  EXPECT_EQ(run(new OSUpdatesAvailCmd, 0, &offering).status, 69);
}

}  // namespace
