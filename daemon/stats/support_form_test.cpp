// The support form: the lists filtered from scripted engine answers, bundles
// built into a queue in a temporary install tree and read back with gzip and
// tar, confirmation, release and discarding, the refusals, and how a pass
// pairs the queue's files.
#include "daemon/stats/support_form.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/core_requests_testutil.h"
#include "daemon/stats/support_form_internal.h"
#include "engine/host/instance_testutil.h"
#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/qor_file_testutil.h"

namespace {

using namespace core_requests_testing;
using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;
namespace fs = std::filesystem;

// Drives suppform_request with hand-built messages and checks the replies, the files left in the
// queue and the engine calls made. One fixture swaps the global scanner and install type for
// scripted ones, the other swaps the install directories and TMPDIR for a temporary tree. Both put
// the old values back in TearDown, because the handler reads these globals. Decoding and pairing
// are also tested directly, without a fixture. Bundles are unpacked with gzip and tar, so packing
// is judged by its result.
constexpr u32 kBadRequest = 0x1510007B;

// An engine list answer: entries of one (mode 1) or three (mode 0) texts,
// none for an absent text.
std::vector<u8> list_answer(const std::vector<std::vector<const char16_t *>> &entries) {
  // The first entry sets the number of texts for the whole answer, so the entries must all be
  // equally long. With no entries the value does not matter and the answer is the bare 16-byte
  // header.
  const size_t per = entries.empty() ? 1 : entries[0].size();
  // The offset table is reserved before the texts are appended, so the first text starts right
  // behind it. For the four countries of the test below the table ends at 32, "Austria" takes 32
  // to 47, the empty text 48 and 49, and "Peru" starts at 50.
  std::vector<u8> out(16 + entries.size() * per * 4, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t t = 0; t < per; ++t) {
      u32 at = 0;
      if (const char16_t *text = entries[i][t]) {
        at = static_cast<u32>(out.size());
        const std::u16string s(text);
        const u8 *bytes = reinterpret_cast<const u8 *>(s.c_str());
        out.insert(out.end(), bytes, bytes + (s.size() + 1) * 2);
      }
      // Written after the insert, through a fresh data(), because growing the vector may have
      // moved its bytes.
      memcpy(out.data() + 16 + (i * per + t) * 4, &at, 4);
    }
  }
  // The words are total size, status 0, entry count and the size without the header. The countries
  // give 60, 0, 4 and 44, and suppform_engine_list adds the 16 back to the 44.
  const u32 header[4] = {static_cast<u32>(out.size()), 0, static_cast<u32>(entries.size()),
                         static_cast<u32>(out.size() - 16)};
  memcpy(out.data(), header, sizeof header);
  return out;
}

std::string body_of(const std::vector<u8> &reply) {
  // Built from iterators so that the terminators between the strings are kept; a reply of 28 bytes
  // or less has no body.
  return reply.size() > 28 ? std::string(reply.begin() + 28, reply.end()) : "";
}

// Points the globals the list handler reads at a scanner with scripted modules and at a private
// install type record, so a test can choose the engine's answers and the OVR setting.
class SupportFormLists : public instance_test::KindModules {
 protected:
  void SetUp() override {
    KindModules::SetUp();
    // The base fixture may skip the test. scanner_ is then still null, which tells TearDown that
    // there is nothing to restore.
    if (IsSkipped()) return;
    scanner_ = Create(kEngineBitScanner);
    ASSERT_EQ(engine_reload_modules(scanner_), 0);
    saved_scanner_ = ug_zorvs_scanner;
    ug_zorvs_scanner = scanner_;
    // A copy, so that a test can flip ovr_enabled without changing the shared table.
    record_ = *itype_record_at(0);
    saved_itype_ = zorvs_itype;
    zorvs_itype = &record_;
  }
  void TearDown() override {
    if (scanner_) {
      // The globals are restored before the scanner is destroyed, so they do not point to a dead
      // instance.
      ug_zorvs_scanner = saved_scanner_;
      zorvs_itype = saved_itype_;
      engine_instance_destroy(scanner_);
    }
    KindModules::TearDown();
  }

  _t_zorvs_scanner_ *scanner_ = nullptr;
  _t_zorvs_scanner_ *saved_scanner_ = nullptr;
  install_type record_{};
  install_type *saved_itype_ = nullptr;
};

TEST_F(SupportFormLists, ListsFilteredFromTheEngineAnswer) {
  const std::vector<u8> case_types = list_answer({
      {u"AV", u"Scanning", u"product"},
      {u"OVR", u"Remote", u"service"},
      {u"X", u"", u"skipped: empty second text"},
      {u"Y", nullptr, u"skipped: no second text"},
      {u"Z", u"Third says OVR", u"OVR"},
      {u"UPD", u"Updates", nullptr},
  });
  const std::vector<u8> countries = list_answer({{u"Austria"}, {u""}, {nullptr}, {u"Peru"}});
  std::vector<u8> outside = list_answer({{u"AV", u"Scanning", u"product"}});
  // Points the second text 8 bytes past the end: the answer has 68 bytes, the offset becomes 76,
  // and the text reader refuses its first character.
  const u32 beyond = static_cast<u32>(outside.size()) + 8;
  memcpy(outside.data() + 16 + 4, &beyond, 4);
  std::vector<u8> unterminated = list_answer({{u"Austria"}});
  // Cuts the two bytes of the only text's terminator, so reading reaches the end of the answer
  // without a zero character.
  unterminated.resize(unterminated.size() - 2);
  std::vector<u8> too_many = list_answer({{u"Austria"}});
  // A thousand entries of 4 bytes would need 4016 bytes with the header, while the answer has 36.
  const u32 count = 1000;
  memcpy(too_many.data() + 8, &count, 4);
  std::vector<u8> refused = list_answer({{u"Austria"}});
  // Neither 0 nor 7009, so the handler must report it as an error and not ask again.
  const u32 status = 5;
  memcpy(refused.data() + 4, &status, 4);

  // Expected bodies list the third text, then the first, then the second. The explicit lengths
  // keep the embedded terminators, at which the constructor would otherwise stop.
  const std::string trio = std::string("product\0AV\0Scanning\0", 20);
  const std::string ovr = std::string("service\0OVR\0Remote\0", 19);
  // Enters the list only with OVR enabled: its first text is "Z", but its third is "OVR", and a
  // match in either place filters the entry.
  const std::string z = std::string("OVR\0Z\0Third says OVR\0", 21);
  // The entry has no third text, which comes out as an empty string in front; it is kept because
  // only the first two texts are required.
  const std::string upd = std::string("\0UPD\0Updates\0", 13);
  const struct {
    const char *what;
    u32 mode;
    bool ovr_enabled;
    const std::vector<u8> &answer;
    // How many calls the scripted engine answers with 7009. Zero still costs two calls for a
    // filled list, as the first offers just 16 bytes; an empty list fits there and takes one.
    u32 rounds_7009;
    // A size for the script to announce, 0 for none. 0x7FFFFFF0 is above kSuppformListMax, so the
    // handler must give up after the first call and not allocate it.
    u32 announce;
    u32 call_result;
    std::string body;  // "<error>": the error reply
    u32 calls;
  } cases[] = {
      {"case types without OVR", 0, false, case_types, 0, 0, 0, trio + upd, 2},
      {"case types with OVR", 0, true, case_types, 0, 0, 0, trio + ovr + z + upd, 2},
      {"countries", 1, false, countries, 0, 0, 0, std::string("Austria\0Peru\0", 13), 2},
      {"two 7009 rounds", 1, false, countries, 2, 0, 0, std::string("Austria\0Peru\0", 13), 3},
      {"7009 for ever", 1, false, countries, 100, 0, 0, "<error>", 5},
      {"announced size too large", 1, false, countries, 1, 0x7FFFFFF0, 0, "<error>", 1},
      {"text offset outside", 0, false, outside, 0, 0, 0, "<error>", 2},
      {"text without its terminator", 1, false, unterminated, 0, 0, 0, "<error>", 2},
      {"entries outside", 1, false, too_many, 0, 0, 0, "<error>", 2},
      {"engine status", 1, false, refused, 0, 0, 0, "<error>", 2},
      {"engine call fails", 1, false, countries, 0, 0, 7015, "<error>", 1},
      {"empty list", 1, false, list_answer({}), 0, 0, 0, "", 1},
  };
  HandlerClient client;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TestKindScript &s = kind(2);
    // The script holds its answer in a fixed array, so a longer case must stop here and not be
    // copied past its end.
    ASSERT_LE(c.answer.size(), sizeof s.list_answer);
    memcpy(s.list_answer, c.answer.data(), c.answer.size());
    s.list_answer_size = static_cast<u32>(c.answer.size());
    s.list_rounds_7009 = c.rounds_7009;
    s.list_announce = c.announce;
    s.list_result = c.call_result;
    // The script is shared by all cases, so the counter starts again for each one.
    s.list_calls = 0;
    record_.ovr_enabled = c.ovr_enabled;
    suppform_request(client.con(), header_of(message({0, 41, 77, 0, 0, 0, c.mode})), -1);
    const std::vector<u8> reply = client.Receive();
    // The sender value 77 of the request must come back in error replies as well as in lists.
    EXPECT_EQ(word(reply, 2), 77u);
    if (c.body == "<error>") {
      EXPECT_EQ(word(reply, 5), 24u) << "an error reply";
    } else {
      EXPECT_EQ(words(reply, 0, 7),
                (std::vector<u32>{static_cast<u32>(28 + c.body.size()), 41, 77, 0, 0, 0, c.mode}));
      EXPECT_EQ(body_of(reply), c.body);
    }
    EXPECT_EQ(s.list_calls.load(), c.calls);
    // Checked for failing cases too: the selector follows from the mode alone, 10 for case types
    // and 8 for countries.
    EXPECT_EQ(s.last_query_selector, c.mode == 0 ? 10u : 8u);
  }
}

TEST_F(SupportFormLists, UploadHostFromTheEngine) {
  TempDir dir;
  const std::string form = dir.path() + "/s1.gz";
  write_file(form, "form");
  // The host is "" here: nothing is sent and the caller keeps the files.
  std::vector<u8> answer(268, 0);
  // Offset 16 lies inside the answer and points at zero bytes, so the host decodes as an empty
  // text and not as a malformed answer.
  const u32 at = 16;
  memcpy(answer.data() + 8, &at, 4);
  memcpy(kind(2).list_answer, answer.data(), answer.size());
  kind(2).list_answer_size = static_cast<u32>(answer.size());
  EXPECT_EQ(suppform_upload(scanner_, form.c_str(), ""), -1);
  // Shows that the upload got as far as asking the engine; without this check, the -1 above could
  // come from an earlier refusal.
  EXPECT_EQ(kind(2).last_query_selector, 9u);
  EXPECT_EQ(suppform_upload(scanner_, "", ""), -1);
  EXPECT_EQ(suppform_upload(nullptr, form.c_str(), ""), -1);
  kind(2).list_result = 7015;
  EXPECT_EQ(suppform_upload(scanner_, form.c_str(), ""), -1);
}

TEST(SupportFormDecode, HostTextMustEndInsideTheAnswer) {
  std::vector<u8> answer(268, 0);
  const char16_t host[] = u"support.example";
  const u32 at = 40;
  // sizeof host includes the terminator: 15 characters and the zero make 32 bytes, at 40 to 71.
  memcpy(answer.data() + at, host, sizeof host);
  memcpy(answer.data() + 8, &at, 4);
  char out[256];
  ASSERT_TRUE(suppform_host_decode(answer.data(), answer.size(), out, sizeof out));
  EXPECT_STREQ(out, "support.example");
  // The offsets are the first byte past the end, the last byte, where half a character would be
  // read, and one far outside. None may be read.
  for (u32 bad : {268u, 267u, 0xFFFFFFF0u}) {
    memcpy(answer.data() + 8, &bad, 4);
    EXPECT_FALSE(suppform_host_decode(answer.data(), answer.size(), out, sizeof out)) << bad;
  }
  // Fills everything from the text's start to the end with non-zero bytes, so the offset is good
  // but no terminator follows. The offset is then put back, as the loop left a bad one behind.
  std::fill(answer.begin() + 40, answer.end(), 0x41);
  memcpy(answer.data() + 8, &at, 4);
  EXPECT_FALSE(suppform_host_decode(answer.data(), answer.size(), out, sizeof out));
}

TEST(SupportFormQueue, PassPairsFormsWithTheirArchives) {
  // Covers both orders of arrival, a lone form, names that are skipped, and numbers that differ.
  // "s12.gz" and "a1.tgz" must not meet just because one number starts the other. A name with
  // another first letter still yields a pair, with both sides empty.
  const struct {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {{"s7.gz", "a7.tgz"}, {{"s7.gz", "a7.tgz"}}},
      {{"a7.tgz", "s7.gz"}, {{"s7.gz", "a7.tgz"}}},
      {{"s7.gz"}, {{"s7.gz", ""}}},
      {{"_s7.gz", "_a7.tgz", "s7", "a8"}, {}},
      {{"s12.gz", "a1.tgz"}, {{"s12.gz", ""}, {"", "a1.tgz"}}},
      {{"s1.gz", "s1.gz.x", "a1.tgz", "a1.tgz.x"}, {{"s1.gz", "a1.tgz"}, {"s1.gz.x", "a1.tgz.x"}}},
      {{"x1.gz"}, {{"", ""}}},
  };
  for (const auto &c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const SuppformPair &p : suppform_pairs(c.names)) got.emplace_back(p.form, p.archive);
    EXPECT_EQ(got, c.pairs) << c.names[0];
  }
}

// A temporary install tree (cache and programs) and temporary directory.
class SupportFormBundle : public testing::Test {
 protected:
  void SetUp() override {
    // The queue directory is not created here, so a test that queues a bundle also shows that the
    // handler makes it.
    for (const char *sub : {"/cache", "/sbin", "/tmp"}) fs::create_directories(root_.path() + sub);
    cache_ = root_.path() + "/cache";
    sbin_ = root_.path() + "/sbin";
    queue_ = cache_ + "/suppform";
    // The slots point into the member strings, so cache_ and sbin_ must not be changed or
    // destroyed while the handler may use them.
    dirs_.slot[INSTALL_DIR_ECACHE] = cache_.data();
    dirs_.slot[INSTALL_DIR_SBIN] = sbin_.data();
    saved_dirs_ = ug_install_dirs;
    ug_install_dirs = &dirs_;
    const char *tmp = getenv("TMPDIR");
    saved_tmp_ = tmp ? tmp : "";
    // Work directories land in this tree, where a test can check that they are gone afterwards.
    setenv("TMPDIR", (root_.path() + "/tmp").c_str(), 1);
  }
  void TearDown() override {
    ug_install_dirs = saved_dirs_;
    // An unset TMPDIR was saved as an empty string, so an empty value leads back to unset.
    if (saved_tmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", saved_tmp_.c_str(), 1);
  }

  // A mode-2 request: texts by word (7 to 16 and 19), flags 17, 18, 20.
  static std::vector<u8> form_request(const std::vector<const char *> &texts, u32 config,
                                      u32 system_info, const char *attachment, u32 confirm) {
    std::vector<u32> w = {0, 41, 9, 0, 0, 0, 2};
    std::string payload;
    const auto add = [&](const char *text) {
      // An absent text is offset 0, which differs from an empty text: that one gets an offset and
      // a lone terminator.
      if (!text) return u32{0};
      // Texts start behind the 21 words, at byte 84: "Ann" gets offset 84 and, with its
      // terminator, puts "Lee" at 88. This holds only with exactly ten texts, since 7 + 10 + 4
      // words make the 21.
      const u32 at = static_cast<u32>(21 * 4 + payload.size());
      payload += text;
      payload.push_back('\0');
      return at;
    };
    for (const char *t : texts) w.push_back(add(t));
    w.push_back(config);
    w.push_back(system_info);
    w.push_back(add(attachment));
    w.push_back(confirm);
    return message(w, payload);
  }

  std::set<std::string> Queue() const {
    std::set<std::string> names;
    // A missing directory counts as empty, because directory_iterator would throw on it.
    if (!fs::exists(queue_)) return names;
    for (const auto &e : fs::directory_iterator(queue_)) names.insert(e.path().filename());
    return names;
  }

  // Returns the command's standard output with any zero bytes kept. The exit status is not looked
  // at, so a failing command shows up as missing output.
  static std::string Run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  // The names of a tar archive's entries, sorted.
  static std::set<std::string> TarNames(const std::string &archive) {
    std::set<std::string> names;
    const std::string listing = Run("tar -tzf '" + archive + "'");
    size_t start = 0, end;
    // Takes the lines that end in a newline; an archive tar cannot list gives an empty set, which
    // then fails the comparison.
    while ((end = listing.find('\n', start)) != std::string::npos) {
      names.insert(listing.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }

  TempDir root_;
  std::string cache_, sbin_, queue_, saved_tmp_;
  install_dirs dirs_{};
  install_dirs *saved_dirs_ = nullptr;
};

// The ten texts for words 7 to 16. Entry 4 is the distributor, which the confirmation test clears
// to get a country written instead.
const std::vector<const char *> kForm = {"Ann",   "Lee",   "ann@example.org", "Acme", "Dist",
                                         "AT",    "AV",    "Detection",       nullptr, "It fails"};

TEST_F(SupportFormBundle, FormWithEverythingIsQueuedUnderItsFinalNames) {
  fs::create_directories(sbin_ + "/Shared/Config/generated_files");
  write_file(sbin_ + "/Shared/Config/generated_files/trov_text.conf", "configuration text\n");
  // The zero byte in the middle would cut the attachment short if it were handled as a C string;
  // the explicit length of 14 keeps it.
  write_file(root_.path() + "/upload.bin", std::string("attached\0bytes", 14));
  const int fd = open((root_.path() + "/upload.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  HandlerClient client;
  suppform_request(client.con(), header_of(form_request(kForm, 1, 1, "/home/ann/report.bin", 0)),
                   fd);
  close(fd);
  const std::vector<u8> reply = client.Receive();
  ASSERT_EQ(words(reply, 0, 7), (std::vector<u32>{28, 41, 9, 0, 0, 0, 2})) << error_reply(reply).lines;

  const std::set<std::string> queued = Queue();
  ASSERT_EQ(queued.size(), 2u);
  // The set is sorted and 'a' comes before 's', so the archive is first and the form last.
  const std::string form = *queued.rbegin();
  const std::string archive = *queued.begin();
  ASSERT_TRUE(suppform_name_is(form.c_str(), "s", ".gz")) << form;
  // Form and archive share their number: "s12.gz" has 6 characters, substr(1, 2) gives "12", and
  // the archive must be "a12.tgz".
  EXPECT_EQ(archive, "a" + form.substr(1, form.size() - 4) + ".tgz");
  // The directory must be 0700 and the files 0600, since they hold personal data.
  EXPECT_EQ(fs::status(queue_).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const std::string &name : queued)
    EXPECT_EQ(fs::status(queue_ + "/" + name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

  const std::string sheet = Run("gzip -dc '" + queue_ + "/" + form + "'");
  size_t at = 0;
  for (const char *name : {"CONFIRMED", "FIRSTNAME", "LASTNAME", "MAIL", "COMPANY", "DISTRIBUTOR",
                           "CASETYPE", "CASEISSUE", "DESCRIPTION", "CONFIG_INFO", "SYSTEM_INFO",
                           "ATTACHMENT", "USERNAME"}) {
    const size_t found = sheet.find(std::string("NAME=\"") + name + "\"", at);
    EXPECT_NE(found, std::string::npos) << name << " in order in " << sheet;
    // The next search starts at this match, so the loop checks the order of the fields as well as
    // their presence.
    if (found != std::string::npos) at = found;
  }
  for (const char *absent : {"COUNTRY", "SUBJECT", "PASSWORD"})
    EXPECT_EQ(sheet.find(std::string("\"") + absent + "\""), std::string::npos) << absent;

  TempDir out;
  // The queued archive is a tar of tars, so the inner ones are unpacked first and listed on their
  // own.
  EXPECT_EQ(TarNames(queue_ + "/" + archive), (std::set<std::string>{"trov.tgz", "attach.tgz"}));
  Run("tar -xzf '" + queue_ + "/" + archive + "' -C '" + out.path() + "'");
  EXPECT_EQ(TarNames(out.path() + "/trov.tgz"), (std::set<std::string>{"trov.cfg", "trov.nfo"}));
  // The request named "/home/ann/report.bin"; only the last part of the path may reach the
  // archive.
  EXPECT_EQ(TarNames(out.path() + "/attach.tgz"), (std::set<std::string>{"report.bin"}));
  Run("tar -xzf '" + out.path() + "/attach.tgz' -C '" + out.path() + "'");
  Run("tar -xzf '" + out.path() + "/trov.tgz' -C '" + out.path() + "'");
  EXPECT_EQ(read_file(out.path() + "/report.bin"), std::string("attached\0bytes", 14));
  EXPECT_EQ(read_file(out.path() + "/trov.cfg"), "configuration text\n");
  EXPECT_NE(read_file(out.path() + "/trov.nfo").find("system = "), std::string::npos);
  EXPECT_TRUE(fs::is_empty(root_.path() + "/tmp")) << "work directories are removed";
}

TEST_F(SupportFormBundle, ConfirmationThenReleaseOrDiscard) {
  HandlerClient client;
  // Both modes start from a bundle of their own, because releasing or discarding uses it up.
  for (u32 mode : {3u, 4u}) {
    SCOPED_TRACE(mode);
    std::vector<const char *> texts = kForm;
    texts[4] = nullptr;  // no distributor: COUNTRY is written
    suppform_request(client.con(), header_of(form_request(texts, 0, 0, nullptr, 1)), -1);
    const std::vector<u8> reply = client.Receive();
    // Code 3 says that the bundle waits for confirmation. The length word is compared with itself,
    // as it depends on the body.
    ASSERT_EQ(words(reply, 0, 7), (std::vector<u32>{word(reply, 0), 41, 9, 0, 0, 0, 3}));
    const std::string form = text_at(reply, 28);
    const std::string archive = text_at(reply, 28 + static_cast<u32>(form.size()) + 1);
    // The body is the form path, the archive path and then the text to confirm; the 2 skips the
    // terminators of the two paths.
    const std::string sheet = body_of(reply).substr(form.size() + archive.size() + 2);
    // rfind from position 0 matches at the start only. The "sheet.xml:" line is the heading
    // suppform_append_dir_files puts before a file.
    EXPECT_EQ(sheet.rfind("sheet.xml:\n", 0), 0u) << sheet;
    EXPECT_NE(sheet.find("NAME=\"COUNTRY\""), std::string::npos);
    EXPECT_EQ(sheet.find("DISTRIBUTOR"), std::string::npos);
    EXPECT_EQ(fs::path(form).parent_path(), queue_);
    // The waiting form has its '_' name. The reply names an archive as well, although none was
    // made.
    EXPECT_EQ(Queue(), (std::set<std::string>{fs::path(form).filename()})) << "no archive asked for";

    std::string payload = form + '\0' + archive + '\0';
    // The nine words end at byte 36, where the form path starts; the archive path follows after
    // the form's length and its terminator.
    const std::vector<u8> request = message({0, 41, 10, 0, 0, 0, mode, 36, 36 + static_cast<u32>(form.size()) + 1}, payload);
    suppform_request(client.con(), header_of(request), -1);
    const std::vector<u8> done = client.Receive();
    if (mode == 3) {
      EXPECT_EQ(words(done, 0, 7), (std::vector<u32>{28, 41, 10, 0, 0, 0, 2}));
      // Release removes the leading '_' and nothing else, and the missing archive does not stop
      // it.
      EXPECT_EQ(Queue(), (std::set<std::string>{fs::path(form).filename().string().substr(1)}));
      // Clears the released form so that the mode 4 round starts with an empty queue.
      fs::remove(queue_ + "/" + fs::path(form).filename().string().substr(1));
    } else {
      // The archive was never made: the form file goes, then the error.
      const ErrorReply error = error_reply(done);
      EXPECT_EQ(error.event_id, 0x15100056u);
      EXPECT_TRUE(Queue().empty());
    }
  }
}

TEST_F(SupportFormBundle, Refusals) {
  fs::create_directories(queue_);
  // The waiting files really exist, so a refusal below comes from the check of the names and not
  // from a missing file, and the end of the test can show that they survived.
  write_file(queue_ + "/_s5.gz", "waiting");
  write_file(queue_ + "/_a5.tgz", "waiting");
  write_file(root_.path() + "/_s5.gz", "outside");
  fs::create_directories(queue_ + "/sub");
  write_file(queue_ + "/sub/_s5.gz", "below");
  const std::string in_form = queue_ + "/_s5.gz", in_archive = queue_ + "/_a5.tgz";
  // Builds a request for mode 3 or 4 with the same layout as in the confirmation test: form path
  // at byte 36, archive path behind its terminator.
  const auto names = [](u32 mode, const std::string &form, const std::string &archive) {
    return message({0, 41, 11, 0, 0, 0, mode, 36, 36 + static_cast<u32>(form.size()) + 1},
                   form + '\0' + archive + '\0');
  };
  // The cases fail at different checks: the size, the canonical directory, the missing '_', the
  // kind's prefix and suffix, or the missing slash. The path through a parent starts inside the
  // queue but resolves to the cache directory above it.
  const struct {
    const char *what;
    std::vector<u8> request;
  } cases[] = {
      {"too short", message({0, 41, 11, 0, 0, 0})},
      {"mode 2 too short", message({0, 41, 11, 0, 0, 0, 2, 0})},
      {"mode 3 too short", message({0, 41, 11, 0, 0, 0, 3, 0})},
      {"outside the queue", names(4, root_.path() + "/_s5.gz", in_archive)},
      {"through a parent", names(4, queue_ + "/sub/../../_s5.gz", in_archive)},
      {"below the queue", names(3, queue_ + "/sub/_s5.gz", in_archive)},
      {"a final name", names(4, queue_ + "/s5.gz", in_archive)},
      {"kinds swapped", names(4, in_archive, in_form)},
      {"relative", names(4, "_s5.gz", "_a5.tgz")},
  };
  HandlerClient client;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    suppform_request(client.con(), header_of(c.request), -1);
    const ErrorReply error = error_reply(client.Receive());
    EXPECT_EQ(error.event_id, kBadRequest);
    EXPECT_EQ(error.lines, "Event: 0x1510007B\nReason: SUPPFORM\n");
  }
  // The files outside and below the queue keep their content, and the waiting pair is still there:
  // a refused request must not have acted on its good half either.
  EXPECT_EQ(read_file(root_.path() + "/_s5.gz"), "outside");
  EXPECT_EQ(read_file(queue_ + "/sub/_s5.gz"), "below");
  EXPECT_EQ(Queue(), (std::set<std::string>{"_s5.gz", "_a5.tgz", "sub"}));

  // A pipe is no file to attach: it could hold the worker for good.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  suppform_request(client.con(), header_of(form_request(kForm, 0, 0, "p", 0)), pipe_fds[0]);
  EXPECT_EQ(error_reply(client.Receive()).event_id, 0x1510005Au);
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  // Mode 5 is not answered.
  suppform_request(client.con(), header_of(message({0, 41, 12, 0, 0, 0, 5})), -1);
  client.ExpectNothingSent(13);
}

TEST_F(SupportFormBundle, AttachmentNamesAndAnEmptyTarList) {
  write_file(root_.path() + "/f", "x");
  HandlerClient client;
  // None of these leaves a usable file name: there is no text, an empty one, nothing after the
  // slash, or a last part that is "." or "..". The attachment must then be stored as "attachment".
  for (const char *name : {static_cast<const char *>(nullptr), "", "dir/", ".", "/a/.."}) {
    SCOPED_TRACE(name ? name : "none");
    const int fd = open((root_.path() + "/f").c_str(), O_RDONLY);
    suppform_request(client.con(), header_of(form_request(kForm, 0, 0, name, 0)), fd);
    close(fd);
    ASSERT_EQ(word(client.Receive(), 6), 2u);
    for (const std::string &queued : Queue()) {
      // The queue also holds the form, which is gzip and not a tar archive.
      if (queued[0] != 'a') continue;
      TempDir out;
      Run("tar -xzf '" + queue_ + "/" + queued + "' -C '" + out.path() + "'");
      EXPECT_EQ(TarNames(out.path() + "/attach.tgz"), (std::set<std::string>{"attachment"}));
    }
    // Empties the queue so that the next name's check sees only its own bundle.
    fs::remove_all(queue_);
  }
  // Configuration asked for but absent, no system information: tar gets no
  // names and refuses an empty archive.
  suppform_request(client.con(), header_of(form_request(kForm, 1, 0, nullptr, 0)), -1);
  // The event run_child sends when the program started but did not exit with 0.
  EXPECT_EQ(error_reply(client.Receive()).event_id, 0x1510004Fu);
  // Whatever the failed build leaves must still start with '_', because suppform_pairs skips such
  // names and the pass will not take up half a bundle.
  for (const std::string &queued : Queue()) EXPECT_EQ(queued[0], '_') << queued;
}

}  // namespace
