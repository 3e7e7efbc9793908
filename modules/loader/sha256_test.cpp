// The image's own SHA-256 against the project's and the standard vectors.
#include "modules/loader/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/crypto/sha256.h"

namespace {

// Checks the loader's streaming SHA-256 in two ways: against fixed vectors, and against the
// project's one-shot sha256 over chosen lengths and piece sizes. loader_digest feeds the text
// piece by piece and project_digest hashes it at once; both go through hex, so a failed comparison
// prints readable digests.
std::string hex(const uint8_t *digest) {
  std::string out;
  char two[3];
  for (int i = 0; i < 32; i++) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

std::string loader_digest(const std::string &data, size_t piece) {
  LoaderSha256 ctx;
  loader_sha256_init(&ctx);
  // piece must not be 0, or the loop would never advance. Empty data makes no update call at all,
  // so init followed by final is tested too.
  for (size_t at = 0; at < data.size(); at += piece) {
    loader_sha256_update(&ctx, data.data() + at, std::min(piece, data.size() - at));
  }
  uint8_t digest[32];
  loader_sha256_final(&ctx, digest);
  return hex(digest);
}

std::string project_digest(const std::string &data) {
  uint8_t digest[32];
  sha256(data.data(), data.size(), digest, sizeof digest);
  return hex(digest);
}

TEST(LoaderSha256, MatchesTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &v : vectors) {
    // The + 1 keeps piece above 0 for the empty text and passes every other vector in a single
    // update.
    EXPECT_EQ(loader_digest(v.first, v.first.size() + 1), v.second);
    EXPECT_EQ(project_digest(v.first), v.second);
  }
}

TEST(LoaderSha256, AgreesWithTheProjectAcrossLengthsAndPieces) {
  std::string data;
  for (int i = 0; i < 300; i++) data += static_cast<char>(i * 7 + 3);
  // Padding takes at least 9 bytes, so 55 is the longest text that fits one 64-byte block and 56
  // needs a second; 119 and 120 are the same edge one block later.
  for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 300}) {
    std::string part = data.substr(0, length);
    for (size_t piece : {1, 3, 64, 100, 4096}) {
      EXPECT_EQ(loader_digest(part, piece), project_digest(part)) << length << "/" << piece;
    }
  }
}

}  // namespace
