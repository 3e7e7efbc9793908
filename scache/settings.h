// The scan-cache settings record ("plugins.scache") and its JSON form. The
// program keeps the current record in scache_cfg and replaces it whole on
// every change; the console reads and writes the same record.
#pragma once

#include <jansson.h>

struct scache_settings {
  int enabled;
  int syslog_class;
  int cache_entries;
  int port;
  char *hmac_key;  // owned; wiped before it is freed
  int loglevel;
};

// A new record from an object holding all six members, the five numbers as
// JSON integers within int range and "hmac_key" as a string without NUL
// characters (other members are ignored); NULL otherwise.
scache_settings *scache_settings_from_json(json_t *object);
// A new JSON object with the six members; NULL for NULL or on failure.
json_t *scache_settings_to_json(const scache_settings *settings);
// Frees the record and its key; NULL is ignored.
void scache_settings_free(scache_settings *settings);
