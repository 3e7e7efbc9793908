// The rows of an event record as people read them: for a parameter record a
// row ("Event", the event id in hexadecimal) and one row per named argument,
// for a text record one row ("Message", the text). Records come from other
// processes: every offset and string is checked against the record's length.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

using EventRows = std::vector<std::pair<std::string, std::string>>;

// The rows (label, value; UTF-8) of the record -> false when it is malformed.
bool event_rows(const uint8_t *record, size_t length, EventRows *rows);

// The rows as the table block the event log reads (layout in
// platform/disklog_render.h): labels and values UTF-16LE.
std::string event_rows_table(const EventRows &rows);

// The rows as text lines "label: value\n" (a row without a label shows its
// value alone), UTF-8, terminated.
std::string event_rows_text(const EventRows &rows);
