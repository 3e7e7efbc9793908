// TLS sessions over a pair of memory buffers: creation with peer
// verification, the handshake and data pumps, shutdown and the peer's
// certificate.
#include <arpa/inet.h>
#include <climits>
#include <cstdlib>

#include "transport/tls/tls_table.h"

// Runs TLS connections without touching a socket: the caller feeds received bytes to
// tls_session_put_input and sends on whatever tls_session_take_output returns. A session is
// created, started, and pumped until tls_session_in_handshake turns false; after that, read and
// write carry plaintext. Each session stores itself in its SSL under tls_ex_index, which is how
// verify_callback finds the caller's function. Library calls go through tls_table(), so the
// library has to stay acquired until the last session is freed.
struct tls_session {
  SSL *ssl;
  SSL_CTX *ctx;
  bool is_server;
  // True when tls_context_new made ctx for this session alone; a ctx borrowed from a tls_context
  // must not be freed with it.
  bool owns_ctx;
  // May be null. It returns 0 to accept the peer and anything else to reject it.
  tls_verify_fn verify;
  void *verify_arg;
};

namespace {

// The library takes int lengths, so 5000000000 becomes 2147483647 and the writing loops send the
// rest in further rounds.
int clamp_int(u64 n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Runs after the library has checked one certificate of the chain: a failed
// check stands, and once the peer's own certificate has passed, the caller's
// function may still reject it.
int verify_callback(int preverify_ok, X509_STORE_CTX *store) {
  const tls_function_table *t = tls_table();
  if (!t || preverify_ok != 1) return 0;
  // Depth 0 is the peer's own certificate; issuers that passed need no further question.
  if (t->X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto *ssl = static_cast<SSL *>(
      t->X509_STORE_CTX_get_ex_data(store, t->SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *session = ssl ? static_cast<tls_session *>(t->SSL_get_ex_data(ssl, tls_ex_index)) : nullptr;
  // Without its session the callback cannot know whether the caller wanted a say, so it refuses.
  if (!session) return 0;
  if (!session->verify) return 1;
  unsigned char *blob = nullptr;
  unsigned size = 0;
  // The blob is freed right after the call, so the caller's function must copy whatever it wants
  // to keep.
  tls_chain_blob_make(t, t->X509_STORE_CTX_get0_untrusted(store), &blob, &size);
  int verdict = session->verify(blob, size, session->verify_arg, 0);
  free(blob);
  return verdict == 0 ? 1 : 0;
}

// Names are checked against the certificate and sent as SNI; numeric
// addresses are checked against its address entries.
bool set_peer_name(const tls_function_table *t, SSL *ssl, const char *host) {
  unsigned char address[16];
  if (inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1)
    return t->X509_VERIFY_PARAM_set1_ip_asc(t->SSL_get0_param(ssl), host) == 1;
  return t->SSL_set1_host(ssl, host) == 1 &&
         t->SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char *>(host)) == 1;
}

void session_free(const tls_function_table *t, tls_session *session) {
  // Also run on half-built sessions, where ssl may be null. SSL_free releases both memory buffers
  // once SSL_set_bio has handed them over.
  if (session->ssl) t->SSL_free(session->ssl);
  if (session->owns_ctx) t->SSL_CTX_free(session->ctx);
  free(session);
}

// Makes the connection and its buffers on session->ctx; 204 when any part
// cannot be made.
int attach_connection(const tls_function_table *t, tls_session *session) {
  session->ssl = t->SSL_new(session->ctx);
  if (!session->ssl) return TLS_NO_MEMORY;
  // An empty memory BIO reports "retry" rather than end of file, so the library asks for more
  // input instead of seeing a closed connection.
  BIO *in = t->BIO_new(t->BIO_s_mem());
  BIO *out = in ? t->BIO_new(t->BIO_s_mem()) : nullptr;
  if (!out) {
    // The connection does not own this buffer yet, so freeing the session would not release it.
    if (in) t->BIO_free(in);
    return TLS_NO_MEMORY;
  }
  t->SSL_set_bio(session->ssl, in, out);
  if (t->SSL_set_ex_data(session->ssl, tls_ex_index, session) != 1) return TLS_NO_MEMORY;
  return TLS_OK;
}

int start_error(const tls_function_table *t, tls_session *session, int code) {
  session_free(t, session);
  return code;
}

}  // namespace

int tls_session_create(const char *host, const char *address, tls_context *context,
                       const void *, unsigned flags, tls_verify_fn verify, void *verify_arg,
                       tls_session **out, int *out_extra) {
  if (out_extra) *out_extra = 0;
  if (!out) return TLS_INVALID_ARGUMENT;
  *out = nullptr;
  const tls_function_table *t = tls_table();
  if (!t) return TLS_FAILED;
  const char *peer = host ? host : address;
  // An empty name would make SSL_set1_host clear the host check instead of setting one.
  if (!peer || !*peer) return TLS_INVALID_ARGUMENT;
  if (flags & TLS_OPTION_UNSUPPORTED_B) return TLS_UNSUPPORTED;
  // The flags were already applied when the context was built, so different ones could not take
  // effect here.
  if (context && tls_context_flags(context) != flags) return TLS_FLAGS_MISMATCH;
  // Zeroed memory leaves ssl null and owns_ctx false, which session_free relies on if a later step
  // fails.
  auto *session = static_cast<tls_session *>(calloc(1, sizeof(tls_session)));
  if (!session) return TLS_NO_MEMORY;
  if (context) {
    session->ctx = tls_context_ssl_ctx(context);
  } else {
    int code = TLS_OK;
    session->ctx = tls_context_new(t, flags, &code);
    if (!session->ctx) return start_error(t, session, code);
    session->owns_ctx = true;
  }
  session->verify = verify;
  session->verify_arg = verify_arg;
  if (int code = attach_connection(t, session)) return start_error(t, session, code);
  if (!set_peer_name(t, session->ssl, peer)) return start_error(t, session, TLS_INVALID_ARGUMENT);
  // Without SSL_VERIFY_PEER a client would complete the handshake even after a failed certificate
  // check.
  t->SSL_set_verify(session->ssl, SSL_VERIFY_PEER, verify_callback);
  *out = session;
  return TLS_OK;
}

int tls_session_create_server(tls_context *context, tls_verify_fn verify, void *verify_arg,
                              tls_session **out, int *out_extra) {
  if (out_extra) *out_extra = 0;
  if (!out) return TLS_INVALID_ARGUMENT;
  *out = nullptr;
  if (!context) return TLS_NO_CONTEXT;
  const tls_function_table *t = tls_table();
  if (!t) return TLS_FAILED;
  auto *session = static_cast<tls_session *>(calloc(1, sizeof(tls_session)));
  if (!session) return TLS_NO_MEMORY;
  session->ctx = tls_context_ssl_ctx(context);
  session->is_server = true;
  session->verify = verify;
  session->verify_arg = verify_arg;
  if (int code = attach_connection(t, session)) return start_error(t, session, code);
  unsigned flags = tls_context_flags(context);
  if (flags & TLS_VERIFY_CLIENT) {
    int mode = SSL_VERIFY_PEER;
    // When the certificate is optional, a client that sends none is let through without
    // verify_callback running; one that is sent is still checked.
    if (!(flags & TLS_CLIENT_CERT_OPTIONAL)) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    t->SSL_set_verify(session->ssl, mode, verify_callback);
  }
  *out = session;
  return TLS_OK;
}

int tls_session_start(tls_session *session) {
  if (!session || !session->ssl) return TLS_INVALID_ARGUMENT;
  const tls_function_table *t = tls_table();
  if (session->is_server) {
    t->SSL_set_accept_state(session->ssl);
  } else {
    t->SSL_set_connect_state(session->ssl);
    t->ERR_clear_error();
    // This puts the first handshake message in the output buffer. It cannot finish yet because no
    // reply has arrived, so the result is not looked at.
    t->SSL_do_handshake(session->ssl);
  }
  return TLS_OK;
}

bool tls_session_in_handshake(const tls_session *session) {
  // A session that was created but not started also counts as in the handshake; a null one does
  // not.
  return session && session->ssl && tls_table()->SSL_is_init_finished(session->ssl) != 1;
}

size_t tls_session_pending_output(const tls_session *session) {
  if (!session || !session->ssl) return 0;
  const tls_function_table *t = tls_table();
  return t->BIO_ctrl_pending(t->SSL_get_wbio(session->ssl));
}

int tls_session_take_output(tls_session *session, void *buf, u64 *len) {
  if (!session || !session->ssl || !buf || !len) return TLS_INVALID_ARGUMENT;
  const tls_function_table *t = tls_table();
  int n = t->BIO_read(t->SSL_get_wbio(session->ssl), buf, clamp_int(*len));
  // An empty buffer ends up here too, so TLS_FAILED with a length of 0 is what a caller sees once
  // everything is drained.
  if (n <= 0) {
    *len = 0;
    return TLS_FAILED;
  }
  *len = static_cast<u64>(n);
  return TLS_OK;
}

int tls_session_put_input(tls_session *session, const void *buf, size_t len) {
  if (!session || !session->ssl || !buf) return TLS_INVALID_ARGUMENT;
  const tls_function_table *t = tls_table();
  // Taken before the pump below, which may finish the handshake; the same answer must pick the
  // call and interpret its result.
  bool handshaking = tls_session_in_handshake(session);
  const char *bytes = static_cast<const char *>(buf);
  for (size_t done = 0; done < len;) {
    int n = t->BIO_write(t->SSL_get_rbio(session->ssl), bytes + done, clamp_int(len - done));
    if (n <= 0) return TLS_INPUT_FAILED;
    done += static_cast<size_t>(n);
  }
  // SSL_get_error also looks at the thread's error queue, where a stale entry would turn a plain
  // request for input into a failure.
  t->ERR_clear_error();
  int r;
  if (handshaking) {
    r = t->SSL_do_handshake(session->ssl);
  } else {
    // Peeking makes the library take in every record that arrived; records
    // without application data (session tickets) only ask for more input.
    char byte;
    r = t->SSL_peek(session->ssl, &byte, 1);
  }
  if (r > 0) return TLS_OK;
  switch (t->SSL_get_error(session->ssl, r)) {
    case SSL_ERROR_WANT_READ:
      // Half a handshake message is normal progress, but after the handshake 3 bytes of a record
      // return TLS_NEED_MORE_INPUT.
      return handshaking ? TLS_OK : TLS_NEED_MORE_INPUT;
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_ZERO_RETURN:
      return TLS_OK;
    default:
      return TLS_FAILED;
  }
}

size_t tls_session_pending_plaintext(tls_session *session) {
  if (!session || !session->ssl) return 0;
  const tls_function_table *t = tls_table();
  t->ERR_clear_error();
  char byte;
  // SSL_pending counts only bytes already decrypted, so the peek first opens the next record. The
  // count covers that record, not everything buffered, so callers repeat until it is 0.
  t->SSL_peek(session->ssl, &byte, 1);
  return static_cast<size_t>(t->SSL_pending(session->ssl));
}

int tls_session_read(tls_session *session, void *buf, u64 *len) {
  if (!session || !session->ssl || !buf || !len) return TLS_INVALID_ARGUMENT;
  const tls_function_table *t = tls_table();
  t->ERR_clear_error();
  int n = t->SSL_read(session->ssl, buf, clamp_int(*len));
  if (n > 0) {
    *len = static_cast<u64>(n);
    return TLS_OK;
  }
  *len = 0;
  // TLS_OK with a length of 0 means the peer closed the connection properly; having nothing to
  // read yet is TLS_FAILED.
  return t->SSL_get_error(session->ssl, n) == SSL_ERROR_ZERO_RETURN ? TLS_OK : TLS_FAILED;
}

int tls_session_write(tls_session *session, const void *buf, size_t len) {
  if (!session || !session->ssl || !buf) return TLS_INVALID_ARGUMENT;
  const tls_function_table *t = tls_table();
  const char *bytes = static_cast<const char *>(buf);
  for (size_t done = 0; done < len;) {
    t->ERR_clear_error();
    int n = t->SSL_write(session->ssl, bytes + done, clamp_int(len - done));
    // Earlier rounds may already have placed records in the output buffer when this one fails.
    if (n <= 0) return TLS_WRITE_FAILED;
    done += static_cast<size_t>(n);
  }
  return TLS_OK;
}

int tls_session_renegotiate(tls_session *session) {
  if (!session || !session->ssl) return TLS_INVALID_ARGUMENT;
  const tls_function_table *t = tls_table();
  t->ERR_clear_error();
  if (t->SSL_renegotiate(session->ssl) != 1) return TLS_FAILED;
  if (t->SSL_renegotiate_pending(session->ssl) == 0) return TLS_FAILED;
  int r = t->SSL_do_handshake(session->ssl);
  if (r > 0) return TLS_OK;
  int e = t->SSL_get_error(session->ssl, r);
  // Waiting for input is the expected outcome, since the peer's answer arrives later through
  // tls_session_put_input.
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? TLS_OK : TLS_FAILED;
}

int tls_session_shutdown(tls_session *session) {
  if (!session || !session->ssl) return TLS_INVALID_ARGUMENT;
  const tls_function_table *t = tls_table();
  t->ERR_clear_error();
  // SSL_shutdown returns 1 only when both closing notices have passed. The first side to close
  // therefore gets TLS_FAILED, although its notice is already in the output buffer.
  return t->SSL_shutdown(session->ssl) == 1 ? TLS_OK : TLS_FAILED;
}

bool tls_session_is_shut_down(const tls_session *session) {
  return session && session->ssl && tls_table()->SSL_get_shutdown(session->ssl) != 0;
}

int tls_session_peer_certificate(tls_session *session, int format, void *buf, u64 *len) {
  if (!session || !session->ssl || !len) return TLS_INVALID_ARGUMENT;
  if (format == 2) return TLS_UNSUPPORTED;
  if (format != 1) {
    *len = 0;
    return TLS_INVALID_ARGUMENT;
  }
  const tls_function_table *t = tls_table();
  X509 *cert = t->SSL_get1_peer_certificate(session->ssl);
  if (!cert) {
    *len = 0;
    return TLS_FAILED;
  }
  int n = t->i2d_X509(cert, nullptr);
  // Saved because the next line replaces *len with the size needed, which a caller with a null or
  // short buffer reads back.
  u64 capacity = *len;
  *len = n > 0 ? static_cast<u64>(n) : 0;
  int code = TLS_OK;
  if (buf && n > 0) {
    if (capacity < static_cast<u64>(n)) {
      code = TLS_BUFFER_TOO_SMALL;
    } else {
      // i2d_X509 advances the pointer it is given, so it gets a copy.
      auto *p = static_cast<unsigned char *>(buf);
      t->i2d_X509(cert, &p);
    }
  }
  // SSL_get1_peer_certificate took a reference that has to be given back on the short-buffer path
  // as well.
  t->X509_free(cert);
  return code;
}

void tls_session_free(tls_session *session) {
  if (session) session_free(tls_table(), session);
}
