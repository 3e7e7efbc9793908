// Upload share stream tests: target parsing, and archives written into a
// local directory read back by Python's zipfile and unzip.
#include "daemon/quarantine/zal_smb_stream.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crc32.h"

namespace {

constexpr char kHash[] = "0123456789ABCDEF0123456789ABCDEF01234567";

// Runs a program by its full path, as execv does not search PATH, and returns its exit code; 127
// means it could not be started, -1 that it did not exit normally.
int run(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The CRC and the size of 100 are arbitrary here, but the size must not be 0, which SetTarget
// refuses.
UploadTarget target(const char *url, const char *user = nullptr, const char *password = nullptr,
                    const char *archive_password = nullptr) {
  return UploadTarget{url, kHash, user, password, archive_password, 0x12345678, 100};
}

std::string backslashed(std::string text) {
  for (char &c : text)
    if (c == '/') c = '\\';
  return text;
}

TEST(ZalSmbStreamTarget, UrlsAndArgumentsAsOneTable) {
  // The two lengths sit on either side of the limit: 127 characters are accepted, 128 refused.
  const std::string archive_127(127, 'p'), archive_128(128, 'p');
  struct Case {
    const char *label;
    UploadTarget record;
    int result;
    std::string reported;
  };
  const std::string name = std::string(kHash) + ".zip";
  const std::vector<Case> cases = {
      {"server only", target("smb://fs1"), STREAM_E_INVALID_ARG, ""},
      {"empty share", target("smb://fs1/"), STREAM_E_INVALID_ARG, ""},
      {"share", target("smb://fs1/up"), 0, backslashed("//fs1/up/") + name},
      {"directory", target("smb://fs1/up/a/b/"), 0, backslashed("//fs1/up/a/b/") + name},
      {"one directory", target("smb://fs1/up/q/"), 0, backslashed("//fs1/up/q/") + name},
      {"scheme in capitals", target("SMB://fs1/up"), 0, backslashed("//fs1/up/") + name},
      {"other scheme", target("ftp://fs1/up"), STREAM_E_INVALID_ARG, ""},
      {"local directory", target("file://data/out"), 0, backslashed("///data/out/") + name},
      {"password without user", target("smb://fs1/up", nullptr, "pw"), STREAM_E_INVALID_ARG, ""},
      {"archive password of 127", target("smb://fs1/up", "u", "pw", archive_127.c_str()), 0,
       backslashed("//fs1/up/") + name},
      {"archive password of 128", target("smb://fs1/up", "u", "pw", archive_128.c_str()),
       STREAM_E_INVALID_ARG, ""},
      {"climbing share directory", target("smb://fs1/up/a/../../x"), STREAM_E_INVALID_ARG, ""},
      {"climbing local directory", target("file:///srv/../etc"), STREAM_E_INVALID_ARG, ""},
      {"dots inside a name", target("file:///srv/a..b"), 0, backslashed("////srv/a..b/") + name},
      {"short url", target("sm"), STREAM_E_INVALID_ARG, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    CZalSmbStream stream;
    char out[256] = "untouched";
    EXPECT_EQ(stream.SetTarget(&c.record, out, sizeof out), c.result);
    // On failure only the result is compared, not what out holds.
    if (c.result == 0) {
      EXPECT_EQ(std::string(out), c.reported);
    }
  }

  UploadTarget empty_object = target("smb://fs1/up");
  empty_object.size = 0;
  CZalSmbStream stream;
  char out[256];
  EXPECT_EQ(stream.SetTarget(&empty_object, out, sizeof out), STREAM_E_INVALID_ARG);
  const UploadTarget share = target("smb://fs1/up");
  // The required size is reckoned from the URL and not from the finished path: 12 + 40 + 6 = 58,
  // although the path reported for this share takes 53 characters and its terminator. Hence 57 is
  // refused.
  const size_t needed = strlen(share.url) + strlen(kHash) + 6;
  char small[256] = "x";
  EXPECT_EQ(stream.SetTarget(&share, small, needed - 1), STREAM_E_BUFFER_TOO_SMALL);
  // The buffer began as "x", so this shows that the call itself emptied it.
  EXPECT_STREQ(small, "");
  EXPECT_EQ(stream.SetTarget(&share, small, needed), 0);
}

class ZalSmbStreamFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zal_stream_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }
  std::string dir_;
};

TEST_F(ZalSmbStreamFileTest, WritesAnArchiveEveryReaderOpens) {
  std::vector<u8> object;
  // The i / 300 term shifts the sequence as it goes on, so misplaced pieces do not match by
  // chance.
  for (int i = 0; i < 70000; ++i) object.push_back(static_cast<u8>(i * 7 + i / 300));
  const u32 crc = crc32_update(object.data(), object.size(), 0);
  const std::string script = dir_ + "/read.py";
  std::ofstream(script) << "import sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "z.setpassword(sys.argv[2].encode())\n"
                           "i = z.infolist()[0]\n"
                           "open(sys.argv[3], 'wb').write(z.read(i))\n"
                           "sys.exit(0 if i.filename == sys.argv[4] else 3)\n";
  // Both rounds use the same directory and hash, so the second Open meets the first round's
  // archive and has to succeed over an existing regular file.
  for (const char *password : {"", "archive pw"}) {
    SCOPED_TRACE(password);
    const std::string url = "file://" + dir_;
    UploadTarget t{url.c_str(), kHash, nullptr, nullptr, password, crc,
                   static_cast<u32>(object.size())};
    CZalSmbStream stream;
    char reported[512];
    ASSERT_EQ(stream.SetTarget(&t, reported, sizeof reported), 0);
    EXPECT_EQ(std::string(reported), backslashed("///" + dir_ + "/") + kHash + ".zip");
    EXPECT_EQ(stream.Write(-1, object.data(), 10), -1);
    ASSERT_EQ(stream.Open(STREAM_MODE_WRITE), 0);
    // Seven pieces of 9000 bytes and a last one of 7000 make up the 70000. The constant offset
    // 12345 shows that Write appends whatever offset it is given.
    for (size_t at = 0; at < object.size(); at += 9000) {
      const size_t n = std::min<size_t>(9000, object.size() - at);
      ASSERT_EQ(stream.Write(12345, object.data() + at, n), static_cast<i64>(n));
    }
    ASSERT_EQ(stream.Close(), 0);

    const std::string archive = dir_ + "/" + kHash + ".zip";
    const std::string extracted = dir_ + "/extracted";
    // The script exits with 3 when the entry's name is not the hash; a bad password or CRC raises
    // an exception, which also ends it with a nonzero code.
    EXPECT_EQ(run({"/usr/bin/python3", script, archive, password, extracted, kHash}), 0);
    std::ifstream in(extracted, std::ios::binary);
    EXPECT_EQ(std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), object);
    EXPECT_EQ(run({"/usr/bin/unzip", "-qq", "-t", "-P", password, archive}), 0);
    // Only without a password does the object lie in the archive as it is, from byte 30 + 40 = 70.
    if (!*password) {
      std::ifstream raw(archive, std::ios::binary);
      const std::vector<u8> bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
      const size_t data_at = 30 + strlen(kHash);
      EXPECT_TRUE(std::equal(object.begin(), object.end(), bytes.begin() + static_cast<long>(data_at)));
    }
  }
}

TEST_F(ZalSmbStreamFileTest, LinkAtTheArchiveNameIsNotFollowed) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/" + kHash + ".zip").c_str()), 0);
  const std::string url = "file://" + dir_;
  UploadTarget t{url.c_str(), kHash, nullptr, nullptr, nullptr, 0, 10};
  CZalSmbStream stream;
  char reported[512];
  ASSERT_EQ(stream.SetTarget(&t, reported, sizeof reported), 0);
  // Open must fail and not open through the link, since creating the archive that way would
  // truncate the victim file.
  EXPECT_EQ(stream.Open(STREAM_MODE_WRITE), STREAM_E_FAILED);
  std::ifstream in(victim);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(stream.Write(-1, "x", 1), -1);
}

}  // namespace
