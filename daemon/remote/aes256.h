// AES-256 (FIPS-197) in electronic code book over the session bodies.
// Encrypt and Decrypt use the processor's AES instructions when it has
// them; the block functions are the table form, the fallback otherwise.
#pragma once

#include "daemon/remote/cipher.h"

class Aes256 : public ICipher {
 public:
  Aes256();
  ~Aes256() override;
  Aes256(const Aes256 &) = delete;
  Aes256 &operator=(const Aes256 &) = delete;

  // Folds the password over 32 bytes, scrambles them and expands the key.
  void SetKey(const char *password) override;
  // Raw key bytes from the key source, when one is set.
  void SetKeyFromSource(u32 a, u32 b) override;
  int Encrypt(u8 *buffer, u32 length) override;
  int Decrypt(u8 *buffer, u32 length) override;

  // One 16-byte block; in and out may be the same.
  void EncryptBlock(const u8 *in, u8 *out) const;
  void DecryptBlock(const u8 *in, u8 *out) const;

 private:
  void Wipe();
  void ExpandKey();

  u32 *encRoundKeys;  // 60 words
  u32 *decRoundKeys;  // 60 words, for the equivalent inverse cipher
  u8 *keyBytes;       // 32 bytes
};
