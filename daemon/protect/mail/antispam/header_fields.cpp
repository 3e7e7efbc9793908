// Header sections of the mail parser: the field table, the per-field
// levels, the token scanner that canonicalises structured values in place,
// and the handlers that extract the MIME description of an entity.
#include <cstring>
#include <string>

#include "daemon/protect/mail/antispam/as_result.h"
#include "daemon/protect/mail/antispam/mail_parser.h"
#include "platform/crc16.h"

namespace {

// Turns header lines into a section of linked field nodes, extracting the MIME description and
// addresses from the values on the way. ParseHeader calls ReadField until the header ends;
// ReadField finds the name in kFields, picks the level that decides how much is kept, and sends
// the value to Structured or Unstructured. Structured rewrites the value in place, feeding tokens
// from NextToken to the field's handler through one Context. Handlers rely on a kStart event first
// and a kEnd event last. Text that must outlive the line is copied into the parser's arena.
enum Handler : u8 { kNone, kAddress, kReceived, kMimeVersion, kContentType, kEncoding, kDisposition };

// structured chooses the token scanner over plain unfolding, and address_kind seeds the kind word
// stored with each address of the field.
struct FieldInfo {
  const char *name;
  bool structured;
  Handler handler;
  u8 address_kind;
};

// The index is the field id, which also indexes levels and the seen_ bits, so rows cannot be moved
// freely. Row 0 stands for an unrecognised name.
const FieldInfo kFields[AS_FIELD_IDS] = {
    {"", false, kNone, 0},
    {"Return-Path", true, kAddress, 1},
    {"Received", true, kReceived, 0},
    {"Date", true, kNone, 0},
    {"From", true, kAddress, 2},
    {"Sender", true, kAddress, 3},
    {"Reply-To", true, kAddress, 4},
    {"To", true, kAddress, 5},
    {"Cc", true, kAddress, 6},
    {"Bcc", true, kAddress, 7},
    {"Message-ID", true, kNone, 0},
    {"In-Reply-To", true, kNone, 0},
    {"Subject", false, kNone, 0},
    {"Resent-Date", true, kNone, 0},
    {"Resent-From", true, kAddress, 8},
    {"Resent-Sender", true, kAddress, 9},
    {"Resent-To", true, kAddress, 10},
    {"Resent-Cc", true, kAddress, 11},
    {"Resent-Bcc", true, kAddress, 12},
    {"Resent-Message-ID", true, kNone, 0},
    {"References", true, kNone, 0},
    {"Comments", false, kNone, 0},
    {"Keywords", true, kNone, 0},
    {"Resent-Reply-To", true, kAddress, 13},
    {"Encrypted", true, kNone, 0},
    {"Disposition-Notification-To", true, kAddress, 14},
    {"Disposition-Notification-Options", true, kNone, 0},
    {"Accept-Language", true, kNone, 0},
    {"X-ZORV-AntiSpam", false, kNone, 0},
    {"X-ZorvScannerBuild", false, kNone, 0},
    {"X-ZorvResult", false, kNone, 0},
    {"Delivered-To", true, kAddress, 0},
    {"X-Original-To", true, kAddress, 0},
    {"X-Envelope-To", true, kAddress, 0},
    {"MIME-Version", true, kMimeVersion, 0},
    {"Content-Type", true, kContentType, 0},
    {"Content-Transfer-Encoding", true, kEncoding, 0},
    {"Content-ID", true, kNone, 0},
    {"Content-Description", false, kNone, 0},
    {"Content-Location", true, kNone, 0},
    {"Content-Base", true, kNone, 0},
    {"Content-features", true, kNone, 0},
    {"Content-Disposition", true, kDisposition, 0},
    {"Content-Language", true, kNone, 0},
    {"Content-alternative", true, kNone, 0},
    {"Content-MD5", false, kNone, 0},
    {"Content-Duration", true, kNone, 0},
};

// The index goes into the low three bits of content_type, so eight entries fill the space.
// ContentType's parameter code also relies on multipart being 7.
const char *const kMajorTypes[] = {"unknown", "text", "image", "audio", "video",
                                   "application", "message", "multipart"};
// The index is stored above the major type's three bits: text/html is 1 | 2 << 3 = 17, and
// multipart/mixed is 7 | 13 << 3 = 111.
const char *const kSubtypes[] = {"unknown", "plain", "html", "jpeg", "gif", "basic",
                                 "mpeg", "octet-stream", "postscript", "ms-tnef",
                                 "rfc822", "partial", "external-body", "mixed",
                                 "alternative", "parallel", "digest", "related"};
const char *const kParameters[] = {"", "boundary", "charset", "name"};
// The index takes the top three bits of mime_info, which leaves room for numbers up to 7.
const char *const kEncodings[] = {"", "7bit", "8bit", "binary", "quoted-printable", "base64"};

// Ids in this range are scanned with the MIME specials; the rows of kFields from Content-Type to
// Content-Duration must stay within it.
constexpr u8 kFirstMimeField = 35, kLastMimeField = 46;

// Case-insensitive over ASCII letters, compared as signed bytes.
int CompareNoCase(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    signed char x = static_cast<signed char>(a[i] >= 'a' && a[i] <= 'z' ? a[i] - 32 : a[i]);
    signed char y = static_cast<signed char>(b[i] >= 'a' && b[i] <= 'z' ? b[i] - 32 : b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Index of the whole-token match in names[1..count-1], else 0.
u8 Lookup(const char *const *names, size_t count, const char *text, size_t n) {
  // Entry 0 is skipped because 0 is the answer for no match. Comparing lengths first rules out
  // prefixes, so "text" does not match "texts".
  for (size_t i = 1; i < count; i++)
    if (strlen(names[i]) == n && CompareNoCase(names[i], text, n) == 0) return static_cast<u8>(i);
  return 0;
}

struct SpecialSet {
  bool special[256] = {};
  explicit SpecialSet(const char *chars) {
    // The cast to u8 keeps bytes above 127 from becoming negative indexes.
    for (const char *c = chars; *c; c++) special[static_cast<u8>(*c)] = true;
  }
};

const SpecialSet kRfc822Specials("\t\n\r \"()<>@,;:\\.[]");
// Here '/', '=' and '?' split tokens and '.' does not: "a.txt" is one atom in a MIME field but
// three tokens in an address field.
const SpecialSet kMimeSpecials("\t\n\r \"()<>@,;:\\/[]?=");

// kStart and kEnd double as events for the handlers, outside the run of real tokens. kUnterminated
// does not reach them, as Structured turns it into kEnd.
enum TokenKind : u8 {
  kEnd = 0, kStart = 1, kUnterminated = 2, kAtom = 3, kQuoted = 4, kAngle = 5,
  kDomainLiteral = 6, kComment = 7, kWhite = 8, kSpecial = 9,
};

}  // namespace

// A piece of a value being canonicalised; empty while start is null.
struct Span {
  const char *start = nullptr, *end = nullptr;
  bool empty() const { return start == end; }
  // The span runs from the first start to the last end and takes in what lies between. Extending
  // over "John", a space and "Smith" therefore gives "John Smith" without copying.
  void Extend(const char *from, const char *to) {
    if (empty()) start = from;
    end = to;
  }
  void Append(const Span &other) {
    // An empty span is skipped, so a null end cannot replace a good one.
    if (!other.empty()) Extend(other.start, other.end);
  }
  // One leading and one trailing space off.
  Span Trimmed() const {
    // One space on each side is enough because Structured has already folded runs of blanks to
    // one.
    Span t = *this;
    if (t.start < t.end && *t.start == ' ') t.start++;
    if (t.start < t.end && t.end[-1] == ' ') t.end--;
    return t;
  }
};

// The parser's header side; a friend so that it can reach the arena.
class AsHeaderReader {
 public:
  struct Context {
    AsMailParser *parser;
    // The current token lies between token and out. Reading and writing share one buffer, which
    // works because out does not pass in: no token writes more bytes than it consumed.
    char *in, *end, *token, *out;
    u8 kind;
    const SpecialSet *specials;
    // Set before each token; a handler clears it to keep a comment in the rewritten value.
    bool drop_comment;
    bool first;
    u8 level;
    AsHeaderField *field;  // the field's flags, also before a node exists
    AsHeaderSection *section;
    // The meaning of the number belongs to the handler, which sets it to 1 on kStart.
    int state;
    // Set when an earlier field of the same kind has already filled the section, so the first
    // complete one wins.
    bool blocked;
    u8 major, subtype, parameter;
    // Address fields: display name, local part and domain so far.
    Span name, local, domain;
    bool error, in_group;
    // Low bits hold the field's address kind, at most 14, and 0x10 marks a problem with the
    // current address.
    u16 kind_word;
    // Points at the link where the next item goes, at first the field's first_item.
    AsFieldItem **item_tail;
  };

  // Marks both the field and the whole header, so a caller can test the header flags without
  // walking the fields.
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
    // Returns true when it has consumed the character and false when ch is still the caller's to
    // consume and copy.
    auto escaped_or_break = [ctx, &put](char ch) {
      // Inside quoted strings, comments and domain literals.
      if (ch == '\r' || ch == '\n') {
        // Line breaks inside a section are dropped, which joins folded lines.
        ctx->in++;
        return true;
      }
      if (ch != '\\') return false;
      // The backslash goes and the next character is copied unexamined, so an escaped quote does
      // not end a quoted string, nor an escaped bracket a comment.
      ctx->in++;
      if (ctx->in >= ctx->end) return true;
      char next = *ctx->in++;
      // An escaped line break or zero byte is flagged. The zero byte is still copied, while the
      // break is left out.
      if (next == '\r' || next == '\n' || next == '\0') {
        ctx->field->field_flags |= 0x08;
        ctx->parser->header_flags |= 0x08;
      }
      if (next != '\r' && next != '\n') put(next);
      return true;
    };
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // The first character is copied even when it is a line break, so the token is not empty;
      // Structured later replaces it with a space or drops it.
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
      // Counts nested comments: "(a(b)c)" goes 1, 2, 1, 0 and ends at the outer bracket.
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
      // An unclosed domain literal still counts as one, whereas an open quote or comment ends the
      // scan of the value.
      return c == '[' ? kDomainLiteral : kUnterminated;
    }
    if (c == '<') {
      put(*ctx->in++);
      // Quotes and escapes have no meaning here: the section ends at the first '>' or at the end
      // of the value, and is kAngle in both cases.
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
    if (ctx->kind == kQuoted) {
      // A quoted value of just two quotes becomes an empty range, which is copied like any other.
      start++;
      if (end > start && end[-1] == '"') end--;
    }
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) end--;
    char *copy = ctx->parser->ArenaCopy(start, static_cast<size_t>(end - start));
    return {copy, copy + (end - start)};
  }

  // States: 1 awaits the major type, 2 the slash, 3 the subtype, 4 a semicolon, 5 a parameter
  // name, 6 the equals sign, 7 the value. Blanks and comments are skipped, so they may stand
  // between any two of these.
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
      // A state above 3 means the subtype was read. "text" alone ends in state 2, so it is a
      // syntax problem and content_type stays untouched.
      if (ctx->state > 3) {
        section->mime_info |= 0x04;
        section->content_type = static_cast<u8>(ctx->major | ctx->subtype << 3);
      } else {
        SyntaxProblem(ctx);
      }
      return;
    }
    size_t length = static_cast<size_t>(ctx->out - ctx->token);
    bool atom = kind == kAtom;
    char special = kind == kSpecial ? *ctx->token : 0;
    switch (ctx->state) {
      case 1:
        if (atom) {
          // An unknown type gives 0 and the scan goes on, so its parameters are still examined.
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
    // Recovery from a malformed parameter: a semicolon starts the next name at once, and anything
    // else is skipped up to the next semicolon.
    ctx->state = special == ';' ? 5 : 4;
  }

  static void Parameter(Context *ctx) {
    AsHeaderSection *section = ctx->section;
    if (ctx->parameter == 1) {
      if (ctx->major != 7) {
        // A boundary on a type other than multipart is noted in the message flags and otherwise
        // ignored.
        ctx->parser->message_flags |= 0x08;
      } else if (!section->boundary_entry) {
        if (ctx->level >= 2) section->boundary = CopyValue(ctx);
        ctx->parser->PushBoundary(section->boundary.start, section->boundary.end, section);
      }
    } else if (ctx->parameter == 3 && !section->name.start && ctx->level >= 2) {
      // The first name wins, because a set start blocks later ones, and level 1 stores none.
      section->name = CopyValue(ctx);
    }
  }

  // States: 1 awaits the disposition, 2 a semicolon, 3 a parameter name, 4 the equals sign, 5 the
  // value.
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
      // One word is enough here, unlike Content-Type, which needs both halves.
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
          // An unknown word leaves the disposition value alone but still counts as read, so the
          // field is accepted.
          ctx->state = 2;
        }
        return;
      case 2:
        if (special == ';') ctx->state = 3;
        return;
      case 3:
        if (atom) {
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
    if (section->mime_info & 0x08) return;
    u8 number = Lookup(kEncodings, 6, value, static_cast<size_t>(end - value));
    // The mask keeps the low five flag bits and the number goes above them: base64 is 5, so an
    // empty mime_info becomes 5 << 5 | 0x08 = 0xA8. An unknown encoding stores 0 but still blocks
    // a later field.
    section->mime_info = static_cast<u8>((section->mime_info & 0x1F) | number << 5 | 0x08);
  }

  static void MimeVersion(Context *ctx, const char *value, const char *end) {
    AsHeaderSection *section = ctx->section;
    // The field counts in a message header and not in other section types, and the first one wins,
    // since either result sets one of the low two bits.
    if (section->type != AS_NODE_MESSAGE_HEADER || (section->mime_info & 3)) return;
    // Compares the first three characters, so text after "1.0" is accepted.
    bool one = end - value >= 3 && CompareNoCase(value, "1.0", 3) == 0;
    section->mime_info |= one ? 1 : 2;
  }

  static void Received(Context *ctx, const char *value, const char *end) {
    AsMailParser *parser = ctx->parser;
    const AsMailNode *owner = ctx->section->parent;
    bool top_level = owner && owner->type == AS_NODE_MESSAGE && !owner->parent;
    // Checksums are taken for the outermost message and its first five Received fields; the limit
    // guards the write into the array below.
    if (!top_level || parser->received_count >= 5) return;
    parser->received_checksums[parser->received_count++] =
        crc16_update(value, static_cast<size_t>(end - value), 0);
  }

  // Copies text into the arena, zero-terminated; returns the copy's range.
  static AsRange CopyText(Context *ctx, const Span &text) {
    size_t n = static_cast<size_t>(text.end - text.start);
    // An empty span may have a null start, so a literal stands in for it.
    char *copy = ctx->parser->ArenaCopy(text.empty() ? "" : text.start, n);
    return {copy, copy + n};
  }

  static void AppendItem(Context *ctx, AsFieldItem *item) {
    *ctx->item_tail = item;
    // Moving the tail to the new item's link keeps the items in the order of the text.
    ctx->item_tail = &item->next;
  }

  static void StoreGroupItem(Context *ctx, u32 kind, const Span &name) {
    if (ctx->level < 4) return;
    auto *item = static_cast<AsGroupItem *>(ctx->parser->ArenaAlloc(sizeof(AsGroupItem)));
    item->kind = kind;
    if (kind == AS_ITEM_GROUP_START) item->name = CopyText(ctx, name.Trimmed());
    AppendItem(ctx, item);
  }

  // Stores the address so far (when anything of it is there) and empties it.
  static void StoreAddress(Context *ctx) {
    // The spans are taken and the context emptied before any return, so the next address starts
    // clean even when nothing is stored.
    Span name = ctx->name.Trimmed(), local = ctx->local.Trimmed(),
         domain = ctx->domain.Trimmed();
    ctx->name = ctx->local = ctx->domain = Span();
    // Two commas in a row, as in "a@b,,c@d", thus produce no item between them.
    if (name.empty() && local.empty() && domain.empty()) return;
    if (domain.empty()) ctx->kind_word |= 0x10;
    if (ctx->level < 4) return;
    auto *item = static_cast<AsAddressItem *>(ctx->parser->ArenaAlloc(sizeof(AsAddressItem)));
    item->kind = AS_ITEM_ADDRESS;
    item->name = CopyText(ctx, name);
    item->local = CopyText(ctx, local);
    item->domain = CopyText(ctx, domain);
    item->kind_word = ctx->kind_word;
    AppendItem(ctx, item);
  }

  static void AddressError(Context *ctx) {
    ctx->error = true;
    // The bit belongs to the current address and is cleared at the next comma or semicolon, while
    // error lasts until the end of the field.
    ctx->kind_word |= 0x10;
  }

  // The inside of an angle section: local part "@" domain. Scanned in a
  // copy so that the value keeps the section as written.
  static void AngleAddress(Context *ctx, const char *start, const char *end) {
    const char *colon = static_cast<const char *>(memchr(start, ':', static_cast<size_t>(end - start)));
    if (colon) start = colon + 1;  // a source route
    // NextToken writes into the buffer it reads, so it has to work on a copy.
    std::string inside(start, end);
    // The copied context still points to the same field and parser, so escape flags raised inside
    // the brackets reach them.
    Context inner = *ctx;
    inner.in = inner.out = &inside[0];
    inner.end = inner.in + inside.size();
    Span local, domain;
    int state = 1;
    bool error = false;
    for (;;) {
      u8 kind = NextToken(&inner);
      if (kind == kEnd) break;
      if (kind == kUnterminated) {
        error = true;
        break;
      }
      char special = kind == kSpecial ? *inner.token : 0;
      if (special == '@') {
        state = 2;
      } else if (kind == kAtom || kind == kQuoted || special == '.') {
        if (state == 1) local.Extend(inner.token, inner.out);
        else if (state == 2) domain.Extend(inner.token, inner.out);
        else error = true;
      } else if (kind == kDomainLiteral) {
        if (state == 2) {
          domain.Extend(inner.token, inner.out);
          state = 3;
        } else {
          error = true;
        }
      } else if (kind == kWhite) {
        // Blanks before the local part are tolerated, blanks after it are an error, and blanks
        // after the domain close it.
        if (state == 1 && !local.empty()) error = true;
        else if (state == 2 && !domain.empty()) state = 3;
      } else if (kind == kComment) {
        if (state == 1) error = true;
      } else {
        error = true;
      }
    }
    // Both parts are required, so "<>" is an error.
    if (local.empty() || domain.empty()) error = true;
    if (error) AddressError(ctx);
    // These spans point into the local string; StoreAddress must run before it goes out of scope,
    // as it copies the text and empties the spans.
    ctx->local = local;
    ctx->domain = domain;
    StoreAddress(ctx);
  }

  // State 1 collects a display name or local part, 2 the domain, and 3 follows a finished address,
  // where another word is an error until a comma or semicolon.
  static void Address(Context *ctx) {
    u8 kind = ctx->kind;
    char special = kind == kSpecial ? *ctx->token : 0;
    const char *token = ctx->token, *token_end = ctx->out;
    if (kind == kStart) {
      ctx->state = 1;
      ctx->name = ctx->local = ctx->domain = Span();
      ctx->error = ctx->in_group = false;
      return;
    }
    if (kind == kEnd) {
      // The last address has no comma behind it and is stored here. A group still open counts as a
      // syntax problem.
      StoreAddress(ctx);
      if (ctx->error || ctx->in_group) SyntaxProblem(ctx);
      return;
    }
    if (kind == kAtom || kind == kQuoted || special == '.') {
      if (ctx->state == 1) ctx->local.Extend(token, token_end);
      else if (ctx->state == 2) ctx->domain.Extend(token, token_end);
      else AddressError(ctx);
    } else if (kind == kWhite) {
      // A blank shows that the word was part of a display name. In "John Smith <j@x>" the blanks
      // move both words into the name before the bracket arrives.
      if (ctx->state == 1 && !ctx->local.empty()) {
        ctx->name.Append(ctx->local);
        ctx->local = Span();
      } else if (ctx->state == 2 && !ctx->domain.empty()) {
        ctx->state = 3;
      }
    } else if (kind == kDomainLiteral) {
      if (ctx->state == 2) {
        ctx->domain.Extend(token, token_end);
        ctx->state = 3;
      } else {
        AddressError(ctx);
      }
    } else if (special == '@') {
      if (ctx->state == 1) ctx->state = 2;
      else AddressError(ctx);
    } else if (special == ',') {
      StoreAddress(ctx);
      // The next address starts without the problem bit.
      ctx->kind_word &= ~0x10;
      ctx->state = 1;
    } else if (special == ':') {
      if (ctx->state != 1) {
        AddressError(ctx);
        return;
      }
      // The words before the colon are the group's name: "Team: a@b;" gives a group start, an
      // address and a group end.
      ctx->name.Append(ctx->local);
      if (ctx->in_group) {
        AddressError(ctx);
      } else {
        ctx->in_group = true;
        StoreGroupItem(ctx, AS_ITEM_GROUP_START, ctx->name);
      }
      ctx->name = ctx->local = ctx->domain = Span();
    } else if (special == ';') {
      // Outside a group the address before it carries the problem.
      if (!ctx->in_group) AddressError(ctx);
      // The last member is stored before the group end so that the item order matches the text.
      StoreAddress(ctx);
      if (ctx->in_group) {
        ctx->in_group = false;
        StoreGroupItem(ctx, AS_ITEM_GROUP_END, Span());
      }
      ctx->kind_word &= ~0x10;
      ctx->state = 1;
    } else if (kind == kAngle) {
      if (ctx->state != 1) {
        // The text gathered before the bracket is stored as its own address first, so the error
        // mark falls on the bracketed one.
        StoreAddress(ctx);
        AddressError(ctx);
      } else {
        // In "John<j@x>" no blank has moved the word yet, so it joins the name here.
        ctx->name.Append(ctx->local);
      }
      ctx->local = ctx->domain = Span();
      // A section cut off without its '>' is used up to its end.
      const char *inside_end = token_end > token + 1 && token_end[-1] == '>' ? token_end - 1 : token_end;
      AngleAddress(ctx, token + 1, inside_end);
      ctx->state = 3;
    } else if (kind != kComment) {
      AddressError(ctx);
    }
  }

  // Encoding and MIME version fields have no work per token; Structured handles them once the
  // value is complete. For Received the sole step is keeping comments, which then count in its
  // checksum.
  static void CallHandler(Context *ctx, Handler handler) {
    if (handler == kAddress) Address(ctx);
    else if (handler == kContentType) ContentType(ctx);
    else if (handler == kDisposition) Disposition(ctx);
    else if (handler == kReceived && ctx->kind == kComment) ctx->drop_comment = false;
  }

  // Rewrites the structured value in place; returns its new end.
  static char *Structured(Context *ctx, Handler handler, char *value) {
    ctx->in = ctx->out = value;
    ctx->kind = kStart;
    CallHandler(ctx, handler);
    // Starting as if after a blank drops blanks at the front of the value.
    bool after_white = true;
    for (;;) {
      ctx->drop_comment = true;
      u8 kind = NextToken(ctx);
      if (kind == kUnterminated) {
        // What was copied of the open quote or comment stays in the value, and scanning stops
        // there.
        SyntaxProblem(ctx);
        kind = kEnd;
      }
      ctx->kind = kind;
      if (kind == kEnd) break;
      // The handler must see the token before it is folded or dropped below, and may clear
      // drop_comment.
      CallHandler(ctx, handler);
      if (kind == kWhite) {
        if (after_white) {
          // A dropped comment leaves after_white as it was, so "a  (x)  b" becomes "a b" with a
          // single space.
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
    if (end > value && end[-1] == ' ') end--;
    // These work on the canonical text, so they come after the loop and the trimming.
    if (handler == kEncoding) Encoding(ctx, value, end);
    else if (handler == kMimeVersion) MimeVersion(ctx, value, end);
    else if (handler == kReceived) Received(ctx, value, end);
    return end;
  }

  static char *Unstructured(char *value, char *end, u16 *leading) {
    char *in = value;
    while (in < end && (*in == ' ' || *in == '\t' || *in == '\r' || *in == '\n')) in++;
    *leading = static_cast<u16>(in - value);
    // Line breaks go but the blanks of a folded line stay: " Hi", a line break and " there "
    // become "Hi there", with one leading blank counted.
    char *out = value;
    for (; in < end; in++)
      if (*in != '\r' && *in != '\n') *out++ = *in;
    while (out > value && (out[-1] == ' ' || out[-1] == '\t')) out--;
    return out;
  }
};

// Loops past lines that have no colon or whose level keeps no node, and returns after one stored
// field. A stored field can come with a nonzero result from the final Consume, so the caller must
// check both.
u32 AsMailParser::ReadField(AsHeaderSection *section, bool *dropped, AsHeaderField **stored) {
  for (;;) {
    u32 r = ReadLine(true);
    if (r) return r;
    if (LineEmpty(current_)) return AS_HEADER_END;
    char *text = reinterpret_cast<char *>(buffer_ + current_.start);
    char *text_end = reinterpret_cast<char *>(buffer_ + current_.end);
    if (current_.trailing_kind == 3) text_end -= 2;
    else if (current_.trailing_kind) text_end -= 1;
    // Collects flags and items before it is known whether the field gets a node.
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
    // One bit for each id: 35 is bit 3 of byte 4. Unrecognised names share id 0, so the second of
    // them is already a repeat.
    bool first = !(seen_[id / 8] & (1 << (id % 8)));
    seen_[id / 8] |= static_cast<u8>(1 << (id % 8));
    // The low half is the level of the first occurrence and the high half that of repeats: 0x35
    // gives 5, then 3. Level 1 scans the value, 2 also keeps MIME parameter values, 3 keeps a
    // node, 4 address items, 5 the text.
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
        ctx.kind_word = kFields[id].address_kind;
        ctx.item_tail = &scratch.first_item;
        value_end = AsHeaderReader::Structured(&ctx, kFields[id].handler, value);
      } else {
        value_end = AsHeaderReader::Unstructured(value, text_end, &scratch.leading_white);
      }
    }
    if (level < 3) {
      *dropped = true;
      // The line can go, as the handlers have already put their findings in the section or the
      // parser.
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
    // Measured from the start of the line, so it holds in the arena copy as well.
    field->value_offset = static_cast<u16>(value - text);
    field->first_item = scratch.first_item;
    field->flags = 0;
    if (level >= 5) {
      // The name, colon and rewritten value are contiguous, so one copy serves both FieldName and
      // FieldValue.
      field->text = ArenaCopy(text, static_cast<size_t>(value_end - text));
      field->text_end = field->text + (value_end - text);
      if (current_.truncated) field->flags |= AS_NODE_PARTIAL;
    } else {
      field->flags |= AS_NODE_PARTIAL;
    }
    if (field->flags & AS_NODE_PARTIAL) *dropped = true;
    *stored = field;
    return Consume();
  }
}

u32 AsMailParser::ParseHeader(AsHeaderSection **slot, u8 type, AsMailNode *owner) {
  u32 r = ReadLine(true);
  // Without any header line the call succeeds and leaves *slot as it was; a leading empty line has
  // the same effect.
  if (r == AS_DELIMITER || r == AS_END_OF_DATA) return 0;
  if (r) return r;
  if (LineEmpty(current_)) return 0;
  auto *section = NewNode<AsHeaderSection>(type, owner);
  *slot = section;
  section->start = current_.start_offset;
  // Repeats are counted within one section, so the bits are cleared for each.
  memset(seen_, 0, sizeof seen_);
  bool dropped = false;
  AsHeaderField *last = nullptr;
  for (;;) {
    AsHeaderField *field = nullptr;
    r = ReadField(section, &dropped, &field);
    // Linked before r is checked, since the last field can arrive together with the result that
    // ends the header.
    if (field) {
      if (last) last->next = field;
      else section->first_field = field;
      last = field;
    }
    if (r) break;
  }
  section->end = LineOffset();
  // Any other result is a failure and is passed up with the section not finished.
  if (r != AS_HEADER_END && r != AS_DELIMITER && r != AS_END_OF_DATA) return r;
  Finish(section, dropped, r != AS_HEADER_END);
  // Records a header that ended at a delimiter or the end of the data, with no empty line.
  if (r != AS_HEADER_END) message_flags |= 4;
  return 0;
}

const char *MajorTypeName(unsigned n) { return n < 8 ? kMajorTypes[n] : "unknown"; }
// The check matters because the five subtype bits of content_type can hold up to 31.
const char *SubtypeName(unsigned n) { return n < 18 ? kSubtypes[n] : "unknown"; }

// Returns the first match in header order; a null section gives null.
AsHeaderField *FindHeader(AsHeaderSection *section, u8 id) {
  for (AsHeaderField *field = section ? section->first_field : nullptr; field; field = field->next)
    if (field->id == id) return field;
  return nullptr;
}

AsRange FieldName(const AsHeaderField *field) {
  // Kept text gives the name as it stood in the mail; otherwise the table's spelling is used,
  // which is empty for id 0.
  if (field->text) return {field->text, field->text + field->name_length};
  const char *name = field->id < AS_FIELD_IDS ? kFields[field->id].name : "";
  return {name, name + strlen(name)};
}

AsRange FieldValue(const AsHeaderField *field) {
  // Levels 3 and 4 keep no text, so their values come back as a null range.
  if (!field->text) return {nullptr, nullptr};
  return {field->text + field->value_offset, field->text_end};
}
