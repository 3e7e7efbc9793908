// The rows of an antispam log record (log type 5), a layout of our own:
// one row of four columns, UTF-16LE like every rows table, in the order of
// the log's header text "Time=0,Sender=1,Recipient=2,Subject=3,Verdict=4"
// (the time is the record's own, not a column):
//   1 the senders, 2 the recipients, 3 the subject: the record's texts,
//     empty when absent;
//   4 the verdict: "spam, score <n>" (action 1), "no spam, score <n>"
//     (action 4), "not rated" (no verdict word was read).
// The body is a 60-byte header (u32 total length; u16 score at 8, action
// at 10; u32 offsets of the sender, recipient and subject texts at 32, 36
// and 40, 0 when absent) followed by the texts, each UTF-16LE with a zero
// unit. Records come from the disk log: every offset is checked against the
// body's length and a text without its zero unit inside the body is
// refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

constexpr uint32_t kSpamLogType = 5;

// The four column texts (UTF-8) -> false when the body is malformed.
bool spam_rows_fields(const uint8_t *body, size_t length, std::vector<std::string> *fields);
