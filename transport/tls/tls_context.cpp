// Contexts that carry a client's (or a server's) certificate, key and extra
// chain certificates, loaded from memory in DER, PEM or PKCS#12.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/charset.h"
#include "platform/str.h"
#include "transport/tls/tls_table.h"

// Owns one reference to the SSL_CTX and remembers the flags it was created with. It is allocated
// with malloc and released with free, so it must not gain members that need a constructor or
// destructor.
struct tls_context {
  SSL_CTX *ctx;
  unsigned flags;
};

namespace {

// The pass phrase in the locale's character set, wiped before it is freed.
class PassPhrase {
 public:
  explicit PassPhrase(const u16 *utf16) {
    if (!utf16) return;
    // Reserves the longest multibyte form for each UTF-16 unit, plus the terminator: where
    // MB_LEN_MAX is 16, a six-unit phrase gets 97 bytes. size_ is set before the allocation, so a
    // failed malloc leaves given() true and text() null.
    size_ = Utf16Len(utf16) * MB_LEN_MAX + 1;
    text_ = static_cast<char *>(malloc(size_));
    if (text_) Utf16ToStr(utf16, text_, size_);
  }
  ~PassPhrase() {
    if (!text_) return;
    // explicit_bzero is not optimised away, as a memset just before free could be. It covers the
    // whole buffer, not just the text.
    explicit_bzero(text_, size_);
    free(text_);
  }
  // A copy would share the buffer and free it twice.
  PassPhrase(const PassPhrase &) = delete;
  PassPhrase &operator=(const PassPhrase &) = delete;

  // True for an empty phrase as well, because its size is 1; false only when the caller passed
  // null.
  bool given() const { return size_ != 0; }
  const char *text() const { return text_; }

 private:
  char *text_ = nullptr;
  size_t size_ = 0;
};

// Hands the pass phrase to the PEM reader; no pass phrase means none is
// tried, never a prompt on a terminal.
int pass_phrase_callback(char *buf, int size, int, void *user) {
  const char *text = static_cast<const char *>(user);
  if (!text) return 0;
  size_t len = strlen(text);
  // A phrase longer than the reader's buffer is refused instead of cut short. The reader goes by
  // the returned length, so no terminator is copied.
  if (len > static_cast<size_t>(size)) return 0;
  memcpy(buf, text, len);
  return static_cast<int>(len);
}

// A memory buffer holding a copy of data; NULL when it cannot be made.
BIO *memory_bio(const tls_function_table *t, const void *data, size_t len) {
  if (len > INT_MAX) return nullptr;
  BIO *bio = t->BIO_new(t->BIO_s_mem());
  if (!bio) return nullptr;
  // Empty data skips the write and gives an empty buffer. A partial write counts as failure, so a
  // reader never sees truncated input.
  if (len && t->BIO_write(bio, data, static_cast<int>(len)) != static_cast<int>(len)) {
    t->BIO_free(bio);
    return nullptr;
  }
  return bio;
}

int load_pem_certificate(const tls_function_table *t, SSL_CTX *ctx, const void *cert,
                         size_t len) {
  BIO *bio = memory_bio(t, cert, len);
  if (!bio) return TLS_NO_MEMORY;
  // Reads the first certificate in the text; any that follow it are not added to the context.
  X509 *x = t->PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  t->BIO_free(bio);
  if (!x) return TLS_BAD_CREDENTIALS;
  int ok = t->SSL_CTX_use_certificate(ctx, x);
  // The context holds its own reference after accepting the certificate, so this one is dropped
  // either way.
  t->X509_free(x);
  return ok == 1 ? TLS_OK : TLS_BAD_CREDENTIALS;
}

// Certificate, key and extra chain certificates, in the order listed.
int load_pkcs12(const tls_function_table *t, SSL_CTX *ctx, const void *data, size_t len,
                const PassPhrase &pass) {
  // Tells a failed allocation from an absent phrase; otherwise parsing would go ahead as if no
  // phrase had been given.
  if (pass.given() && !pass.text()) return TLS_NO_MEMORY;
  BIO *bio = memory_bio(t, data, len);
  if (!bio) return TLS_NO_MEMORY;
  PKCS12 *p12 = t->d2i_PKCS12_bio(bio, nullptr);
  t->BIO_free(bio);
  if (!p12) return TLS_BAD_CREDENTIALS;
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  STACK_OF(X509) *extra = nullptr;
  int parsed = t->PKCS12_parse(p12, pass.text(), &key, &cert, &extra);
  t->PKCS12_free(p12);
  // Both a certificate and its key are required; a PKCS#12 blob holding just one of them is
  // refused.
  int code = parsed == 1 && cert && key ? TLS_OK : TLS_BAD_CREDENTIALS;
  if (code == TLS_OK && (t->SSL_CTX_use_certificate(ctx, cert) != 1 ||
                         t->SSL_CTX_use_PrivateKey(ctx, key) != 1))
    code = TLS_BAD_CREDENTIALS;
  auto *list = reinterpret_cast<OPENSSL_STACK *>(extra);
  int count = list ? t->OPENSSL_sk_num(list) : 0;
  // Keeps going after a failure so that every certificate finds an owner. If the second of three
  // is refused, the first stays with the context, the second is freed and sets the code, and the
  // third is freed because of that code.
  for (int i = 0; i < count; ++i) {
    auto *x = static_cast<X509 *>(t->OPENSSL_sk_value(list, i));
    // The context takes over a certificate it accepts.
    if (code != TLS_OK || t->SSL_CTX_ctrl(ctx, SSL_CTRL_EXTRA_CHAIN_CERT, 0, x) != 1) {
      t->X509_free(x);
      if (code == TLS_OK) code = TLS_BAD_CREDENTIALS;
    }
  }
  // Frees just the container, as its elements were settled in the loop above. The certificate and
  // key are then released because the context keeps its own references.
  if (list) t->OPENSSL_sk_free(list);
  if (cert) t->X509_free(cert);
  if (key) t->EVP_PKEY_free(key);
  return code;
}

int load_certificate(const tls_function_table *t, SSL_CTX *ctx, const void *cert, size_t len,
                     int encoding, const PassPhrase &pass) {
  switch (encoding) {
    case TLS_ENCODING_DER:
    case TLS_ENCODING_DER_RSA:
      // The library takes this length as an int, so a larger one would be changed by the cast.
      if (len > INT_MAX) return TLS_BAD_CREDENTIALS;
      return t->SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(len),
                                             static_cast<const unsigned char *>(cert)) == 1
                 ? TLS_OK
                 : TLS_BAD_CREDENTIALS;
    case TLS_ENCODING_PEM:
      return load_pem_certificate(t, ctx, cert, len);
    case TLS_ENCODING_PKCS12:
      return load_pkcs12(t, ctx, cert, len, pass);
    default:
      return TLS_BAD_CREDENTIALS;
  }
}

// Loads a key that is passed separately from the certificate. TLS_ENCODING_DER does not arrive
// here, because tls_context_load_credentials takes it to mean that there is no separate key.
int load_key(const tls_function_table *t, SSL_CTX *ctx, const void *key, size_t len,
             int encoding, const PassPhrase &pass) {
  switch (encoding) {
    case TLS_ENCODING_PEM:
    case TLS_ENCODING_PKCS12: {
      BIO *bio = memory_bio(t, key, len);
      if (!bio) return TLS_NO_MEMORY;
      // The phrase travels as the callback's user pointer. When it is null the callback returns 0,
      // so an encrypted key fails to load.
      EVP_PKEY *pkey = t->PEM_read_bio_PrivateKey(bio, nullptr, pass_phrase_callback,
                                                  const_cast<char *>(pass.text()));
      t->BIO_free(bio);
      if (!pkey) return TLS_BAD_CREDENTIALS;
      int ok = t->SSL_CTX_use_PrivateKey(ctx, pkey);
      t->EVP_PKEY_free(pkey);
      return ok == 1 ? TLS_OK : TLS_BAD_CREDENTIALS;
    }
    case TLS_ENCODING_DER_RSA:
      if (len > LONG_MAX) return TLS_BAD_CREDENTIALS;
      return t->SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_RSA, ctx,
                                            static_cast<const unsigned char *>(key),
                                            static_cast<long>(len)) == 1
                 ? TLS_OK
                 : TLS_BAD_CREDENTIALS;
    default:
      return TLS_BAD_CREDENTIALS;
  }
}

}  // namespace

int tls_context_load_credentials(SSL_CTX *ctx, const void *cert, size_t cert_len,
                                 int cert_encoding, const void *key, size_t key_len,
                                 int key_encoding, const u16 *pass_phrase, const void *reserved,
                                 unsigned flags) {
  if (flags & (TLS_OPTION_UNSUPPORTED_A | TLS_OPTION_UNSUPPORTED_B)) return TLS_UNSUPPORTED;
  const tls_function_table *t = tls_table();
  if (!t) return TLS_FAILED;
  // Applied before the remaining arguments are checked, so the session cache is off even when the
  // call then fails.
  t->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  if (reserved) return TLS_UNSUPPORTED;
  // A null key is acceptable only with TLS_ENCODING_DER as the key encoding.
  if (!cert || (key_encoding != TLS_ENCODING_DER && !key)) return TLS_INVALID_ARGUMENT;
  // Drops errors that earlier calls left in this thread's queue, so they are not mistaken for
  // results of the loading below.
  t->ERR_clear_error();
  PassPhrase pass(pass_phrase);
  int code = load_certificate(t, ctx, cert, cert_len, cert_encoding, pass);
  if (code != TLS_OK) return code;
  if (key_encoding == TLS_ENCODING_DER) {
    // PKCS#12 brings its own key, which must match like any other.
    if (cert_encoding != TLS_ENCODING_PKCS12) return TLS_OK;
  } else {
    code = load_key(t, ctx, key, key_len, key_encoding, pass);
    if (code != TLS_OK) return code;
  }
  // Catches a certificate and key that each load but do not belong together.
  return t->SSL_CTX_check_private_key(ctx) == 1 ? TLS_OK : TLS_BAD_CREDENTIALS;
}

// Creates an SSL_CTX, loads the credentials into it and wraps it. *out is cleared first, so every
// failure past the null check leaves it null.
int tls_context_create(const void *cert, size_t cert_len, int cert_encoding, const void *key,
                       size_t key_len, int key_encoding, const u16 *pass_phrase,
                       const void *reserved, unsigned flags, tls_context **out) {
  if (!out) return TLS_INVALID_ARGUMENT;
  *out = nullptr;
  const tls_function_table *t = tls_table();
  if (!t) return TLS_FAILED;
  if (flags & (TLS_OPTION_UNSUPPORTED_A | TLS_OPTION_UNSUPPORTED_B)) return TLS_UNSUPPORTED;
  int code = TLS_OK;
  SSL_CTX *ctx = tls_context_new(t, flags, &code);
  if (!ctx) return code;
  code = tls_context_load_credentials(ctx, cert, cert_len, cert_encoding, key, key_len,
                                      key_encoding, pass_phrase, reserved, flags);
  auto *context = code == TLS_OK ? static_cast<tls_context *>(malloc(sizeof(tls_context)))
                                 : nullptr;
  // A null context has two causes, told apart by code: still TLS_OK means that malloc failed,
  // anything else is the credential error.
  if (!context) {
    t->SSL_CTX_free(ctx);
    return code == TLS_OK ? TLS_NO_MEMORY : code;
  }
  context->ctx = ctx;
  context->flags = flags;
  *out = context;
  return TLS_OK;
}

// Accepts null. Otherwise the library must still be bound, because the function table is used
// without a check; free contexts before tls_library_release.
void tls_context_free(tls_context *context) {
  if (!context) return;
  tls_table()->SSL_CTX_free(context->ctx);
  free(context);
}

unsigned tls_context_flags(const tls_context *context) { return context->flags; }

// The context keeps ownership: the pointer must not be freed by the caller as if it were its own
// reference.
SSL_CTX *tls_context_ssl_ctx(const tls_context *context) { return context->ctx; }
