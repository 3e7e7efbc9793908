/*
 * Builds small signed catalogues byte by byte and checks the result and the payload that
 * verification gives for good, altered and truncated input. An external key tool makes one key for
 * the whole suite and signs the literal followed by the hashed bytes. The signed parts are kept as
 * separate fields and put into packets only on request, so a test can change one field after
 * signing and see which check catches it. Most cases verify against the suite's own key; the last
 * test uses the key built into the program.
 */
#include "daemon/legacy/catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "transport/crypto/test_util.h"

using crypto_test::from_hex;
using crypto_test::TempDir;
using Bytes = std::vector<u8>;

namespace {

// A signing key made by the key tool, with its public numbers.
struct TestKey {
  // The path of the private key file, not its contents.
  std::string pem;
  Bytes p, q, g, y, id;

  // The view points into the vectors, so it is valid while this key exists and its numbers are not
  // changed.
  catalogue_key view() const {
    return {p.data(), static_cast<u32>(p.size()), q.data(), static_cast<u32>(q.size()),
            g.data(), static_cast<u32>(g.size()), y.data(), static_cast<u32>(y.size()),
            id.data()};
  }
};

// Returns the complete lines of the tool's output. A failed run gives no lines, so callers notice
// it by checking the number of lines. Each run overwrites the same output file.
std::vector<std::string> run_tool(TempDir *dir, std::vector<std::string> args) {
  args.insert(args.begin(), {TROV_TEST_PYTHON, "-B", TROV_TEST_CATALOGUE_TOOL});
  std::vector<std::string> lines;
  if (TempDir::run(args, dir->file("out")) != 0) return lines;
  std::string text;
  for (u8 c : crypto_test::read_file(dir->file("out"))) text += static_cast<char>(c);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

Bytes number_hex(std::string hex) {
  // from_hex works on pairs of digits, so an odd count gets a leading zero: "abc" becomes "0abc".
  if (hex.size() % 2) hex = "0" + hex;
  return from_hex(hex);
}

// Writes the bit count of the highest set bit, then the bytes without leading zero bytes. For 01
// 00 the loop stops at bit 0 of the first byte, (2 - 0 - 1) * 8 + 0 + 1 = 9 bits, which keeps both
// bytes. For 00 05 it finds 3 bits and keeps one byte. Zero gives a count of 0 and no bytes.
Bytes mpi(const Bytes &n) {
  u32 bits = 0;
  for (size_t i = 0; i < n.size() && bits == 0; i++) {
    for (int b = 7; b >= 0 && bits == 0; b--) {
      if (n[i] >> b & 1) bits = static_cast<u32>((n.size() - i - 1) * 8 + b + 1);
    }
  }
  Bytes out{static_cast<u8>(bits >> 8), static_cast<u8>(bits)};
  out.insert(out.end(), n.end() - (bits + 7) / 8, n.end());
  return out;
}

// An old-format packet with a two-byte length.
Bytes packet(u8 tag, const Bytes &body) {
  // The low bits 1 select the two-byte length. Tag 2 gives 0x89 and tag 11 gives 0xad. A body over
  // 65535 bytes does not fit this form.
  Bytes out{static_cast<u8>(0x80 | tag << 2 | 1), static_cast<u8>(body.size() >> 8),
            static_cast<u8>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The parts of a catalogue a test may change before assembling it.
struct Catalogue {
  Bytes literal;
  // Signed together with the literal, directly after it.
  Bytes hashed{0x00, 0x5f, 0x00, 0x00, 0x01};
  Bytes key_id;
  u8 version = 3;
  u8 public_key_algorithm = 17;
  u8 hash_algorithm = 2;
  Bytes r, s;
  Bytes mpis;  // when set, replaces the MPIs of r and s

  Bytes literal_packet() const {
    // The 9 is the length of the file name and has to change with it. Four more bytes follow the
    // name before the literal begins, 15 bytes in front of it altogether.
    return packet(11, cat({{'b', 9}, {'m', 'e', 'd', 'i', 'a', '.', 'l', 's', 't'},
                           {0x5f, 0, 0, 0}, literal}));
  }
  Bytes signature_packet() const {
    Bytes body{version, static_cast<u8>(hashed.size())};
    // The bytes 0xab and 0xcd stand where OpenPGP keeps the start of the digest. They are the same
    // for each catalogue here, so the good cases also show that verification does not depend on
    // them.
    body = cat({body, hashed, key_id, {public_key_algorithm, hash_algorithm, 0xab, 0xcd},
                mpis.empty() ? cat({mpi(r), mpi(s)}) : mpis});
    return packet(2, body);
  }
  Bytes bytes() const { return cat({literal_packet(), signature_packet()}); }
};

class CatalogueTest : public testing::Test {
 protected:
  // The key is made once and shared, so tests that need a different one alter a copy. The result
  // of generating it is not tested directly: a failure shows up as a wrong number of lines from
  // the next run.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    key_ = new TestKey();
    key_->pem = dir_->file("key.pem");
    run_tool(dir_, {"generate", "--private", key_->pem});
    std::vector<std::string> pub = run_tool(dir_, {"public", "--key", key_->pem});
    ASSERT_EQ(pub.size(), 5u);
    key_->p = from_hex(pub[0]);
    key_->q = from_hex(pub[1]);
    key_->g = from_hex(pub[2]);
    key_->y = from_hex(pub[3]);
    key_->id = from_hex(pub[4]);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete dir_;
  }

  // A catalogue over literal signed by the key at pem.
  static Catalogue Signed(const Bytes &literal, const std::string &pem, const Bytes &id) {
    Catalogue c;
    c.literal = literal;
    c.key_id = id;
    // The signature covers the bare bytes and not the packets around them, in the same order in
    // which check_signature hashes them.
    crypto_test::write_file(dir_->file("msg"), cat({c.literal, c.hashed}));
    std::vector<std::string> rs = run_tool(dir_, {"sign", "--key", pem, "--in", dir_->file("msg")});
    EXPECT_EQ(rs.size(), 2u);
    if (rs.size() == 2) {
      c.r = number_hex(rs[0]);
      c.s = number_hex(rs[1]);
    }
    return c;
  }
  static Catalogue Signed(const Bytes &literal) { return Signed(literal, key_->pem, key_->id); }

  static int Verify(const Bytes &data, bool parse_only = false, Bytes *payload = nullptr) {
    const u8 *out = nullptr;
    u32 length = 0;
    int result = catalogue_verify_with_key(key_->view(), data.data(), static_cast<int>(data.size()),
                                           &out, &length, parse_only);
    // When verification sets no payload, out stays null and the result is an empty vector.
    if (payload) payload->assign(out, out + (out ? length : 0));
    return result;
  }

  static TempDir *dir_;
  static TestKey *key_;
};

TempDir *CatalogueTest::dir_ = nullptr;
TestKey *CatalogueTest::key_ = nullptr;

const Bytes kPayload = {'a', '/', 'b', ':', '1', '2', '3', '\n'};

// The reader must accept the signature before the literal as well as after it.
TEST_F(CatalogueTest, SignedCatalogueVerifiesInEitherOrderAndHandsBackTheLiteral) {
  Catalogue c = Signed(kPayload);
  for (const Bytes &data : {c.bytes(), cat({c.signature_packet(), c.literal_packet()})}) {
    Bytes payload;
    EXPECT_EQ(Verify(data, false, &payload), CATALOGUE_GOOD);
    EXPECT_EQ(payload, kPayload);
  }
}

TEST_F(CatalogueTest, LiteralsOfManySizesVerify) {
  // A fixed seed gives the same literals in each run.
  unsigned seed = 7;
  // Covers an empty literal, both sides of SHA-1's 64-byte block, and a size that needs more than
  // 16 bits.
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{1000}, size_t{70000}}) {
    Bytes literal(size);
    for (u8 &b : literal) b = static_cast<u8>(rand_r(&seed));
    Catalogue c = Signed(literal);
    // Literal packets over 64 KiB need a four-byte length.
    const Bytes two_byte_form = c.literal_packet();
    // Drops the three header bytes, whose length is cut to 16 bits for the largest literal. The
    // body itself is complete: 70015 bytes for a literal of 70000.
    const Bytes body(two_byte_form.begin() + 3, two_byte_form.end());
    Bytes packet{0x80 | 11 << 2 | 2, static_cast<u8>(body.size() >> 24),
                 static_cast<u8>(body.size() >> 16), static_cast<u8>(body.size() >> 8),
                 static_cast<u8>(body.size())};
    Bytes payload;
    EXPECT_EQ(Verify(cat({packet, body, c.signature_packet()}), false, &payload), CATALOGUE_GOOD)
        << size;
    EXPECT_EQ(payload, literal) << size;
  }
}

// The changes are made after signing, so r and s still belong to the unchanged catalogue. The
// results are 1 for bad packets, 2 for another key, 3 for a bad signature and 4 for a bad
// algorithm. The pair r = 1, s = q matters because s is then zero modulo q although its bytes are
// not.
TEST_F(CatalogueTest, ResultsForChangedCatalogues) {
  const Catalogue good = Signed(kPayload);
  Bytes q = key_->q;
  struct Case {
    const char *name;
    // A plain function pointer cannot capture, so q is passed in as an argument.
    void (*change)(Catalogue *, const Bytes &q);
    int result;
  } cases[] = {
      {"version 4 signature", [](Catalogue *c, const Bytes &) { c->version = 4; }, 1},
      {"other issuer", [](Catalogue *c, const Bytes &) { c->key_id[7] ^= 1; }, 2},
      {"SHA-256", [](Catalogue *c, const Bytes &) { c->hash_algorithm = 8; }, 4},
      {"RSA", [](Catalogue *c, const Bytes &) { c->public_key_algorithm = 1; }, 4},
      {"changed literal byte", [](Catalogue *c, const Bytes &) { c->literal[2] ^= 1; }, 3},
      {"changed hashed byte", [](Catalogue *c, const Bytes &) { c->hashed[4] ^= 1; }, 3},
      {"changed r", [](Catalogue *c, const Bytes &) { c->r.back() ^= 1; }, 3},
      {"changed s", [](Catalogue *c, const Bytes &) { c->s.back() ^= 1; }, 3},
      {"r = 1, s = q", [](Catalogue *c, const Bytes &q) { c->r = {1}, c->s = q; }, 3},
      {"r = 0", [](Catalogue *c, const Bytes &) { c->r = {0}; }, 3},
      {"s = 0", [](Catalogue *c, const Bytes &) { c->s = {0}; }, 3},
      {"MPI longer than its packet", [](Catalogue *c, const Bytes &) { c->mpis = {0x00, 0xa0, 1, 2}; }, 3},
      {"second MPI missing", [](Catalogue *c, const Bytes &) { c->mpis = mpi(c->r); }, 3},
  };
  for (const Case &test : cases) {
    // Starts from a fresh copy, so that one row's change does not carry over to the next.
    Catalogue c = good;
    test.change(&c, q);
    Bytes payload;
    EXPECT_EQ(Verify(c.bytes(), false, &payload), test.result) << test.name;
    // A packet error leaves the payload unset.
    EXPECT_EQ(payload, test.result == 1 ? Bytes() : c.literal) << test.name;
  }
}

TEST_F(CatalogueTest, PacketErrors) {
  const Catalogue c = Signed(kPayload);
  const Bytes good = c.bytes();
  Bytes new_format = good;
  // Bit 0x40 marks a new-format header, which the reader refuses.
  new_format[0] = 0xc0 | 11;
  Bytes length_type_3 = good;
  // Sets both length bits, the old-format type that carries no length.
  length_type_3[0] |= 3;
  // The header promises two length bytes, but the data ends after the first.
  Bytes cut_header = {0x89, 0x00};
  // The extra packet claims 4096 bytes and has one. Its tag is neither literal nor signature, so
  // the overrun is accepted and the catalogue still verifies.
  Bytes overrun_other = cat({good, {0x80 | 13 << 2 | 1, 0x10, 0x00, 'x'}});
  // The literal goes last here, so that removing the final byte shortens it and not the signature.
  Bytes overrun_literal = cat({c.signature_packet(), c.literal_packet()});
  overrun_literal.pop_back();
  Bytes overrun_signature = good;
  overrun_signature.pop_back();
  // The name claims 255 bytes in a packet body of 38.
  Bytes long_name = packet(11, cat({{'b', 0xff}, Bytes(0x20, 'n'), {0, 0, 0, 0}}));
  struct Case {
    const char *name;
    Bytes data;
    int result;
  } cases[] = {
      {"new-format header", new_format, 1},
      {"length type 3", length_type_3, 1},
      {"length bytes past the end", cat({good, cut_header}), 1},
      {"byte below 0x80", cat({good, {0x7f}}), 1},
      {"trailing packet of another tag past the end", overrun_other, 0},
      {"literal packet past the end", overrun_literal, 1},
      {"signature packet past the end", overrun_signature, 1},
      {"no signature", c.literal_packet(), 1},
      {"no literal", c.signature_packet(), 1},
      {"file name past its packet", cat({long_name, c.signature_packet()}), 1},
      {"empty", {}, 1},
  };
  for (const Case &test : cases) EXPECT_EQ(Verify(test.data), test.result) << test.name;
}

TEST_F(CatalogueTest, ParseOnlyNeedsOnlyTheLiteral) {
  Catalogue c = Signed(kPayload);
  // A wrong s would fail full verification, so success here shows that the signature is not
  // checked.
  c.s.back() ^= 1;
  Bytes payload;
  EXPECT_EQ(Verify(c.bytes(), true, &payload), CATALOGUE_GOOD);
  EXPECT_EQ(payload, kPayload);
  // The bytes behind the literal begin like a new-format header, an error in a full read. Parsing
  // for the literal alone must not reach them.
  EXPECT_EQ(Verify(cat({c.literal_packet(), {0xc0, 0x01}}), true, &payload), CATALOGUE_GOOD);
  EXPECT_EQ(payload, kPayload);
  EXPECT_EQ(Verify(c.signature_packet(), true), CATALOGUE_BAD_PACKETS);
}

// The catalogue is correctly signed and the key id stays the same, so the checks before
// check_signature pass and the altered number is what makes it fail.
TEST_F(CatalogueTest, UnsoundKeyFailsEveryVerification) {
  const Bytes data = Signed(kPayload).bytes();
  TestKey short_p = *key_;
  // Leaves 127 bytes, one short of the required length.
  short_p.p.erase(short_p.p.begin());
  TestKey g_is_p = *key_;
  // g has to be smaller than p, so equality is the nearest value that must fail.
  g_is_p.g = g_is_p.p;
  TestKey zero_y = *key_;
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
  std::vector<std::string> pub = run_tool(dir_, {"public", "--key", build_key});
  ASSERT_EQ(pub.size(), 5u);
  // Signed with the build's private key and carrying that key's id, so it has to pass both the id
  // comparison and the signature check.
  const Bytes ours = Signed(kPayload, build_key, from_hex(pub[4])).bytes();
  const Bytes theirs = Signed(kPayload).bytes();
  const u8 *payload = nullptr;
  u32 length = 0;
  EXPECT_EQ(catalogue_verify(ours.data(), static_cast<int>(ours.size()), &payload, &length, false),
            CATALOGUE_GOOD);
  EXPECT_EQ(Bytes(payload, payload + length), kPayload);
  // The suite's key has another id, so the result comes from the id comparison and the signature
  // is not examined.
  EXPECT_EQ(catalogue_verify(theirs.data(), static_cast<int>(theirs.size()), &payload, &length,
                             false),
            CATALOGUE_OTHER_KEY);
}

}  // namespace
