// Asking the product's version service whether a newer version exists.
#pragma once

#include "platform/types.h"

struct ProxyInfo;

struct version_check_result {
  u8 newer;  // 1 when the service knows a higher version
  char *version;
  char *download_link;
  char *size_text;
  char *changelog;  // null when the reply had none
};

// 0 with a new result in *out (when out is given), or a product error code
// and no result.
int version_check_request(version_check_result **out, const ProxyInfo *proxy);
// Null is ignored.
void version_check_result_free(version_check_result *result);
