// Multipart uploads to a loopback Python receiver that parses the form and
// undoes the scramble: every kind of part arrives intact, the body follows
// the layout byte for byte, and bad records, oversized bodies and files
// that shrink are reported as such.
#include "engine/upload/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/param_list.h"
#include "platform/qor_file_testutil.h"
#include "transport/http/http_testutil.h"
#include "transport/streams/scrambled_file.h"
#include "transport/tls/tls_testutil.h"

namespace {

using file_test::TempDir;
using tls_test::PeerProcess;

// data is what the receiver has after undoing any scramble. A file_name of "-" marks a field that
// came without a file name.
struct ReceivedPart {
  std::string name, file_name, data;
  bool operator==(const ReceivedPart &o) const {
    return name == o.name && file_name == o.file_name && data == o.data;
  }
};

// parts holds the decoded form, while body holds the bytes as they travelled, still escaped and
// scrambled. Tests need both, since decoding can hide a layout error.
struct Received {
  std::string path, content_type;
  u64 announced = 0, got = 0;
  std::vector<ReceivedPart> parts;
  std::string body;
};

// Two digits make one byte, so "0041" gives NUL and 'A'; an odd last digit is dropped. Hex lets
// tabs, line ends and NULs pass through a record made of lines and tabs.
std::string unhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::vector<std::string> split_tabs(const std::string &line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // getline reports no empty field after a final tab. Without this line a part with empty data,
  // "66", tab, "-", tab, would give two fields instead of three.
  if (!line.empty() && line.back() == '\t') fields.push_back("");
  return fields;
}

// Widens byte by byte, so it suits ASCII paths only. Callers keep the result in a variable because
// a part record stores just its address.
std::u16string wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }
u64 ptr(const void *p) { return reinterpret_cast<u64>(p); }

// Each test gets its own directory and receiver, so request numbers start at 1 every time. dir_ is
// declared before server_ because the server's arguments use its path.
class Upload : public testing::Test {
 protected:
  Upload() : server_({"/usr/bin/python3", UPLOAD_FORM_SERVER, dir_.path()}) {}

  bool Connected(int n) { return file_test::exists(dir_ / (std::to_string(n) + ".conn")); }

  // The n-th form the server recorded; an upload that ends without reading
  // the answer may return before the server is done, so this waits for it.
  Received Request(int n) {
    const std::string parts = dir_ / (std::to_string(n) + ".parts");
    // Gives up after 3000 waits of 10 ms, about 30 seconds. The record then stays empty and the
    // caller's comparisons fail instead of the test hanging.
    for (int tries = 0; tries < 3000 && !file_test::exists(parts); ++tries) usleep(10000);
    Received r;
    std::ifstream in(dir_ / (std::to_string(n) + ".parts"));
    std::string line;
    if (!std::getline(in, line)) return r;
    std::vector<std::string> head = split_tabs(line);
    r.path = head[0];
    r.content_type = head[1];
    r.announced = std::stoull(head[2]);
    r.got = std::stoull(head[3]);
    while (std::getline(in, line)) {
      std::vector<std::string> f = split_tabs(line);
      r.parts.push_back(
          {unhex(f[0]), f[1] == "-" ? "-" : unhex(f[1]), unhex(f.size() > 2 ? f[2] : "")});
    }
    // There is no separate wait for this file: the loop above relies on the body being complete
    // once the .parts file exists.
    r.body = file_test::read_file(dir_ / (std::to_string(n) + ".body"));
    return r;
  }

  // parts is not const because the host writes sizes into the slots. The answer is cut to the
  // length the host reports, so it is empty only when the host has stored 0 there.
  u32 Send(std::vector<upload_part> &parts, const char *url, u32 check, std::string *answer) {
    char buf[64] = {};
    u64 got = 99;
    const u32 r =
        engine_upload_multipart("127.0.0.1", static_cast<u32>(server_.port()), url, parts.data(),
                                static_cast<u32>(parts.size()), buf, sizeof buf - 1, &got, check,
                                nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr);
    if (answer) *answer = std::string(buf, got);
    return r;
  }

  // With scrambled set, the file is written through the encoding attribute. The stored part types
  // must then deliver the plain data again.
  std::string File(const std::string &name, const std::string &data, bool scrambled = false) {
    const std::string path = dir_ / name;
    scrambled_file *f =
        scrambled_file_open(path.c_str(), scrambled ? QOR_FILENAME_ATTR_ENCODED : nullptr,
                            QOR_ACCESS_WRITE, QOR_CREATE_ALWAYS);
    std::string copy = data;
    scrambled_file_write(f, copy.data(), copy.size(), 0);
    scrambled_file_close(f);
    return path;
  }

  TempDir dir_;
  PeerProcess server_;
};

// The meaning of s0 to s3 depends on the type. Only addresses are kept, so names, texts and paths
// must outlive the upload call.
upload_part part(u32 type, const char *name, u64 s0 = 0, u64 s1 = 0, u64 s2 = 0, u64 s3 = 0,
                 i32 scramble = 0) {
  upload_part p{};
  p.size = sizeof p;
  p.type = type;
  p.name = name;
  p.scramble = scramble;
  p.slot[0] = s0;
  p.slot[1] = s1;
  p.slot[2] = s2;
  p.slot[3] = s3;
  return p;
}

// Names must arrive already escaped. The field form has 80 fixed characters besides boundary and
// name, and the file form 100; the CRLF after the data makes them the 82 and 102 of the length
// calculation.
std::string head(const std::string &boundary, const std::string &name, const char *file) {
  std::string h = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name;
  if (file)
    return h + "\"; filename=\"" + file + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  return h + "\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
}

// Scrambles the data in one run from position 0, so a match with the sent body proves that the
// host carries the key position across its pieces.
std::string scrambled(std::string data, int binary) {
  upload_scramble(reinterpret_cast<u8 *>(data.data()), data.size(), 0, binary);
  return data;
}

TEST_F(Upload, EveryKindOfPartArrivesIntactInTheExactLayout) {
  // 40000 bytes need three pieces: 16384, 16384 and 7232. As 31 is odd, the pattern runs through
  // all 256 byte values, including NUL, CR and LF.
  std::string big(40000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  const std::string text_field = "plain text";
  // The length is given because the literal starts with NUL; without it the string would be empty.
  const std::string memory = std::string("\0\x01\xff memory", 10);
  const std::u16string whole = wide(File("whole.bin", big));
  const std::u16string stored = wide(File("stored.bin", big, true));
  const std::u16string ranged = wide(File("range.bin", "0123456789abcdef"));
  const std::u16string stored_range = wide(File("stored_range.bin", "ABCDEFGHIJ", true));
  const std::string secret_text = "scrambled text field";
  // Longer than one piece on purpose: the second piece starts at position 16384, which is key
  // index 110, so restarting the key at 0 would show.
  const std::string secret_binary = big.substr(0, 20000);

  // "srfield" ends exactly at the tenth character and is kept. "outside" asks for 7 bytes at
  // offset 10 of a 16-byte file; only 6 remain, so its length is trimmed to 0 and the part goes
  // out empty.
  std::vector<upload_part> parts = {
      part(UPLOAD_PART_TEXT, "field", ptr(text_field.c_str())),
      part(UPLOAD_PART_MEMORY_FILE, "mem", ptr(memory.data()), memory.size(), ptr("a\"b\r\nc.bin")),
      part(UPLOAD_PART_MEMORY_FIELD, "q\"uote", ptr(memory.data()), memory.size()),
      part(UPLOAD_PART_FILE, "whole", ptr(whole.c_str()), ptr("whole.bin")),
      part(UPLOAD_PART_RANGE_FILE, "range", 4, 6, ptr(ranged.c_str()), ptr("r.bin")),
      part(UPLOAD_PART_STORED_FILE, "stored", ptr(stored.c_str()), ptr("s.bin")),
      part(UPLOAD_PART_STORED_RANGE_FILE, "srange", 2, 3, ptr(stored_range.c_str()), ptr("sr.bin")),
      part(UPLOAD_PART_STORED_RANGE_FIELD, "srfield", 5, 5, ptr(stored_range.c_str())),
      part(UPLOAD_PART_RANGE_FILE, "outside", 10, 7, ptr(ranged.c_str()), ptr("o.bin")),
      part(UPLOAD_PART_TEXT, "text.s", ptr(secret_text.c_str()), 0, 0, 0, 1),
      part(UPLOAD_PART_MEMORY_FIELD, "binary.s", ptr(secret_binary.data()), secret_binary.size(), 0,
           0, 1),
  };
  // A short record is passed over, but its size still leads to the next.
  parts.insert(parts.begin() + 1, part(UPLOAD_PART_NOT_ALLOWED, nullptr));
  // 32 is below the 64 of a full record, so neither the refused type nor the null name is looked
  // at. In a full record either would make the form invalid.
  parts[1].size = 32;
  // The records are packed by hand because the vector spaces them 64 bytes apart, while
  // upload_next steps by size. Twelve records take 11 * 64 + 32 = 736 bytes.
  std::vector<u8> raw(parts.size() * sizeof(upload_part) + 32 - 64);
  {
    u8 *at = raw.data();
    for (size_t i = 0; i < parts.size(); ++i) {
      const size_t n = i == 1 ? 32 : sizeof(upload_part);
      memcpy(at, &parts[i], n);
      at += n;
    }
  }
  char answer_buf[64] = {};
  u64 got = 0;
  ASSERT_EQ(engine_upload_multipart("127.0.0.1", static_cast<u32>(server_.port()),
                                    "http://any.host.example/x/y",
                                    reinterpret_cast<upload_part *>(raw.data()),
                                    static_cast<u32>(parts.size()), answer_buf, sizeof answer_buf,
                                    &got, 1, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr),
            UPLOAD_OK);
  // Eleven full records plus the check field; the short record adds nothing.
  EXPECT_EQ(std::string(answer_buf, got), "parts=12");

  const Received r = Request(1);
  EXPECT_EQ(r.path, "/x/y");
  const std::string stem = "multipart/form-data; boundary=------------------------3kMBisMe";
  ASSERT_EQ(r.content_type.substr(0, stem.size()), stem);
  const std::string boundary = r.content_type.substr(r.content_type.find('=') + 1);
  ASSERT_EQ(boundary.size(), 40u);
  // The first 32 characters are fixed and the last 8 are lowercase hex digits. The total must stay
  // 40, as the announced length counts the boundary once per part and once at the end.
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 32), std::string::npos);
  EXPECT_EQ(r.announced, r.got);

  const std::vector<ReceivedPart> expected = {
      {"field", "-", text_field},   {"mem", "a\"b\r\nc.bin", memory}, {"q\"uote", "-", memory},
      {"whole", "whole.bin", big},  {"range", "r.bin", "456789"},     {"stored", "s.bin", big},
      {"srange", "sr.bin", "CDE"},  {"srfield", "-", "FGHIJ"},        {"outside", "o.bin", ""},
      {"text.s", "-", secret_text}, {"binary.s", "-", secret_binary}, {"chc_valid", "-", "1"},
  };
  ASSERT_EQ(r.parts.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(r.parts[i] == expected[i]) << r.parts[i].name << " / " << expected[i].name;
  }

  // The expected body is put together independently of the host's writers, with escaped names and
  // scrambled data, so order, headers and line ends are all compared.
  std::string body;
  auto add = [&](const std::string &name, const char *file, const std::string &data) {
    body += head(boundary, name, file) + data + "\r\n";
  };
  add("field", nullptr, text_field);
  add("mem", "a%22b%0D%0Ac.bin", memory);
  add("q%22uote", nullptr, memory);
  add("whole", "whole.bin", big);
  add("range", "r.bin", "456789");
  add("stored", "s.bin", big);
  add("srange", "sr.bin", "CDE");
  add("srfield", nullptr, "FGHIJ");
  add("outside", "o.bin", "");
  add("text.s", nullptr, scrambled(secret_text, 0));
  add("binary.s", nullptr, scrambled(secret_binary, 1));
  add("chc_valid", nullptr, "1");
  // The closing line adds 6 characters to the boundary: two dashes on each side and CRLF.
  body += "--" + boundary + "--\r\n";
  EXPECT_TRUE(r.body == body) << r.body.size() << " bytes, expected " << body.size();
}

TEST_F(Upload, RequestPathComesFromTheUrl) {
  const std::string v = "v";
  struct Case {
    // Every case connects to the loopback receiver, whatever host the URL names. The second shows
    // that the scheme is matched in either case, that the query stays in the path, and that
    // "https" alone does not turn TLS on.
    const char *url, *path;
  } cases[] = {{"http://h/x/y", "/x/y"},
               {"HTTPS://h:8443/a?b=1", "/a?b=1"},
               {"http://no-slash", "/"},
               {"/plain/path", "/plain/path"}};
  int n = 0;
  for (const Case &c : cases) {
    std::vector<upload_part> parts = {part(UPLOAD_PART_TEXT, "k", ptr(v.c_str()))};
    std::string answer;
    EXPECT_EQ(Send(parts, c.url, 0, &answer), UPLOAD_OK) << c.url;
    EXPECT_EQ(answer, "parts=1");
    // The receiver numbers its requests in order, so n must advance once for each upload.
    EXPECT_EQ(Request(++n).path, c.path) << c.url;
  }
}

TEST_F(Upload, BadRecordsAndLargeBodiesAreRefusedBeforeAnyConnection) {
  const std::string v = "v";
  const std::u16string missing = u"/nonexistent/file";
  // A missing file alone is not invalid, as its size just becomes 0; the FILE record fails for its
  // null file name. The last form shows that one bad record refuses the whole form even after a
  // good one.
  std::vector<std::vector<upload_part>> invalid = {
      {part(UPLOAD_PART_NOT_ALLOWED, "n")},
      {part(9, "n")},
      {part(UPLOAD_PART_TEXT, nullptr, ptr(v.c_str()))},
      {part(UPLOAD_PART_TEXT, "n", 0)},
      {part(UPLOAD_PART_MEMORY_FILE, "n", ptr(v.c_str()), 1, 0)},
      {part(UPLOAD_PART_FILE, "n", ptr(missing.c_str()), 0)},
      {part(UPLOAD_PART_TEXT, "ok", ptr(v.c_str())), part(UPLOAD_PART_RANGE_FILE, "n", 0, 0, 0, 0)},
  };
  for (auto &parts : invalid) EXPECT_EQ(Send(parts, "/u", 0, nullptr), UPLOAD_INVALID);
  std::vector<upload_part> none;
  // A form without parts is refused too, although its length could be computed.
  EXPECT_EQ(engine_upload_multipart("127.0.0.1", 1, "/u", none.data(), 0, nullptr, 0, nullptr, 0,
                                    nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr),
            UPLOAD_INVALID);
  std::vector<upload_part> fits = {part(UPLOAD_PART_MEMORY_FIELD, "n", ptr(v.c_str()), 0)};
  // Name, framing and closing line add 169 bytes, so this body ends 31 bytes under the limit. The
  // data pointer covers a single character, so the record serves only for counting and must not be
  // sent.
  fits[0].slot[1] = kUploadMaxBody - 200;
  std::vector<upload_part> large = fits;
  large[0].slot[1] = kUploadMaxBody;
  EXPECT_EQ(Send(large, "/u", 0, nullptr), UPLOAD_TOO_LARGE);
  // No file for connection 1 means that none of the refused forms sent to this receiver got as far
  // as connecting.
  EXPECT_FALSE(Connected(1));
  EXPECT_EQ(upload_body_length(fits.data(), 1, 40, nullptr) <= kUploadMaxBody, true);
}

TEST_F(Upload, BodyLengthCountsEscapesAndTheCheckPart) {
  const std::string v = "v";
  upload_part check = part(UPLOAD_PART_TEXT, "chc_valid", ptr("1"));
  struct Case {
    const char *name;
    const upload_part *extra;
    // 170 is 82 + 40 + 1 + 1 for the part and 6 + 40 for the closing line. Each escaped character
    // takes 3 bytes instead of 1, so a quote gives 172 and CR with LF after "a" gives 176.
    u64 length;
  } cases[] = {{"n", nullptr, 170},
               {"\"", nullptr, 172},
               {"a\r\n", nullptr, 176},
               {"n", &check, 170 + 82 + 40 + 9 + 1}};
  for (const Case &c : cases) {
    std::vector<upload_part> parts = {part(UPLOAD_PART_TEXT, c.name, ptr(v.c_str()))};
    EXPECT_EQ(upload_body_length(parts.data(), 1, 40, c.extra), c.length) << c.name;
    // part() left this slot 0; the length calculation stores strlen("v") there.
    EXPECT_EQ(parts[0].slot[1], 1u);
  }
}

TEST_F(Upload, FileShorterThanItsSizeGivesIncompleteWithTheCheckFieldZero) {
  // sysfs files report a size of a page but hold a few bytes.
  const char *shrinking = "/sys/kernel/uevent_seqnum";
  struct stat st;
  if (stat(shrinking, &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no sysfs";
  const std::u16string path = wide(shrinking);
  const std::string seqnum = file_test::read_file(shrinking);
  const std::string v = "v";
  std::vector<upload_part> parts = {part(UPLOAD_PART_FILE, "f", ptr(path.c_str()), ptr("f")),
                                    part(UPLOAD_PART_TEXT, "after", ptr(v.c_str()))};
  // Starts non-empty so that the check for "" proves it was replaced.
  std::string answer = "none";
  EXPECT_EQ(Send(parts, "/u", 1, &answer), UPLOAD_INCOMPLETE);
  EXPECT_EQ(answer, "");
  const Received r = Request(1);
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts[0].data.size(), 4096u);
  // Everything after the file's own text must be zero fill up to the 4096 announced bytes. The
  // number itself is not compared.
  EXPECT_EQ(r.parts[0].data.find_first_not_of('\0', strlen(seqnum.c_str())), std::string::npos);
  // The next part arrives whole only because the fill kept the body in step with its announced
  // length.
  EXPECT_EQ(r.parts[1].data, "v");
  EXPECT_EQ(r.parts[2].name, "chc_valid");
  // The check field follows the file parts, so it can still report a shortfall found while they
  // were being sent.
  EXPECT_EQ(r.parts[2].data, "0");
  EXPECT_EQ(r.got, r.announced);
}

TEST_F(Upload, UnreachableServerMapsTheTransportResult) {
  const std::string v = "v";
  std::vector<upload_part> parts = {part(UPLOAD_PART_TEXT, "k", ptr(v.c_str()))};
  EXPECT_EQ(engine_upload_multipart("127.0.0.1", static_cast<u32>(http_test::free_port()), "/u",
                                    parts.data(), 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                    nullptr, 0, nullptr, nullptr),
            upload_result_of(HTTP_CONNECT_FAILED));
  // The comparison above would hold for any mapping of this result; this line fixes the number
  // callers see.
  EXPECT_EQ(upload_result_of(HTTP_CONNECT_FAILED), 4u);
}

TEST(UploadResults, TransportResultsMapToUploadResults) {
  // Both 0 and 20020 count as success, and -1, which is no listed transport result, falls to
  // UPLOAD_OTHER. The offset between the two series varies, 20005 to 6 but 20008 to 12, so the
  // values are listed singly.
  const std::pair<int, u32> cases[] = {
      {0, 0},      {20020, 0},  {20000, 1},  {20005, 6},  {20006, 9},  {20007, 10}, {20008, 12},
      {20019, 23}, {20021, 24}, {20022, 25}, {20028, 31}, {20029, 11}, {20033, 11}, {-1, 11}};
  for (const auto &c : cases) EXPECT_EQ(upload_result_of(c.first), c.second) << c.first;
}

}  // namespace
