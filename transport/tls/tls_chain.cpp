// Chain blobs (certificates as length-prefixed DER) and their verification
// against the default trust locations.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "transport/tls/tls_table.h"

namespace {

// Walks a blob entry by entry; false at the end or on an entry whose length
// passes the end.
struct BlobReader {
  // p and left move together: p points at the next unread entry and left counts the bytes from
  // there to the end of the blob.
  const unsigned char *p;
  size_t left;

  bool next(const unsigned char **der, u32 *len) {
    if (left < sizeof(u32)) return false;
    memcpy(len, p, sizeof(u32));
    // Comparing against what remains after the length field avoids a sum that could wrap. With
    // left at 10, the longest entry accepted is 6 bytes. A refusal leaves p and left untouched.
    if (*len > left - sizeof(u32)) return false;
    *der = p + sizeof(u32);
    p += sizeof(u32) + *len;
    left -= sizeof(u32) + *len;
    return true;
  }
};

bool blob_is_well_formed(const void *blob, size_t size) {
  BlobReader reader{static_cast<const unsigned char *>(blob), size};
  const unsigned char *der;
  u32 len;
  while (reader.next(&der, &len)) {
  }
  // Any leftover bytes mean the walk stopped on a broken entry. An empty blob passes, so callers
  // must deal with having no entries.
  return reader.left == 0;
}

X509 *parse(const tls_function_table *t, const unsigned char *der, u32 len) {
  // The length must also fit an int, so a larger entry counts as unparsable.
  if (len == 0 || len > INT_MAX) return nullptr;
  // d2i_X509 advances the pointer it is given; that is this function's own copy, so the caller's
  // pointer stays put. The caller must free the result.
  return t->d2i_X509(nullptr, &der, static_cast<long>(len));
}

// Frees the certificates first and then the stack itself, since OPENSSL_sk_free releases the
// container without its elements.
void free_stack(const tls_function_table *t, STACK_OF(X509) *certs) {
  if (!certs) return;
  auto *list = reinterpret_cast<OPENSSL_STACK *>(certs);
  for (int i = 0; i < t->OPENSSL_sk_num(list); ++i)
    t->X509_free(static_cast<X509 *>(t->OPENSSL_sk_value(list, i)));
  t->OPENSSL_sk_free(list);
}

struct verdict {
  int error;
  int answer;
  u32 trust;
};

const verdict kVerdicts[] = {
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 6, TLS_TRUST_NO_ISSUER},
    {X509_V_ERR_INVALID_CA, 6, TLS_TRUST_NO_ISSUER},
    {X509_V_ERR_SUBJECT_ISSUER_MISMATCH, 13, TLS_TRUST_OTHER},
    {X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, 1, TLS_TRUST_NO_SIGNATURE_USAGE},
    {X509_V_ERR_CERT_HAS_EXPIRED, 8, TLS_TRUST_NOT_IN_VALIDITY},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, 16, TLS_TRUST_OTHER},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, 16, TLS_TRUST_OTHER},
};

// Translates a library error into the answer and trust flag reported to callers. An expired
// certificate gives 8 with TLS_TRUST_NOT_IN_VALIDITY; an error missing from the table gives 24
// with TLS_TRUST_OTHER. trust may be null.
int answer_for(int error, u32 *trust) {
  for (const verdict &v : kVerdicts) {
    if (v.error != error) continue;
    if (trust) *trust = v.trust;
    return v.answer;
  }
  if (trust) *trust = TLS_TRUST_OTHER;
  return 24;
}

// Verifies one certificate with the later ones as untrusted helpers: the
// library's error, X509_V_OK when trusted, -1 when no check could be made.
int verify_one(const tls_function_table *t, X509_STORE *store, X509 *cert, int index,
               const void *blob, size_t size) {
  X509_STORE_CTX *check = t->X509_STORE_CTX_new();
  if (!check) return -1;
  // The helpers start after the certificate being checked: for index 0 of leaf, inter, ca they are
  // inter and ca. For the last entry the stack is null.
  STACK_OF(X509) *untrusted = tls_chain_to_stack(index + 1, blob, size);
  int error = -1;
  if (t->X509_STORE_CTX_init(check, store, cert, untrusted) == 1)
    error = t->X509_verify_cert(check) == 1 ? X509_V_OK : t->X509_STORE_CTX_get_error(check);
  // The check borrows the untrusted stack without owning it, so it goes first.
  t->X509_STORE_CTX_free(check);
  free_stack(t, untrusted);
  return error;
}

}  // namespace

void tls_chain_blob_make(const tls_function_table *t, STACK_OF(X509) *certs,
                         unsigned char **blob, unsigned *size) {
  *blob = nullptr;
  *size = 0;
  auto *list = reinterpret_cast<OPENSSL_STACK *>(certs);
  int count = list ? t->OPENSSL_sk_num(list) : 0;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    // With a null output i2d_X509 just reports the encoded size. Certificates of 800 and 1000
    // bytes make a total of 1808, counting a four-byte length for each.
    int n = t->i2d_X509(static_cast<X509 *>(t->OPENSSL_sk_value(list, i)), nullptr);
    if (n > 0) total += static_cast<size_t>(n) + sizeof(u32);
  }
  // Both outputs keep their null and zero values when there is nothing to write or the size does
  // not fit an unsigned.
  if (total == 0 || total > UINT_MAX) return;
  auto *out = static_cast<unsigned char *>(malloc(total));
  if (!out) return;
  unsigned char *p = out;
  for (int i = 0; i < count; ++i) {
    auto *x = static_cast<X509 *>(t->OPENSSL_sk_value(list, i));
    int n = t->i2d_X509(x, nullptr);
    // Must skip the same certificates as the sizing pass, or the writes would not match the
    // allocation.
    if (n <= 0) continue;
    u32 len = static_cast<u32>(n);
    memcpy(p, &len, sizeof len);
    p += sizeof len;
    // i2d_X509 moves p past the bytes it writes, ready for the next length.
    t->i2d_X509(x, &p);
  }
  *blob = out;
  *size = static_cast<unsigned>(total);
}

STACK_OF(X509) *tls_chain_to_stack(int skip, const void *blob, size_t size) {
  const tls_function_table *t = tls_table();
  if (!t || !blob) return nullptr;
  BlobReader reader{static_cast<const unsigned char *>(blob), size};
  OPENSSL_STACK *list = nullptr;
  const unsigned char *der;
  u32 len;
  for (int index = 0; reader.next(&der, &len); ++index) {
    X509 *x = parse(t, der, len);
    if (!x) break;
    // Skipped entries are parsed too, so one that does not parse ends the walk before any later
    // entry is reached.
    if (index < skip) {
      t->X509_free(x);
      continue;
    }
    if (!list) list = t->OPENSSL_sk_new_null();
    // The stack takes ownership only when the push succeeds. On failure the certificates gathered
    // so far are still returned.
    if (!list || t->OPENSSL_sk_push(list, x) <= 0) {
      t->X509_free(x);
      break;
    }
  }
  return reinterpret_cast<STACK_OF(X509) *>(list);
}

// Checks the entries in order and stops at the first one that fails, so 0 needs the first
// certificate to be trusted, along with each later one up to the end or to an entry that does not
// parse.
int tls_verify_chain(const void *blob, size_t size, u32 *trust) {
  if (trust) *trust = TLS_TRUST_NO_ISSUER;
  const tls_function_table *t = tls_table();
  if (!t || !blob || !blob_is_well_formed(blob, size)) return -1;
  BlobReader reader{static_cast<const unsigned char *>(blob), size};
  const unsigned char *der;
  u32 len;
  int answer = -1;  // also for a blob without entries
  // The store loads the whole system bundle: made only once a certificate
  // parses, so junk is refused without reading it.
  X509_STORE *store = nullptr;
  for (int index = 0; reader.next(&der, &len); ++index) {
    X509 *cert = parse(t, der, len);
    if (!cert) {
      // A first entry that does not parse means nothing was checked. After a trusted one, the walk
      // ends with 0 and the trust flag stays TLS_TRUST_OK.
      answer = index == 0 ? -1 : 0;
      break;
    }
    if (!store) {
      store = t->X509_STORE_new();
      if (!store) {
        t->X509_free(cert);
        return -1;
      }
      t->X509_STORE_set_default_paths(store);
    }
    int error = verify_one(t, store, cert, index, blob, size);
    t->X509_free(cert);
    if (error == X509_V_OK) {
      if (trust) *trust = TLS_TRUST_OK;
      answer = 0;
      continue;
    }
    // A check that could not be made is looked up as X509_V_ERR_UNSPECIFIED, which is not in the
    // table and so yields 24.
    answer = error < 0 ? answer_for(X509_V_ERR_UNSPECIFIED, trust) : answer_for(error, trust);
    break;
  }
  if (store) t->X509_STORE_free(store);
  return answer;
}
