// The services engine modules call through api_callback that act for the
// calling thread's engine instance: host notifications that ask the engine
// about an object, system and quarantine information, module contexts, the
// instance's locks, guarded delivery calls, the translator, HTTP posts and
// form uploads. Without an instance on the thread they answer 8000 (the
// guarded calls 7015).
#pragma once

#include "engine/host/engine_instance.h"

// Installs these services into the dispatcher; done once, when the first
// instance creates the thread key.
void engine_host_services_install();

namespace instance_service {

// notify_services.cpp
u32 ReportThreat(u32 code, u32 flags, const u16 *text, u64 object);
u32 ShowAlert(void *object, u64 a, u64 b, u64 c, u64 d);
u32 ReportEvent(u32 code, u32 ignored, const u16 *text, u64 object);

// info_services.cpp
u32 GetSystemInfo(void *dst, u64 *size);
u32 GetQuarantineInfo(u32 code, void *dst, u64 *count);
u32 GetQuarantineInfoForUuid(const void *uuid, void *out);
u32 GetCredentialsDigest(void *dst, u64 size, u64 *needed);

// instance_services.cpp
u32 ModuleContextAcquire(u32 kind, int version, EngineContext **ctx, void **op_entry);
u32 ModuleContextRelease(EngineContext *ctx);
u32 DatabaseContextAcquire(int version, EngineContext **ctx, void **op_entry);
u32 DatabaseContextRelease(EngineContext *ctx);
u32 InstanceOp4071(u64 a, u32 b, u64 c, u32 d, u64 e);
u32 InstanceOp11003(u64 a, u32 b, void *c, u32 *d, u64 *e, u64 f);
u32 InstanceOp11005(u64 a, u64 b, u64 c, u32 d);
u32 InstanceOp11006(void *a, u64 b, u32 c);
u32 InstanceLock();
u32 InstanceUnlock();
u32 InstanceNotify();
u32 TranslatorOp18001(u32 a, u64 b, u64 c);
u32 TranslatorOp18002(u32 a, u64 b, void **text);
u32 TranslatorOp18017(u32 a, u32 b, u32 c, const void *d);

// post_services.cpp
u32 HttpPost(const char *host, u32 port, const void *body, u64 body_size, void *recv_buf,
             u64 recv_size, u64 *received);
u32 HttpPostEx(const char *host, u32 port, const void *body, u64 body_size, void *recv_buf,
               u64 recv_size, u64 *received, int timeout_s);
u32 SubmitMultipart(const char *target, u32 port, const char *url, void *parts, u32 count,
                    void *answer_buf, u64 answer_size, u64 *received, u32 add_check_part, u32 *out,
                    int mode);

}  // namespace instance_service
