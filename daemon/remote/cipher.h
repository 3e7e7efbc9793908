// The session ciphers: an in-place block cipher interface and the source
// of raw keys some callers supply instead of passwords.
//
// These ciphers only obfuscate the session wire (no chaining, no
// integrity, a weak key derivation). They exist bit-exact because the peer
// speaks them; nothing stores or compares anything at rest with them.
#pragma once

#include "platform/types.h"

class CipherKeySource {
 public:
  virtual ~CipherKeySource() = default;
  // Writes keyLength raw key bytes for (a, b).
  virtual void FillKey(u32 a, u32 b, u8 *key, u32 keyLength) = 0;
  // Told that a key was set from a password.
  virtual void KeyChanged(const char *text) = 0;
};

class ICipher {
 public:
  virtual void SetKey(const char *password) = 0;
  virtual void SetKeySource(CipherKeySource *source) { keySource = source; }
  virtual void SetKeyFromSource(u32, u32) {}
  // Whole blocks are transformed on their own; the bytes after the last
  // whole block are scrambled. Both return 0 and never fail.
  virtual int Encrypt(u8 *buffer, u32 length) = 0;
  virtual int Decrypt(u8 *buffer, u32 length) = 0;
  virtual ~ICipher() = default;

 protected:
  CipherKeySource *keySource = nullptr;  // not owned
};
