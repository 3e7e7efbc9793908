/*
 * Runs verify_signed_data end to end on messages and keys made by the signer tool in a temporary
 * directory. Each check follows one path: a list of tool arguments becomes message bytes, a Call
 * holds the trusted keys and limits, and verify or verify_stream returns an Outcome with the
 * result code, matched index, creation time and payload place. One Keys object is built before the
 * first test and shared by the whole suite, so the tests only read from it. A table covers the
 * results that message data can cause; the later tests cover key precedence, certificate limits,
 * packet lengths, cut input, file streams and arguments.
 */
#include "transport/signed/verify_signed.h"

#include <gtest/gtest.h>

#include <map>

#include "transport/signed/signed_test_util.h"

using namespace signed_test;

namespace {

// Creation time given to key A alone, so the age tests can set a limit exactly at it and one
// second above it.
constexpr i64 kACreated = 1600000000;
// Goes into certificates through kCert and is expected by by_root(); if the two differed, the
// certified fixtures would end in SIGNED_E_WRONG_SIGNER.
const char kName[] = "trov test signing";

// Keys made once for the whole suite: a root R, RSA signers A and C, a DSA
// signer D, and U, a key nobody trusts.
class Keys {
 public:
  // Stops at the first key that fails and leaves ok false, which SetUp turns into a failure of
  // every test.
  Keys() {
    ok = gen("R", {}) && gen("A", {"--created", std::to_string(kACreated)}) && gen("C", {}) &&
         gen("D", {"--algorithm", "dsa", "--bits", "1024"}) && gen("U", {});
    payload.resize(10000);
    // The term i / 256 makes each block of 256 bytes differ from the one before: payload[0] is 0,
    // while payload[256] is 1792 + 1, which is 1 as a byte. A payload reported 256 bytes off
    // therefore doesn't compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<u8>(i * 7 + i / 256);
    write_file(dir.file("payload"), payload);
    write_file(dir.file("empty"), {});
  }
  // The map keeps ownership of the loaded key. A name that was never generated makes at() throw.
  const PublicKey *operator[](const std::string &name) const { return keys.at(name)->key(); }
  std::string prefix(const std::string &name) const { return dir.file(name); }

  // Signs the payload with the signer tool; "@X" in args is key X's prefix.
  Bytes sign(std::vector<std::string> args) const {
    // args is a copy because the "@X" forms are replaced in place. Only two-character arguments
    // are treated as key names, so a longer value starting with "@" would reach the tool
    // unchanged.
    bool has_input = false;
    for (std::string &a : args) {
      if (a.size() == 2 && a[0] == '@') a = prefix(a.substr(1));
      if (a == "--in") has_input = true;
    }
    const std::string out = dir.file("message");
    std::vector<std::string> argv = {"sign", "--out", out};
    // The standard payload is the input unless the caller names another with --in.
    if (!has_input) argv.insert(argv.end(), {"--in", dir.file("payload")});
    argv.insert(argv.end(), args.begin(), args.end());
    // A failed run gives an empty message, which VerifyTest::sign reports. The output name is the
    // same for each call, so the bytes must be read back before the next message overwrites them.
    if (signer(argv) != 0) return {};
    return read_file(out);
  }

  TempDir dir;
  // Becomes true only when all five keys were made and loaded.
  bool ok = false;
  Bytes payload;

 private:
  // Has the tool write the key files under the name's prefix, then loads the public half from the
  // ".pub" file. A key that can't be loaded is stored as null and reported as false.
  bool gen(const std::string &name, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"genkey", "--out", prefix(name)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (signer(argv) != 0) return false;
    keys[name] = load_key(read_file(prefix(name) + ".pub"));
    return keys[name] != nullptr;
  }
  std::map<std::string, std::unique_ptr<LoadedKey>> keys;
};

class VerifyTest : public ::testing::Test {
 protected:
  // Key generation is slow next to the checks, so it happens once per suite and not in the
  // constructor of each test.
  static void SetUpTestSuite() { keys_ = new Keys(); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test looks up a key that is
  // missing.
  void SetUp() override { ASSERT_TRUE(keys_->ok) << "signer tool failed to make the keys"; }

  const Keys &k() const { return *keys_; }
  Bytes sign(const std::vector<std::string> &args) const {
    Bytes m = keys_->sign(args);
    // ASSERT_FALSE can't be used in a function that returns a value; after this failure the caller
    // goes on with an empty message.
    EXPECT_FALSE(m.empty()) << "signer tool failed";
    return m;
  }
  // Signers C, A, D (A at 1, D at 2); no roots.
  Call by_signers() const {
    Call c;
    // A and D stand behind C, so their expected indexes 1 and 2 can't be confused with a result
    // left at 0.
    c.signers = std::vector<const PublicKey *>{k()["C"], k()["A"], k()["D"]};
    return c;
  }
  // Roots D and R (R at 1) with the expected name; no signers.
  Call by_root() const {
    Call c;
    // R is second, so a certificate by R passes only if the search goes beyond the first root.
    c.roots = std::vector<const PublicKey *>{k()["D"], k()["R"]};
    c.name = kName;
    return c;
  }

  static Keys *keys_;
};

Keys *VerifyTest::keys_ = nullptr;

// kRootAndC is by_root() with C added as the only signer; ResultPerFixture builds it from the
// kRoot call.
enum CallKind { kSigners, kRoot, kRootAndC };

struct Case {
  const char *what;
  std::vector<std::string> args;
  CallKind call;
  int code;
  // Failures carry an index too: a changed payload by A still expects 1. A message that ends
  // without a signature packet expects 99, although its one-pass packet belongs to A.
  i64 matched;  // 99: not set by the call
};

// Must stay above kCases: the table calls cert() while it is being initialized, and globals of one
// source file are initialized in the order they are defined. "@R" remains unresolved here because
// the directory is known only to Keys.
const std::vector<std::string> kCert = {"--root", "@R", "--name", kName};

// Puts the extra arguments after those of kCert, so args[1] of the result is always "@R" and a
// second --name follows the first.
std::vector<std::string> cert(std::vector<std::string> more) {
  std::vector<std::string> args = kCert;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// One fixture per result the data can cause; 8 (out of memory) and the
// argument checks (11, 12) are covered by direct calls below.
const Case kCases[] = {
    {"direct RSA signature", {"--signer", "@A"}, kSigners, SIGNED_OK, 1},
    {"direct DSA signature", {"--signer", "@D"}, kSigners, SIGNED_OK, 2},
    {"old header form, version-3 signature",
     {"--signer", "@A", "--form", "old", "--sig-version", "3"}, kSigners, SIGNED_OK, 1},
    {"issuer only in the hashed area", {"--signer", "@A", "--sig-issuer", "hashed"}, kSigners,
     SIGNED_OK, 1},
    {"SHA-512 data digest", {"--signer", "@A", "--hash", "sha512"}, kSigners, SIGNED_OK, 1},
    {"SHA-384 data digest", {"--signer", "@D", "--hash", "sha384"}, kSigners, SIGNED_OK, 2},
    {"certified key", cert({"--signer", "@A"}), kRoot, SIGNED_OK, SIGNED_MATCH_CERTIFIED},
    {"certified DSA key, SHA-1 certification", cert({"--signer", "@D", "--cert-hash", "sha1"}),
     kRoot, SIGNED_OK, SIGNED_MATCH_CERTIFIED},
    {"marker packet skipped", {"--signer", "@A", "--layout", "marker,onepass,literal,sig"},
     kSigners, SIGNED_OK, 1},
    {"certificate of version 2 has no effect", cert({"--signer", "@A", "--cert-version", "2"}),
     kRootAndC, SIGNED_E_NOT_CERTIFIED, 99},

    {"one-pass body of 12 bytes", {"--signer", "@A", "--onepass-length", "12"}, kSigners,
     SIGNED_E_READ, 99},
    {"literal body of 6 bytes", {"--signer", "@A", "--in", "@E"}, kSigners, SIGNED_E_READ, 99},

    {"signer not in the list", {"--signer", "@U"}, kSigners, SIGNED_E_NOT_CERTIFIED, 99},
    {"certificate by an untrusted root", {"--signer", "@A", "--root", "@C", "--name", kName},
     kRoot, SIGNED_E_NOT_CERTIFIED, 99},
    {"certification type outside 0x10..0x13", cert({"--signer", "@A", "--cert-sig-type", "0x18"}),
     kRoot, SIGNED_E_NOT_CERTIFIED, 99},
    {"certification before its key", cert({"--signer", "@A", "--cert-layout", "sig,key,uid"}),
     kRoot, SIGNED_E_NOT_CERTIFIED, 99},

    {"payload changed", {"--signer", "@A", "--tamper-payload"}, kSigners, SIGNED_E_MISMATCH, 1},
    {"quick-check bytes changed", {"--signer", "@A", "--tamper-hash-left"}, kSigners,
     SIGNED_E_MISMATCH, 1},
    {"RSA value changed", {"--signer", "@A", "--tamper-value"}, kSigners, SIGNED_E_MISMATCH, 1},
    {"DSA value changed", {"--signer", "@D", "--tamper-value"}, kSigners, SIGNED_E_MISMATCH, 2},
    {"certified key, payload changed", cert({"--signer", "@A", "--tamper-payload"}), kRoot,
     SIGNED_E_MISMATCH, SIGNED_MATCH_CERTIFIED},

    {"unknown one-pass hash", {"--signer", "@A", "--onepass-hash-id", "1"}, kSigners,
     SIGNED_E_HASH, 99},
    {"SHA-1 data digest refused", {"--signer", "@A", "--hash", "sha1"}, kSigners, SIGNED_E_HASH,
     99},
    {"SHA-224 data digest refused", {"--signer", "@A", "--hash", "sha224"}, kSigners,
     SIGNED_E_HASH, 99},

    {"signature algorithm 3", {"--signer", "@A", "--sig-pk-algorithm", "3"}, kSigners,
     SIGNED_E_ALGORITHM, 1},

    {"no signature packet", {"--signer", "@A", "--layout", "onepass,literal"}, kSigners,
     SIGNED_UNVERIFIED, 99},
    {"only another key's signature",
     {"--signer", "@A", "--also", "@C", "--layout", "onepass,literal,sig2"}, kSigners,
     SIGNED_UNVERIFIED, 1},
    {"signature of version 2 names no issuer", {"--signer", "@A", "--sig-version", "2"},
     kSigners, SIGNED_UNVERIFIED, 1},

    {"no issuer subpacket", {"--signer", "@A", "--sig-issuer", "none"}, kSigners,
     SIGNED_E_NO_ISSUER, 99},
    {"critical issuer subpacket is not the issuer", {"--signer", "@A", "--sig-issuer", "critical"},
     kSigners, SIGNED_E_NO_ISSUER, 99},

    {"no literal data", {"--signer", "@A", "--layout", "onepass,sig"}, kSigners,
     SIGNED_E_MALFORMED, 1},
    {"signature before the literal data", {"--signer", "@A", "--layout", "onepass,sig,literal"},
     kSigners, SIGNED_E_MALFORMED, 1},
    {"certified key without its one-pass packet",
     cert({"--signer", "@A", "--also", "@U", "--layout", "cert,onepass2,literal,sig"}), kRoot,
     SIGNED_E_MALFORMED, SIGNED_MATCH_CERTIFIED},

    {"certificate with another user ID", {"--signer", "@A", "--root", "@R", "--name", "someone"},
     kRoot, SIGNED_E_WRONG_SIGNER, SIGNED_MATCH_CERTIFIED},
};

TEST_F(VerifyTest, ResultPerFixture) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    for (std::string &a : args) {
      // "@E" means the empty input file, not a key. It must be replaced before sign, which would
      // otherwise turn it into the prefix of a key named E. With no payload the literal body is
      // only its 6 bytes of format, name length and date.
      if (a == "@E") a = k().dir.file("empty");
    }
    const Bytes message = sign(args);
    Call call = c.call == kSigners ? by_signers() : by_root();
    if (c.call == kRootAndC) call.signers = std::vector<const PublicKey *>{k()["C"]};
    const Outcome out = verify(message, call);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.matched, c.matched);
    // Only these two codes come with a payload place. For all others both numbers must be 0, so a
    // caller that ignores the code doesn't get a usable place.
    if (c.code == SIGNED_OK || c.code == SIGNED_UNVERIFIED) {
      EXPECT_EQ(payload_of(message, out), k().payload);
    } else {
      EXPECT_EQ(out.offset, 0u);
      EXPECT_EQ(out.length, 0u);
    }
  }
}

TEST_F(VerifyTest, ReportsTheMatchedKeyAndItsCreation) {
  const Bytes direct = sign({"--signer", "@A"});
  Outcome out = verify(direct, by_signers());
  ASSERT_EQ(out.code, SIGNED_OK);
  EXPECT_EQ(out.matched, 1);
  EXPECT_EQ(out.created, static_cast<u64>(kACreated));

  // The file name makes the literal header eight bytes longer, so the payload comparison below
  // also shows that the offset takes the name into account.
  const Bytes certified = sign(cert({"--signer", "@A", "--literal-name", "data.bin"}));
  out = verify(certified, by_root());
  ASSERT_EQ(out.code, SIGNED_OK);
  EXPECT_EQ(out.matched, SIGNED_MATCH_CERTIFIED);
  EXPECT_EQ(out.created, static_cast<u64>(kACreated));
  EXPECT_EQ(payload_of(certified, out), k().payload);
}

TEST_F(VerifyTest, CertificateChecksRevocationAgeAndName) {
  const Bytes message = sign(cert({"--signer", "@A"}));
  Call call = by_root();
  // A is second in the list, so comparing with the first ID alone isn't enough. The refused
  // certificate must still report its match and the key's creation time.
  call.revoked = {k()["C"]->key_id, k()["A"]->key_id};
  Outcome out = verify(message, call);
  EXPECT_EQ(out.code, SIGNED_E_REVOKED);
  EXPECT_EQ(out.matched, SIGNED_MATCH_CERTIFIED);
  EXPECT_EQ(out.created, static_cast<u64>(kACreated));

  struct Age {
    std::optional<i64> min;
    int code;
  };
  // The limit includes its own value: a key created at 1600000000 passes a limit of 1600000000 and
  // fails at 1600000001. Both 0 and a null pointer mean no limit.
  for (const Age &age : {Age{kACreated + 1, SIGNED_E_KEY_TOO_OLD}, Age{kACreated, SIGNED_OK},
                         Age{0, SIGNED_OK}, Age{std::nullopt, SIGNED_OK}}) {
    call = by_root();
    call.min_key_time = age.min;
    out = verify(message, call);
    EXPECT_EQ(out.code, age.code) << (age.min ? *age.min : -1);
    EXPECT_EQ(out.created, static_cast<u64>(kACreated));
  }

  call = by_root();
  // Begins and ends like the right name, so only a comparison of the whole text refuses it.
  // Without an expected name the same certificate passes.
  call.name = "trov other signing";
  EXPECT_EQ(verify(message, call).code, SIGNED_E_WRONG_SIGNER);
  call.name.reset();
  EXPECT_EQ(verify(message, call).code, SIGNED_OK);
}

TEST_F(VerifyTest, RevokedOnePassIsNeverRecorded) {
  const Bytes message = sign({"--signer", "@A"});
  Call call = by_signers();
  // The revoked IDs apply to signers keys as well. A's one-pass packet then leaves no match, so
  // its signature gives SIGNED_E_NOT_CERTIFIED; the revoked result is expected only for a
  // certificate's key.
  call.revoked = {k()["A"]->key_id};
  const Outcome out = verify(message, call);
  EXPECT_EQ(out.code, SIGNED_E_NOT_CERTIFIED);
  EXPECT_EQ(out.matched, 99);
}

TEST_F(VerifyTest, LowerSignerIndexWins) {
  // C is at 0, A at 1: the one-pass packet of C wins whatever the order, and
  // A's signature is passed over.
  for (const char *layout : {"onepass,onepass2,literal,sig,sig2", "onepass2,onepass,literal,sig,sig2"}) {
    // In the first layout C's index 0 replaces A's 1; in the second, A's 1 must not replace the 0
    // already recorded.
    const Bytes message = sign({"--signer", "@A", "--also", "@C", "--layout", layout});
    const Outcome out = verify(message, by_signers());
    EXPECT_EQ(out.code, SIGNED_OK) << layout;
    EXPECT_EQ(out.matched, 0) << layout;
  }
  // Only A's signature follows: C's one-pass match finds no signature.
  const Bytes message =
      sign({"--signer", "@A", "--also", "@C", "--layout", "onepass,onepass2,literal,sig"});
  EXPECT_EQ(verify(message, by_signers()).code, SIGNED_UNVERIFIED);
}

TEST_F(VerifyTest, CertifiedKeyAndSignerKeysReplaceEachOther) {
  Call call = by_root();
  // Between a certified key and a signers key the later one-pass packet wins, unlike among
  // signers, where the lower index does. Each message ends with the signature of the later key
  // only, so SIGNED_OK shows that the match really moved: a match left on the earlier key would
  // pass over that signature and end in SIGNED_UNVERIFIED.
  call.signers = std::vector<const PublicKey *>{k()["C"]};
  // The certified key's one-pass packet replaces C's match when the
  // certificate came first.
  Bytes message = sign(cert({"--signer", "@A", "--also", "@C", "--layout",
                             "onepass2,cert,onepass,literal,sig"}));
  Outcome out = verify(message, call);
  EXPECT_EQ(out.code, SIGNED_OK);
  EXPECT_EQ(out.matched, SIGNED_MATCH_CERTIFIED);
  // A later one-pass packet of a signers key replaces the certified key.
  message = sign(cert({"--signer", "@A", "--also", "@C", "--layout",
                       "cert,onepass,onepass2,literal,sig2"}));
  out = verify(message, call);
  EXPECT_EQ(out.code, SIGNED_OK);
  EXPECT_EQ(out.matched, 0);
}

TEST_F(VerifyTest, LaterCertificateCannotStandInForTheCertifiedKey) {
  // A is certified by R and matched; a second certificate then brings U's
  // key, certified by nobody trusted, and U signs other data.
  const Bytes message = sign(cert({"--signer", "@A", "--also", "@U", "--also-root", "@U",
                                   "--layout", "cert,onepass,cert2,literal2,sig2"}));
  // The match must stay with A, so U's signature is passed over and the data ends unverified.
  // SIGNED_OK would mean that U's key had taken over the standing R gave to A.
  const Outcome out = verify(message, by_root());
  EXPECT_NE(out.code, SIGNED_OK);
  EXPECT_EQ(out.code, SIGNED_UNVERIFIED);
}

TEST_F(VerifyTest, LastLiteralDataCounts) {
  const Bytes message = sign({"--signer", "@A", "--layout", "onepass,literal,literal2,sig"});
  const Outcome out = verify(message, by_signers());
  ASSERT_EQ(out.code, SIGNED_OK);
  // The second literal packet carries the payload backwards, so a place left at the first packet
  // would show the bytes in forward order.
  Bytes reversed(k().payload.rbegin(), k().payload.rend());
  EXPECT_EQ(payload_of(message, out), reversed);
}

TEST_F(VerifyTest, LocateOnlyFindsThePayloadWithoutChecking) {
  Call call = by_signers();
  call.locate_only = 1;
  // None of the three would have to verify: the second is changed and signed by an unlisted key,
  // and the third has a certificate while the call has no roots. All must still give the payload's
  // place.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--signer", "@A"},
        std::vector<std::string>{"--signer", "@U", "--tamper-payload"},
        cert({"--signer", "@A", "--name", "nobody"})}) {
    const Bytes message = sign(args);
    const Outcome out = verify(message, call);
    EXPECT_EQ(out.code, SIGNED_UNVERIFIED);
    Bytes expected = k().payload;
    // --tamper-payload inverts the first payload byte, here from 0x00 to 0xFF, and locating must
    // return the bytes as they stand in the message. args[1] is the signer in the first two lists
    // and "@R" in the third.
    if (args[1] == "@U") expected[0] ^= 0xFF;
    EXPECT_EQ(payload_of(message, out), expected);
  }
  // Locating skips the cryptographic checks but not the packet rules: missing literal data and a
  // signature without an issuer fail as they do in a full check.
  EXPECT_EQ(verify(sign({"--signer", "@A", "--layout", "onepass,sig"}), call).code,
            SIGNED_E_MALFORMED);
  EXPECT_EQ(verify(sign({"--signer", "@A", "--sig-issuer", "none"}), call).code,
            SIGNED_E_NO_ISSUER);
}

// A packet that declares a longer body than its reader takes must not let
// the stream run out of step with the packet lengths: the payload reported
// would then not be the payload that was checked.
TEST_F(VerifyTest, PacketBodiesStayInStepWithTheirLengths) {
  const Bytes good = sign({"--signer", "@A"});
  // Holds a literal packet alone, with other data and no signature.
  const Bytes other = sign({"--signer", "@A", "--layout", "literal2"});
  // good = one-pass (2 + 13 bytes), then literal and signature.
  ASSERT_EQ(good[0], 0xC4);
  ASSERT_EQ(good[1], 13);
  const Bytes rest(good.begin() + 15, good.end());
  // The new length covers the 13 one-pass bytes and everything after them in good, so the genuine
  // literal and signature packets now lie inside the one-pass packet. By the declared lengths the
  // message is one long packet followed by unsigned data.
  const u32 body = static_cast<u32>(13 + rest.size());
  // 0xC4 is the one-pass header byte again, and 0xFF announces a four-byte length with its high
  // byte first.
  Bytes forged = {0xC4, 0xFF, static_cast<u8>(body >> 24), static_cast<u8>(body >> 16),
                  static_cast<u8>(body >> 8), static_cast<u8>(body)};
  forged.insert(forged.end(), good.begin() + 2, good.begin() + 15);
  forged.insert(forged.end(), rest.begin(), rest.end());
  // A reader that took 13 bytes and went on from there would verify the enclosed packets and then
  // meet this unsigned literal packet, whose place would be the one reported.
  forged.insert(forged.end(), other.begin(), other.end());
  const Outcome out = verify(forged, by_signers());
  // Which failure it is doesn't matter here, only that nothing counts as verified.
  EXPECT_NE(out.code, SIGNED_OK);
}

TEST_F(VerifyTest, TruncatedMessagesNeverVerifyOrLocate) {
  const Bytes message = sign({"--signer", "@A"});
  Call locate = by_signers();
  locate.locate_only = 1;
  // The cuts fall inside the first packet header, right after the 15-byte one-pass packet, inside
  // the payload, and twice near the end.
  for (size_t cut : {size_t{1}, size_t{15}, size_t{200}, message.size() - 300, message.size() - 1}) {
    const Bytes part(message.begin(), message.begin() + static_cast<long>(cut));
    EXPECT_NE(verify(part, by_signers()).code, SIGNED_OK) << cut;
    const Outcome out = verify(part, locate);
    // Locating may succeed when the cut leaves the literal data whole, but the place must then end
    // within the bytes that are left.
    if (out.code == SIGNED_UNVERIFIED) {
      EXPECT_LE(out.offset + out.length, part.size()) << cut;
    }
  }
}

TEST_F(VerifyTest, FileStreamsSeekPastSkippedPackets) {
  const Bytes message = sign(cert({"--signer", "@A", "--layout", "marker,cert,onepass,literal,sig"}));
  const std::string path = k().dir.file("signed.bin");
  write_file(path, message);
  for (int locate : {0, 1}) {
    // Both streams are made anew for each pass because a message is read once from the front. The
    // reader only refers to the file stream, so that one has to outlive its use.
    FileInputStream file;
    ASSERT_EQ(file.OpenFile(path.c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING), INPUT_OK);
    BinaryInputStream in;
    in.SetInputStream(&file);
    Call call = by_root();
    call.locate_only = locate;
    const Outcome out = verify_stream(&in, call);
    EXPECT_EQ(out.code, locate ? SIGNED_UNVERIFIED : SIGNED_OK);
    EXPECT_EQ(payload_of(message, out), k().payload);
  }
  // A file cut inside the payload: a seek past its end must not count as
  // skipped data.
  const Bytes cut(message.begin(), message.end() - 400);
  write_file(path, cut);
  FileInputStream file;
  ASSERT_EQ(file.OpenFile(path.c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING), INPUT_OK);
  BinaryInputStream in;
  in.SetInputStream(&file);
  Call call = by_root();
  call.locate_only = 1;
  // A file position can be set beyond the end without an error, so a successful seek proves
  // nothing about the data. The literal packet still declares its full length, and the missing
  // bytes must show as a read error.
  EXPECT_EQ(verify_stream(&in, call).code, SIGNED_E_READ);
}

TEST_F(VerifyTest, ArgumentsAndKeyLists) {
  const Bytes message = sign({"--signer", "@A"});
  MemoryInputStream source;
  source.SetBuffer(message.data(), message.size(), 0);
  BinaryInputStream in;
  in.SetInputStream(&source);
  // Starting at 7 shows that the zeros below were written by the call, even when it refuses its
  // arguments.
  u64 offset = 7, length = 7;
  const PublicKey *a = k()["A"];
  const PublicKeyList list{1, &a};
  EXPECT_EQ(verify_signed_data(nullptr, 0, nullptr, &list, nullptr, nullptr, nullptr, &offset,
                               &length, nullptr, nullptr),
            SIGNED_E_ARGUMENT);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(verify_signed_data(&in, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &offset,
                               &length, nullptr, nullptr),
            SIGNED_E_ARGUMENT);
  EXPECT_EQ(verify_signed_data(&in, 0, nullptr, &list, nullptr, nullptr, nullptr, nullptr,
                               &length, nullptr, nullptr),
            SIGNED_E_ARGUMENT);

  // A DSA key needs four values, and the last two are given here with length 0. The first two
  // borrow A's bytes only to have non-null data.
  PublicKey incomplete;
  public_key_init(&incomplete, PUBLIC_KEY_DSA, a->key_id, nullptr, 8, a->components[0].data, 8,
                  a->components[1].data, 0, nullptr, 0, nullptr);
  const PublicKey *with_missing[] = {a, nullptr};
  const PublicKey *with_incomplete[] = {&incomplete};
  // In turn: a count of 0, a null entry after a good one, and a key with missing values.
  const PublicKeyList bad_lists[] = {{0, &a}, {2, with_missing}, {1, with_incomplete}};
  for (const PublicKeyList &bad : bad_lists) {
    EXPECT_EQ(verify_signed_data(&in, 0, nullptr, &bad, nullptr, nullptr, nullptr, &offset,
                                 &length, nullptr, nullptr),
              SIGNED_E_KEY_LIST);
    // A bad roots list is refused even beside a good signers list that would be enough by itself.
    EXPECT_EQ(verify_signed_data(&in, 0, &bad, &list, nullptr, nullptr, nullptr, &offset,
                                 &length, nullptr, nullptr),
              SIGNED_E_KEY_LIST);
  }
  // Nothing was read so far: the same stream still verifies.
  EXPECT_EQ(verify_signed_data(&in, 0, nullptr, &list, nullptr, nullptr, nullptr, &offset,
                               &length, nullptr, nullptr),
            SIGNED_OK);
}

}  // namespace
