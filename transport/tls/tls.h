// TLS sessions over memory buffers, client credentials and chain checks, on
// the system's TLS library bound at run time. The transport that owns the
// socket moves the encrypted bytes; every operation answers 0 or a code below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

typedef struct ssl_ctx_st SSL_CTX;

enum tls_result {
  TLS_OK = 0,
  TLS_FAILED = 200,
  TLS_UNSUPPORTED = 201,
  TLS_INVALID_ARGUMENT = 202,
  TLS_BAD_CREDENTIALS = 203,
  TLS_NO_MEMORY = 204,
  TLS_NO_CONTEXT = 205,
  TLS_WRITE_FAILED = 207,
  TLS_INPUT_FAILED = 208,
  TLS_NEED_MORE_INPUT = 209,
  TLS_NO_LIBRARY = 210,
  TLS_BUFFER_TOO_SMALL = 211,
  TLS_FLAGS_MISMATCH = 212,
};

// Protocol flags: the versions allowed (TLS 1.2 stays the floor whatever is
// allowed), two unsupported option bits, and client-certificate requests of
// server sessions.
enum : unsigned {
  TLS_PROTO_SSLV2 = 0x1,
  TLS_PROTO_SSLV3 = 0x2,
  TLS_PROTO_TLSV1 = 0x4,
  TLS_PROTO_TLSV1_1 = 0x8,
  TLS_PROTO_TLSV1_2 = 0x10,
  TLS_PROTO_DEFAULT = 0x1e,
  TLS_OPTION_UNSUPPORTED_A = 0x100,
  TLS_OPTION_UNSUPPORTED_B = 0x200,
  TLS_VERIFY_CLIENT = 0x400,
  TLS_CLIENT_CERT_OPTIONAL = 0x800,
};

// Credential encodings of tls_context_create.
enum tls_encoding {
  TLS_ENCODING_DER = 0,        // certificate DER; key: none
  TLS_ENCODING_PEM = 1,        // PEM certificate and key
  TLS_ENCODING_PKCS12 = 2,     // certificate, key and chain in one PKCS#12 blob; key: PEM
  TLS_ENCODING_DER_RSA = 3,    // certificate DER; key: DER RSA private key
};

// Trust flags reported by tls_verify_chain.
enum : u32 {
  TLS_TRUST_OK = 0,
  TLS_TRUST_NOT_IN_VALIDITY = 0x1,
  TLS_TRUST_NO_SIGNATURE_USAGE = 0x8,
  TLS_TRUST_NO_ISSUER = 0x20,
  TLS_TRUST_OTHER = 0x400,
};

struct tls_session;
struct tls_context;

// A caller's peer check, run after the library's own verification has
// accepted the peer: chain is a chain blob (each certificate as a host-order
// u32 length and its DER bytes, the peer's own first), or NULL with size 0.
// Non-zero rejects the peer; reserved is 0.
typedef int (*tls_verify_fn)(const void *chain, unsigned size, void *arg, int reserved);

// --- Library binding (tls_library.cpp) ---

// Binds the TLS library: 0 bound now, 210 neither library loads, 200 a
// required entry is missing, the library refused to start, or a binding
// already exists (ask tls_library_is_loaded first).
int tls_library_acquire();
// Unbinds for every user; nothing when unbound.
void tls_library_release();
bool tls_library_is_loaded();
// No options are supported: always 201.
int tls_library_set_option(unsigned option);

// --- Sessions (tls_session.cpp) ---

// A client session verifying its peer against the default trust locations
// and `host` (a name, checked and sent as SNI, or a numeric address); `address`
// stands in when host is NULL. context may be NULL (a private one is made from
// flags). out_extra, when given, is set to 0.
int tls_session_create(const char *host, const char *address, tls_context *context,
                       const void *reserved, unsigned flags, tls_verify_fn verify,
                       void *verify_arg, tls_session **out, int *out_extra);
// A server session on a context holding the server's credentials; with
// TLS_VERIFY_CLIENT in the context's flags it asks for a client certificate.
int tls_session_create_server(tls_context *context, tls_verify_fn verify, void *verify_arg,
                              tls_session **out, int *out_extra);
// Starts the handshake; a client's first message then waits as output.
int tls_session_start(tls_session *session);
bool tls_session_in_handshake(const tls_session *session);
// Encrypted bytes waiting to be sent, and taking them (*len: capacity in,
// count out; 200 when nothing waits).
size_t tls_session_pending_output(const tls_session *session);
int tls_session_take_output(tls_session *session, void *buf, u64 *len);
// Feeds received bytes. 209 after the handshake when they complete no
// record carrying data yet: read more and feed again. 200 on a protocol
// failure, a rejected peer included.
int tls_session_put_input(tls_session *session, const void *buf, size_t len);
size_t tls_session_pending_plaintext(tls_session *session);
// Decrypted bytes (*len: capacity in, count out; 0 bytes at the peer's close).
int tls_session_read(tls_session *session, void *buf, u64 *len);
// Encrypts all of buf into the output; 207 when refused.
int tls_session_write(tls_session *session, const void *buf, size_t len);
int tls_session_renegotiate(tls_session *session);
// 0 once both sides' close notifications are through, else 200.
int tls_session_shutdown(tls_session *session);
bool tls_session_is_shut_down(const tls_session *session);
// The peer's certificate in DER (format 1): *len is the capacity in and the
// certificate's length out; NULL buf only measures; 211 when it does not fit.
int tls_session_peer_certificate(tls_session *session, int format, void *buf, u64 *len);
void tls_session_free(tls_session *session);

// --- Contexts with credentials (tls_context.cpp) ---

// A context holding a certificate and its key from memory. pass_phrase
// decrypts PEM keys and PKCS#12 blobs; reserved must be NULL.
int tls_context_create(const void *cert, size_t cert_len, int cert_encoding, const void *key,
                       size_t key_len, int key_encoding, const u16 *pass_phrase,
                       const void *reserved, unsigned flags, tls_context **out);
void tls_context_free(tls_context *context);

// --- Chain checks (tls_chain.cpp) ---

// Verifies a chain blob against the default trust locations: 0 trusted, -1
// when it cannot be checked (no binding, a malformed blob, the first entry
// not a certificate), else 6 untrusted issuer, 13 issuer mismatch, 1 no
// signature usage, 8 expired, 16 bad signature, 24 other; *trust says why.
int tls_verify_chain(const void *blob, size_t size, u32 *trust);
