// Guest-machine records: order, release, copies and identifying hashes.
#include "ipc/guest_machine.h"

#include <cstdlib>
#include <cstring>

#include "platform/fnv.h"
#include "platform/oom.h"
#include "platform/proc_utils.h"

int compare_info(const void *a, const void *b) {
  const auto *x = static_cast<const sva_machine_info_t *>(a);
  const auto *y = static_cast<const sva_machine_info_t *>(b);
  if (const int c = strcmp(x->id, y->id)) return c;
  // Subtracting the two tests gives -1 when only x lacks a name, 1 when only y does and 0 when
  // both do, so strcmp below never gets a NULL.
  if (!x->name || !y->name) return (x->name != nullptr) - (y->name != nullptr);
  return strcmp(x->name, y->name);
}

void sva_machine_info_free(void *record) {
  auto *r = static_cast<sva_machine_info_t *>(record);
  if (!r) return;
  // The detail record goes first, because the next call frees the record that holds its pointer.
  sva_machine_details_free(r->details);
  sva_machine_identity_free(r);
}

void sva_machine_identity_free(sva_machine_info_t *record) {
  if (!record) return;
  free(record->name);
  free(record);
}

void sva_machine_info_free_name(sva_machine_info_t *record) {
  if (!record) return;
  free(record->name);
  record->name = nullptr;
}

// dst->name is overwritten without being read, so dst may be uninitialised; a name it already owns
// has to be released beforehand or it leaks.
void sva_machine_identity_copy(sva_machine_info_t *dst, const sva_machine_info_t *src) {
  strncpy(dst->id, src->id, SVA_MACHINE_ID_LEN);
  // strncpy writes no NUL when the id fills all 36 characters.
  dst->id[SVA_MACHINE_ID_LEN] = '\0';
  dst->name = strdup_or_abort(src->name);
}

sva_machine_details_t *sva_machine_details_copy(const sva_machine_details_t *src) {
  if (!src) return nullptr;
  auto *copy = static_cast<sva_machine_details_t *>(calloc(1, sizeof(sva_machine_details_t)));
  if (!copy) qor_out_of_memory();
  for (size_t i = 0; i < SVA_MACHINE_DETAILS; ++i) copy->text[i] = strdup_or_abort(src->text[i]);
  return copy;
}

void sva_machine_details_free(sva_machine_details_t *details) {
  if (!details) return;
  for (char *text : details->text) free(text);
  free(details);
}

// FNV-1a works byte by byte, so starting the second hash from the first equals hashing 36 + 16 =
// 52 bytes in one run. The id is hashed even when h1 is NULL, since h2 depends on it.
void sva_machine_info_hash(const u8 id[SVA_MACHINE_ID_LEN], u64 a, u64 b, u64 *h1, u64 *h2) {
  const u64 first = fnv1a_64(id, SVA_MACHINE_ID_LEN, FNV1A_64_OFFSET_BASIS);
  if (h1) *h1 = first;
  if (!h2) return;
  // The programs run on little-endian machines only, so the values' own
  // bytes are their little-endian form.
  u8 bytes[16];
  memcpy(bytes, &a, 8);
  memcpy(bytes + 8, &b, 8);
  *h2 = fnv1a_64(bytes, sizeof bytes, first);
}
