/*
 * Runs the catalogue check end to end over catalogues made by the signer, then over copies damaged
 * by hand. The fixture loads two keys once for the suite; Sign passes a payload and switches to
 * the signer and reads back the catalogue, and Verify checks the bytes against the first key,
 * whoever signed them. Two of the tests are tables that pair switches or edited bytes with the
 * expected result. The last test goes through the built-in key instead.
 */
#include "update/catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/catalogue/kit_testutil.h"

using crypto_test::TempDir;
using Bytes = std::vector<u8>;

namespace {

// A signer key pair and its public numbers as the check takes them.
struct TestKey {
  std::string prefix;
  Bytes p, q, g, y, id;

  // The pointers lead into this key's vectors, so the key must outlive the view and stay unchanged
  // while it is used.
  catalogue_key view() const {
    return {p.data(), static_cast<u32>(p.size()), q.data(), static_cast<u32>(q.size()),
            g.data(), static_cast<u32>(g.size()), y.data(), static_cast<u32>(y.size()),
            id.data()};
  }
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes mpi_hex(const std::string &number) {
  Bytes n = kit_test::number_bytes(number);
  while (!n.empty() && n[0] == 0) n.erase(n.begin());
  // __builtin_clz counts in a 32-bit value, so a byte shows 24 zeros too many, which the 24 puts
  // back: for 1 it is 8 - 31 + 24 = 1 bit. It is undefined for 0, hence the stripping above and
  // the separate empty case.
  u32 bits = n.empty() ? 0 : static_cast<u32>(n.size() * 8 - __builtin_clz(n[0]) + 24);
  return cat({{static_cast<u8>(bits >> 8), static_cast<u8>(bits)}, n});
}

class CatalogueTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // dir_ comes first because Numbers hands it to the signer.
    dir_ = new TempDir();
    key_ = new TestKey(Numbers(TROV_TEST_KEYS "/key"));
    other_ = new TestKey(Numbers(TROV_TEST_KEYS "/other"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete dir_;
  }

  static TestKey Numbers(const std::string &prefix) {
    TestKey key;
    key.prefix = prefix;
    std::vector<std::string> hex =
        kit_test::signer(dir_, {"catalogue-key", "--public", prefix + ".pub", "--format", "hex"});
    EXPECT_EQ(hex.size(), 5u);
    // EXPECT_EQ only records the failure, so this return keeps the indexing below in range.
    if (hex.size() != 5) return key;
    key.p = crypto_test::from_hex(hex[0]);
    key.q = crypto_test::from_hex(hex[1]);
    key.g = crypto_test::from_hex(hex[2]);
    key.y = crypto_test::from_hex(hex[3]);
    key.id = crypto_test::from_hex(hex[4]);
    return key;
  }

  // A catalogue over payload made by the signer's catalogue form.
  static Bytes Sign(const Bytes &payload, std::vector<std::string> switches = {},
                    const TestKey *signer = key_) {
    crypto_test::write_file(dir_->file("payload"), payload);
    // The file name is reused, so a leftover catalogue would hide a signer run that wrote nothing.
    std::remove(dir_->file("catalogue").c_str());
    std::vector<std::string> args = {"sign", "--catalogue", "--signer", signer->prefix, "--in",
                                     dir_->file("payload"), "--out", dir_->file("catalogue")};
    args.insert(args.end(), switches.begin(), switches.end());
    kit_test::signer(dir_, args);
    Bytes out = crypto_test::read_file(dir_->file("catalogue"));
    EXPECT_FALSE(out.empty());
    return out;
  }

  static int Verify(const Bytes &data, bool parse_only = false, Bytes *payload = nullptr) {
    const u8 *out = nullptr;
    u32 length = 0;
    int result = catalogue_verify_with_key(key_->view(), data.data(), static_cast<int>(data.size()),
                                           &out, &length, parse_only);
    // Without a literal packet out stays null and the payload becomes empty.
    if (payload) payload->assign(out, out + (out ? length : 0));
    return result;
  }

  static TempDir *dir_;
  static TestKey *key_;
  static TestKey *other_;
};

TempDir *CatalogueTest::dir_ = nullptr;
TestKey *CatalogueTest::key_ = nullptr;
TestKey *CatalogueTest::other_ = nullptr;

const Bytes kPayload = {'a', '/', 'b', ':', '1', '2', '3', '\n'};

TEST_F(CatalogueTest, LiteralsOfManySizesVerifyInEitherOrder) {
  unsigned seed = 7;
  // 70000 bytes need the four-byte length form.
  for (size_t size : {size_t{0}, size_t{1000}, size_t{70000}}) {
    // An empty literal still counts as found, since its pointer is set to the end of the packet
    // body and is not null. A 1000-byte one no longer fits a one-byte length.
    Bytes literal(size);
    for (u8 &b : literal) b = static_cast<u8>(rand_r(&seed));
    for (const char *layout : {"literal,sig", "sig,literal"}) {
      Bytes payload;
      EXPECT_EQ(Verify(Sign(literal, {"--layout", layout}), false, &payload), CATALOGUE_GOOD)
          << size << " " << layout;
      EXPECT_EQ(payload, literal) << size << " " << layout;
    }
  }
}

TEST_F(CatalogueTest, ResultsOfTheSignerSwitches) {
  const std::string q = crypto_test::to_hex(key_->q.data(), key_->q.size());
  // Expected when a second literal packet follows: each literal read replaces the one before, and
  // the digest covers the last.
  const Bytes reversed(kPayload.rbegin(), kPayload.rend());
  // Result 1 comes with an empty payload here because the reader fails before the payload is
  // handed out. 2, 3 and 4 are decided after that point, so the literal, changed or not, is still
  // returned.
  struct Case {
    const char *name;
    std::vector<std::string> switches;
    int result;
    Bytes payload;  // what the check hands back
    const TestKey *signer;
  } cases[] = {
      {"version 4 signature", {"--sig-version", "4"}, 1, {}, key_},
      {"new-format headers", {"--form", "new"}, 1, {}, key_},
      {"other issuer", {}, 2, kPayload, other_},
      {"SHA-256", {"--hash", "sha256"}, 4, kPayload, key_},
      {"RSA with SHA-1", {"--sig-pk-algorithm", "1"}, 4, kPayload, key_},
      {"changed literal byte", {"--tamper-payload"}, 3, {'a' ^ 0xff, '/', 'b', ':', '1', '2', '3', '\n'}, key_},
      {"changed s", {"--tamper-value"}, 3, kPayload, key_},
      {"left 16 bits not examined", {"--tamper-hash-left"}, 0, kPayload, key_},
      {"r = 1, s = q", {"--sig-mpis", crypto_test::to_hex(cat({mpi_hex("1"), mpi_hex(q)}).data(), 24)}, 3, kPayload, key_},
      {"r = 0, s = 0", {"--sig-mpis", "00000000"}, 3, kPayload, key_},
      {"MPI longer than its packet", {"--sig-mpis", "00a00102"}, 3, kPayload, key_},
      {"second MPI missing", {"--sig-mpis", "000101"}, 3, kPayload, key_},
      {"first MPI's count cut", {"--sig-mpis", "00"}, 3, kPayload, key_},
      {"other tags skipped", {"--layout", "marker,literal,marker,sig"}, 0, kPayload, key_},
      {"last literal wins", {"--layout", "literal,literal2,sig"}, 0, reversed, key_},
  };
  for (const Case &test : cases) {
    Bytes payload;
    EXPECT_EQ(Verify(Sign(kPayload, test.switches, test.signer), false, &payload), test.result)
        << test.name;
    EXPECT_EQ(payload, test.payload) << test.name;
  }
}

TEST_F(CatalogueTest, PacketErrors) {
  const Bytes good = Sign(kPayload);
  const Bytes sig_first = Sign(kPayload, {"--layout", "sig,literal"});
  Bytes length_type_3 = good;
  // Sets the low two bits of the first header, its length type, to 3, which the reader refuses.
  length_type_3[0] |= 3;
  Bytes cut_literal = sig_first;
  // The literal is the last packet here, so its header now claims one byte more than the data
  // holds.
  cut_literal.pop_back();
  Bytes cut_signature = good;
  cut_signature.pop_back();
  // 0x89 announces a two-byte length with one byte left. The tag 13 packet claims 0x1000 bytes and
  // has one; a skipped body is not read, so the cursor just ends beyond the data, the loop stops
  // and the result stays 0.
  struct Case {
    const char *name;
    Bytes data;
    int result;
  } cases[] = {
      {"length type 3", length_type_3, 1},
      {"length bytes past the end", cat({good, {0x89, 0x00}}), 1},
      {"byte below 0x80", cat({good, {0x7f}}), 1},
      {"trailing packet of another tag past the end", cat({good, {0x80 | 13 << 2 | 1, 0x10, 0x00, 'x'}}), 0},
      {"literal packet past the end", cut_literal, 1},
      {"signature packet past the end", cut_signature, 1},
      {"no signature", Sign(kPayload, {"--layout", "literal"}), 1},
      {"no literal", Sign(kPayload, {"--layout", "sig"}), 1},
      {"empty", {}, 1},
  };
  for (const Case &test : cases) EXPECT_EQ(Verify(test.data), test.result) << test.name;
}

TEST_F(CatalogueTest, ParseOnlyNeedsOnlyTheLiteral) {
  Bytes payload;
  EXPECT_EQ(Verify(Sign(kPayload, {"--tamper-value"}), true, &payload), CATALOGUE_GOOD);
  EXPECT_EQ(payload, kPayload);
  // 0xc0 is no old-format header, so the reader stops there, but the literal read before it stays
  // recorded and parse_only hides the error.
  EXPECT_EQ(Verify(cat({Sign(kPayload, {"--layout", "literal"}), {0xc0, 0x01}}), true, &payload),
            CATALOGUE_GOOD);
  EXPECT_EQ(payload, kPayload);
  EXPECT_EQ(Verify(Sign(kPayload, {"--layout", "sig"}), true), CATALOGUE_BAD_PACKETS);
}

TEST_F(CatalogueTest, UnsoundKeyFailsEveryVerification) {
  const Bytes data = Sign(kPayload);
  TestKey short_p = *key_;
  // Each altered copy keeps the id of key_, so the key id check passes and the result is 3, not 2.
  short_p.p.erase(short_p.p.begin());
  TestKey g_is_p = *key_;
  g_is_p.g = g_is_p.p;
  TestKey zero_y = *key_;
  // Keeps the length and zeroes only the value, so size plays no part in this case.
  zero_y.y.assign(zero_y.y.size(), 0);
  for (const TestKey *key : {&short_p, &g_is_p, &zero_y}) {
    const u8 *payload = nullptr;
    u32 length = 0;
    EXPECT_EQ(catalogue_verify_with_key(key->view(), data.data(), static_cast<int>(data.size()),
                                        &payload, &length, false),
              CATALOGUE_BAD_SIGNATURE);
  }
}

TEST_F(CatalogueTest, BuiltInKeyVerifiesCataloguesOfTheBuildKey) {
  const std::string build_key = TROV_TEST_CATALOGUE_KEY;
  if (build_key.empty()) GTEST_SKIP() << "the build trusts a public key given to it";
  const TestKey ours = Numbers(build_key);
  const Bytes signed_by_build = Sign(kPayload, {}, &ours);
  const Bytes signed_by_test = Sign(kPayload);
  const u8 *payload = nullptr;
  u32 length = 0;
  EXPECT_EQ(catalogue_verify(signed_by_build.data(), static_cast<int>(signed_by_build.size()),
                             &payload, &length, false),
            CATALOGUE_GOOD);
  // payload points into signed_by_build, which has to live until this copy is made.
  EXPECT_EQ(Bytes(payload, payload + length), kPayload);
  EXPECT_EQ(catalogue_verify(signed_by_test.data(), static_cast<int>(signed_by_test.size()),
                             &payload, &length, false),
            CATALOGUE_OTHER_KEY);
}

}  // namespace
