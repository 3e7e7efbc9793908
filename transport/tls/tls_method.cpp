// Choosing the protocol method and the options that switch off the versions
// a caller does not allow, and making contexts that never go below TLS 1.2.
#include "transport/tls/tls_table.h"

namespace {

// The library's own option bits for the version switches.
u64 library_options(u64 options) {
  // TLS_OPTION_NO_SSLV2 has no bit here, so options holding only that come out as 0 and
  // tls_context_new sets nothing.
  u64 out = 0;
  if (options & TLS_OPTION_NO_SSLV3) out |= SSL_OP_NO_SSLv3;
  if (options & TLS_OPTION_NO_TLSV1) out |= SSL_OP_NO_TLSv1;
  if (options & TLS_OPTION_NO_TLSV1_1) out |= SSL_OP_NO_TLSv1_1;
  if (options & TLS_OPTION_NO_TLSV1_2) out |= SSL_OP_NO_TLSv1_2;
  return out;
}

}  // namespace

const SSL_METHOD *tls_method_select(const tls_function_table *t, unsigned flags, u64 *options) {
  *options = 0;
  const SSL_METHOD *method = nullptr;
  if ((flags & TLS_PROTO_SSLV2) && t->SSLv2_method) method = t->SSLv2_method();
  if (flags & TLS_PROTO_SSLV3) {
    // Two versions at once need the generic method, since each fixed one speaks a single version.
    // Options are still 0 at this return.
    if (method && t->TLS_method) return t->TLS_method();
    if (t->SSLv3_method) method = t->SSLv3_method();
  }
  if (flags & (TLS_PROTO_TLSV1 | TLS_PROTO_TLSV1_1 | TLS_PROTO_TLSV1_2)) {
    if (!(flags & TLS_PROTO_SSLV2)) *options |= TLS_OPTION_NO_SSLV2;
    if (!(flags & TLS_PROTO_SSLV3)) *options |= TLS_OPTION_NO_SSLV3;
    // A missing constructor means there is no such version to switch off: flags 0x0c give
    // 0x0b000000 with TLSv1_2_method present and 0x03000000 without it.
    if (t->TLSv1_method && !(flags & TLS_PROTO_TLSV1)) *options |= TLS_OPTION_NO_TLSV1;
    if (t->TLSv1_1_method && !(flags & TLS_PROTO_TLSV1_1)) *options |= TLS_OPTION_NO_TLSV1_1;
    if (t->TLSv1_2_method && !(flags & TLS_PROTO_TLSV1_2)) *options |= TLS_OPTION_NO_TLSV1_2;
    if (t->TLS_method) return t->TLS_method();
  }
  // Reached when no TLS version was asked for or the generic method is absent.
  if (method) return method;
  return t->TLS_method ? t->TLS_method() : nullptr;
}

SSL_CTX *tls_context_new(const tls_function_table *t, unsigned flags, int *code) {
  u64 options = 0;
  const SSL_METHOD *method = tls_method_select(t, flags, &options);
  if (!method) {
    *code = TLS_UNSUPPORTED;
    return nullptr;
  }
  SSL_CTX *ctx = t->SSL_CTX_new(method);
  if (!ctx) {
    *code = TLS_NO_MEMORY;
    return nullptr;
  }
  if (u64 library = library_options(options)) t->SSL_CTX_set_options(ctx, library);
  // The floor of TLS 1.2 is set whatever the flags say. The default verify paths supply the
  // trusted roots that peer certificates are chained to.
  if (t->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1 ||
      t->SSL_CTX_set_default_verify_paths(ctx) != 1) {
    t->SSL_CTX_free(ctx);
    *code = TLS_NO_MEMORY;
    return nullptr;
  }
  *code = TLS_OK;
  return ctx;
}
