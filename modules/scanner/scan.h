// Scanning an engine object and answering queries about what it found.
#pragma once

#include "modules/scanner/records.h"

// 4002: reads the object's stream (SCANNER_ID_STREAM) through the host's
// stream services, every byte, and stores the result values on the object.
uint32_t scanner_scan(Object *object, HostCallback host);

// 4033: fills buffer (size bytes) with the object's detection records:
// word 0 the size needed, word 3 the record count, from word 4 the record
// offsets; a record is {code, then the offsets from the record of four
// UTF-16 texts: object name, threat, action, information}. 7009 when the
// buffer is too small (word 0 still set when it holds one), 7000 for an
// unknown selector.
uint32_t scanner_query(Object *object, uint32_t selector, void *buffer, uint64_t size);
