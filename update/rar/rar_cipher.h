// The three ciphers of RAR 1.5/2.0 archives: the 1.3 byte-sum stream, the
// 1.5 CRC-table stream and the 2.0 substitution block cipher, each with its
// key schedule. These are the format's own, weak ciphers; they only let the
// reader take entries that were sealed with a known password.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct RarCipher {
  u8 key13[3];
  u16 key15[4];
  u32 key20[4];
  u8 subst20[256];
};

constexpr size_t kRar20BlockSize = 16;

void rar_cipher_set_key13(RarCipher *cipher, const char *password);
void rar_cipher_set_key15(RarCipher *cipher, const char *password);
void rar_cipher_set_key20(RarCipher *cipher, const char *password);

// Stream ciphers, in place.
void rar_cipher_decrypt13(RarCipher *cipher, u8 *data, size_t length);
void rar_cipher_encrypt13(RarCipher *cipher, u8 *data, size_t length);
// The 1.5 cipher is an XOR stream: the same call encrypts and decrypts.
void rar_cipher_crypt15(RarCipher *cipher, u8 *data, size_t length);

// One 16-byte block in place; the key moves on with the ciphertext.
void rar_cipher_encrypt20(RarCipher *cipher, u8 *block);
void rar_cipher_decrypt20(RarCipher *cipher, u8 *block);
