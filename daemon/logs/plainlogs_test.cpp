// The plain logs over the in-memory engine: the field rule, the lines of a
// record with the header of a new file, per-scan files, and request 96.
#include "daemon/logs/plainlogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "daemon/config/testing/fake_engine.h"
#include "daemon/logs/config_observers.h"
#include "daemon/logs/disklog_testutil.h"
#include "daemon/logs/iso_date.h"
#include "ipc/config_rpc.h"
#include "platform/install_type.h"
#include "platform/qor_time.h"

namespace {

namespace fs = std::filesystem;

// Two tests call the field and date functions directly; the others use a fixture that feeds a
// settings document to the fake engine, attaches the snapshot and then looks at real files in a
// temporary folder. Those tests depend on Start, because without a snapshot plainlogs_write
// returns before touching the file. File contents are compared as whole strings, so the mark,
// header, separators and line ends all count.
TEST(PlainLogFields, QuotedWhereTheyCouldSplitAFieldOrALine) {
  const struct {
    const char *text;
    char separator;
    const char *field;
  } cases[] = {
      {"plain", ',', "plain"},
      {"a,b", ',', "\"a,b\""},
      {"a,b", '\t', "a,b"},
      {"a\tb", '\t', "\"a\tb\""},
      {"say \"hi\"", ',', "say \"\"hi\"\""},
      {"say \"hi\", then", ',', "\"say \"\"hi\"\", then\""},
      {"line\r\nforged", ',', "\"line\r\nforged\""},
      {"line\nforged", '\t', "\"line\nforged\""},
      {"cr\ronly", '\t', "\"cr\ronly\""},
      {"", ',', ""},
  };
  for (const auto &c : cases) {
    // The starting "x" shows that the field is appended and what the string already held is kept.
    std::string out = "x";
    plainlogs_append_field(&out, c.text, c.separator);
    EXPECT_EQ(out, std::string("x") + c.field) << c.text;
  }
}

TEST(IsoDate, UtcWhateverTheLocalZone) {
  const char *saved = getenv("TZ");
  // The value is copied because the setenv calls below may invalidate the pointer getenv returned.
  const std::string restore = saved ? saved : "";
  // POSIX zone offsets count westward, so "XST-05:30" is five and a half hours ahead of UTC; a
  // local-time conversion would turn 0 into 05:30:00.
  for (const char *zone : {"UTC0", "XST-05:30"}) {
    setenv("TZ", zone, 1);
    tzset();
    const struct {
      i64 seconds;
      const char *text;
    } cases[] = {{0, "1970-01-01T00:00:00"}, {1765792800, "2025-12-15T10:00:00"},
                 {951868799, "2000-02-29T23:59:59"}};
    for (const auto &c : cases) {
      char *text = iso_date_text(c.seconds);
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.text) << zone;
      free(text);
    }
  }
  // An unset TZ and an empty one are different states, so the variable is removed when it was not
  // there before.
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Runs each test with a private copy of the install type record and a temporary folder. TearDown
// releases the snapshot before the settings API it was attached through, then puts the global
// pointer back, since record_ dies with the fixture.
class PlainLogs : public testing::Test {
 protected:
  void SetUp() override {
    saved_itype_ = zorvs_itype;
    record_ = *itype_record_by_type(ITYPE_TROV);
    zorvs_itype = &record_;
  }
  void TearDown() override {
    ce_plainlogs_release();
    rpc_api_destroy();
    zorvs_itype = saved_itype_;
  }
  // Format 2 gives commas and other numbers tabs; cls is the bit mask of logs, for instance 0x1
  // for events and 0x4 for scans. The attach comes last because the snapshot reads the settings
  // when it is constructed.
  void Start(bool enabled, int format, u32 cls) {
    const std::string doc = R"({"daemon": {"settings": {"plainlogs": {"enabled": )" +
                            std::string(enabled ? "true" : "false") +
                            R"(, "format": )" + std::to_string(format) + R"(, "path": ")" + Dir() +
                            R"(", "cls": )" + std::to_string(cls) + "}}}}";
    fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_plainlogs_attach();
  }
  // A subfolder that does not exist at first, so a test can tell whether the snapshot created it.
  std::string Dir() const { return dir_.path() + "/plain"; }
  std::set<std::string> Files() const {
    std::set<std::string> names;
    if (fs::exists(Dir()))
      for (const auto &entry : fs::directory_iterator(Dir())) names.insert(entry.path().filename());
    return names;
  }

  disklog_test::TempDir dir_;
  install_type record_{};
  install_type *saved_itype_ = nullptr;
};

// The caller frees the result; plainlogs_write only reads it.
buffer *texts_of(const char *text) {
  buffer *texts = BufferNew(64);
  BufferAppendStringZ(texts, text);
  return texts;
}

TEST_F(PlainLogs, ANewFileGetsTheMarkAndOneHeaderThenOneLinePerEntry) {
  Start(true, 2, 0x1);
  const std::string path = Dir() + "/eventslog.txt";
  // The snapshot opened the selected file; nothing else.
  EXPECT_EQ(Files(), std::set<std::string>{"eventslog.txt"});
  const u64 time = qor_unix_to_filetime(1765792800);
  // The second entry holds nothing but empty and "unknown" values, so it yields no line, while
  // "a,b" contains the separator and comes out quoted.
  log_value_table values{3, {{0, {u"info", u"a,b", u"x"}}, {0, {u"", u"unknown", u""}}}};
  buffer *texts = texts_of("Level=0,Module=1,Event=2");
  plainlogs_write(path.c_str(), time, &values, texts);
  // An existing file never gets a second header; an all-unknown record no line.
  log_value_table unknown{2, {{0, {u"unknown", u""}}}};
  plainlogs_write(path.c_str(), time, &unknown, texts);
  log_value_table second{1, {{0, {u"second"}}}};
  plainlogs_write(path.c_str(), time, &second, texts);
  BufferFree(texts);
  EXPECT_EQ(disklog_test::read_file(path),
            "\xEF\xBB\xBF"
            "Level,Module,Event\r\n"
            "2025-12-15T10:00:00,info,\"a,b\",x\r\n"
            "2025-12-15T10:00:00,second\r\n");
}

// The header depends on the file being empty, not on an entry being worth a line. Time 0 would
// mean the current clock, but the one entry is skipped, so the expected text holds no date.
TEST_F(PlainLogs, TabsAndAnUnknownRecordStillGiveTheHeader) {
  Start(true, 1, 0x1);
  const std::string path = Dir() + "/eventslog.txt";
  log_value_table unknown{1, {{0, {u"unknown"}}}};
  buffer *texts = texts_of("Level=0,Module=1");
  plainlogs_write(path.c_str(), 0, &unknown, texts);
  BufferFree(texts);
  EXPECT_EQ(disklog_test::read_file(path), "\xEF\xBB\xBF" "Level\tModule\r\n");
}

TEST_F(PlainLogs, NothingIsWrittenWhileOff) {
  Start(false, 2, 0xFF);
  // This path lies in the existing parent folder, so a missing file shows that the setting stopped
  // the write and not an absent folder.
  const std::string path = dir_.path() + "/eventslog.txt";
  log_value_table values{1, {{0, {u"x"}}}};
  plainlogs_write(path.c_str(), 0, &values, nullptr);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(Dir())) << "no directory is made while off";
  EXPECT_EQ(plainlogs_get_path(3), nullptr);
}

TEST_F(PlainLogs, EachScanGetsAFileOfItsOwnAndNothingElseIsMirrored) {
  Start(true, 2, 0x4);
  // For scans the snapshot stores just the pattern; a file appears when plainlogs_get_path asks
  // for one.
  EXPECT_TRUE(Files().empty());
  char *first = plainlogs_get_path(3);
  char *second = plainlogs_get_path(3);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_STRNE(first, second);
  EXPECT_EQ(fs::path(first).parent_path(), Dir());
  const std::set<std::string> files = Files();
  EXPECT_EQ(files.size(), 2u);
  for (const std::string &name : files) {
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(name.rfind("scanlog.", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".txt") << name;
  }
  for (int slot : {1, 2, 4, 9}) EXPECT_EQ(plainlogs_get_path(slot), nullptr) << slot;
  free(first);
  free(second);
}

TEST_F(PlainLogs, OnlyARegularFileWithOneNameIsWrittenAtAPlainLogPath) {
  // What another user could put at the path: none is followed, written or
  // waited for (a FIFO without a reader would hold a writer for good).
  const std::string target = dir_.path() + "/elsewhere";
  const std::string path = Dir() + "/eventslog.txt";
  const struct {
    const char *what;
    void (*plant)(const std::string &target, const std::string &path);
  } cases[] = {
      {"symbolic link", [](const std::string &t, const std::string &p) {
         fs::create_symlink(t, p);
       }},
      {"hard link", [](const std::string &t, const std::string &p) {
         fs::create_hard_link(t, p);
       }},
      {"FIFO", [](const std::string &, const std::string &p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
       }},
  };
  fs::create_directories(Dir());
  // The path is an ordinary file while the snapshot resolves it; the cases below swap it
  // afterwards, so the refusal tested is the one made when writing.
  disklog_test::write_file(path, "");
  Start(true, 2, 0x1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The target is rewritten for each case so that damage from one case cannot show up in the
    // next.
    disklog_test::write_file(target, "kept");
    // The name must be free, as creating a link or a FIFO fails where an entry already exists.
    fs::remove(path);
    c.plant(target, path);
    log_value_table values{1, {{0, {u"x"}}}};
    buffer *texts = texts_of("Level=0");
    plainlogs_write(path.c_str(), 0, &values, texts);
    BufferFree(texts);
    // For the links this shows that nothing was appended through them; for the FIFO, reaching this
    // line shows that the write did not block.
    EXPECT_EQ(disklog_test::read_file(target), "kept");
    fs::remove(path);
  }
}

TEST_F(PlainLogs, Request96DeletesThePlainLogFilesAlsoWhenOff) {
  Start(false, 2, 0);
  // A snapshot that is off does not create the folder, so the test makes it.
  fs::create_directories(Dir());
  // Antispam is not offered by the install type: its file stays.
  const std::set<std::string> made = {"eventslog.txt", "threatslog.txt", "scanlog.1.txt",
                                      "scanlog.22.txt", "spamlog.txt",   "other.txt",
                                      "scanlog.txt"};
  for (const std::string &name : made) disklog_test::write_file(Dir() + "/" + name, "x");
  // The handler uses neither argument, hence the nulls, and it ignores both the enabled flag and
  // cls. "scanlog.1.txt" and "scanlog.22.txt" match "scanlog.*.txt"; "scanlog.txt" stays because
  // the pattern needs a second dot.
  plainlogs_clear_request(nullptr, nullptr);
  EXPECT_EQ(Files(), (std::set<std::string>{"spamlog.txt", "other.txt", "scanlog.txt"}));
}

}  // namespace
