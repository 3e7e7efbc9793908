// The quarantine upload against our signed scanner module's store: objects
// found by their hash, GETINFO answers inline and through both kinds of
// answer file, and archives written into a file:// directory that Python's
// zipfile opens.
#include "daemon/quarantine/quarantine_upload.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/quarantine/engine_quarantine.h"
#include "engine/host/engine_instance.h"
#include "platform/base64.h"
#include "platform/host_callbacks.h"
#include "platform/sha1.h"

namespace {

// Runs the upload calls against a real scanner engine whose quarantine lies in a temporary
// directory. SetUp creates that directory, puts an engine into the global ug_zorvs_scanner and
// loads its modules; Add quarantines bytes and looks up the id they were given. The tests then
// search by hash, compare answer texts and open finished archives with Python. Each test gets a
// fresh store and engine, so the objects it finds are the ones it added, and without the module
// files the tests are skipped.
constexpr char kMachine[] = "0A1b2C3d-0000-4000-8000-00000000AbCd";

// Starts the program without a shell, so an argument with a space, such as the archive password,
// stays whole. Returns the exit code, 127 when the program cannot be started, or -1 when it did
// not exit normally.
int run(std::vector<std::string> args) {
  std::vector<char *> argv;
  // The pointers lead into args, which is held by value and so lives until the call returns.
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    // Leaves the child at once, without running the exit handlers it inherited from the test
    // process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sha1_hex(const std::string &bytes, bool upper) {
  u8 digest[SHA1_DIGEST_SIZE];
  sha1_digest(bytes.data(), bytes.size(), digest);
  std::string hex;
  char two[3];
  for (u8 b : digest) {
    snprintf(two, sizeof two, upper ? "%02X" : "%02x", b);
    hex += two;
  }
  return hex;
}

// The form in which the GETINFO answer carries a hash: 20 bytes become 28 characters, which fit
// the 32 with their terminator.
std::string sha1_base64(const std::string &bytes) {
  u8 digest[SHA1_DIGEST_SIZE];
  sha1_digest(bytes.data(), bytes.size(), digest);
  char text[32];
  size_t length = 0;
  Base64Encode(digest, sizeof digest, text, sizeof text, &length);
  return text;
}

// A file that cannot be opened reads as an empty string, so comparing with a non-empty object
// still fails.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A reported path with '/' for its separators.
std::string forward_slashes(std::string path) {
  for (char &c : path) c = c == '\\' ? '/' : c;
  return path;
}

// Names in dir other than the stored objects.
std::vector<std::string> strays(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  // A directory that cannot be opened counts as having no strays.
  if (!d) return names;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name.find(".qobj") == std::string::npos)
      names.push_back(name);
  }
  closedir(d);
  return names;
}

class QuarantineUpload : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/quarupXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    store_ = root_ + "/quarantine/";
    const std::string modules = QUARANTINE_TEST_PRODUCT_MODULES;
    // Set before the engine is created, so that it is in place for everything the engine does
    // later.
    setenv("MODMAPDIR", QUARANTINE_TEST_MODMAPDIR, 1);
    if (!std::ifstream(modules + "zm000_64.dat")) GTEST_SKIP() << "no signed product modules";
    EngineInitParams *params = engine_init_params_create();
    snprintf(params->dirs[0], sizeof params->dirs[0], "%s", modules.c_str());
    snprintf(params->dirs[2], sizeof params->dirs[2], "%s", store_.c_str());
    ug_zorvs_scanner = engine_instance_create_default(params, kEngineBitScanner);
    engine_init_params_free(params);
    ASSERT_NE(ug_zorvs_scanner, nullptr);
    ASSERT_EQ(engine_reload_modules(ug_zorvs_scanner), 0);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no engine was made. The global is cleared
    // afterwards so that it does not point at a destroyed engine.
    if (ug_zorvs_scanner) engine_instance_destroy(ug_zorvs_scanner);
    ug_zorvs_scanner = nullptr;
    std::system(("rm -rf " + root_).c_str());
  }

  // Quarantines bytes under name -> the object's id.
  u64 Add(const std::string &bytes, const std::string &name) {
    const std::string path = root_ + "/source";
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the engine reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(quarantine_add(ug_zorvs_scanner, path.c_str(), name.c_str(), "text"), 0);
    QuarantineList *list = nullptr;
    EXPECT_EQ(quarantine_list(ug_zorvs_scanner, &list), 0);
    u64 id = 0;
    for (int i = 0; list && i < quarantine_list_count(list); ++i) {
      const QuarantineEntry *e = quarantine_list_entry(list, i);
      // Entries are told apart by name, and the last one with this name wins, so a test must give
      // each object its own name if it uses the id. Without a match the id stays 0.
      if (name == e->name) id = (u64{e->id_high} << 32) | e->id_low;
    }
    quarantine_list_free(list);
    return id;
  }

  std::string root_, store_;
};

TEST_F(QuarantineUpload, ObjectsAreFoundByTheirHash) {
  QuarantineObjectInfo info{};
  EXPECT_EQ(quarantine_find_by_hash(nullptr, sha1_hex("none", true).c_str(), &info), 7002u)
      << "an answer without any object";

  const std::string first = "first object", second(5000, 's');
  const u64 first_id = Add(first, "first"), second_id = Add(second, "second");
  ASSERT_NE(first_id, 0u);
  // The same bytes once more: the first FILE of the answer that carries
  // the hash wins.
  const u64 again_id = Add(first, "again");
  char *answer = nullptr;
  ASSERT_EQ(quarantine_getinfo(nullptr, &answer), 0u);
  const std::string text = answer;
  free(answer);
  // Searches for the hash first and for the UID after it, because the entry lists its HASH before
  // its UID. The number begins 5 characters further on, behind UID=" itself, and is hexadecimal.
  const size_t at = text.find("UID=\"", text.find(sha1_base64(first)));
  ASSERT_NE(at, std::string::npos);
  const u64 first_listed =
      std::stoull(text.substr(at + 5, text.find('"', at + 5) - at - 5), nullptr, 16);
  // Two objects share these bytes, and the test does not rely on the order in which the engine
  // lists them.
  EXPECT_TRUE(first_listed == first_id || first_listed == again_id);

  // The sizes are those of the objects added above, 12 and 5000 bytes. The 2050 digits would make
  // 1025 bytes, one more than is accepted, and the machine text with a quote must be refused
  // before it gets into a request.
  const struct {
    const char *label;
    std::string hash;
    const char *machine;
    u32 result;
    u64 uid;
    u32 size;
  } cases[] = {
      {"40 capital digits, first listed", sha1_hex(first, true), nullptr, 0, first_listed, 12},
      {"40 small digits", sha1_hex(second, false), nullptr, 0, second_id, 5000},
      {"for a machine", sha1_hex(second, true), kMachine, 0, second_id, 5000},
      {"unknown hash", sha1_hex("other", true), nullptr, 5000, 0, 0},
      {"odd length", sha1_hex(first, true).substr(0, 39), nullptr, 5000, 0, 0},
      {"not hexadecimal", "0123456789abcdefg123456789abcdef01234567", nullptr, 5000, 0, 0},
      {"longer than 1024 bytes", std::string(2050, 'a'), nullptr, 5000, 0, 0},
      {"machine not a UUID", sha1_hex(first, true), "x\" CRC=\"0", 7010, 0, 0},
      {"empty hash", "", nullptr, 7010, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Values that no case expects, so a success that failed to fill in the result would show.
    info = {1, 1};
    EXPECT_EQ(quarantine_find_by_hash(c.machine, c.hash.c_str(), &info), c.result);
    if (c.result == 0) {
      EXPECT_EQ(info.uid, c.uid);
      EXPECT_EQ(info.size, c.size);
    }
  }
}

TEST_F(QuarantineUpload, AnswersInlineAndThroughEitherAnswerFile) {
  Add("one", "one");
  char *inline_answer = nullptr;
  ASSERT_EQ(quarantine_getinfo(nullptr, &inline_answer), 0u);
  const std::string small = inline_answer;
  free(inline_answer);
  EXPECT_NE(small.find("<COMMAND ID=\"GETINFO\"><FILE HASH=\""), std::string::npos) << small;

  // Long names make the answer outgrow the first buffer: it comes in a file,
  // named encoded for a machine's request.
  for (int i = 0; i < 24; ++i) Add("object " + std::to_string(i), std::string(200, 'a' + i % 26));
  char *plain = nullptr, *encoded = nullptr;
  ASSERT_EQ(quarantine_getinfo(nullptr, &plain), 0u);
  ASSERT_EQ(quarantine_getinfo(kMachine, &encoded), 0u);
  // Proves that the names were long enough to exceed the first buffer; otherwise the answer file
  // would go untested.
  EXPECT_GT(strlen(plain), kQuarAnswerStep);
  EXPECT_STREQ(plain, encoded);
  // The closing tag has 7 characters and must be the very end, which shows that the file was read
  // whole and terminated in the right place.
  EXPECT_EQ(std::string(plain).rfind("</ZORV>"), strlen(plain) - 7);
  free(plain);
  free(encoded);
  EXPECT_TRUE(strays(store_).empty()) << "every answer file is deleted";

  // An owner without any directory yet has an empty quarantine.
  zorvs_get_quar_info = [](const char *, u32, CBuffer *) {};
  char *empty = nullptr;
  // The hook set above adds no directory to its buffer, yet the request must still succeed and
  // simply list no FILE.
  EXPECT_EQ(quarantine_getinfo(kMachine, &empty), 0u);
  // The hook is global and would otherwise stay in force for later requests.
  zorvs_get_quar_info = nullptr;
  EXPECT_EQ(std::string(empty ? empty : "").find("<FILE"), std::string::npos);
  free(empty);

  // A block handed in belongs to the call: after the failure it has been freed and the pointer is
  // null, so the test must not free it.
  char *reused = static_cast<char *>(malloc(16));
  EXPECT_EQ(quar_request_answer("<NOT A QUARANTINE REQUEST/>", 27, &reused), 7010u);
  EXPECT_EQ(reused, nullptr);
}

TEST_F(QuarantineUpload, TheApplianceFormAndTheCopyGiveTheSameAnswer) {
  Add("one", "one");
  char *answer = nullptr;
  ASSERT_EQ(quarantine_getinfo(nullptr, &answer), 0u);
  const std::string appliance = answer;
  free(answer);
  answer = nullptr;
  ASSERT_EQ(quarantine_getinfo_local(&answer), 0u);
  EXPECT_EQ(std::string(answer), appliance);
  free(answer);

  const size_t length = appliance.size() + 1;
  const struct {
    const char *label;
    const char *machine;
    size_t size;
    bool buffer;
    u32 result;
    size_t needed;
  } cases[] = {
      {"fits exactly", nullptr, length, true, 0, length},
      {"for a machine", kMachine, length + 10, true, 0, length},
      {"one byte short", nullptr, length - 1, true, 7009, length},
      {"no buffer", nullptr, 0, false, 7009, length},
      {"machine not a UUID", "x", length, true, 7010, 12345},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // One byte more than the case allows, so that buffer[0] exists even for size 0. The fill shows
    // whether anything was copied.
    std::vector<char> buffer(c.size + 1, '#');
    // A marker that must survive when there is no answer, as with the invalid machine text, while
    // a buffer that is missing or too short still receives the real size.
    size_t needed = 12345;
    EXPECT_EQ(quarantine_getinfo_copy(c.machine, c.buffer ? buffer.data() : nullptr, c.size,
                                      &needed),
              c.result);
    EXPECT_EQ(needed, c.needed);
    if (c.result == 0) {
      EXPECT_EQ(std::string(buffer.data()), appliance);
    } else {
      EXPECT_EQ(buffer[0], '#') << "nothing copied";
    }
  }
  std::vector<char> buffer(length);
  EXPECT_EQ(quarantine_getinfo_copy(nullptr, buffer.data(), length, nullptr), 0u);
  EXPECT_EQ(std::string(buffer.data()), appliance);
}

TEST_F(QuarantineUpload, ArchiveLandsInAFileDirectoryWithThePassword) {
  std::string object;
  // Since 13 is odd, i * 13 alone would repeat every 256 bytes; adding i / 251 shifts the pattern
  // as it goes, so misplaced or repeated blocks change the content.
  for (int i = 0; i < 100000; ++i) object.push_back(static_cast<char>(i * 13 + i / 251));
  Add(object, "uploaded");
  const std::string hash = sha1_hex(object, true);
  const std::string target = root_ + "/share";
  ASSERT_EQ(system(("mkdir -p " + target).c_str()), 0);
  const std::string url = "file://" + target;
  const std::string script = root_ + "/read.py";
  // The script unpacks the first entry and exits with 0 only if that entry is named after the
  // hash, otherwise with 3. A wrong password raises an exception, which also gives a code other
  // than 0.
  std::ofstream(script) << "import sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "z.setpassword(sys.argv[2].encode())\n"
                           "i = z.infolist()[0]\n"
                           "open(sys.argv[3], 'wb').write(z.read(i))\n"
                           "sys.exit(0 if i.filename == sys.argv[4] else 3)\n";
  const std::string archive = target + "/" + hash + ".zip", extracted = root_ + "/extracted";
  char out[4096];

  // The appliance: the engine finds the object itself.
  ASSERT_EQ(quarantine_upload(nullptr, nullptr, hash.c_str(), url.c_str(), nullptr, nullptr,
                              "archive pw", out, sizeof out),
            0u);
  const std::string reported = forward_slashes(out);
  // The archive path is absolute itself, so the reported path begins with four slashes once its
  // separators are turned round.
  EXPECT_EQ(reported, "///" + archive);
  EXPECT_EQ(run({"/usr/bin/python3", script, archive, "archive pw", extracted, hash}), 0);
  EXPECT_EQ(read_file(extracted), object);
  unlink(archive.c_str());

  // The appliance's own form lands the same archive.
  unlink(extracted.c_str());
  // Archive and extracted file were both removed first, so the checks below cannot pass on what
  // the previous upload left.
  ASSERT_EQ(quarantine_upload_local(hash.c_str(), url.c_str(), nullptr, nullptr, "archive pw", out,
                                    sizeof out),
            0u);
  EXPECT_EQ(forward_slashes(out), reported);
  EXPECT_EQ(run({"/usr/bin/python3", script, archive, "archive pw", extracted, hash}), 0);
  EXPECT_EQ(read_file(extracted), object);
  unlink(archive.c_str());

  // A guest: the first directory does not hold the object, the second does.
  const std::string empty = root_ + "/empty";
  ASSERT_EQ(system(("mkdir -p " + empty).c_str()), 0);
  const std::vector<std::string> dirs = {empty, store_};
  // The read from the empty directory fails, and read_object must go on to the store in both of
  // its passes. The empty password leaves the entry unencrypted.
  ASSERT_EQ(quarantine_upload(kMachine, &dirs, hash.c_str(), url.c_str(), nullptr, nullptr, "",
                              out, sizeof out),
            0u);
  EXPECT_EQ(run({"/usr/bin/python3", script, archive, "", extracted, hash}), 0);
  EXPECT_EQ(read_file(extracted), object);

  const std::vector<std::string> none, elsewhere = {empty};
  // 6002 is the engine's own result, passed on from the last directory tried; the other codes are
  // returned before any object is read.
  const struct {
    const char *label;
    const std::vector<std::string> *dirs;
    std::string hash;
    const char *user, *password;
    u32 result;
  } failures[] = {
      {"no directory to look in", &none, hash, nullptr, nullptr, 5000},
      {"not in the directories", &elsewhere, hash, nullptr, nullptr, 6002},
      {"unknown object", nullptr, sha1_hex("x", true), nullptr, nullptr, 5000},
      {"password without user", nullptr, hash, nullptr, "pw", 7010},
      {"no hash", nullptr, "", nullptr, nullptr, 7010},
  };
  for (const auto &f : failures) {
    SCOPED_TRACE(f.label);
    // Old text in the buffer, so the check below proves that every one of these failures empties
    // it.
    snprintf(out, sizeof out, "left over");
    EXPECT_EQ(quarantine_upload(kMachine, f.dirs, f.hash.c_str(), url.c_str(), f.user, f.password,
                                nullptr, out, sizeof out),
              f.result);
    EXPECT_STREQ(out, "");
  }
}

}  // namespace
