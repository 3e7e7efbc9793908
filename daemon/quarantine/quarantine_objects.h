// The process scanner's quarantine as the upload reaches it: an object's
// bytes, and the engine's answer to an information request.
#pragma once

#include "platform/types.h"

class CStream;

// Writes the object's bytes into out (the engine opens and closes it),
// looking in dir when given: 0 or the engine's result, which is also the
// thread's last error.
u32 quar_object_read(u32 id_low, u32 id_high, CStream *out, const char *dir);
// The engine's answer to an information request (request 4065) of length
// bytes: 0 or the engine's result (7015 when it offers no such request,
// 7009 or 6003 when answer is too small), also the thread's last error.
u32 quar_object_query(const char *request, u32 length, void *answer, u32 answer_size);
