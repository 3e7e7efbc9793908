// DNS reply parsing: header, question, resource records, compressed names.
#include "transport/dns/res_parse.h"

#include <cstdlib>
#include <cstring>

#include "transport/dns/res_buf.h"

namespace {

// A bounded read position; every read checks what is left first.
struct Reader {
  const res_base *r;
  const u8 *p;
  int left;

  bool bytes(void *out, int n) {
    // A read past the end moves nothing and leaves out untouched; n of 0 succeeds, as an empty TXT
    // string needs.
    if (left < n) return false;
    memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
  bool read16(u16 *v) {
    if (!bytes(v, 2)) return false;
    res_swap(r, v, 2);
    return true;
  }
  bool read32(u32 *v) {
    if (!bytes(v, 4)) return false;
    res_swap(r, v, 4);
    return true;
  }
  bool read64(u64 *v) {
    if (!bytes(v, 8)) return false;
    res_swap(r, v, 8);
    return true;
  }
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool same_name(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b) {
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
  }
  // The loop stops at the first terminator, so the names match only if both end there: "x.test"
  // against "x.tes" compares 't' with the terminator.
  return *a == *b;
}

void copy_name(char dest[256], const char *src) {
  const size_t n = strnlen(src, 255);
  memcpy(dest, src, n);
  dest[n] = '\0';
}

}  // namespace

// Copies labels with dots between them, following compression pointers anywhere in the message.
// Success moves cursor and remaining past the name as it stands at the starting place; failure
// leaves both alone, and out holds the terminated part read so far. The root name gives an empty
// string.
int res_expand_name(const res_base *, const u8 *msg, int msg_len, const u8 **cursor,
                    int *remaining, char out[256]) {
  out[255] = '\0';
  const u8 *p = *cursor;
  int left = *remaining;
  const u8 *resume = nullptr;
  int resume_left = 0;
  int hops = 0;
  size_t pos = 0;
  auto fail = [&] {
    out[pos] = '\0';
    return -1;
  };
  while (true) {
    if (left <= 0) return fail();
    const u8 c = *p;
    if ((c & 0xC0) == 0xC0) {
      if (left < 2) return fail();
      // The low 14 bits are an offset from the start of the message: the bytes C0 0C give 12, the
      // first byte after the header.
      const int offset = ((c & 0x3F) << 8) | p[1];
      // Only the first pointer fixes where reading resumes, since the name ends there in the
      // record however many jumps follow.
      if (!resume) {
        resume = p + 2;
        resume_left = left - 2;
      }
      // The hop limit ends pointer loops: a pointer to itself fails at the eleventh jump.
      if (++hops > 10 || offset >= msg_len) return fail();
      p = msg + offset;
      left = msg_len - offset;
      continue;
    }
    if (c == 0) {
      out[pos] = '\0';
      ++p;
      --left;
      break;
    }
    if (left < 1 + c) return fail();
    // Leave room for the terminator: 254 characters at most.
    if (pos > 0) {
      if (pos >= 254) return fail();
      out[pos++] = '.';
    }
    for (int i = 1; i <= c; ++i) {
      if (pos >= 254) return fail();
      out[pos++] = static_cast<char>(p[i]);
    }
    p += 1 + c;
    left -= 1 + c;
  }
  *cursor = resume ? resume : p;
  *remaining = resume ? resume_left : left;
  return 0;
}

// Reads one name of the record data into out; false when it does not fit.
static bool res_data_name(Reader &d, const u8 *msg, int msg_len, char out[256]) {
  // d is bounded by the record data, but a pointer in the name may lead to any part of the
  // message, so the whole message is passed too.
  return res_expand_name(d.r, msg, msg_len, &d.p, &d.left, out) == 0;
}

// Joins the character strings of TXT data into an owned text.
static int res_parse_txt(Reader &d, res_rr_txt *e) {
  res_buf text;
  if (res_buf_init(&text, 256) < 0) return -1;
  int rc = 0;
  u32 total = 0;
  while (d.left > 0 && rc == 0) {
    u8 n = 0;
    u8 chunk[255];
    if (!d.bytes(&n, 1) || !d.bytes(chunk, n)) {
      rc = -3;
    } else {
      total += n;
      if (res_buf_put(&text, chunk, n) < 0) rc = -1;
    }
  }
  const u8 nul = 0;
  // The terminator is stored but not counted: strings "ab" and "cd" give 5 bytes of text and a
  // length of 4.
  if (rc == 0 && res_buf_put_byte(&text, &nul) < 0) rc = -1;
  if (rc == 0) {
    e->text = static_cast<char *>(malloc(text.length));
    if (e->text) {
      memcpy(e->text, text.data, text.length);
      e->length = total;
    } else {
      rc = -1;
    }
  }
  res_buf_free(&text);
  return rc;
}

// Parses the record data of one handled type at d, linking the entry into
// the reply. 0, -1, -3, or 1 when the type is not handled.
static int res_parse_data(Reader &d, const u8 *msg, int msg_len, u16 type, const char *owner,
                          res_reply *reply, int flags) {
  // An entry is linked to the reply only once its data has been read, so a failing case frees just
  // its own entry and the reply holds no half-filled one.
  switch (type) {
    case 1: {
      u32 address;
      if (!d.read32(&address)) return -3;
      // An address from the additional section is kept with its owner name, in a list apart from
      // the answers.
      if (flags & RES_RR_GLUE) {
        auto *e = res_rr_new<res_rr_host>();
        if (!e) return -1;
        copy_name(e->name, owner);
        e->address = address;
        reply->glue.append(e);
      } else {
        auto *e = res_rr_new<res_rr_a>();
        if (!e) return -1;
        e->address = address;
        reply->a.append(e);
      }
      return 0;
    }
    case 2: {
      auto *e = res_rr_new<res_rr_ns>();
      if (!e) return -1;
      copy_name(e->owner, owner);
      if (!res_data_name(d, msg, msg_len, e->target)) {
        res_rr_free(e);
        return -3;
      }
      // Put at the front, so these entries end up in reverse message order, unlike the types that
      // append.
      reply->ns.push_front(e);
      return 0;
    }
    case 5:
      // An alias record is used up without an entry. Returning 0 rather than 1 keeps one in the
      // answer section from ending the parse with -4.
      d.p += d.left;
      d.left = 0;
      return 0;
    case 6: {
      auto *e = res_rr_new<res_rr_soa>();
      if (!e) return -1;
      if (!res_data_name(d, msg, msg_len, e->mname) || !res_data_name(d, msg, msg_len, e->rname) ||
          !d.read32(&e->serial) || !d.read32(&e->refresh) || !d.read32(&e->retry) ||
          !d.read32(&e->expire) || !d.read32(&e->minimum)) {
        res_rr_free(e);
        return -3;
      }
      reply->soa.append(e);
      return 0;
    }
    case 12: {
      auto *e = res_rr_new<res_rr_ptr>();
      if (!e) return -1;
      if (!res_data_name(d, msg, msg_len, e->name)) {
        res_rr_free(e);
        return -3;
      }
      reply->ptr.append(e);
      return 0;
    }
    case 15: {
      auto *e = res_rr_new<res_rr_mx>();
      if (!e) return -1;
      u16 preference;
      if (!d.read16(&preference) || !res_data_name(d, msg, msg_len, e->exchange)) {
        res_rr_free(e);
        return -3;
      }
      e->preference = preference;
      memcpy(e->port, "25", 3);
      reply->mx.append(e);
      return 0;
    }
    case 16: {
      auto *e = res_rr_new<res_rr_txt>();
      if (!e) return -1;
      const int rc = res_parse_txt(d, e);
      if (rc < 0) {
        res_rr_free(e);
        return rc;
      }
      reply->txt.append(e);
      return 0;
    }
    case 28: {
      auto *e = res_rr_new<res_rr_aaaa>();
      if (!e) return -1;
      if (!d.read64(&e->high) || !d.read64(&e->low)) {
        res_rr_free(e);
        return -3;
      }
      reply->aaaa.append(e);
      return 0;
    }
    default:
      return 1;
  }
}

int res_parse_rr(res_base *r, const u8 *msg, int msg_len, const u8 **cursor, int *remaining,
                 res_reply *reply, int flags) {
  if (*remaining <= 0) return -3;
  Reader in{r, *cursor, *remaining};
  char owner[256];
  if (res_expand_name(r, msg, msg_len, &in.p, &in.left, owner) < 0 || in.left <= 0) return -3;
  u16 type, rclass;
  u32 ttl;
  if (!in.read16(&type) || in.left <= 0) return -3;
  if (!in.read16(&rclass) || in.left <= 0) return -3;
  if (!in.read32(&ttl) || in.left <= 0) return -3;

  if (flags & RES_RR_ANSWER) {
    const u64 now = static_cast<u64>(res_now(r));
    // A TTL of 0 expires after the default time instead. The earliest expiry wins: TTLs 300 and 60
    // leave now + 60 and a ttl of 60. An expires of 0 means nothing is recorded yet.
    const u64 expiry = now + (ttl ? ttl : static_cast<u64>(r->config.default_ttl));
    if (reply->expires == 0 || reply->expires > expiry) reply->expires = expiry;
    if (reply->ttl == 0 || reply->ttl > ttl) reply->ttl = ttl;
  }

  u16 rdlength;
  if (!in.read16(&rdlength) || rdlength > in.left) return -3;
  // A reader of its own holds the data to rdlength bytes, so a handler cannot run into the next
  // record.
  Reader data{r, in.p, rdlength};
  int rc = res_parse_data(data, msg, msg_len, type, owner, reply, flags);
  if (rc == 1) {
    if (!(flags & RES_RR_SKIP_UNKNOWN)) return -4;
    data.p += data.left;
    rc = 0;
  }
  if (rc < 0) return rc;
  const int consumed = static_cast<int>(data.p - in.p);
  *cursor = in.p + consumed;
  *remaining = in.left - consumed;
  return 0;
}

int res_parse_reply(res_base *r, const u8 *msg, int len, res_request *q, res_reply *reply) {
  if (!msg || len <= 0 || !q || !reply) return -3;
  Reader in{r, msg, len};
  u16 id;
  if (!in.read16(&id)) return -3;
  if (q->check_id && id != static_cast<u16>(q->id)) return -5;
  if (in.left <= 0) return -3;
  // Bit 0x80 marks a response, the next four bits the kind of query, 0x04 an authoritative server
  // and 0x02 truncation. With 0x84 parsing goes on; 0x86 returns -2 before the question is looked
  // at.
  const u8 flags = *in.p;
  // Only a standard-query answer can belong to the request.
  if (!(flags & 0x80) || ((flags >> 3) & 0x0F) != 0) return -5;
  reply->authoritative = (flags & 0x04) ? 1 : 0;
  if (flags & 0x02) return -2;
  in.p++;
  in.left--;
  if (in.left <= 0) return -3;
  q->rcode = *in.p & 0x0F;
  in.p++;
  in.left--;

  u16 qdcount, ancount, nscount, arcount;
  if (!in.read16(&qdcount) || in.left <= 0) return -3;
  if (!in.read16(&ancount) || in.left <= 0) return -3;
  if (!in.read16(&nscount) || in.left <= 0) return -3;
  if (!in.read16(&arcount)) return -3;
  const bool no_records = ancount == 0 && nscount == 0 && arcount == 0;

  // Some servers answer errors without echoing the question.
  if (qdcount == 0) {
    if (!no_records) return -5;
    // The rcode is already in q, so a bare 12-byte header still passes, as a result of 0 answers.
    return in.left == 0 ? 0 : -3;
  }
  if (qdcount > 1) return -5;
  if (in.left <= 0) return -3;
  if (res_expand_name(r, msg, len, &in.p, &in.left, reply->name) < 0 || in.left <= 0) return -3;
  if (!in.read16(&reply->type) || in.left <= 0) return -3;
  if (!in.read16(&reply->qclass)) return -3;
  if (no_records ? in.left != 0 : in.left <= 0) return -3;
  // A different question means the reply belongs to another request, which -5 tells apart from
  // malformed data, -3.
  if (!same_name(reply->name, q->name) || reply->type != q->type || reply->qclass != q->qclass)
    return -5;

  const struct {
    u16 count;
    int flags;
  } sections[] = {{ancount, RES_RR_ANSWER},
                  {nscount, RES_RR_SKIP_UNKNOWN},
                  {arcount, RES_RR_GLUE | RES_RR_SKIP_UNKNOWN}};
  // Sections follow each other in the message, so in carries over from one to the next. Only the
  // answer section lacks RES_RR_SKIP_UNKNOWN: an unhandled type there fails with -4.
  for (const auto &section : sections) {
    for (u16 i = 0; i < section.count; ++i) {
      const int rc = res_parse_rr(r, msg, len, &in.p, &in.left, reply, section.flags);
      if (rc < 0) return rc;
    }
  }
  if (in.left != 0) return -3;

  // ancount includes aliases that left no entry: a type 1 question answered by one alias and two
  // addresses gives 3, but by an alias alone gives 0, as no address entry exists.
  switch (reply->type) {
    case 1: return reply->a.count ? ancount : 0;
    case 2: return reply->ns.count ? ancount : 0;
    case 12: return reply->ptr.count ? ancount : 0;
    case 15: return reply->mx.count ? ancount : 0;
    case 16: return reply->txt.count ? ancount : 0;
    case 28: return reply->aaaa.count ? ancount : 0;
    default: return ancount;
  }
}
