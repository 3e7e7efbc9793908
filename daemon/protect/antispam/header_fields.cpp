// Header sections of the mail parser: the field table, the per-field
// levels, the token scanner that canonicalises structured values in place,
// and the handlers that extract the MIME description of an entity.
#include <cstring>

#include "daemon/protect/antispam/as_result.h"
#include "daemon/protect/antispam/mail_parser.h"
#include "platform/crc16.h"

namespace {

// Content-Type and Content-Disposition handlers see each token as it is scanned, while the
// encoding, version and Received handlers work on the finished value. kAddress has no handler
// function: such fields are only canonicalised.
enum Handler : u8 { kNone, kAddress, kReceived, kMimeVersion, kContentType, kEncoding, kDisposition };

// structured chooses between token-wise canonicalisation and plain unfolding. handler is consulted
// for structured fields only.
struct FieldInfo {
  const char *name;
  bool structured;
  Handler handler;
};

// The position is the field id, which also indexes levels and the seen_ bits and is compared with
// the MIME range below, so entries cannot be moved freely. Entry 0 stands for any name not in the
// table.
const FieldInfo kFields[AS_FIELD_IDS] = {
    {"", false, kNone},
    {"Return-Path", true, kAddress},
    {"Received", true, kReceived},
    {"Date", true, kNone},
    {"From", true, kAddress},
    {"Sender", true, kAddress},
    {"Reply-To", true, kAddress},
    {"To", true, kAddress},
    {"Cc", true, kAddress},
    {"Bcc", true, kAddress},
    {"Message-ID", true, kNone},
    {"In-Reply-To", true, kNone},
    {"Subject", false, kNone},
    {"Resent-Date", true, kNone},
    {"Resent-From", true, kAddress},
    {"Resent-Sender", true, kAddress},
    {"Resent-To", true, kAddress},
    {"Resent-Cc", true, kAddress},
    {"Resent-Bcc", true, kAddress},
    {"Resent-Message-ID", true, kNone},
    {"References", true, kNone},
    {"Comments", false, kNone},
    {"Keywords", true, kNone},
    {"Resent-Reply-To", true, kAddress},
    {"Encrypted", true, kNone},
    {"Disposition-Notification-To", true, kAddress},
    {"Disposition-Notification-Options", true, kNone},
    {"Accept-Language", true, kNone},
    {"X-ZORV-AntiSpam", false, kNone},
    {"X-ZorvScannerBuild", false, kNone},
    {"X-ZorvResult", false, kNone},
    {"Delivered-To", true, kAddress},
    {"X-Original-To", true, kAddress},
    {"X-Envelope-To", true, kAddress},
    {"MIME-Version", true, kMimeVersion},
    {"Content-Type", true, kContentType},
    {"Content-Transfer-Encoding", true, kEncoding},
    {"Content-ID", true, kNone},
    {"Content-Description", false, kNone},
    {"Content-Location", true, kNone},
    {"Content-Base", true, kNone},
    {"Content-features", true, kNone},
    {"Content-Disposition", true, kDisposition},
    {"Content-Language", true, kNone},
    {"Content-alternative", true, kNone},
    {"Content-MD5", false, kNone},
    {"Content-Duration", true, kNone},
};

// Positions are stored in the low three bits of content_type, so there is no room for a ninth
// name. Parameter relies on multipart being 7.
const char *const kMajorTypes[] = {"unknown", "text", "image", "audio", "video",
                                   "application", "message", "multipart"};
// Positions go into the upper five bits of content_type, which leaves room up to 31.
const char *const kSubtypes[] = {"unknown", "plain", "html", "jpeg", "gif", "basic",
                                 "mpeg", "octet-stream", "postscript", "ms-tnef",
                                 "rfc822", "partial", "external-body", "mixed",
                                 "alternative", "parallel", "digest", "related"};
// Parameter tests 1 and 3 by number. charset is recognised, but its value is not kept.
const char *const kParameters[] = {"", "boundary", "charset", "name"};
// Positions go into the top three bits of mime_info, so 7 is the highest that fits.
const char *const kEncodings[] = {"", "7bit", "8bit", "binary", "quoted-printable", "base64"};

// Content-Type to Content-Duration in kFields; these ids are scanned with the MIME specials.
constexpr u8 kFirstMimeField = 35, kLastMimeField = 46;

// Case-insensitive over ASCII letters, compared as signed bytes.
int CompareNoCase(const char *a, const char *b, size_t n) {
  // There is no stop at a zero byte, so both texts must have n readable bytes.
  for (size_t i = 0; i < n; i++) {
    signed char x = static_cast<signed char>(a[i] >= 'a' && a[i] <= 'z' ? a[i] - 32 : a[i]);
    signed char y = static_cast<signed char>(b[i] >= 'a' && b[i] <= 'z' ? b[i] - 32 : b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Index of the whole-token match in names[1..count-1], else 0.
u8 Lookup(const char *const *names, size_t count, const char *text, size_t n) {
  // The length is compared first, which keeps the comparison inside the name and rejects mere
  // prefixes. Entry 0 is skipped because 0 already means no match.
  for (size_t i = 1; i < count; i++)
    if (strlen(names[i]) == n && CompareNoCase(names[i], text, n) == 0) return static_cast<u8>(i);
  return 0;
}

struct SpecialSet {
  bool special[256] = {};
  explicit SpecialSet(const char *chars) {
    // Without the cast, a byte above 127 would be a negative index where char is signed. The zero
    // byte is not marked, so it counts as part of an atom.
    for (const char *c = chars; *c; c++) special[static_cast<u8>(*c)] = true;
  }
};

// The sets decide where atoms end. "text/html" is one atom under the mail set but three tokens
// under the MIME set, while a dot splits atoms only under the mail set.
const SpecialSet kRfc822Specials("\t\n\r \"()<>@,;:\\.[]");
const SpecialSet kMimeSpecials("\t\n\r \"()<>@,;:\\/[]?=");

// kStart and kEnd also reach the handlers as calls before the first and after the last token.
// kUnterminated does not, as Structured turns it into kEnd.
enum TokenKind : u8 {
  kEnd = 0, kStart = 1, kUnterminated = 2, kAtom = 3, kQuoted = 4, kAngle = 5,
  kDomainLiteral = 6, kComment = 7, kWhite = 8, kSpecial = 9,
};

}  // namespace

// The parser's header side; a friend so that it can reach the arena.
class AsHeaderReader {
 public:
  // in reads and out writes in the same buffer. Copying only drops characters, so out cannot
  // overtake in, and the last token's text is the range from token to out.
  struct Context {
    AsMailParser *parser;
    char *in, *end, *token, *out;
    u8 kind;
    const SpecialSet *specials;
    // Set again before each token; a handler clears it to keep the comment it was just shown.
    bool drop_comment;
    bool first;
    u8 level;
    AsHeaderField *field;  // the field's flags, also before a node exists
    AsHeaderSection *section;
    // Position in the grammar, numbered separately by each handler that uses it.
    int state;
    // Set at kStart when an earlier field of the section already supplied this information, so the
    // first complete field wins.
    bool blocked;
    u8 major, subtype, parameter;
  };

  // Marked on the field and on the whole parser, so the problem stays known even if the field gets
  // no node.
  static void SyntaxProblem(Context *ctx) {
    ctx->field->field_flags |= 0x10;
    ctx->parser->header_flags |= 0x10;
  }

  // Copies one token from in to out; returns its kind.
  static u8 NextToken(Context *ctx) {
    ctx->token = ctx->out;
    if (ctx->in >= ctx->end) return kEnd;
    char c = *ctx->in;
    auto put = [ctx](char ch) { *ctx->out++ = ch; };
    // True means the character was dealt with and the caller goes on to the next. An escaped quote
    // or bracket is therefore copied without its backslash and cannot end the token: "a\"b" is one
    // string.
    auto escaped_or_break = [ctx, &put](char ch) {
      // Inside quoted strings, comments and domain literals.
      if (ch == '\r' || ch == '\n') {
        // Line breaks are dropped, so a folded value joins up.
        ctx->in++;
        return true;
      }
      if (ch != '\\') return false;
      ctx->in++;
      if (ctx->in >= ctx->end) return true;
      char next = *ctx->in++;
      // An escaped line break or zero byte marks the field. The zero byte is still copied, the
      // line break is not.
      if (next == '\r' || next == '\n' || next == '\0') {
        ctx->field->field_flags |= 0x08;
        ctx->parser->header_flags |= 0x08;
      }
      if (next != '\r' && next != '\n') put(next);
      return true;
    };
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // The first character is copied whatever it is, since Structured replaces the whole run by
      // one space.
      put(*ctx->in++);
      while (ctx->in < ctx->end && (*ctx->in == ' ' || *ctx->in == '\t' || *ctx->in == '\r' ||
                                    *ctx->in == '\n')) {
        char ch = *ctx->in++;
        if (ch == ' ' || ch == '\t') put(ch);
      }
      return kWhite;
    }
    if (!ctx->specials->special[static_cast<u8>(c)]) {
      while (ctx->in < ctx->end && !ctx->specials->special[static_cast<u8>(*ctx->in)])
        put(*ctx->in++);
      return kAtom;
    }
    if (c == '"' || c == '(' || c == '[') {
      put(*ctx->in++);
      // Only comments nest: "(a (b) c)" ends at the second closing parenthesis.
      int depth = 1;
      while (ctx->in < ctx->end) {
        char ch = *ctx->in;
        if (escaped_or_break(ch)) continue;
        ctx->in++;
        put(ch);
        if (c == '"' && ch == '"') return kQuoted;
        if (c == '[' && ch == ']') return kDomainLiteral;
        if (c == '(' && ch == '(') depth++;
        if (c == '(' && ch == ')' && --depth == 0) return kComment;
      }
      // A missing bracket is tolerated, but an open quote or comment makes the caller end the
      // field.
      return c == '[' ? kDomainLiteral : kUnterminated;
    }
    // Text in angle brackets is one token without escapes, and a missing '>' just ends it with the
    // value.
    if (c == '<') {
      put(*ctx->in++);
      while (ctx->in < ctx->end) {
        char ch = *ctx->in++;
        if (ch == '\r' || ch == '\n') continue;
        put(ch);
        if (ch == '>') break;
      }
      return kAngle;
    }
    put(*ctx->in++);
    return kSpecial;
  }

  // Copies a parameter value into the arena (quotes and trailing blanks off).
  static AsRange CopyValue(Context *ctx) {
    const char *start = ctx->token, *end = ctx->out;
    // The quotes come off before the trailing blanks, so "a b " in quotes gives a b without the
    // last blank.
    if (ctx->kind == kQuoted) {
      start++;
      if (end > start && end[-1] == '"') end--;
    }
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) end--;
    char *copy = ctx->parser->ArenaCopy(start, static_cast<size_t>(end - start));
    return {copy, copy + (end - start)};
  }

  // States: 1 type, 2 slash, 3 subtype, 4 semicolon, 5 parameter name, 6 equals sign, 7 value. For
  // text/html; name=x the states run 1, 2, 3, 4, 5, 6, 7 and back to 4, ready for the next
  // parameter.
  static void ContentType(Context *ctx) {
    AsHeaderSection *section = ctx->section;
    u8 kind = ctx->kind;
    if (kind == kStart) {
      ctx->blocked = section->mime_info & 0x04;
      ctx->state = 1;
      return;
    }
    if (ctx->blocked || kind == kWhite || kind == kComment) return;
    if (kind == kEnd) {
      // Past state 3 a subtype was read. A bare "text" stops in state 2 and is a syntax problem;
      // the 0x04 bit then stays clear, so a later Content-Type can still count.
      if (ctx->state > 3) {
        section->mime_info |= 0x04;
        // text/html is 1 | 2 << 3 = 17, and multipart/alternative is 7 | 14 << 3 = 119.
        section->content_type = static_cast<u8>(ctx->major | ctx->subtype << 3);
      } else {
        SyntaxProblem(ctx);
      }
      return;
    }
    size_t length = static_cast<size_t>(ctx->out - ctx->token);
    bool atom = kind == kAtom;
    char special = kind == kSpecial ? *ctx->token : 0;
    // States 1 to 4 skip unexpected tokens and wait. States 5 to 7 leave the switch instead and
    // give up the current parameter.
    switch (ctx->state) {
      case 1:
        if (atom) {
          ctx->major = Lookup(kMajorTypes, 8, ctx->token, length);
          ctx->state = 2;
        }
        return;
      case 2:
        if (special == '/') ctx->state = 3;
        return;
      case 3:
        if (atom) {
          ctx->subtype = Lookup(kSubtypes, 18, ctx->token, length);
          ctx->state = 4;
        }
        return;
      case 4:
        if (special == ';') ctx->state = 5;
        return;
      case 5:
        if (atom) {
          ctx->parameter = Lookup(kParameters, 4, ctx->token, length);
          ctx->state = 6;
          return;
        }
        break;
      case 6:
        if (special == '=') {
          ctx->state = 7;
          return;
        }
        break;
      case 7:
        if (atom || kind == kQuoted) {
          Parameter(ctx);
          ctx->state = 4;
          return;
        }
        break;
    }
    // Recovery after a broken parameter: a semicolon starts the next one at once, anything else
    // waits for a semicolon.
    ctx->state = special == ';' ? 5 : 4;
  }

  static void Parameter(Context *ctx) {
    AsHeaderSection *section = ctx->section;
    if (ctx->parameter == 1) {
      // A boundary means something only for multipart. On another type it just marks the message.
      if (ctx->major != 7) {
        ctx->parser->message_flags |= 0x08;
      } else if (!section->boundary_entry) {
        if (ctx->level >= 2) section->boundary = CopyValue(ctx);
        ctx->parser->PushBoundary(section->boundary.start, section->boundary.end, section);
      }
    } else if (ctx->parameter == 3 && !section->name.start && ctx->level >= 2) {
      // The first name parameter wins, and its text is copied only from level 2 up.
      section->name = CopyValue(ctx);
    }
  }

  // Same scheme as ContentType with fewer states: 1 disposition word, 2 semicolon, 3 parameter
  // name, 4 equals sign, 5 value.
  static void Disposition(Context *ctx) {
    AsHeaderSection *section = ctx->section;
    u8 kind = ctx->kind;
    if (kind == kStart) {
      ctx->blocked = section->mime_info & 0x10;
      ctx->state = 1;
      return;
    }
    if (ctx->blocked || kind == kWhite || kind == kComment) return;
    if (kind == kEnd) {
      // One atom is enough. An unknown word leaves disposition as it was but still counts as the
      // section's Content-Disposition.
      if (ctx->state < 2) SyntaxProblem(ctx);
      else section->mime_info |= 0x10;
      return;
    }
    size_t length = static_cast<size_t>(ctx->out - ctx->token);
    bool atom = kind == kAtom;
    char special = kind == kSpecial ? *ctx->token : 0;
    switch (ctx->state) {
      case 1:
        if (atom) {
          if (length == 6 && CompareNoCase(ctx->token, "inline", 6) == 0) section->disposition = 1;
          else if (length == 10 && CompareNoCase(ctx->token, "attachment", 10) == 0)
            section->disposition = 2;
          ctx->state = 2;
        }
        return;
      case 2:
        if (special == ';') ctx->state = 3;
        return;
      case 3:
        if (atom) {
          // Used as a flag here, not as an index: 1 for filename, 0 for other parameters, whose
          // values are read and ignored.
          ctx->parameter = length == 8 && CompareNoCase(ctx->token, "filename", 8) == 0;
          ctx->state = 4;
          return;
        }
        break;
      case 4:
        if (special == '=') {
          ctx->state = 5;
          return;
        }
        break;
      case 5:
        if (atom || kind == kQuoted) {
          if (ctx->parameter && !section->file_name.start && ctx->level >= 2)
            section->file_name = CopyValue(ctx);
          ctx->state = 2;
          return;
        }
        break;
    }
    ctx->state = special == ';' ? 3 : 2;
  }

  static void Encoding(Context *ctx, const char *value, const char *end) {
    AsHeaderSection *section = ctx->section;
    // The first Content-Transfer-Encoding of the section wins, even when its value was not
    // recognised.
    if (section->mime_info & 0x08) return;
    u8 number = Lookup(kEncodings, 6, value, static_cast<size_t>(end - value));
    // The low five bits are kept, the number goes on top and 0x08 records that the field was seen.
    // For base64 over 0x05 that is 0x05 | 0xA0 | 0x08 = 0xAD.
    section->mime_info = static_cast<u8>((section->mime_info & 0x1F) | number << 5 | 0x08);
  }

  static void MimeVersion(Context *ctx, const char *value, const char *end) {
    AsHeaderSection *section = ctx->section;
    // Only a message's own header counts, not that of a part, and only the first version field: 1
    // records "1.0" and 2 anything else.
    if (section->type != AS_NODE_MESSAGE_HEADER || (section->mime_info & 3)) return;
    // Only the first three characters are compared, so text after "1.0" is accepted.
    bool one = end - value >= 3 && CompareNoCase(value, "1.0", 3) == 0;
    section->mime_info |= one ? 1 : 2;
  }

  static void Received(Context *ctx, const char *value, const char *end) {
    AsMailParser *parser = ctx->parser;
    const AsMailNode *owner = ctx->section->parent;
    // Headers of messages nested in the mail are ignored; only the first five fields of the
    // outermost one are checksummed.
    bool top_level = owner && owner->type == AS_NODE_MESSAGE && !owner->parent;
    if (!top_level || parser->received_count >= 5) return;
    // The checksum covers the canonical value, so folding and runs of blanks do not change it.
    // Comments are part of it, because CallHandler keeps them for this field.
    parser->received_checksums[parser->received_count++] =
        crc16_update(value, static_cast<size_t>(end - value), 0);
  }

  static void CallHandler(Context *ctx, Handler handler) {
    if (handler == kContentType) ContentType(ctx);
    else if (handler == kDisposition) Disposition(ctx);
    else if (handler == kReceived && ctx->kind == kComment) ctx->drop_comment = false;
  }

  // Rewrites the structured value in place; returns its new end.
  static char *Structured(Context *ctx, Handler handler, char *value) {
    ctx->in = ctx->out = value;
    ctx->kind = kStart;
    CallHandler(ctx, handler);
    // Starting as if after white space drops leading blanks. " a (x)  b" becomes "a b": the
    // comment goes without clearing the flag, so the blanks behind it go too.
    bool after_white = true;
    for (;;) {
      ctx->drop_comment = true;
      u8 kind = NextToken(ctx);
      // The text already copied stays in the value, but scanning stops and the field is marked.
      if (kind == kUnterminated) {
        SyntaxProblem(ctx);
        kind = kEnd;
      }
      ctx->kind = kind;
      if (kind == kEnd) break;
      // The handler runs before blanks and comments are squeezed, while token to out still holds
      // the token's text.
      CallHandler(ctx, handler);
      if (kind == kWhite) {
        if (after_white) {
          ctx->out = ctx->token;
        } else {
          *ctx->token = ' ';
          ctx->out = ctx->token + 1;
          after_white = true;
        }
      } else if (kind == kComment && ctx->drop_comment) {
        ctx->out = ctx->token;
      } else {
        after_white = false;
      }
    }
    ctx->kind = kEnd;
    CallHandler(ctx, handler);
    char *end = ctx->out;
    // Runs were reduced to single spaces, so one step back is enough.
    if (end > value && end[-1] == ' ') end--;
    // These need the finished value, with comments and outer blanks already gone.
    if (handler == kEncoding) Encoding(ctx, value, end);
    else if (handler == kMimeVersion) MimeVersion(ctx, value, end);
    else if (handler == kReceived) Received(ctx, value, end);
    return end;
  }

  static char *Unstructured(char *value, char *end, u16 *leading) {
    // Moves the text to the front and only unfolds it; inner blanks, quotes and comments stay. "
    // Hi\r\n there " gives "Hi there" with 2 leading characters.
    char *in = value;
    while (in < end && (*in == ' ' || *in == '\t' || *in == '\r' || *in == '\n')) in++;
    *leading = static_cast<u16>(in - value);
    char *out = value;
    for (; in < end; in++)
      if (*in != '\r' && *in != '\n') *out++ = *in;
    while (out > value && (out[-1] == ' ' || out[-1] == '\t')) out--;
    return out;
  }
};

u32 AsMailParser::ReadField(AsHeaderSection *section, bool *dropped, AsHeaderField **stored) {
  // Goes round for lines without a colon and for fields whose level is too low to store. It
  // returns after one stored field or on the first nonzero code.
  for (;;) {
    u32 r = ReadLine(true);
    if (r) return r;
    if (LineEmpty(current_)) return AS_HEADER_END;
    char *text = reinterpret_cast<char *>(buffer_ + current_.start);
    char *text_end = reinterpret_cast<char *>(buffer_ + current_.end);
    if (current_.trailing_kind == 3) text_end -= 2;
    else if (current_.trailing_kind) text_end -= 1;
    // Flags are gathered here because the level, which decides whether a node is made, is known
    // only after the name was checked.
    AsHeaderField scratch = {};
    if (current_.truncated) {
      scratch.field_flags |= 0x01;
      header_flags |= 0x01;
    }
    char *colon = static_cast<char *>(memchr(text, ':', static_cast<size_t>(text_end - text)));
    if (!colon) {
      message_flags |= 0x10;
      if ((r = Consume())) return r;
      continue;
    }
    bool after_blank = false;
    size_t name_length = 0;
    for (char *c = text; c < colon; c++) {
      u8 ch = static_cast<u8>(*c);
      if (ch == ' ' || ch == '\t') {
        scratch.field_flags |= 0x02;
        header_flags |= 0x02;
        after_blank = true;
        continue;
      }
      if (ch < 33 || ch >= 127 || after_blank) {
        *c = '?';
        scratch.field_flags |= 0x04;
        header_flags |= 0x04;
      }
      name_length = static_cast<size_t>(c - text) + 1;
    }
    u8 id = 0;
    for (u8 i = 1; i < AS_FIELD_IDS; i++)
      if (strlen(kFields[i].name) == name_length &&
          CompareNoCase(kFields[i].name, text, name_length) == 0) {
        id = i;
        break;
      }
    // One bit for each id: 35 is bit 3 of byte 4. Unknown names share id 0, so only the first of
    // them in a section counts as first.
    bool first = !(seen_[id / 8] & (1 << (id % 8)));
    seen_[id / 8] |= static_cast<u8>(1 << (id % 8));
    // The low half is the level of the first occurrence, the high half that of repeats: 0x35 gives
    // 5, then 3. From 1 the value is processed, from 2 parameter texts are copied, from 3 a node
    // is made and from 5 the text is kept.
    u8 level = first ? levels[id] & 0x0F : levels[id] >> 4;
    char *value = colon + 1;
    char *value_end = text_end;
    if (level >= 1) {
      if (kFields[id].structured) {
        AsHeaderReader::Context ctx = {};
        ctx.parser = this;
        ctx.end = text_end;
        ctx.specials = id >= kFirstMimeField && id <= kLastMimeField ? &kMimeSpecials
                                                                      : &kRfc822Specials;
        ctx.first = first;
        ctx.level = level;
        ctx.field = &scratch;
        ctx.section = section;
        value_end = AsHeaderReader::Structured(&ctx, kFields[id].handler, value);
      } else {
        value_end = AsHeaderReader::Unstructured(value, text_end, &scratch.leading_white);
      }
    }
    // No node is made, but the handlers above have already put what they found into the section.
    if (level < 3) {
      *dropped = true;
      if ((r = Consume())) return r;
      continue;
    }
    auto *field = NewNode<AsHeaderField>(AS_NODE_FIELD, section);
    field->start = current_.start_offset;
    field->end = current_.end_offset;
    field->field_flags = scratch.field_flags;
    field->id = id;
    field->leading_white = scratch.leading_white;
    field->name_length = static_cast<u16>(name_length);
    field->value_offset = static_cast<u16>(value - text);
    field->flags = 0;
    if (level >= 5) {
      // One copy holds name, colon and rewritten value in a row, which is why name_length and
      // value_offset are enough to find the parts.
      field->text = ArenaCopy(text, static_cast<size_t>(value_end - text));
      field->text_end = field->text + (value_end - text);
      if (current_.truncated) field->flags |= AS_NODE_PARTIAL;
    } else {
      field->flags |= AS_NODE_PARTIAL;
    }
    if (field->flags & AS_NODE_PARTIAL) *dropped = true;
    *stored = field;
    // This may be nonzero although a field was stored, so the caller has to link the field before
    // looking at the code.
    return Consume();
  }
}

u32 AsMailParser::ParseHeader(AsHeaderSection **slot, u8 type, AsMailNode *owner) {
  u32 r = ReadLine(true);
  // Returns 0 with *slot untouched when there is no header: a delimiter, the end of the data or a
  // blank line comes first.
  if (r == AS_DELIMITER || r == AS_END_OF_DATA) return 0;
  if (r) return r;
  if (LineEmpty(current_)) return 0;
  auto *section = NewNode<AsHeaderSection>(type, owner);
  *slot = section;
  section->start = current_.start_offset;
  // First and repeated occurrences are counted within one section, not over the whole mail.
  memset(seen_, 0, sizeof seen_);
  bool dropped = false;
  AsHeaderField *last = nullptr;
  for (;;) {
    AsHeaderField *field = nullptr;
    r = ReadField(section, &dropped, &field);
    if (field) {
      if (last) last->next = field;
      else section->first_field = field;
      last = field;
    }
    if (r) break;
  }
  section->end = LineOffset();
  // Other codes go straight to the caller. The section is then already in *slot, but Finish has
  // not run on it.
  if (r != AS_HEADER_END && r != AS_DELIMITER && r != AS_END_OF_DATA) return r;
  Finish(section, dropped, r != AS_HEADER_END);
  // Records that the header stopped at a delimiter or the end of the data and not at a blank line.
  if (r != AS_HEADER_END) message_flags |= 4;
  return 0;
}

const char *MajorTypeName(unsigned n) { return n < 8 ? kMajorTypes[n] : "unknown"; }
// The five stored bits can hold up to 31, more than there are names, so the bound is needed.
const char *SubtypeName(unsigned n) { return n < 18 ? kSubtypes[n] : "unknown"; }

// A null section gives null. Fields below level 3 have no node and are not found even if the mail
// had them.
AsHeaderField *FindHeader(AsHeaderSection *section, u8 id) {
  for (AsHeaderField *field = section ? section->first_field : nullptr; field; field = field->next)
    if (field->id == id) return field;
  return nullptr;
}

AsRange FieldName(const AsHeaderField *field) {
  // With kept text this is the spelling of the mail, including any '?' put in. Otherwise the
  // table's name stands in, which is "" for an unknown field.
  if (field->text) return {field->text, field->text + field->name_length};
  const char *name = field->id < AS_FIELD_IDS ? kFields[field->id].name : "";
  return {name, name + strlen(name)};
}

AsRange FieldValue(const AsHeaderField *field) {
  // Null ends mean the text was not kept. A kept but empty value has two equal ends that are not
  // null.
  if (!field->text) return {nullptr, nullptr};
  return {field->text + field->value_offset, field->text_end};
}
