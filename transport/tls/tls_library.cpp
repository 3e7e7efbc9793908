// Binding the TLS library at run time: loading libcrypto and libssl by name,
// resolving the entries of the function table and starting the library once.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>

#include "platform/qor_dl.h"
#include "transport/tls/tls_table.h"
#include "transport/tls/tls_testing.h"

// Index of the slot for attaching data to an SSL object. It is negative until a table is bound,
// and bind_table sets it before the table is published, so whoever sees the table also sees the
// index.
int tls_ex_index = -1;

namespace {

// Ties a symbol's name to the place of its pointer in the function table.
struct table_entry {
  const char *name;
  size_t offset;
  bool optional;
};

// One argument gives both the symbol's name and the member's offset, so the two cannot drift
// apart; a name without a member does not compile.
#define TLS_ENTRY(name) {#name, offsetof(tls_function_table, name), false}
#define TLS_OPTIONAL_ENTRY(name) {#name, offsetof(tls_function_table, name), true}

// A function added to the table needs a row here as well, or its pointer stays null from calloc.
// The optional rows are the protocol methods, of which resolve_all wants at least one.
const table_entry kEntries[] = {
    TLS_ENTRY(OPENSSL_init_ssl),
    TLS_ENTRY(CRYPTO_get_ex_new_index),
    TLS_ENTRY(ERR_clear_error),
    TLS_OPTIONAL_ENTRY(TLS_method),
    TLS_OPTIONAL_ENTRY(SSLv2_method),
    TLS_OPTIONAL_ENTRY(SSLv3_method),
    TLS_OPTIONAL_ENTRY(TLSv1_method),
    TLS_OPTIONAL_ENTRY(TLSv1_1_method),
    TLS_OPTIONAL_ENTRY(TLSv1_2_method),
    TLS_ENTRY(SSL_CTX_new),
    TLS_ENTRY(SSL_CTX_free),
    TLS_ENTRY(SSL_CTX_ctrl),
    TLS_ENTRY(SSL_CTX_set_options),
    TLS_ENTRY(SSL_CTX_set_default_verify_paths),
    TLS_ENTRY(SSL_CTX_use_certificate),
    TLS_ENTRY(SSL_CTX_use_certificate_ASN1),
    TLS_ENTRY(SSL_CTX_use_PrivateKey),
    TLS_ENTRY(SSL_CTX_use_PrivateKey_ASN1),
    TLS_ENTRY(SSL_CTX_check_private_key),
    TLS_ENTRY(SSL_new),
    TLS_ENTRY(SSL_free),
    TLS_ENTRY(SSL_set_bio),
    TLS_ENTRY(SSL_get_rbio),
    TLS_ENTRY(SSL_get_wbio),
    TLS_ENTRY(SSL_set_connect_state),
    TLS_ENTRY(SSL_set_accept_state),
    TLS_ENTRY(SSL_do_handshake),
    TLS_ENTRY(SSL_is_init_finished),
    TLS_ENTRY(SSL_read),
    TLS_ENTRY(SSL_peek),
    TLS_ENTRY(SSL_write),
    TLS_ENTRY(SSL_pending),
    TLS_ENTRY(SSL_shutdown),
    TLS_ENTRY(SSL_get_shutdown),
    TLS_ENTRY(SSL_get_error),
    TLS_ENTRY(SSL_ctrl),
    TLS_ENTRY(SSL_set1_host),
    TLS_ENTRY(SSL_get0_param),
    TLS_ENTRY(SSL_set_verify),
    TLS_ENTRY(SSL_renegotiate),
    TLS_ENTRY(SSL_renegotiate_pending),
    TLS_ENTRY(SSL_get1_peer_certificate),
    TLS_ENTRY(SSL_set_ex_data),
    TLS_ENTRY(SSL_get_ex_data),
    TLS_ENTRY(SSL_get_ex_data_X509_STORE_CTX_idx),
    TLS_ENTRY(BIO_new),
    TLS_ENTRY(BIO_s_mem),
    TLS_ENTRY(BIO_read),
    TLS_ENTRY(BIO_write),
    TLS_ENTRY(BIO_free),
    TLS_ENTRY(BIO_ctrl_pending),
    TLS_ENTRY(X509_free),
    TLS_ENTRY(i2d_X509),
    TLS_ENTRY(d2i_X509),
    TLS_ENTRY(X509_VERIFY_PARAM_set1_ip_asc),
    TLS_ENTRY(X509_STORE_new),
    TLS_ENTRY(X509_STORE_free),
    TLS_ENTRY(X509_STORE_set_default_paths),
    TLS_ENTRY(X509_STORE_CTX_new),
    TLS_ENTRY(X509_STORE_CTX_free),
    TLS_ENTRY(X509_STORE_CTX_init),
    TLS_ENTRY(X509_STORE_CTX_get_error),
    TLS_ENTRY(X509_STORE_CTX_get_error_depth),
    TLS_ENTRY(X509_STORE_CTX_get0_untrusted),
    TLS_ENTRY(X509_STORE_CTX_get_ex_data),
    TLS_ENTRY(X509_verify_cert),
    TLS_ENTRY(PEM_read_bio_X509),
    TLS_ENTRY(PEM_read_bio_PrivateKey),
    TLS_ENTRY(d2i_PKCS12_bio),
    TLS_ENTRY(PKCS12_parse),
    TLS_ENTRY(PKCS12_free),
    TLS_ENTRY(EVP_PKEY_free),
    TLS_ENTRY(OPENSSL_sk_new_null),
    TLS_ENTRY(OPENSSL_sk_num),
    TLS_ENTRY(OPENSSL_sk_value),
    TLS_ENTRY(OPENSSL_sk_push),
    TLS_ENTRY(OPENSSL_sk_free),
};

#undef TLS_ENTRY
#undef TLS_OPTIONAL_ENTRY

// The versioned names come first so the binding works without -dev links.
const char *const kDefaultCryptoNames[] = {"libcrypto.so.3", "libcrypto", nullptr};
const char *const kDefaultSslNames[] = {"libssl.so.3", "libssl", nullptr};

// The lists searched by the next acquire. They can be replaced for tests and are guarded by
// binding_lock.
const char *const *crypto_names = kDefaultCryptoNames;
const char *const *ssl_names = kDefaultSslNames;

// Serialises binding, release and changes to the name lists. bound_table is atomic because
// tls_table reads it without this lock.
std::mutex binding_lock;
std::atomic<tls_function_table *> bound_table{nullptr};
void *crypto_handle;
void *ssl_handle;

// Tries the names in order up to the null terminator and returns the first handle that opens, or
// null.
void *open_first(const char *const *names) {
  for (; *names; ++names)
    if (void *handle = qor_dl_open(*names, 0)) return handle;
  return nullptr;
}

void close_libraries() {
  // libssl depends on libcrypto, so it is closed first.
  qor_dl_close(ssl_handle);
  qor_dl_close(crypto_handle);
  ssl_handle = crypto_handle = nullptr;
}

// libssl's own names are looked up there first, the rest in libcrypto; a
// missing handle leaves the other, which reaches its dependencies too.
void *resolve(const char *name) {
  // Decides where to look first. SSL_CTX_new and TLSv1_method match by prefix; OPENSSL_init_ssl
  // needs its own test because it lives in libssl despite its name; X509_free goes to libcrypto.
  bool ssl_name = strncmp(name, "SSL", 3) == 0 || strncmp(name, "TLS", 3) == 0 ||
                  strcmp(name, "OPENSSL_init_ssl") == 0;
  void *first = ssl_name ? ssl_handle : crypto_handle;
  void *second = ssl_name ? crypto_handle : ssl_handle;
  void *address = first ? qor_dl_sym(first, name) : nullptr;
  if (!address && second) address = qor_dl_sym(second, name);
  return address;
}

bool resolve_all(tls_function_table *table) {
  bool any_method = false;
  for (const table_entry &entry : kEntries) {
    void *address = resolve(entry.name);
    // One missing required function fails the whole binding, so code using the table need check
    // just the optional pointers.
    if (!address && !entry.optional) return false;
    if (address && entry.optional) any_method = true;
    // The members have different function pointer types, so the address is copied as bytes. This
    // relies on function and data pointers having the same size, as POSIX systems provide. A
    // missing optional entry is stored as null.
    memcpy(reinterpret_cast<char *>(table) + entry.offset, &address, sizeof address);
  }
  return any_method;
}

tls_function_table *bind_table() {
  auto *table = static_cast<tls_function_table *>(calloc(1, sizeof(tls_function_table)));
  if (!table) return nullptr;
  // The short circuit matters: OPENSSL_init_ssl is called through the table, so everything must be
  // resolved first.
  if (!resolve_all(table) || table->OPENSSL_init_ssl(0, nullptr) != 1) {
    free(table);
    return nullptr;
  }
  tls_ex_index = table->CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr,
                                                nullptr, nullptr);
  if (tls_ex_index < 0) {
    free(table);
    return nullptr;
  }
  return table;
}

}  // namespace

// Null while the library is not bound. The acquire load pairs with the release store in
// tls_library_acquire, so a thread that gets the pointer sees a filled table.
const tls_function_table *tls_table() { return bound_table.load(std::memory_order_acquire); }

// Binds the library once. Calls are not counted: a second one returns TLS_FAILED until
// tls_library_release has run.
int tls_library_acquire() {
  std::lock_guard<std::mutex> hold(binding_lock);
  if (bound_table.load()) return TLS_FAILED;
  crypto_handle = open_first(crypto_names);
  ssl_handle = open_first(ssl_names);
  // One handle is enough to go on, because resolve falls back from one library to the other.
  if (!crypto_handle && !ssl_handle) return TLS_NO_LIBRARY;
  tls_function_table *table = bind_table();
  if (!table) {
    close_libraries();
    return TLS_FAILED;
  }
  // Published last, after resolving and starting the library have both succeeded.
  bound_table.store(table, std::memory_order_release);
  return TLS_OK;
}

// Does nothing when no library is bound. Otherwise table pointers fetched earlier become invalid,
// so sessions and contexts must be freed and calls finished beforehand.
void tls_library_release() {
  std::lock_guard<std::mutex> hold(binding_lock);
  tls_function_table *table = bound_table.exchange(nullptr);
  if (!table) return;
  free(table);
  close_libraries();
}

bool tls_library_is_loaded() { return tls_table() != nullptr; }

int tls_library_set_option(unsigned) { return TLS_UNSUPPORTED; }

// Null restores the default list. A library that is already bound is unaffected; the names count
// from the next acquire. The arrays are kept by pointer, so they must stay alive until replaced.
void tls_library_set_names_for_testing(const char *const *crypto, const char *const *ssl) {
  std::lock_guard<std::mutex> hold(binding_lock);
  crypto_names = crypto ? crypto : kDefaultCryptoNames;
  ssl_names = ssl ? ssl : kDefaultSslNames;
}
