// Result codes the engine-module services answer with. Codes that pass
// through from the file layer or the streams keep their own values.
#pragma once

#include "platform/types.h"

enum : u32 {
  SVC_OK = 0,
  SVC_EXISTS = 3000,
  SVC_NOT_EXISTS = 3001,
  SVC_CONTEXT_GONE = 3101,
  SVC_FAILED = 5000,
  SVC_ENGINE_EXCEPTION = 5001,
  SVC_MODULE_NOT_LOADED = 6002,
  SVC_NOT_SUPPORTED = 7000,
  SVC_NO_MEMORY = 7002,
  SVC_READ_FAILED = 7004,
  SVC_WRITE_FAILED = 7005,
  SVC_SEEK_FAILED = 7008,
  SVC_BUFFER_TOO_SMALL = 7009,
  SVC_INVALID_ARG = 7010,
  SVC_BUSY = 7013,
  SVC_NOT_INITIALISED = 7015,
  SVC_CALLBACK_FAILED = 7022,
  SVC_NO_INSTANCE = 8000,
  SVC_STREAM_READ_FAILED = 9001,
  SVC_STREAM_WRITE_FAILED = 9002,
};

// The file layer's last error of the calling thread as a service result.
u32 svc_mapped_lasterr();
