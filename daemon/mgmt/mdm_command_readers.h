// The typed readers of a management command's keys. Each tells whether the
// key held a value of its kind; otherwise the output is the kind's empty
// value (empty text, no bytes, 0, no elements).
#pragma once

#include <string>
#include <vector>

#include "daemon/mgmt/plist/plist_node.h"
#include "platform/types.h"

bool mdm_read_string(const PListDict &command, const char *key, std::string *out);
// The bytes of either data form, base64-held ones decoded.
bool mdm_read_data(const PListDict &command, const char *key, std::string *out);
bool mdm_read_i64(const PListDict &command, const char *key, i64 *out);
// An integer outside 0 .. 2^32-1 reads as absent.
bool mdm_read_u32(const PListDict &command, const char *key, u32 *out);
// The string elements of an array, other elements skipped; a value of
// another kind reads as absent.
bool mdm_read_string_array(const PListDict &command, const char *key,
                           std::vector<std::string> *out);
