// The pinned-companion table that the packer writes into the image's signed
// DATA chunk: which companion file serves each module kind and the SHA-256
// its bytes must have. Little-endian, as the image's host.
//
//   header: u32 magic, u32 version, u32 row count, u32 row size,
//           u32 the image's own build, 32 bytes of its version text
//           (NUL-terminated), so that the image can describe itself
//   rows:   u32 kind, 60 bytes of file name (NUL-terminated), 32-byte digest
#pragma once

#include <stdint.h>

#define PIN_TABLE_MAGIC 0x4E495054u  // "TPIN"
#define PIN_TABLE_VERSION 2u
#define PIN_NAME_SIZE 60
#define PIN_DIGEST_SIZE 32
#define PIN_MAX_ROWS 64
#define PIN_IMAGE_VERSION_SIZE 32

typedef struct {
  uint32_t magic;
  uint32_t version;
  uint32_t row_count;
  uint32_t row_size;
  uint32_t image_build;
  char image_version[PIN_IMAGE_VERSION_SIZE];
} PinTableHeader;

typedef struct {
  uint32_t kind;
  char name[PIN_NAME_SIZE];  // a plain file name ending in ".so"
  uint8_t sha256[PIN_DIGEST_SIZE];
} PinRow;

#ifdef __cplusplus
static_assert(sizeof(PinTableHeader) == 52, "pin table header layout");
static_assert(sizeof(PinRow) == 96, "pin row layout");
#else
_Static_assert(sizeof(PinTableHeader) == 52, "pin table header layout");
_Static_assert(sizeof(PinRow) == 96, "pin row layout");
#endif
