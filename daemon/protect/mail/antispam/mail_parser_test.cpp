// Mail parser: event sequences over small hand-written mails, the header
// fields it recognises, and memory accounting after every parse.
#include "daemon/protect/mail/antispam/mail_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/protect/mail/antispam/as_result.h"

namespace {

// Serves a string in small pieces; a read past fail_at fails.
class StringContainer : public AsDataContainer {
 public:
  explicit StringContainer(std::string data, size_t piece = 7) : data_(std::move(data)), piece_(piece) {}
  size_t fail_at = std::string::npos;
  bool Read(void *buffer, u32 length, u32 *read) override {
    *read = 0;
    // The check looks at where a read starts, so bytes beyond fail_at can still arrive: with
    // pieces of 7 and fail_at 20, reads at 0, 7 and 14 succeed and the one at 21 fails.
    if (pos_ >= fail_at) return false;
    size_t n = std::min({static_cast<size_t>(length), piece_, data_.size() - pos_});
    memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    *read = static_cast<u32>(n);
    return true;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

struct Recorder {
  std::string events;
  std::vector<std::string> chunks;
  u32 stop_at = 99;
  u32 stop_result = 1;
  bool want = false, retain = false;
};
// Record finds its log through this global, so it must point at a live Recorder while Parse runs.
Recorder *recorder;

int Record(AsMailEvent *event) {
  if (!recorder->events.empty()) recorder->events += ' ';
  recorder->events += std::to_string(event->code);
  if (event->code == 12) event->decode->want_data = recorder->want;
  if (event->code == 13) {
    recorder->chunks.emplace_back(reinterpret_cast<char *>(event->decode->data),
                                  event->decode->data_end - event->decode->data);
    event->decode->retain = recorder->retain;
  }
  return event->code == recorder->stop_at ? static_cast<int>(recorder->stop_result) : 0;
}

// The parser cannot be copied, so each test owns this struct and ParseText fills it in place. The
// result stays -1 if Allocate fails and nothing is parsed.
struct Parsed {
  int result = -1;
  Recorder log;
  AsMailParser parser;
};

// Parses text with every level at 5 and data wanted, then checks that the
// memory accounting returns to zero.
void ParseText(Parsed *out, const std::string &text, const std::function<void(AsMailParser &)> &setup = {},
               size_t fail_at = std::string::npos, size_t piece = 7) {
  out->parser.SetAllLevels(5, 5);
  out->log.want = true;
  // Runs after the defaults, so it can override them, and before Allocate, which needs the
  // configuration already set.
  if (setup) setup(out->parser);
  ASSERT_EQ(out->parser.Allocate(8192, 1024), 0);
  StringContainer container(text, piece);
  container.fail_at = fail_at;
  recorder = &out->log;
  out->result = out->parser.Parse(&container, Record);
  recorder = nullptr;
}

// Call it last: the node tree lives in the parser's arena, so nodes and ranges must not be used
// afterwards.
void ExpectReleased(AsMailParser &parser) {
  EXPECT_NO_THROW(parser.ReleaseAndCheck());
  EXPECT_EQ(parser.memory_in_use(), 0u);
}

AsMultipart *TopMultipart(AsMailParser &parser) {
  return static_cast<AsMultipart *>(parser.root->body);
}

const std::string kMixedHeader =
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";

// A null events string skips the sequence comparison, while check runs for every case and must be
// set.
struct EventCase {
  const char *name;
  std::string text;
  const char *events;
  std::function<void(Parsed &)> check;
  std::function<void(AsMailParser &)> setup = {};
};

TEST(MailParserEvents, Table) {
  // Codes 0 and 17 frame each listed sequence. 12 and 14 enclose a leaf body, with 13 for its
  // data; 7 and 11 enclose a multipart and 8 and 10 one of its parts. 9 follows a part's header,
  // so preamble and epilogue lack it. In the line length cases 78 characters, terminator not
  // counted, set neither bit of 0x0C, 79 set 0x04 and 999 set both.
  const std::vector<EventCase> cases = {
      {"empty container", "", "0 1 2 3 17",
       [](Parsed &p) {
         EXPECT_EQ(p.parser.root->header, nullptr);
         EXPECT_EQ(p.parser.root->body, nullptr);
         // 5 is PARTIAL plus ABNORMAL: a mail with no bytes at all still gets a root node, marked
         // with both.
         EXPECT_EQ(p.parser.root->flags & 5, 5);
         EXPECT_TRUE(p.parser.message_flags & 4);
       }},
      {"plain message", "Subject: hi\r\n\r\nbody\r\n", "0 1 2 12 13 14 3 17",
       [](Parsed &p) {
         EXPECT_EQ(p.parser.root->flags & 6, 0);
         EXPECT_EQ(p.log.chunks.at(0), "body\r\n");
         // CR LF gives 3 in these two bits; the lone CR case below gives 1.
         EXPECT_EQ(p.parser.line_flags & 3, 3);
       }},
      {"lone CR terminators", "A: b\rC: d\r\rbody\r", "0 1 2 12 13 14 3 17",
       [](Parsed &p) {
         EXPECT_EQ(p.parser.line_flags & 3, 1);
         EXPECT_EQ(p.parser.root->header->flags & 4, 0);
         EXPECT_EQ(p.log.chunks.at(0), "body\r");
       }},
      {"header to the end of data", "A: b\r\nC: d", "0 1 2 3 17",
       [](Parsed &p) {
         EXPECT_TRUE(p.parser.root->header->flags & 4);
         EXPECT_EQ(p.parser.root->body, nullptr);
         EXPECT_NE(FindHeader(p.parser.root->header, 0), nullptr);
       }},
      {"mixed terminators in the header", "A: b\r\nC: d\n\nx", "0 1 2 12 13 14 3 17",
       [](Parsed &p) { EXPECT_TRUE(p.parser.header_flags & 0x20); }},
      {"multipart with preamble and epilogue",
       kMixedHeader + "pre\r\n--b1\r\nContent-Type: text/plain\r\n\r\nabc\r\n--b1--\r\nepi\r\n",
       "0 1 2 7 8 12 13 14 10 8 9 12 13 14 10 8 12 13 14 10 11 3 17",
       [](Parsed &p) {
         // The CR LF before a delimiter belongs to the delimiter.
         EXPECT_EQ(p.log.chunks, (std::vector<std::string>{"pre", "abc", "epi\r\n"}));
         AsMultipart *mp = TopMultipart(p.parser);
         EXPECT_EQ(mp->flags & 6, 0);
         EXPECT_TRUE(mp->flags & 1);  // delivered, not retained
         AsPart *part = mp->first_part->next;
         EXPECT_EQ(part->kind, 1);
         // 1 | 1 << 3 is 9: major type 1 in bits 0-2 and subtype 1 in bits 3-7, here text/plain.
         EXPECT_EQ(part->header->content_type, 1 | 1 << 3);
         EXPECT_EQ(part->next->kind, 2);
         EXPECT_EQ(p.parser.message_flags & 4, 0);
       }},
      {"missing closing delimiter", kMixedHeader + "--b1\r\n\r\nabc\r\n",
       "0 1 2 7 8 12 13 14 10 8 9 12 13 14 10 11 3 17",
       [](Parsed &p) {
         EXPECT_TRUE(TopMultipart(p.parser)->flags & 4);
         EXPECT_TRUE(p.parser.message_flags & 4);
       }},
      {"prefix and closing delimiters",
       kMixedHeader + "--b1xyz\r\n\r\none\r\n--b1--more\r\nepi",
       "0 1 2 7 8 12 13 14 10 8 9 12 13 14 10 8 12 13 14 10 11 3 17",
       [](Parsed &p) {
         // Delimiters match by prefix: --b1xyz opens a part and --b1--more closes the multipart.
         // The first chunk is empty because the preamble has no bytes.
         EXPECT_EQ(p.log.chunks, (std::vector<std::string>{"", "one", "epi"}));
         EXPECT_EQ(TopMultipart(p.parser)->flags & 4, 0);
       }},
      {"empty part between delimiters", kMixedHeader + "--b1\r\n--b1\r\n\r\nx\r\n--b1--\r\n",
       "0 1 2 7 8 12 13 14 10 8 9 10 8 9 12 13 14 10 8 12 13 14 10 11 3 17",
       [](Parsed &p) {
         AsPart *empty = TopMultipart(p.parser)->first_part->next;
         // A delimiter right after a delimiter gives a part with neither header nor body, which is
         // not flagged as abnormal. Event 9 is still raised for it.
         EXPECT_EQ(empty->header, nullptr);
         EXPECT_EQ(empty->body, nullptr);
         EXPECT_EQ(empty->flags & 5, 0);
       }},
      {"outer boundary before the inner closing delimiter",
       kMixedHeader + "--b1\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n--in\r\n\r\n"
                      "a\r\n--b1\r\n\r\nb\r\n--b1--\r\n",
       "0 1 2 7 8 12 13 14 10 8 9 7 8 12 13 14 10 8 9 12 13 14 10 11 10 8 9 12 13 14 10 8 12 13 "
       "14 10 11 3 17",
       [](Parsed &p) {
         AsPart *outer = TopMultipart(p.parser)->first_part->next;
         auto *inner = static_cast<AsMultipart *>(outer->body);
         ASSERT_EQ(inner->type, AS_NODE_MULTIPART);
         // The inner multipart ends at the outer --b1 without a closing line of its own, so it is
         // marked abnormal. That same line then starts the next outer part.
         EXPECT_TRUE(inner->flags & 4);
         EXPECT_EQ(outer->next->kind, 1);
         EXPECT_EQ(p.log.chunks, (std::vector<std::string>{"", "", "a", "b", ""}));
       }},
      {"embedded message",
       "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n folded\r\n\r\ntext\r\n",
       "0 1 2 4 5 12 13 14 6 3 17",
       [](Parsed &p) {
         auto *inner = static_cast<AsMessage *>(p.parser.root->body);
         ASSERT_EQ(inner->type, AS_NODE_MESSAGE);
         // Id 12 is Subject. Unfolding drops the line break but keeps the blank that began the
         // next line.
         AsRange value = FieldValue(FindHeader(inner->header, 12));
         EXPECT_EQ(std::string(value.start, value.end), "inner folded");
       }},
      {"callback stop after the header", "Subject: x\r\n\r\nbody\r\n", "0 1 2 3 17",
       [](Parsed &p) {
         // Parse returns the callback's own value. Events 3 and 17 still arrive after the stop,
         // but the root keeps its OPEN flag.
         EXPECT_EQ(p.result, 1);
         EXPECT_TRUE(p.parser.root->flags & 2);
       },
       [](AsMailParser &) { recorder->stop_at = 2; }},
      {"failed read", "Subject: x\r\n\r\n" + std::string(100, 'a'), "0 1 2 12 14 3 17",
       [](Parsed &p) { EXPECT_EQ(p.result, 8); }},
      {"line lengths", "A: b\r\n\r\n" + std::string(78, 'x') + "\r\n", "0 1 2 12 13 14 3 17",
       [](Parsed &p) { EXPECT_EQ(p.parser.line_flags & 0x0C, 0); }},
      {"line of 79", "A: b\r\n\r\n" + std::string(79, 'x') + "\r\n", "0 1 2 12 13 14 3 17",
       [](Parsed &p) { EXPECT_EQ(p.parser.line_flags & 0x0C, 4); }},
      {"line of 999", "A: b\r\n\r\n" + std::string(999, 'x') + "\r\n", "0 1 2 12 13 14 3 17",
       [](Parsed &p) { EXPECT_EQ(p.parser.line_flags & 0x0C, 0x0C); }},
      {"cut header line", "Subject: " + std::string(3000, 'y') + "\r\nTo: a\r\n\r\n",
       "0 1 2 3 17",
       [](Parsed &p) {
         AsHeaderField *subject = FindHeader(p.parser.root->header, 12);
         ASSERT_NE(subject, nullptr);
         EXPECT_TRUE(subject->field_flags & 1);
         EXPECT_TRUE(p.parser.header_flags & 1);
         // Cut at 1000 bytes, less the blank skipped after the colon.
         EXPECT_EQ(subject->text_end - subject->text, 999);
         // The rest of a cut line is skipped, not taken as a new line, so the field after it is
         // still found.
         EXPECT_NE(FindHeader(p.parser.root->header, 7), nullptr);
       }},
      {"threshold", "A: b\r\n\r\n" + std::string(40000, 'z'), nullptr,
       [](Parsed &p) {
         size_t first = p.log.events.find(" 15");
         ASSERT_NE(first, std::string::npos);
         EXPECT_EQ(p.log.events.find(" 15", first + 1), std::string::npos);
       },
       [](AsMailParser &parser) {
         parser.first_threshold = 16384;
         parser.max_body_line = 0;
       }},
  };
  for (const EventCase &c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    // Chosen by case name, so a rename in the table must be repeated here. The header takes 14
    // bytes, so 7 body bytes are served before the read at 21 fails.
    size_t fail_at = std::string(c.name) == "failed read" ? 20 : std::string::npos;
    // Set here as well as in ParseText because the setup of the stop case writes through recorder
    // before ParseText assigns it.
    recorder = &p.log;
    ParseText(&p, c.text, c.setup, fail_at);
    if (std::string(c.name) != "callback stop after the header" &&
        std::string(c.name) != "failed read") {
      EXPECT_EQ(p.result, 0);
    }
    if (c.events) {
      EXPECT_EQ(p.log.events, c.events);
    }
    c.check(p);
    ExpectReleased(p.parser);
  }
}

TEST(MailParserFields, CanonicalValuesAndMimeDescription) {
  Parsed p;
  ParseText(&p,
            "SUBJECT: first\r\n\tsecond\r\n"
            "From : a\r\n"
            "Bad Name: v\r\n"
            "MIME-Version: 1.0 (produced)\r\n"
            "Content-Type: application/octet-stream; charset=x; name=\"f.bin\"\r\n"
            "Content-Transfer-Encoding: BASE64\r\n"
            "Content-Disposition: attachment; size=3; filename=\"a b.txt\"\r\n"
            "Content-Disposition: inline\r\n"
            "Message-ID: <a@b>  (note)   x\r\n"
            "Date: \"open\r\n"
            "no colon here\r\n\r\n");
  ASSERT_EQ(p.result, 0);
  AsHeaderSection *h = p.parser.root->header;
  AsRange subject = FieldValue(FindHeader(h, 12));
  EXPECT_EQ(std::string(subject.start, subject.end), "first\tsecond");
  AsHeaderField *from = FindHeader(h, 4);
  ASSERT_NE(from, nullptr);
  EXPECT_TRUE(from->field_flags & 2);
  AsHeaderField *other = FindHeader(h, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ((other->field_flags & 6), 6);
  AsRange name = FieldName(other);
  // The blank stays and each character of the name after it reads back as a question mark, so the
  // length is unchanged.
  EXPECT_EQ(std::string(name.start, name.end), "Bad ????");
  EXPECT_EQ(h->mime_info & 3, 1);
  EXPECT_EQ(h->content_type, 5 | 7 << 3);
  EXPECT_EQ(h->mime_info >> 5, 5);
  EXPECT_EQ(std::string(h->name.start, h->name.end), "f.bin");
  // The first Content-Disposition wins; the later inline one does not replace it.
  EXPECT_EQ(h->disposition, 2);
  EXPECT_EQ(std::string(h->file_name.start, h->file_name.end), "a b.txt");
  EXPECT_TRUE(h->mime_info & 0x10);
  AsRange id = FieldValue(FindHeader(h, 10));
  // The comment in parentheses is dropped and the white space around it shrinks to one blank.
  EXPECT_EQ(std::string(id.start, id.end), "<a@b> x");
  EXPECT_TRUE(FindHeader(h, 3)->field_flags & 0x10);
  EXPECT_TRUE(p.parser.message_flags & 0x10);
  EXPECT_STREQ(MajorTypeName(7), "multipart");
  EXPECT_STREQ(SubtypeName(0), "unknown");
  ExpectReleased(p.parser);
}

TEST(MailParserFields, LevelsChooseWhatIsKept) {
  Parsed p;
  ParseText(&p, "From: a\r\nFrom: b\r\nContent-Transfer-Encoding: quux\r\n\r\n",
            [](AsMailParser &parser) {
              parser.SetAllLevels(0, 0);
              parser.SetLevel(4, 4, 0);
              parser.RaiseLevel(36, 3, 3);
            });
  AsHeaderSection *h = p.parser.root->header;
  AsHeaderField *from = FindHeader(h, 4);
  ASSERT_NE(from, nullptr);
  // At level 4 the first From is stored without its text. At level 0 the second one leaves no
  // node, so the list goes straight on to id 36.
  EXPECT_EQ(from->next->id, 36);
  EXPECT_EQ(from->text, nullptr);
  EXPECT_TRUE(h->flags & 1);
  // 0xE8 covers the encoding in bits 5-7 and its done flag in bit 3. 0x08 means the field was
  // handled, but quux names no known encoding and leaves the value 0.
  EXPECT_EQ(h->mime_info & 0xE8, 0x08);
  EXPECT_TRUE(p.parser.LevelAtLeast(true, 4, 4));
  EXPECT_FALSE(p.parser.LevelAtLeast(false, 4, 1));
  ExpectReleased(p.parser);
}

TEST(MailParserLimits, DeepNestingBecomesALeafBody) {
  std::string text;
  // 200 levels go well past the kMaxDepth of 64; the test asks for a normal result and balanced
  // memory.
  for (int i = 0; i < 200; i++)
    text += "Content-Type: multipart/mixed; boundary=n" + std::to_string(i) + "\r\n\r\n--n" +
            std::to_string(i) + "\r\n";
  text += "\r\nend\r\n";
  Parsed p;
  ParseText(&p, text);
  EXPECT_EQ(p.result, 0);
  ExpectReleased(p.parser);
}

TEST(MailParserLimits, RetainedDataIsCapped) {
  Parsed p;
  p.log.retain = true;
  std::string body(70u << 20, 'q');
  // Breaks at 1900, 3801 and so on give lines of 1900 bytes, below the 2000 of max_body_line, so
  // none is cut.
  for (size_t i = 1900; i < body.size(); i += 1901) body[i] = '\n';
  ParseText(
      &p, "A: b\r\n\r\n" + body,
      [](AsMailParser &parser) { parser.decode_buffer_size = 1 << 20; }, std::string::npos, 1 << 16);
  // Retaining a 70 MiB body exceeds the kMemoryCap of 64 MiB, which ends the parse with 93.
  // Release must still bring the accounting back to zero.
  EXPECT_EQ(p.result, 93);
  ExpectReleased(p.parser);
}

TEST(MailParserLimits, AllocateAndParseOrder) {
  AsMailParser parser;
  StringContainer container("A: b\r\n\r\n");
  // Parse before a successful Allocate is refused, as are a 100-byte buffer and a restart before
  // any parse.
  EXPECT_EQ(parser.Parse(&container, nullptr), 91);
  EXPECT_EQ(parser.Allocate(100, 0), 91);
  EXPECT_EQ(parser.RestartIfParsed(), 91);
  ASSERT_EQ(parser.Allocate(4000, 0), 0);
  EXPECT_EQ(parser.Parse(&container, nullptr), 0);
  // The text is 4 + 2 + 2 = 8 bytes, so the refused Parse above took nothing from the container.
  EXPECT_EQ(parser.BytesRead(), 8u);
  u32 minimum[5], maximum[5], average[5];
  parser.MinimumUsage(minimum);
  parser.MaximumUsage(maximum);
  parser.AverageUsage(average);
  EXPECT_GT(minimum[0], 0u);  // the message node at least
  // After a single parse the minimum, maximum and average are the same figures.
  EXPECT_EQ(minimum[0], maximum[0]);
  EXPECT_EQ(average[1], maximum[1]);
  EXPECT_GE(maximum[4], maximum[3]);
  ExpectReleased(parser);
}

}  // namespace
