// Network services for the calling thread's instance: a plain HTTP POST and
// the multipart upload, both through the instance's proxy. The proxy
// settings are copied under the settings lock and wiped after the request.
#include "engine/host/engine_proxy.h"
#include "engine/host/instance_services.h"
#include "engine/services/service_result.h"
#include "engine/upload/upload.h"
#include "platform/host_callbacks.h"
#include "platform/str.h"

namespace instance_service {

namespace {

constexpr int kPostTimeoutSeconds = 6;
constexpr u32 kNoManagementClient = 11;
constexpr int kClientMode = 1;

// Shared by HttpPost and HttpPostEx. The transport's result is returned as it is, so 0 means the
// request went through and other values are not SVC codes.
u32 post(const char *host, u32 port, const void *body, u64 body_size, void *recv_buf, u64 recv_size,
         u64 *received, int timeout_s) {
  // The server and credentials records below only point into this copy, so it has to stay in scope
  // until the request has returned.
  const EngineProxyCopy proxy(engine_thread_context());
  const EngineProxySettings &p = proxy.get();
  // The proxy flag goes to the transport before the request starts. SubmitMultipart doesn't use
  // this and makes its direct retry itself.
  transport_set_retry_flag(p.enabled);
  const http_server_info server{host, port, "/", p.host, p.port, 0, 0};
  const http_credentials credentials{nullptr, nullptr, p.user, p.password};
  // The receive size works both ways: it goes in as the capacity of recv_buf and is read back
  // below as the number of bytes received.
  http_body_info info{body_size, body, nullptr, nullptr, recv_size, recv_buf};
  const int result = http_request_perform(HTTP_OP_POST, &server, &credentials, &info, nullptr,
                                          timeout_s, nullptr, nullptr);
  // Filled in after a failed request too, so callers must look at the result before they use the
  // count.
  if (received) *received = info.receive_size;
  return static_cast<u32>(result);
}

}  // namespace

u32 HttpPost(const char *host, u32 port, const void *body, u64 body_size, void *recv_buf,
             u64 recv_size, u64 *received) {
  return post(host, port, body, body_size, recv_buf, recv_size, received, kPostTimeoutSeconds);
}

u32 HttpPostEx(const char *host, u32 port, const void *body, u64 body_size, void *recv_buf,
               u64 recv_size, u64 *received, int timeout_s) {
  return post(host, port, body, body_size, recv_buf, recv_size, received, timeout_s);
}

// The return value only tells whether the thread had an instance. How the upload went is told
// through out, so a failed upload still returns SVC_OK.
u32 SubmitMultipart(const char *target, u32 port, const char *url, void *parts, u32 count,
                    void *answer_buf, u64 answer_size, u64 *received, u32 add_check_part, u32 *out,
                    int mode) {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  u32 outcome;
  // This target goes to the host's client slot and uses neither port, url nor the proxy. With the
  // slot unset the outcome is kNoManagementClient. A null target takes the upload branch.
  if (target && StrICmp(target, "zal") == 0) {
    const auto client = zorvs_zalcl_brume_send_multi_part;
    outcome = client ? static_cast<u32>(client(parts, count, answer_buf, answer_size, received,
                                               add_check_part, mode == kClientMode))
                     : kNoManagementClient;
  } else {
    const EngineProxyCopy proxy(instance);
    const EngineProxySettings &p = proxy.get();
    auto *records = static_cast<upload_part *>(parts);
    outcome = engine_upload_multipart(target, port, url, records, count, answer_buf, answer_size,
                                      received, add_check_part, p.host, p.port, p.user, p.password,
                                      0, nullptr, nullptr);
    // The direct attempt needs a failure, a configured proxy host and the flag. With a host set
    // and the flag 0, the first outcome stands. The second outcome replaces the first.
    if (outcome != UPLOAD_OK && p.host[0] && p.enabled) {
      outcome = engine_upload_multipart(target, port, url, records, count, answer_buf, answer_size,
                                        received, add_check_part, nullptr, 0, nullptr, nullptr, 0,
                                        nullptr, nullptr);
    }
  }
  if (out) *out = outcome;
  return SVC_OK;
}

}  // namespace instance_service
