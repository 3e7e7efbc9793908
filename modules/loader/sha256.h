// SHA-256 for the freestanding loader image, which cannot link the
// project's hash library: streaming init/update/final.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t h[8];
  uint64_t total;  // bytes hashed so far
  uint8_t block[64];
  uint32_t buffered;  // bytes waiting in block
} LoaderSha256;

void loader_sha256_init(LoaderSha256 *ctx);
void loader_sha256_update(LoaderSha256 *ctx, const void *data, size_t length);
void loader_sha256_final(LoaderSha256 *ctx, uint8_t digest[32]);

#ifdef __cplusplus
}
#endif
