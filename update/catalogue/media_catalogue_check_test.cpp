/*
 * Builds a small installation medium in a temporary directory and checks that it passes only while
 * signature, paths and digests all hold. Put writes a file and returns its catalogue line,
 * Catalogue has the Python signer sign the joined lines into the medium, and Check then runs the
 * whole check. Reference digests come from libcrypto, independent of the SHA-512 under test. Cases
 * that concern only the entries skip signing and hand the payload straight to
 * media_catalogue_check_entries.
 */
#include "update/catalogue/media_catalogue_check.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "update/catalogue/kit_testutil.h"

using crypto_test::TempDir;
using Bytes = std::vector<u8>;

namespace {

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The reference digest text: libcrypto's SHA-512.
std::string digest_of(const Bytes &content) {
  u8 digest[SHA512_DIGEST_LENGTH];
  SHA512(content.data(), content.size(), digest);
  // The 64 digest bytes become 4 * 22 = 88 Base64 characters; the two extra bytes leave room for
  // the terminator that returning text as a string needs.
  char text[4 * ((SHA512_DIGEST_LENGTH + 2) / 3) + 2];
  size_t length = 0;
  EXPECT_EQ(Base64Encode(digest, sizeof digest, text, sizeof text, &length), 1);
  return text;
}

class MediaCatalogueTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test goes on without a key pair to
    // sign with.
    if (std::string(TROV_TEST_CATALOGUE_KEY).empty()) {
      GTEST_SKIP() << "the build trusts a public key given to it";
    }
    medium_ = dir_.path() + "/medium";
    mkdir(medium_.c_str(), 0700);
    mkdir((medium_ + "/sub").c_str(), 0700);
  }

  // Writes a file of the medium -> its catalogue line (without LF).
  std::string Put(const std::string &name, const Bytes &content) {
    crypto_test::write_file(medium_ + "/" + name, content);
    return name + ":" + digest_of(content);
  }

  // Signs payload into the medium's catalogue with the given key pair.
  void Catalogue(const std::string &payload, const std::string &key = TROV_TEST_CATALOGUE_KEY) {
    crypto_test::write_file(dir_.file("payload"), text_bytes(payload));
    const std::string out = medium_ + "/media.catalogue";
    // The signer's result is not looked at. Removing the old catalogue first makes a failed run
    // show up as a missing file instead of leaving an earlier catalogue to be checked.
    std::remove(out.c_str());
    kit_test::signer(&dir_, {"sign", "--catalogue", "--signer", key, "--in", dir_.file("payload"),
                             "--out", out});
    ASSERT_FALSE(crypto_test::read_file(out).empty());
  }

  int Check() { return media_catalogue_check(medium_.c_str()); }

  TempDir dir_;
  std::string medium_;
};

TEST_F(MediaCatalogueTest, PayloadShapes) {
  // The size spans three 65536-byte blocks and 17 bytes more, so the digest has to be carried over
  // several reads. The fixed seed keeps the content the same in each run.
  Bytes large(3 * 65536 + 17);
  unsigned seed = 5;
  for (u8 &b : large) b = static_cast<u8>(rand_r(&seed));
  const std::string a = Put("a.txt", text_bytes("alpha\n"));
  const std::string b = Put("sub/b.bin", large);
  const std::string empty = Put("empty", {});

  // A line of exactly 511 characters is whole; one character more splits it.
  std::string deep = "sub";
  // A single file name is commonly limited to 255 bytes, so the length comes from nested
  // directories: 3 + 4 * 101 = 407 characters.
  for (int i = 0; i < 4; i++) {
    deep += "/" + std::string(100, static_cast<char>('c' + i));
    mkdir((medium_ + "/" + deep).c_str(), 0700);
  }
  const std::string digest_length_line = ":" + digest_of({});
  // The ':' and digest take 89 characters, so the name gets 511 - 407 - 1 - 89 = 14 letters. The
  // longer line below gets 15, and its first piece then lacks the last digest character.
  const std::string full_line =
      Put(deep + "/" + std::string(511 - deep.size() - 1 - digest_length_line.size(), 'f'), {});
  ASSERT_EQ(full_line.size(), 511u);
  const std::string over_line = Put(deep + "/" + std::string(512 - deep.size() - 1 -
                                                                  digest_length_line.size(), 'g'),
                                    {});

  std::string swapped_case = a;
  for (size_t i = a.find(':') + 1; i < swapped_case.size(); i++) {
    if (isalpha(static_cast<unsigned char>(swapped_case[i]))) {
      // In ASCII, bit 0x20 is the difference between upper and lower case. Base64 gives the two
      // cases different values, so a comparison that ignored case would wrongly accept this line.
      swapped_case[i] ^= 0x20;
      break;
    }
  }

  // Signed cases go the whole way; the rest judge the entries alone,
  // which keeps the signer's runs few.
  struct Case {
    const char *what;
    std::string payload;
    int expected;
    bool sign;
  } cases[] = {
      {"final LF", a + "\n" + b + "\n" + empty + "\n", 1, true},
      {"no final LF", a + "\n" + b + "\n" + empty, 1, true},
      {"empty line in the middle", a + "\n\n" + b + "\n", 0, true},
      {"line without ':'", a + "\n" + "sub/b.bin\n", 0, true},
      {"missing file", a + "\nnot-there:" + digest_of({}) + "\n", 0, true},
      {"CR LF line ends", a + "\r\n" + b + "\r\n", 1, false},
      {"one entry", b, 1, false},
      {"a 511-character line", full_line + "\n" + a + "\n", 1, false},
      {"digest of another file", "a.txt:" + digest_of(large) + "\n", 0, false},
      {"digest with one letter's case changed", swapped_case + "\n", 0, false},
      {"a directory", "sub:" + digest_of({}) + "\n", 0, false},
      {"a line over 511 characters", over_line + "\n", 0, false},
  };
  // An empty line in the middle is judged as an entry without ':' and fails, while after the final
  // LF nothing is left and the check ends with 1.
  for (const Case &c : cases) {
    if (c.sign) {
      Catalogue(c.payload);
      EXPECT_EQ(Check(), c.expected) << c.what;
    } else {
      EXPECT_EQ(media_catalogue_check_entries(
                    medium_.c_str(), reinterpret_cast<const u8 *>(c.payload.data()),
                    static_cast<u32>(c.payload.size())),
                c.expected)
          << c.what;
    }
  }
}

TEST_F(MediaCatalogueTest, OneChangedByteFails) {
  const std::string line = Put("sub/b.bin", text_bytes("0123456789"));
  Catalogue(line + "\n");
  EXPECT_EQ(Check(), 1);
  // The new content has the same length and the catalogue still carries a good signature, so only
  // the digest can reveal the change.
  crypto_test::write_file(medium_ + "/sub/b.bin", text_bytes("0123456788"));
  EXPECT_EQ(Check(), 0);
}

TEST_F(MediaCatalogueTest, EntriesOutsideTheMediumFail) {
  // Files with the right digests exist beside the medium and at an absolute
  // path, so only the path rule can refuse them.
  const Bytes content = text_bytes("outside\n");
  crypto_test::write_file(dir_.file("outside"), content);
  const std::string digest = digest_of(content);
  // This entry is good in itself, so the failures below come from the entry that follows it.
  const std::string inside = Put("a.txt", content);
  auto entries = [this](const std::string &payload) {
    return media_catalogue_check_entries(medium_.c_str(),
                                         reinterpret_cast<const u8 *>(payload.data()),
                                         static_cast<u32>(payload.size()));
  };
  Catalogue(inside + "\n../outside:" + digest + "\n");
  EXPECT_EQ(Check(), 0);
  // The last of these leads back to a.txt inside the medium, with the right digest. It fails all
  // the same, because the rule looks at the components and not at where the path ends up.
  for (const std::string &entry : std::vector<std::string>{
           "sub/../../outside", dir_.file("outside"), "./../outside", "sub/../a.txt"}) {
    EXPECT_EQ(entries(inside + "\n" + entry + ":" + digest + "\n"), 0) << entry;
  }
  // ".." only as part of a name is an ordinary name.
  EXPECT_EQ(entries(inside + "\n" + Put("a..b", content) + "\n" + Put("..c", content) + "\n"), 1);
}

TEST_F(MediaCatalogueTest, BadSignatureFailsBeforeAnyListedFileIsOpened) {
  // Opening the FIFO for reading would block the test.
  ASSERT_EQ(mkfifo((medium_ + "/fifo").c_str(), 0600), 0);
  const std::string payload = "fifo:" + digest_of({}) + "\n";
  Catalogue(payload, TROV_TEST_KEYS "/other");
  EXPECT_EQ(Check(), 0) << "signed with another key";

  Catalogue(payload);
  const std::string path = medium_ + "/media.catalogue";
  Bytes data = crypto_test::read_file(path);
  // Only the last byte is altered. The shortened catalogue below leaves that byte out, so what
  // remains is exactly what the signer wrote, less one byte.
  data.back() ^= 1;
  crypto_test::write_file(path, data);
  EXPECT_EQ(Check(), 0) << "signature changed";

  crypto_test::write_file(path, Bytes(data.begin(), data.end() - 1));
  EXPECT_EQ(Check(), 0) << "catalogue cut short";
}

TEST_F(MediaCatalogueTest, MissingOrEmptyCatalogueFails) {
  // Three stages: a medium without a catalogue, then one with a catalogue of zero bytes, then a
  // directory that does not exist.
  EXPECT_EQ(Check(), 0);
  crypto_test::write_file(medium_ + "/media.catalogue", {});
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(media_catalogue_check((dir_.path() + "/no-medium").c_str()), 0);
}

}  // namespace
