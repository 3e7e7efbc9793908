// The record that describes one protected guest machine, its order, its
// release and copy operations and the identifiers that scan requests for its
// files carry.
#pragma once

#include <cstddef>

#include "platform/types.h"

enum : size_t {
  SVA_MACHINE_ID_LEN = 36,  // characters of a machine id, without the NUL
  SVA_MACHINE_DETAILS = 7,
};

// Seven detail strings of a machine, each a heap copy or NULL.
struct sva_machine_details_t {
  char *text[SVA_MACHINE_DETAILS];
};

struct sva_machine_info_t {
  char id[SVA_MACHINE_ID_LEN + 1];  // NUL at index 36
  char *name;                       // heap copy
  u32 number;
  sva_machine_details_t *details;   // heap, or NULL
};

// Orders by id, then by name (strcmp; a NULL name sorts first).
int compare_info(const void *a, const void *b);

// Releases the name, the detail record and the record; NULL is ignored.
void sva_machine_info_free(void *record);
// Releases the name and the record, not the detail record.
void sva_machine_identity_free(sva_machine_info_t *record);
// Releases only the name (and clears it); NULL is ignored.
void sva_machine_info_free_name(sva_machine_info_t *record);
// Copies at most 36 characters of the id (NUL-padded, byte 36 = 0) and a
// heap copy of the name; the other fields of dst stay as they are.
void sva_machine_identity_copy(sva_machine_info_t *dst, const sva_machine_info_t *src);

// A new detail record of copies (NULL stays NULL); NULL gives NULL. Out of
// memory aborts.
sva_machine_details_t *sva_machine_details_copy(const sva_machine_details_t *src);
// Releases the seven strings and the record; NULL is ignored.
void sva_machine_details_free(sva_machine_details_t *details);

// h1 = FNV-1a 64 of the 36 id bytes; h2 = FNV-1a 64 of a then b (8 bytes
// each, little-endian), continued from h1. Either output may be NULL.
void sva_machine_info_hash(const u8 id[SVA_MACHINE_ID_LEN], u64 a, u64 b, u64 *h1, u64 *h2);
