// Building the antispam log record of one mail: the verdict from the scan
// result text, the addresses and subject from a header-only parse.
#include "daemon/protect/mail/antispam/spam_log_record.h"

#include <cstring>
#include <initializer_list>

#include "daemon/protect/mail/antispam/as_engine.h"
#include "daemon/protect/mail/antispam/as_result.h"
#include "platform/charset.h"
#include "platform/event_log.h"
#include "platform/str.h"

namespace {

// Turns a scan-result text and a mail file into one log record. The verdict fields are written
// into the header first; if the mail opened, a parse that stops after the top-level headers
// supplies senders, recipients and subject, which are appended as UTF-16 with their offsets stored
// in the header. The total length is set last. An AS_result thrown on the way is caught and
// logged, and what was already filled remains.
constexpr size_t kAddressBudget = 2047;
// One byte more than the address budget, for the terminating zero.
constexpr size_t kAddressText = 2048;
constexpr size_t kUtf16Units = 1024;
constexpr size_t kSubjectBytes = 4096;

// Ids by which the parser knows header fields, used both to raise their parse level and to look
// them up.
enum : u8 {
  kFieldFrom = 4,
  kFieldTo = 7,
  kFieldCc = 8,
  kFieldBcc = 9,
  kFieldSubject = 12,
  kFieldDeliveredTo = 31,
  kFieldOriginalTo = 32,
  kFieldEnvelopeTo = 33,
  kFieldContentType = 35,
};

enum : u32 {
  kEventHeaderDone = 2,
  kEventPartHeader = 9,
  kEventFirstThreshold = 15,
};

void debug_result(u32 result) {
  if (log_zorvs_s.class_mask & EVENT_CLASS_DEBUG)
    event_log_printf(5, EVENT_CLASS_DEBUG, "debug", "asResult = %d\n", static_cast<int>(result));
}

// Must run before Allocate and Parse, which work with these settings. Only the fields the record
// needs get a raised level, plus Content-Type.
void configure(AsMailParser *parser) {
  parser->read_chunk = 4096;
  parser->first_threshold = 16384;
  parser->max_body_line = 0;
  parser->max_header_line = 512;
  parser->arena_chunk = 2048;
  parser->user_value = 0;
  parser->RaiseLevel(kFieldSubject, 5, 0);
  for (u8 id : {kFieldTo, kFieldFrom, kFieldCc, kFieldBcc, kFieldDeliveredTo, kFieldOriginalTo,
                kFieldEnvelopeTo})
    parser->RaiseLevel(id, 4, 4);
  if (parser->user_value == 0) parser->RaiseLevel(kFieldContentType, 2, 0);
}

// The ids table decides which header fields count. When they hold no address the text is empty, so
// nothing is appended and the offset is 0.
u32 append_addresses(SpamLogRecord *record, const AsMailParser *parser, const u8 *ids) {
  AsAddrList list(false, false, false);
  list.AddFromMail(parser, ids, 0);
  char text[kAddressText];
  format_address_list(&list, text);
  return record_append_text(record, text);
}

u32 append_subject(SpamLogRecord *record, const AsMailParser *parser) {
  AsHeaderSection *header = parser->root ? parser->root->header : nullptr;
  AsHeaderField *field = header ? FindHeader(header, kFieldSubject) : nullptr;
  if (!field) return 0;
  const AsRange value = FieldValue(field);
  if (!value.start) return 0;
  char text[kSubjectBytes];
  size_t n = static_cast<size_t>(value.end - value.start);
  // Leaves room for the zero byte: at most 4095 bytes are copied, since the range itself is not
  // terminated.
  if (n > sizeof text - 1) n = sizeof text - 1;
  memcpy(text, value.start, n);
  text[n] = '\0';
  return record_append_text(record, text);
}

// Parses the mail's headers and appends its texts to the record.
void append_mail_texts(SpamLogRecord *record, AsDataContainer *mail) {
  AsMailParser parser;
  configure(&parser);
  try {
    if (parser.Allocate(5120, 2048) == 0) {
      // The engine was handed this same container before, so the parse must not rely on where
      // reading left off.
      mail->Seek(0);
      const int result = parser.Parse(mail, antispam_parse_stop);
      // 1 is what antispam_parse_stop returns to end the parse, and a short mail may simply run
      // out of data; both are normal ends and are not logged.
      if (result != 1 && result != AS_END_OF_DATA) debug_result(static_cast<u32>(result));
      mail->Close();
      const u32 senders = append_addresses(record, &parser, AsAddrList::m_allSenderAddressesTable);
      const u32 recipients =
          append_addresses(record, &parser, AsAddrList::m_allRecipientAddressesTable);
      const u32 subject = append_subject(record, &parser);
      // The header pointer is taken after the last append, so no pointer into the record is held
      // while it grows.
      _SPAM_LOG_RECORD_HEADER *header = record->Header();
      header->senders = senders;
      header->recipients = recipients;
      header->subject = subject;
    }
    parser.Release();
    parser.ReleaseAndCheck();
  } catch (const AS_result &failure) {
    debug_result(failure.code());
  }
  // Reached on failure too, so the mail is closed even when Allocate fails or an AS_result is
  // thrown.
  mail->Close();
}

}  // namespace

int antispam_parse_stop(AsMailEvent *event) {
  switch (event->code) {
    case kEventHeaderDone: {
      const auto *message = static_cast<const AsMessage *>(event->node);
      return event->parser->user_value != 0 || (message && message->header) ? 1 : 0;
    }
    case kEventPartHeader: {
      const auto *part = static_cast<const AsPart *>(event->node);
      // Stopping here keeps a part's own To or Subject from being read as the mail's.
      return part && part->type == AS_NODE_PART && part->header ? 1 : 0;
    }
    case kEventFirstThreshold:
      return 1;
    default:
      return 0;
  }
}

u32 record_append_utf16(SpamLogRecord *record, const u16 *text) {
  // The length is in bytes and counts the zero unit: "Offer" takes 6 units, 12 bytes. Texts lie
  // behind the 60-byte header, so 0 is free to mean absent.
  const long at = record->Append(text, (Utf16Len(text) + 1) * sizeof(u16));
  return at > 0 ? static_cast<u32>(at) : 0;
}

u32 record_append_text(SpamLogRecord *record, const char *text) {
  u16 wide[kUtf16Units];
  StrToUtf16(text, wide, kUtf16Units);
  return wide[0] ? record_append_utf16(record, wide) : 0;
}

void format_address_list(AsAddrList *list, char *out) {
  size_t budget = kAddressBudget;
  size_t length = 0;
  size_t written = 0;
  const u32 count = list->Count();
  for (u32 i = 0; i < count; i++) {
    const AsAddr *address = list->Get(i);
    if (!address) continue;
    const AsRange local = address->LocalRange();
    char domain_text[256];
    // The list holds domains with their labels reversed, "example.a" for "a.example", so they are
    // turned back before printing.
    const AsRange domain =
        ReverseLabels(address->DomainRange(), domain_text, domain_text + sizeof domain_text);
    const size_t local_length = static_cast<size_t>(local.end - local.start);
    const size_t domain_length = static_cast<size_t>(domain.end - domain.start);
    if (local_length == 0 || domain_length == 0) continue;
    // Reserves slightly more than is used: 2 where only the @ is written, and a separator for any
    // index above 0, even if nothing has been written yet. With a 240-byte local part and a 9-byte
    // domain, a first entry needs 251 and takes 250; a later one needs 253 and takes 252.
    const size_t needed = local_length + domain_length + 2 + (i > 0 ? 2 : 0);
    if (budget < needed) continue;
    if (written > 0) {
      memcpy(out + length, ", ", 2);
      length += 2;
      budget -= 2;
    }
    memcpy(out + length, local.start, local_length);
    length += local_length;
    out[length++] = '@';
    memcpy(out + length, domain.start, domain_length);
    length += domain_length;
    budget -= local_length + domain_length + 1;
    written++;
  }
  out[length] = '\0';
}

void antispam_build_record(SpamLogRecord *record, const char *path, const char *text) {
  if (!text || !*text) return;
  try {
    AsEngine_ZORV engine;
    AsVerdict verdict;
    verdict.engine_kind = engine.GetKind();
    AsDataContainer_QorFile mail;
    const bool opened = path && mail.Open(path, false, false, false);
    verdict.container = opened ? &mail : nullptr;
    engine.EvaluateContainer(&verdict);
    // Runs after EvaluateContainer on the same verdict, so what it reads from the text is what the
    // header receives.
    AsEngine_ZORV::ReadVerdictHeaders(text, &verdict);

    _SPAM_LOG_RECORD_HEADER *header = record->Header();
    if (!header) return;
    // Without a recognised verdict word the score is dropped too: "R=MAYBE; S=10" gives action 0,
    // score 0 and mark 0x8000.
    const bool rated = verdict.verdict != AS_VERDICT_NONE;
    header->score = rated ? verdict.score : 0;
    header->action = !rated                                ? SPAM_ACTION_NONE
                     : verdict.verdict == AS_VERDICT_SPAM ? SPAM_ACTION_SPAM
                                                          : SPAM_ACTION_ACCEPTED;
    header->engine_kind = engine.GetKind() == kAsEngineKindZorv ? kAsEngineKindZorv : 0;
    header->spam_mark = verdict.verdict == AS_VERDICT_SPAM ? SPAM_MARK_SPAM : SPAM_MARK_OTHER;
    if (opened) append_mail_texts(record, &mail);
  } catch (const AS_result &failure) {
    debug_result(failure.code());
  }
  // Outside the try block, so the length also covers a record left partly filled by a failure.
  if (_SPAM_LOG_RECORD_HEADER *header = record->Header())
    header->total_length = static_cast<u32>(record->Length());
}
