// The version check before its exchange exists: it fails, so request 42
// answers without version data.
#include "daemon/update/version_check.h"

#include <cstdlib>

namespace {
constexpr int kFailed = 5000;
}

int version_check_request(version_check_result **, const ProxyInfo *) { return kFailed; }

void version_check_result_free(version_check_result *result) {
  if (!result) return;
  free(result->version);
  free(result->download_link);
  free(result->size_text);
  free(result->changelog);
  free(result);
}
