// Body decoders: quoted-printable and base64 tables, the chunk step's
// anomaly bits, and decoded bodies compared with Python's quopri and base64.
#include "daemon/protect/mail/antispam/body_decoders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "daemon/protect/mail/antispam/mail_parser.h"

namespace {

// Tests the decoders alone on small tables, then the whole path through AsMailParser. ParseBody
// wraps a body in a one-header mail, feeds it from memory and gathers what the callback saw, what
// the parser retained and which flags were set. The last test encodes random data, decodes it with
// both the parser and Python, and compares the two in hexadecimal. CollectChunks writes through
// the global chunks_seen, which has to point at a live vector while a parse runs.
struct DecodeCase {
  std::string in;
  std::string out;
  u8 flags;
};

// Truncation and bad escapes are told apart: "x=4" at the end of input sets no flag, while in
// "x=4\r\n" the CR stands where a digit belongs and sets AS_BODY_BAD_ESCAPE.
TEST(BodyDecoders, QuotedPrintable) {
  const std::vector<DecodeCase> cases = {
      {"=3D", "=", 0},
      {"=3d", "=", AS_BODY_LOWER_CASE_ESCAPE},
      {"=G1", "=G1", AS_BODY_BAD_ESCAPE},
      {"=\x01z", "=\x01z", AS_BODY_BAD_ESCAPE},
      {"=4G", "=4G", AS_BODY_BAD_ESCAPE},
      {"x=4\r\n", "x=4\r\n", AS_BODY_BAD_ESCAPE},
      {"x=4", "x=4", 0},
      {"x=", "x=", 0},
      {"a \t \r\nb", "a\r\nb", 0},
      {"a=20\r\nb", "a \r\nb", 0},
      {"a =20 \nb", "a  \nb", 0},
      {"ab=\r\ncd=\nef", "abcdef", 0},
      {"ab=\rcd=\r", "abcd", 0},
      {"a \rb \r", "a\rb\r", 0},
      {"caf\xe9", "caf\xe9", AS_BODY_BAD_CHARACTER},
  };
  for (const DecodeCase &c : cases) {
    SCOPED_TRACE(c.in);
    // The decoder writes over its input, so it works on a copy and the table row stays intact for
    // the trace.
    std::string buffer = c.in;
    u8 *data = reinterpret_cast<u8 *>(&buffer[0]);
    AsQpState state = {};
    DecoderStart(&state, data, true);
    QpDecode(&state, data, data + buffer.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(state.start), state.out - state.start), c.out);
    EXPECT_EQ(state.flags, c.flags);
  }
}

// In "QUJDQ|UJD" the first call decodes ABC and keeps Q pending; the second completes the group
// QUJD and writes three bytes from only two read before the last, which is why the output needs a
// lead.
TEST(BodyDecoders, Base64) {
  // A "|" splits the input into two calls; the flush follows the last.
  const std::vector<DecodeCase> cases = {
      {"QQ==", "A", 0},
      {"QUI=", "AB", 0},
      {"QUJD", "ABC", 0},
      {"QQ=A", "A", 0},
      {"QQ==QUJD", "AABC", 0},
      {"=QUI", "", AS_BODY_BAD_GROUP},
      {"Q===QUJD", "ABC", AS_BODY_BAD_GROUP},
      {"QU", "A", AS_BODY_BAD_GROUP},
      {"QUJ", "AB", AS_BODY_BAD_GROUP},
      {"Q U\r\nJD", "ABC", AS_BODY_BAD_CHARACTER},
      {"QUJDQ|UJD", "ABCABC", 0},
      {"QUJDQUJ|D", "ABCABC", 0},
      {"QUJ|D\r\n", "ABC", 0},
      {"QUJ|\r\n", "AB", AS_BODY_BAD_GROUP},
  };
  for (const DecodeCase &c : cases) {
    SCOPED_TRACE(c.in);
    size_t split = c.in.find('|');
    // Without a "|" split is npos, and substr then takes the whole input as one chunk.
    std::vector<std::string> chunks = {c.in.substr(0, split)};
    if (split != std::string::npos) chunks.push_back(c.in.substr(split + 1));
    AsBase64State state = {};
    std::string decoded;
    bool first = true;
    for (const std::string &chunk : chunks) {
      // As in the parser: the output starts three bytes before the chunk.
      std::string buffer = "???" + chunk;
      u8 *data = reinterpret_cast<u8 *>(&buffer[0]);
      DecoderStart(&state, data, first);
      Base64Decode(&state, data + 3, data + buffer.size());
      // Addresses are compared, not contents, so an earlier chunk with equal text does not trigger
      // the flush.
      if (&chunk == &chunks.back()) Base64Flush(&state);
      decoded.append(reinterpret_cast<char *>(state.start), state.out - state.start);
      // From the second chunk on DecoderStart must keep flags and pending characters, or a group
      // split between calls would be lost.
      first = false;
    }
    EXPECT_EQ(decoded, c.out);
    EXPECT_EQ(state.flags, c.flags);
  }
}

TEST(BodyDecoders, EncodingChecks) {
  auto bytes = [](const std::string &s) { return reinterpret_cast<const u8 *>(s.data()); };
  // The explicit length 3 is needed because a string built from the bare literal would end at the
  // NUL.
  const std::string plain = "ab\tc\r\n", high = "caf\xe9", nul("a\0b", 3);
  EXPECT_TRUE(Is7bit(bytes(plain), bytes(plain) + plain.size()));
  EXPECT_FALSE(Is7bit(bytes(high), bytes(high) + high.size()));
  EXPECT_FALSE(Is7bit(bytes(nul), bytes(nul) + nul.size()));
  EXPECT_TRUE(Is8bit(bytes(high), bytes(high) + high.size()));
  EXPECT_FALSE(Is8bit(bytes(nul), bytes(nul) + nul.size()));
  EXPECT_TRUE(IsQuotedPrintable(bytes(plain), bytes(plain) + plain.size()));
  EXPECT_FALSE(IsQuotedPrintable(bytes(high), bytes(high) + high.size()));
  const std::string b64 = "QUJD+/==\r\n", spaced = "QU JD";
  EXPECT_TRUE(IsBase64(bytes(b64), bytes(b64) + b64.size()));
  // A space is outside the accepted set although CR and LF are inside it.
  EXPECT_FALSE(IsBase64(bytes(spaced), bytes(spaced) + spaced.size()));
}

// Serves a mail from memory. Each Read continues where the last one ended and returns fewer bytes
// than asked for near the end.
class TextContainer : public AsDataContainer {
 public:
  explicit TextContainer(std::string text) : text_(std::move(text)) {}
  bool Read(void *buffer, u32 length, u32 *read) override {
    size_t n = std::min(static_cast<size_t>(length), text_.size() - pos_);
    memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    *read = static_cast<u32>(n);
    // The end of the data shows as a count of zero with a true result, not as a failure.
    return true;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Where CollectChunks puts its copies. ParseBody sets it just before Parse and clears it
// afterwards, so two parses must not overlap.
std::vector<std::string> *chunks_seen;

int CollectChunks(AsMailEvent *event) {
  // Event 12 comes with a chance to ask for the body's data; without want_data the tests would not
  // be requesting any chunks.
  if (event->code == 12) event->decode->want_data = 1;
  if (event->code == 13) {
    // The bytes are copied at once because the next chunk is decoded into the same buffer.
    chunks_seen->emplace_back(reinterpret_cast<char *>(event->decode->data),
                              event->decode->data_end - event->decode->data);
    // Has to be set on every event, since DeliverChunk clears it before raising each one.
    event->decode->retain = 1;
  }
  return 0;
}

// Holds the bytes seen by the callback and the bytes retained by the parser separately, so that a
// test can check one against the other.
struct Decoded {
  std::vector<std::string> chunks;
  std::string retained;  // the retained chunks, oldest first
  u8 anomalies = 0;
  u8 leaf_flags = 0;
  u8 message_flags = 0;
  std::string all() const {
    std::string out;
    for (const std::string &c : chunks) out += c;
    return out;
  }
};

// Parses a single-part mail with the given encoding and a small decode
// buffer, so that the body arrives in several chunks.
Decoded ParseBody(const std::string &encoding, const std::string &body, u32 decode_size = 400) {
  Decoded result;
  AsMailParser parser;
  // Half the buffer: the default of 400 gives 200, and the long-line cases pass 4000 to get 2000,
  // more than their longest line.
  parser.max_body_line = decode_size / 2;
  parser.decode_buffer_size = decode_size;
  EXPECT_EQ(parser.Allocate(8192, 1024), 0);
  parser.SetAllLevels(1, 1);
  TextContainer container("Content-Transfer-Encoding: " + encoding + "\r\n\r\n" + body);
  chunks_seen = &result.chunks;
  EXPECT_EQ(parser.Parse(&container, CollectChunks), 0);
  chunks_seen = nullptr;
  auto *leaf = static_cast<AsLeafBody *>(parser.root->body);
  // When the root has no leaf body, the result keeps its zero flags and empty retained text.
  if (leaf && leaf->type == AS_NODE_LEAF) {
    result.anomalies = leaf->encoding_anomalies;
    result.leaf_flags = leaf->flags;
    std::vector<std::string> newest_first;
    // The older links run from newest to oldest and may go on past this leaf, so the walk stops at
    // first_retained, not at null alone.
    for (AsRetained *c = leaf->last_retained; c; c = c == leaf->first_retained ? nullptr : c->older)
      newest_first.emplace_back(reinterpret_cast<char *>(c->data()), c->size);
    // Reversed to put the text back in body order.
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) result.retained += *it;
  }
  result.message_flags = parser.message_flags;
  // Runs after everything needed has been copied into result, because leaf and its chunks belong
  // to the parser.
  EXPECT_NO_THROW(parser.ReleaseAndCheck());
  return result;
}

TEST(BodyChunks, AnomalyBitsAndInvalidBodies) {
  std::string clean_lines;
  // Ten lines of 16 bytes and thirty of 17 make 670 bytes, more than the 400-byte buffer, so text
  // placed after them arrives in a later chunk.
  for (int i = 0; i < 40; i++) clean_lines += "line " + std::to_string(i) + " of text\r\n";
  // Not decoded at all: the first chunk fails the check.
  Decoded bad_first = ParseBody("quoted-printable", "caf\xe9=3D\r\n" + clean_lines);
  EXPECT_TRUE(bad_first.leaf_flags & AS_NODE_NOT_DECODED);
  EXPECT_TRUE(bad_first.message_flags & 0x20);
  // The raw bytes come through in all chunks, "=3D" included, because the failed first check turns
  // decoding off for the whole body.
  EXPECT_EQ(bad_first.all(), "caf\xe9=3D\r\n" + clean_lines);
  // The same byte in a later chunk is copied through by the decoder.
  Decoded bad_later = ParseBody("quoted-printable", clean_lines + "caf\xe9=3D\r\n");
  EXPECT_FALSE(bad_later.leaf_flags & AS_NODE_NOT_DECODED);
  // Here "=3D" is decoded to "=" while the byte 0xE9 stays and only sets its anomaly bit.
  EXPECT_EQ(bad_later.all(), clean_lines + "caf\xe9=\r\n");
  EXPECT_EQ(bad_later.anomalies, AS_BODY_BAD_CHARACTER);
  EXPECT_EQ(bad_later.retained, bad_later.all());
  // A space in base64: not decoded in the first chunk, skipped after it.
  std::string groups;
  std::string decoded_groups;
  // Sixty lines of ten bytes make 600, again more than one buffer.
  for (int i = 0; i < 60; i++) {
    groups += "QUJDREVG\r\n";
    decoded_groups += "ABCDEF";
  }
  Decoded space_first = ParseBody("base64", "QUJD REVG\r\n" + groups);
  EXPECT_TRUE(space_first.leaf_flags & AS_NODE_NOT_DECODED);
  // The upper-case name also covers matching the encoding without regard to case.
  Decoded space_later = ParseBody("BASE64", groups + "QUJD REVG\r\n");
  EXPECT_EQ(space_later.all(), decoded_groups + "ABCDEF");
  EXPECT_EQ(space_later.anomalies, AS_BODY_BAD_CHARACTER);
  // Line limits: 76 for the encoded forms, 998 for the others.
  EXPECT_EQ(ParseBody("base64", std::string(77, 'Q') + "===\r\n").anomalies & AS_BODY_LONG_LINE,
            AS_BODY_LONG_LINE);
  // Exactly 998 characters is still within the limit, which is exceeded only above it.
  std::string long_line(998, 'x');
  EXPECT_EQ(ParseBody("7bit", long_line + "\r\n", 4000).anomalies, 0);
  // Two more characters make 1000, over the limit, and 0x80 is not a 7-bit byte, so both bits are
  // expected.
  Decoded seven = ParseBody("7bit", long_line + "x\x80\r\n", 4000);
  EXPECT_EQ(seven.anomalies, AS_BODY_LONG_LINE | AS_BODY_BAD_CHARACTER);
  EXPECT_EQ(seven.all(), long_line + "x\x80\r\n");
  // The length 5 keeps the NUL and the line end in the string; NUL is the one byte that Is8bit
  // rejects.
  EXPECT_EQ(ParseBody("8bit", std::string("a\0b\r\n", 5)).anomalies, AS_BODY_BAD_CHARACTER);
  EXPECT_EQ(ParseBody("binary", "caf\xe9\r\n").anomalies, 0);
}

// One Python run for all files (its start-up is slow on a loaded machine):
// for each file, one line with the hexadecimal decoded bytes.
std::string RunPython(const std::vector<std::string> &paths) {
  // The file name's ending selects the Python decoder. Hexadecimal output keeps each result on one
  // line even when the decoded bytes contain line breaks.
  std::string command =
      "python3 -c 'import base64,quopri,sys\n"
      "for p in sys.argv[1:]:\n"
      "  data = open(p, \"rb\").read()\n"
      "  print((base64.b64decode(data) if p.endswith(\"base64\") else quopri.decodestring(data)).hex())'";
  // Paths go to the shell unquoted, so they must not contain blanks or shell characters.
  for (const std::string &path : paths) command += " " + path;
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  // An empty result makes the caller's search for a line end fail, which stops the test there.
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Lower-case digits, to match what Python's hex() prints.
std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Valid quoted-printable with soft and hard line breaks, no trailing blanks.
std::string EncodeQp(const std::string &data, std::mt19937 &random) {
  std::string out, line;
  auto flush = [&](const char *end) {
    out += line + end;
    line.clear();
  };
  for (size_t i = 0; i < data.size(); i++) {
    unsigned char c = data[i];
    // A blank as the very last byte is escaped, since the closing line break would otherwise cause
    // it to be removed.
    bool last = i + 1 == data.size();
    std::string piece;
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
      piece.assign(1, static_cast<char>(c));
    } else {
      char escape[4];
      snprintf(escape, sizeof escape, "=%02X", c);
      piece = escape;
    }
    // With at most 72 characters plus the "=" of a soft break, a line stays below the 76 that
    // would set AS_BODY_LONG_LINE.
    if (line.size() + piece.size() > 72) {
      if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        // A blank may not end a line: move it to the next one escaped.
        char escape[4];
        snprintf(escape, sizeof escape, "=%02X", static_cast<unsigned char>(line.back()));
        line.pop_back();
        flush("=\r\n");
        line = escape;
      } else {
        flush("=\r\n");
      }
    }
    line += piece;
    // Random hard breaks add CR LF to the decoded text, so it differs from data; the test compares
    // with Python's result, not with data. None follows a blank, which decoding would strip.
    if (random() % 50 == 0 && line.back() != ' ' && line.back() != '\t') flush("\r\n");
  }
  flush("\r\n");
  return out;
}

std::string EncodeBase64(const std::string &data, std::mt19937 &random) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < data.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four digits. For "AB" n is 0x414200,
    // giving 16, 20 and 8, then a pad: "QUI=".
    u32 n = static_cast<u8>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<u8>(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= static_cast<u8>(data[i + 2]);
    text += alphabet[n >> 18];
    text += alphabet[(n >> 12) & 63];
    text += i + 1 < data.size() ? alphabet[(n >> 6) & 63] : '=';
    text += i + 2 < data.size() ? alphabet[n & 63] : '=';
  }
  // Lines of any length up to 76, so that groups straddle chunks.
  std::string out;
  for (size_t at = 0; at < text.size();) {
    // The length may run past the end of text; substr then returns what is left and the loop ends.
    size_t length = 1 + random() % 76;
    out += text.substr(at, length) + "\r\n";
    at += length;
  }
  return out;
}

TEST(BodyChunks, SameBytesAsPython) {
  // A fixed seed makes a failing body reproducible.
  std::mt19937 random(20261214);
  char dir_template[] = "/tmp/antispam_bodies.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  struct Body {
    std::string encoding, text, path;
  };
  std::vector<Body> bodies;
  for (int round = 0; round < 12; round++) {
    std::string data(random() % 6000, '\0');
    // Odd rounds use all byte values and even rounds only 32 to 126, so both escape-heavy and
    // mostly plain bodies occur.
    for (char &c : data) c = static_cast<char>(round % 2 ? random() % 256 : 32 + random() % 95);
    // The endings added below, "qp" and "base64", are what RunPython's script looks at.
    std::string name = dir + "/" + std::to_string(round) + ".";
    bodies.push_back({"quoted-printable", EncodeQp(data, random), name + "qp"});
    bodies.push_back({"base64", EncodeBase64(data, random), name + "base64"});
  }
  std::vector<std::string> paths;
  for (const Body &body : bodies) {
    FILE *file = fopen(body.path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(body.text.data(), 1, body.text.size(), file);
    fclose(file);
    paths.push_back(body.path);
  }
  std::string python = RunPython(paths);
  size_t at = 0;
  for (const Body &body : bodies) {
    SCOPED_TRACE(body.path);
    // Python prints one line per path in the order given, so at advances through its output in
    // step with bodies.
    size_t end = python.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    Decoded mine = ParseBody(body.encoding, body.text);
    EXPECT_EQ(Hex(mine.all()), python.substr(at, end - at));
    // The encoders produce well-formed lines within the limit, so no anomaly bit may appear, even
    // where an escape-free group or line is split between chunks.
    EXPECT_EQ(mine.anomalies, 0);
    at = end + 1;
    unlink(body.path.c_str());
  }
  // Succeeds only on an empty directory, which is why each body's file is unlinked in the loop
  // first.
  rmdir(dir.c_str());
}

}  // namespace
