// Reading, writing and freeing the scan-cache settings record.
#include "scache/settings.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Integers outside int range are refused rather than cut to another value.
bool to_int(json_int_t value, int *out) {
  if (value < INT_MIN || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

scache_settings *scache_settings_from_json(json_t *object) {
  if (!object) return nullptr;
  json_int_t syslog_class, cache_entries, port, loglevel;
  json_t *enabled = nullptr, *key = nullptr;
  if (json_unpack(object, "{s:o, s:I, s:I, s:I, s:o, s:I}", "enabled", &enabled,
                  "syslog_class", &syslog_class, "cache_entries", &cache_entries, "port", &port,
                  "hmac_key", &key, "loglevel", &loglevel) != 0)
    return nullptr;
  // A flag as the settings store it: a boolean, or an integer (not 0: on).
  if (!json_is_boolean(enabled) && !json_is_integer(enabled)) return nullptr;
  // A key with a NUL inside would silently become a shorter key.
  if (!json_is_string(key) || strlen(json_string_value(key)) != json_string_length(key))
    return nullptr;
  scache_settings parsed{};
  parsed.enabled = json_is_true(enabled) || json_integer_value(enabled) != 0;
  if (!to_int(syslog_class, &parsed.syslog_class) ||
      !to_int(cache_entries, &parsed.cache_entries) || !to_int(port, &parsed.port) ||
      !to_int(loglevel, &parsed.loglevel))
    return nullptr;
  auto *settings = static_cast<scache_settings *>(malloc(sizeof(scache_settings)));
  if (!settings) return nullptr;
  *settings = parsed;
  settings->hmac_key = strdup(json_string_value(key));
  if (!settings->hmac_key) {
    free(settings);
    return nullptr;
  }
  return settings;
}

json_t *scache_settings_to_json(const scache_settings *settings) {
  if (!settings || !settings->hmac_key) return nullptr;
  return json_pack("{s:i, s:i, s:i, s:i, s:s, s:i}", "enabled", settings->enabled,
                   "syslog_class", settings->syslog_class, "cache_entries",
                   settings->cache_entries, "port", settings->port, "hmac_key",
                   settings->hmac_key, "loglevel", settings->loglevel);
}

void scache_settings_free(scache_settings *settings) {
  if (!settings) return;
  if (settings->hmac_key) {
    explicit_bzero(settings->hmac_key, strlen(settings->hmac_key));
    free(settings->hmac_key);
  }
  free(settings);
}
