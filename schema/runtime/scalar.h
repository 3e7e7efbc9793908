// The integer and boolean scalar kinds. Members may sit at any byte of a
// packed structure, so they are only ever touched through byte copies.
#pragma once

#include "schema/runtime/engine.h"

int schema_write_integer(const SchemaType *type, json_t **out, const void *value);
int schema_read_integer(const SchemaType *type, json_t **in, void *out);
int schema_write_bool(json_t **out, const void *value);
int schema_read_bool(json_t **in, void *out);
// A scalar owns nothing; the release only checks its arguments.
int schema_release_scalar(void *ctx, void *obj);
