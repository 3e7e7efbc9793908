// The fingerprint read from ssh-keygen's output.
#include "syscon/sftp_access.h"

#include <gtest/gtest.h>

namespace {

// Checks the fingerprint parser against a table of accepted and refused outputs, then against an
// overlong one. The refused rows each break one part of the form, such as a prefix with non-hex
// letters, a missing final blank, a doubled blank or a tab. The fingerprint is compared only for
// accepted rows.
TEST(KeygenFingerprint, OnlyLengthBlankHexAndColonsBlank) {
  const struct {
    const char *output;
    bool read;
    const char *fingerprint;
  } cases[] = {
      {"2048 3a:4f:00:AB:cd /etc/ssh/ssh_host_rsa_key.pub (RSA)\n", true, "3a:4f:00:AB:cd"},
      {" 3a:4f /etc/ssh/key.pub\n", true, "3a:4f"},
      {"1024 ab:cd \n", true, "ab:cd"},
      {"2048 SHA256:abcdef /etc/ssh/ssh_host_rsa_key.pub (RSA)\n", false, ""},
      {"2048 MD5:3a:4f /etc/ssh/key.pub\n", false, ""},
      {"2048 3a:4f\n", false, ""},
      {"2048 3a:4f", false, ""},
      {"2048  3a:4f /key\n", false, ""},
      {"2048\t3a:4f /key\n", false, ""},
      {"x2048 3a:4f /key\n", false, ""},
      {"", false, ""},
  };
  for (const auto &c : cases) {
    std::string fingerprint;
    EXPECT_EQ(keygen_fingerprint(c.output, &fingerprint), c.read) << c.output;
    if (c.read) {
      EXPECT_EQ(fingerprint, c.fingerprint) << c.output;
    }
  }
}

TEST(KeygenFingerprint, CutTo255Characters) {
  // 300 hex digits pass the form check, so only the length limit can shorten the result.
  const std::string output = "2048 " + std::string(300, 'a') + " key\n";
  std::string fingerprint;
  ASSERT_TRUE(keygen_fingerprint(output.c_str(), &fingerprint));
  EXPECT_EQ(fingerprint, std::string(255, 'a'));
}

}  // namespace
