// The bound TLS library: one process-wide table of the entries this layer
// calls, filled by tls_library_acquire, and helpers shared by the layer.
#pragma once

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "transport/tls/tls.h"

// Protocol-method constructors; several are absent from current libraries.
typedef const SSL_METHOD *(*tls_method_fn)();

struct tls_function_table {
  decltype(&::OPENSSL_init_ssl) OPENSSL_init_ssl;
  decltype(&::CRYPTO_get_ex_new_index) CRYPTO_get_ex_new_index;
  decltype(&::ERR_clear_error) ERR_clear_error;
  // Optional method constructors: at least one must exist.
  tls_method_fn TLS_method;
  tls_method_fn SSLv2_method;
  tls_method_fn SSLv3_method;
  tls_method_fn TLSv1_method;
  tls_method_fn TLSv1_1_method;
  tls_method_fn TLSv1_2_method;
  decltype(&::SSL_CTX_new) SSL_CTX_new;
  decltype(&::SSL_CTX_free) SSL_CTX_free;
  decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl;
  decltype(&::SSL_CTX_set_options) SSL_CTX_set_options;
  decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths;
  decltype(&::SSL_CTX_use_certificate) SSL_CTX_use_certificate;
  decltype(&::SSL_CTX_use_certificate_ASN1) SSL_CTX_use_certificate_ASN1;
  decltype(&::SSL_CTX_use_PrivateKey) SSL_CTX_use_PrivateKey;
  decltype(&::SSL_CTX_use_PrivateKey_ASN1) SSL_CTX_use_PrivateKey_ASN1;
  decltype(&::SSL_CTX_check_private_key) SSL_CTX_check_private_key;
  decltype(&::SSL_new) SSL_new;
  decltype(&::SSL_free) SSL_free;
  decltype(&::SSL_set_bio) SSL_set_bio;
  decltype(&::SSL_get_rbio) SSL_get_rbio;
  decltype(&::SSL_get_wbio) SSL_get_wbio;
  decltype(&::SSL_set_connect_state) SSL_set_connect_state;
  decltype(&::SSL_set_accept_state) SSL_set_accept_state;
  decltype(&::SSL_do_handshake) SSL_do_handshake;
  decltype(&::SSL_is_init_finished) SSL_is_init_finished;
  decltype(&::SSL_read) SSL_read;
  decltype(&::SSL_peek) SSL_peek;
  decltype(&::SSL_write) SSL_write;
  decltype(&::SSL_pending) SSL_pending;
  decltype(&::SSL_shutdown) SSL_shutdown;
  decltype(&::SSL_get_shutdown) SSL_get_shutdown;
  decltype(&::SSL_get_error) SSL_get_error;
  decltype(&::SSL_ctrl) SSL_ctrl;
  decltype(&::SSL_set1_host) SSL_set1_host;
  decltype(&::SSL_get0_param) SSL_get0_param;
  decltype(&::SSL_set_verify) SSL_set_verify;
  decltype(&::SSL_renegotiate) SSL_renegotiate;
  decltype(&::SSL_renegotiate_pending) SSL_renegotiate_pending;
  decltype(&::SSL_get1_peer_certificate) SSL_get1_peer_certificate;
  decltype(&::SSL_set_ex_data) SSL_set_ex_data;
  decltype(&::SSL_get_ex_data) SSL_get_ex_data;
  decltype(&::SSL_get_ex_data_X509_STORE_CTX_idx) SSL_get_ex_data_X509_STORE_CTX_idx;
  decltype(&::BIO_new) BIO_new;
  decltype(&::BIO_s_mem) BIO_s_mem;
  decltype(&::BIO_read) BIO_read;
  decltype(&::BIO_write) BIO_write;
  decltype(&::BIO_free) BIO_free;
  decltype(&::BIO_ctrl_pending) BIO_ctrl_pending;
  decltype(&::X509_free) X509_free;
  decltype(&::i2d_X509) i2d_X509;
  decltype(&::d2i_X509) d2i_X509;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc;
  decltype(&::X509_STORE_new) X509_STORE_new;
  decltype(&::X509_STORE_free) X509_STORE_free;
  decltype(&::X509_STORE_set_default_paths) X509_STORE_set_default_paths;
  decltype(&::X509_STORE_CTX_new) X509_STORE_CTX_new;
  decltype(&::X509_STORE_CTX_free) X509_STORE_CTX_free;
  decltype(&::X509_STORE_CTX_init) X509_STORE_CTX_init;
  decltype(&::X509_STORE_CTX_get_error) X509_STORE_CTX_get_error;
  decltype(&::X509_STORE_CTX_get_error_depth) X509_STORE_CTX_get_error_depth;
  decltype(&::X509_STORE_CTX_get0_untrusted) X509_STORE_CTX_get0_untrusted;
  decltype(&::X509_STORE_CTX_get_ex_data) X509_STORE_CTX_get_ex_data;
  decltype(&::X509_verify_cert) X509_verify_cert;
  decltype(&::PEM_read_bio_X509) PEM_read_bio_X509;
  decltype(&::PEM_read_bio_PrivateKey) PEM_read_bio_PrivateKey;
  decltype(&::d2i_PKCS12_bio) d2i_PKCS12_bio;
  decltype(&::PKCS12_parse) PKCS12_parse;
  decltype(&::PKCS12_free) PKCS12_free;
  decltype(&::EVP_PKEY_free) EVP_PKEY_free;
  decltype(&::OPENSSL_sk_new_null) OPENSSL_sk_new_null;
  decltype(&::OPENSSL_sk_num) OPENSSL_sk_num;
  decltype(&::OPENSSL_sk_value) OPENSSL_sk_value;
  decltype(&::OPENSSL_sk_push) OPENSSL_sk_push;
  decltype(&::OPENSSL_sk_free) OPENSSL_sk_free;
};

// The bound table, or NULL while nothing is bound.
const tls_function_table *tls_table();
// The session slot of every connection's ex-data; -1 before the first binding.
extern int tls_ex_index;

// Option bits of tls_method_select, one per protocol version to switch off.
enum : u64 {
  TLS_OPTION_NO_SSLV2 = 0x01000000,
  TLS_OPTION_NO_SSLV3 = 0x02000000,
  TLS_OPTION_NO_TLSV1 = 0x04000000,
  TLS_OPTION_NO_TLSV1_2 = 0x08000000,
  TLS_OPTION_NO_TLSV1_1 = 0x10000000,
};

// The method for a set of allowed versions (flags bits 0-4) and the options
// that switch the others off; NULL when the table offers no method.
const SSL_METHOD *tls_method_select(const tls_function_table *table, unsigned flags,
                                    u64 *options);

// A new context for flags: method and options, TLS 1.2 at least, the default
// trust locations. NULL when the flags give no method (*code 201) or the
// library refuses (*code 204).
SSL_CTX *tls_context_new(const tls_function_table *t, unsigned flags, int *code);
unsigned tls_context_flags(const tls_context *context);
SSL_CTX *tls_context_ssl_ctx(const tls_context *context);
int tls_context_load_credentials(SSL_CTX *ctx, const void *cert, size_t cert_len,
                                 int cert_encoding, const void *key, size_t key_len,
                                 int key_encoding, const u16 *pass_phrase, const void *reserved,
                                 unsigned flags);

// The chain blob of a certificate list (NULL/0 when empty); the caller frees
// *blob with free().
void tls_chain_blob_make(const tls_function_table *t, STACK_OF(X509) *certs, unsigned char **blob,
                         unsigned *size);
// The blob's certificates from index skip on, or NULL when none; the caller
// frees each and the list.
STACK_OF(X509) *tls_chain_to_stack(int skip, const void *blob, size_t size);
