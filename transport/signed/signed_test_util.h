// Helpers of the signed-data tests: running the signer tool, loading keys
// from public-key packet files and calling the verifier over bytes.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/crypto/test_util.h"
#include "transport/signed/key_packet.h"
#include "transport/signed/verify_signed.h"
#include "transport/streams/input_stream.h"

namespace signed_test {

using Bytes = std::vector<u8>;
using crypto_test::read_file;
using crypto_test::TempDir;
using crypto_test::write_file;

// Runs the signer tool with args -> exit status.
inline int signer(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {TROV_TEST_PYTHON, "-B", TROV_TEST_SIGNER};
  argv.insert(argv.end(), args.begin(), args.end());
  return TempDir::run(argv);
}

// A key packet that releases its components when it goes.
struct LoadedKey {
  KeyPacket packet;
  LoadedKey() { key_packet_init(&packet); }
  ~LoadedKey() { key_packet_release(&packet); }
  LoadedKey(const LoadedKey &) = delete;
  LoadedKey &operator=(const LoadedKey &) = delete;
  const PublicKey *key() const { return &packet.key; }
};

// The first public-key packet of data, read by the packet layer; none when
// there is none or it does not read.
inline std::unique_ptr<LoadedKey> load_key(const Bytes &data) {
  MemoryInputStream source;
  if (data.empty() || source.SetBuffer(data.data(), data.size(), 0) != INPUT_OK) return nullptr;
  BinaryInputStream in;
  in.SetInputStream(&source);
  for (;;) {
    PacketHeader header;
    if (packet_read_header(&in, &header) != PGP_OK) return nullptr;
    if (header.tag == PGP_TAG_PUBLIC_KEY) {
      auto key = std::make_unique<LoadedKey>();
      if (key_packet_read(&in, &header, &key->packet) != PGP_OK) return nullptr;
      return key;
    }
    if (packet_skip(&in, header.length) != PGP_OK) return nullptr;
  }
}

struct Call {
  std::optional<std::vector<const PublicKey *>> roots;
  std::optional<std::vector<const PublicKey *>> signers;
  std::vector<const u8 *> revoked;  // 8-byte key IDs
  std::optional<std::string> name;
  std::optional<i64> min_key_time;
  int locate_only = 0;
};

struct Outcome {
  int code = -1;
  u64 offset = 0;
  u64 length = 0;
  i64 matched = 99;  // untouched
  u64 created = 0;
};

inline Outcome verify_stream(BinaryInputStream *in, const Call &call) {
  PublicKeyList roots{}, signers{};
  if (call.roots) roots = PublicKeyList{call.roots->size(), call.roots->data()};
  if (call.signers) signers = PublicKeyList{call.signers->size(), call.signers->data()};
  const KeyIdList revoked{call.revoked.size(), call.revoked.data()};
  SignerName name{};
  if (call.name) {
    name = SignerName{static_cast<u32>(call.name->size()),
                      reinterpret_cast<const u8 *>(call.name->data())};
  }
  Outcome out;
  out.code = verify_signed_data(
      in, call.locate_only, call.roots ? &roots : nullptr, call.signers ? &signers : nullptr,
      call.revoked.empty() ? nullptr : &revoked, call.name ? &name : nullptr,
      call.min_key_time ? &*call.min_key_time : nullptr, &out.offset, &out.length, &out.matched,
      &out.created);
  return out;
}

inline Outcome verify(const Bytes &message, const Call &call) {
  MemoryInputStream source;
  if (!message.empty()) source.SetBuffer(message.data(), message.size(), 0);
  BinaryInputStream in;
  in.SetInputStream(&source);
  return verify_stream(&in, call);
}

// The located payload bytes of message.
inline Bytes payload_of(const Bytes &message, const Outcome &out) {
  if (out.offset + out.length > message.size()) return {};
  return Bytes(message.begin() + static_cast<long>(out.offset),
               message.begin() + static_cast<long>(out.offset + out.length));
}

// A private gpg home in a temporary folder; its agent is stopped at the end.
class GpgHome {
 public:
  GpgHome() : home_(dir_.file("gnupg")) { mkdir(home_.c_str(), 0700); }
  ~GpgHome() { TempDir::run({"gpgconf", "--homedir", home_, "--kill", "gpg-agent"}); }

  int gpg(std::vector<std::string> args, const std::string &out = "") const {
    std::vector<std::string> argv = {
        "gpg", "--batch", "--homedir", home_, "--pinentry-mode", "loopback", "--passphrase", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    return TempDir::run(argv, out);
  }
  std::string file(const std::string &name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  std::string home_;
};

}  // namespace signed_test
