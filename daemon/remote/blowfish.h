// Blowfish in electronic code book over the session bodies, with each
// 32-bit half read and written little-endian.
#pragma once

#include "daemon/remote/cipher.h"

class Blowfish : public ICipher {
 public:
  Blowfish();
  ~Blowfish() override;

  // Every one of the 72 key positions cycles through the password.
  void SetKey(const char *password) override;
  int Encrypt(u8 *buffer, u32 length) override;
  int Decrypt(u8 *buffer, u32 length) override;

 private:
  void InitTables();
  void ExpandKey(const char *password);
  u32 F(u32 x) const;
  void EncryptHalves(u32 &left, u32 &right) const;
  void DecryptHalves(u32 &left, u32 &right) const;
  void ScrambleTail(u8 *buffer, u32 length) const;

  u32 pArray[18];
  u32 sBoxes[4][256];
};
