// Scan requests as the project's clients send them, decoded field by field;
// malformed requests refused; replies read back by the clients' own
// unpacker and wait; the detection-list text and the derived texts.
#include "daemon/scan/scan_messages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/ipc_catalogue.h"
#include "ipc/ipc_testing.h"
#include "ipc/ipc_unpack.h"

namespace {

using ipc_testing::frame;
using ipc_testing::SyncPair;

// A heap copy of a frame, as the connection hands requests to handlers.
struct Message {
  // The 8 extra zero bytes lie past the size the frame states. A decoder that ignored the size
  // would find a NUL there and accept a name that is not terminated inside the message, so the
  // refusal cases would fail.
  explicit Message(const std::string &bytes)
      : msg(static_cast<IpcMessageHeader *>(calloc(1, bytes.size() + 8))) {
    memcpy(msg, bytes.data(), bytes.size());
  }
  ~Message() { free(msg); }
  // Owned here and freed by the destructor. The pointers of a decoded request point into this
  // block, so the Message has to outlive their use.
  IpcMessageHeader *msg;
};

std::string text_of(const char *s) { return s ? s : "(none)"; }

// Lays out one entry as the decoder walks it: tag, data length without the 8-byte head, then the
// data with no padding. Two bytes of data make a 10-byte record.
std::string param_record(u32 tag, const std::string &data) {
  const u32 head[2] = {tag, static_cast<u32>(data.size())};
  return std::string(reinterpret_cast<const char *>(head), 8) + data;
}

// Tag 0 ends a list, and the decoder wants the full 8 bytes of this terminator inside the message.
const std::string kEnd(8, '\0');

// The request is produced by the client's own send function, not by hand, so a disagreement
// between the two sides about a word's place shows up here.
TEST(ScanRequest, ClientRequestsDecodeFieldByField) {
  SyncPair pair;
  // 16 bytes of entry and 8 of terminator; ParamListSize is expected to return all 24, terminator
  // included.
  const std::string metadata = param_record(PARAM_TAG_OPT1, "12345678") + kEnd;
  // Two 12-byte records without a terminator: this block is bounded by its length word, unlike the
  // metadata list.
  const std::string engine = param_record(0x450BC3, "abcd") + param_record(0x4503EA, "efgh");
  sva_machine_info_t machine{};
  strcpy(machine.id, "11111111-2222-3333-4444-555555555555");
  machine.name = const_cast<char *>("guest-object");
  // The session argument 0x0000000700000003 carries two values, slot 3 in the low half and id 7 in
  // the high half, which are checked separately below. The final -1 means that no descriptor is
  // passed.
  ipc_send_scan(pair.client, 0x2000117, "ondemand", 0xC00C1E,
                SCAN_FLAG_CREATE | SCAN_FLAG_GUEST_FILE, "/srv/file", "C:\\file", "1000", 4321,
                0x0000000700000003, 0x1122334455667788, metadata.data(), metadata.size(), 0x2010100,
                engine.data(), engine.size(), &machine, -1);
  pair.Flush();
  Message got(pair.PeerRead());
  ScanRequest r;
  ASSERT_TRUE(scan_request_decode(got.msg, &r));
  EXPECT_EQ(r.size, got.msg->size);
  EXPECT_EQ(r.cookie, 0xC00C1Eu);
  EXPECT_EQ(r.sender_id, 0x2000117u);
  EXPECT_EQ(text_of(r.name), "ondemand");
  EXPECT_EQ(r.flags, SCAN_FLAG_CREATE | SCAN_FLAG_GUEST_FILE);
  EXPECT_EQ(text_of(r.path), "/srv/file");
  EXPECT_EQ(text_of(r.display_name), "C:\\file");
  EXPECT_EQ(text_of(r.user), "1000");
  EXPECT_EQ(r.pid, 4321u);
  EXPECT_EQ(r.session_slot, 3u);
  EXPECT_EQ(r.session_id, 7u);
  EXPECT_EQ(r.client_tag, 0x1122334455667788u);
  ASSERT_NE(r.metadata, nullptr);
  EXPECT_EQ(ParamListSize(r.metadata), metadata.size());
  const void *value = nullptr;
  size_t length = 0;
  EXPECT_EQ(ParamListGet(r.metadata, PARAM_TAG_OPT1, &value, &length), 0);
  EXPECT_EQ(std::string(static_cast<const char *>(value), length), "12345678");
  EXPECT_EQ(r.client_subtype, 0x2010100u);
  // Asserted, not just expected, because the next line reads engine.size() bytes from the block.
  ASSERT_EQ(r.engine_params_length, engine.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.engine_params), engine.size()), engine);
  // The send call takes no event stamp, so the words stay 0.
  EXPECT_EQ(r.event_stamp, 0u);
  EXPECT_EQ(text_of(r.machine_uuid), machine.id);
  EXPECT_EQ(text_of(r.guest_object), "guest-object");
}

TEST(ScanRequest, DescriptorAndBootSectorRequestsOfTheClient) {
  SyncPair pair;
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Sends both a path and a descriptor to show that the path is left out of the message when a
  // descriptor goes with it.
  ipc_send_scan(pair.client, 0x2000114, "onaccess", 0, SCAN_FLAG_OPEN, "/ignored", nullptr, nullptr,
                99, 0, 0, nullptr, 0, 0, nullptr, 0, nullptr, fd);
  pair.Flush();
  // Closed only after the flush, so the number stays valid for as long as the send may need it.
  close(fd);
  Message with_fd(pair.PeerRead());
  ScanRequest r;
  ASSERT_TRUE(scan_request_decode(with_fd.msg, &r));
  // A passed descriptor names the file by itself.
  EXPECT_EQ(r.path, nullptr);
  EXPECT_EQ(r.display_name, nullptr);
  EXPECT_EQ(r.metadata, nullptr);
  EXPECT_EQ(r.engine_params, nullptr);
  // The one string that is never null after a successful decode: it falls back to a constant
  // outside the message.
  EXPECT_STREQ(r.machine_uuid, kScanNoMachine);
  EXPECT_EQ(r.guest_object, nullptr);
  EXPECT_EQ(scan_object_kind(r.flags, r.path, r.display_name, true), SCAN_OBJECT_FILE);

  // Only the display name carries the boot-sector name and the path is null, so this covers the
  // second half of the name test.
  ipc_send_scan(pair.client, 0x200010F, "gui", 0, 0, nullptr, "BOOTSECTORS", nullptr, 0, 0, 0,
                nullptr, 0, 0x2000100, nullptr, 0, nullptr, -1);
  pair.Flush();
  Message boot(pair.PeerRead());
  // Reusing r is fine, since decoding clears it first and nothing of the descriptor request
  // remains.
  ASSERT_TRUE(scan_request_decode(boot.msg, &r));
  EXPECT_EQ(scan_object_kind(r.flags, r.path, r.display_name, true), SCAN_OBJECT_BOOT_SECTORS);
  // The same request with the feature off is an ordinary file, as no mail or web flag is set.
  EXPECT_EQ(scan_object_kind(r.flags, r.path, r.display_name, false), SCAN_OBJECT_FILE);
}

// Words of a request header with the given overrides, then the payload.
std::string request(std::vector<std::pair<unsigned, u32>> words, const std::string &payload = "",
                    long size = -1) {
  // 23 zero words. A zero offset means absent, so a test sets only the words it is about; word 0
  // is left for frame to fill with the size.
  std::vector<u32> header(SCAN_REQUEST_HEADER_SIZE / 4, 0);
  header[1] = SCAN_MESSAGE_TYPE;
  // Applied after the message type, so an override of word 1 would win.
  for (auto [n, v] : words) header[n] = v;
  return frame(header, payload, size);
}

TEST(ScanRequest, AnythingOutsideTheMessageIsRefused) {
  // Offsets count from the start of the message, so P + n is payload byte n.
  constexpr u32 P = SCAN_REQUEST_HEADER_SIZE;  // first payload byte
  // 10 bytes of entry and 8 of terminator: the walk goes from 92 to 102 and needs byte 110 as the
  // end, which is exactly the message size. Cutting one byte leaves 109 and must fail.
  const std::string list = param_record(PARAM_TAG_OPT2, "xy") + kEnd;
  struct Case {
    const char *what;
    std::string bytes;
    bool ok;
  };
  // Most rows sit on a boundary. A 4-byte block at 92 ends at 96 and passes, 5 bytes do not, and
  // an empty block at 96 passes. The wrap rows would be accepted, or loop forever, with 32-bit
  // sums. An offset into the header is allowed: offset 4 reads the type word, whose bytes 04 00
  // form a short terminated string on a little-endian machine.
  const Case cases[] = {
      {"header of 91 bytes", frame(std::vector<u32>(23, 0), "", 91).substr(0, 91), false},
      {"header of 92 bytes, nothing named", request({}), true},
      {"name ends on the last byte", request({{4, P}}, std::string("ab\0", 3)), true},
      {"name without its NUL", request({{4, P}}, "abc"), false},
      {"path at the size word", request({{7, P + 4}}, std::string("abc\0", 4)), false},
      {"display name far out", request({{8, 0xFFFFFFFF}}, std::string("a\0", 2)), false},
      {"user inside the header", request({{9, 4}}), true},
      {"machine past the end", request({{21, P + 2}}, std::string("a\0", 2)), false},
      {"guest object without NUL", request({{22, P}}, "zz"), false},
      {"metadata list", request({{15, P}}, list), true},
      {"metadata without terminator", request({{15, P}}, param_record(PARAM_TAG_OPT2, "xy")),
       false},
      {"metadata terminator cut", request({{15, P}}, list.substr(0, list.size() - 1)), false},
      {"metadata entry past the end",
       request({{15, P}}, param_record(PARAM_TAG_OPT2, "xy").substr(0, 9)), false},
      {"metadata length wraps",
       request({{15, P}}, std::string("\x0a\0\0\0\xf8\xff\xff\xff", 8) + kEnd), false},
      {"metadata offset past the end", request({{15, P + 16}}, kEnd), false},
      {"engine block inside", request({{17, P}, {18, 4}}, "abcd"), true},
      {"engine block one byte long", request({{17, P}, {18, 5}}, "abcd"), false},
      {"engine block offset wraps", request({{17, 0xFFFFFFF0}, {18, 0x20}}, "abcd"), false},
      {"engine block length without offset", request({{18, 4}}, "abcd"), false},
      {"empty engine block at the end", request({{17, P + 4}, {18, 0}}, "abcd"), true},
  };
  for (const Case &c : cases) {
    // Names the row in a failure, as all rows share the same check.
    SCOPED_TRACE(c.what);
    Message m(c.bytes);
    ScanRequest r;
    EXPECT_EQ(scan_request_decode(m.msg, &r), c.ok);
  }
}

TEST(ScanRequest, EmptyRequestNamesNothing) {
  Message m(request({{2, 5}, {3, 0x2000114}, {6, SCAN_FLAG_DETACH}, {19, 1}, {20, 2}}));
  ScanRequest r;
  ASSERT_TRUE(scan_request_decode(m.msg, &r));
  EXPECT_EQ(r.cookie, 5u);
  EXPECT_EQ(r.flags, SCAN_FLAG_DETACH);
  // Word 19 is the low half and word 20 the high half: 1 + (2 << 32).
  EXPECT_EQ(r.event_stamp, 0x200000001u);
  // machine_uuid is left out of this list because it gets its default instead of null.
  for (const char *s : {r.name, r.path, r.display_name, r.user, r.guest_object})
    EXPECT_EQ(s, nullptr);
  EXPECT_STREQ(r.machine_uuid, kScanNoMachine);
}

TEST(ScanRequest, ObjectKindRules) {
  struct Case {
    u32 flags;
    const char *path;
    const char *display;
    bool boot;
    u32 kind;
  };
  // Rows with several matching conditions pin down the precedence: parameter list over boot
  // sectors, boot sectors over mail, mail over web. The lower-case row shows that the name is
  // compared with case.
  const Case cases[] = {
      {0, "/a", "/a", true, SCAN_OBJECT_FILE},
      {SCAN_FLAG_PARAM_LIST | SCAN_FLAG_MAIL, "BOOTSECTORS", nullptr, true, SCAN_OBJECT_PARAM_LIST},
      {SCAN_FLAG_MAIL, "BOOTSECTORS", nullptr, true, SCAN_OBJECT_BOOT_SECTORS},
      {SCAN_FLAG_MAIL, nullptr, "BOOTSECTORS", false, SCAN_OBJECT_MAIL},
      {0, "bootsectors", nullptr, true, SCAN_OBJECT_FILE},
      {SCAN_FLAG_MAIL | SCAN_FLAG_WEB, nullptr, nullptr, true, SCAN_OBJECT_MAIL},
      {SCAN_FLAG_WEB, nullptr, nullptr, true, SCAN_OBJECT_WEB},
  };
  for (const Case &c : cases) {
    // The path is null in some rows, hence text_of.
    SCOPED_TRACE(testing::Message() << std::hex << c.flags << " " << text_of(c.path));
    EXPECT_EQ(scan_object_kind(c.flags, c.path, c.display, c.boot), c.kind);
  }
}

// The frame a connection writes for a built reply.
std::string reply_frame(const ScanReplyFields &fields) {
  u32 header[SCAN_REPLY_WORDS];
  buffer *payload = BufferNew(0);
  scan_reply_build(fields, header, payload);
  // The builder states only the 76 header bytes; the payload has to be added before the bytes form
  // a whole frame that a reader accepts.
  header[0] += static_cast<u32>(BufferLength(payload));
  std::string out(reinterpret_cast<const char *>(header), sizeof header);
  // Appended by length, since the payload holds binary data and embedded NULs.
  out.append(BufferData(payload), BufferLength(payload));
  BufferFree(payload);
  return out;
}

EngineDetectionList *two_detections() {
  // One zeroed block holds the list head and both entries behind it. The caller releases it with
  // detection_list_free.
  auto *list = static_cast<EngineDetectionList *>(
      calloc(1, sizeof(EngineDetectionList) + 2 * sizeof(EngineDetection)));
  list->magic = kDetectionListMagic;
  list->count = 2;
  EngineDetection *d = list->entries();
  // The texts are heap copies because a detection owns them and they are released with free. Code
  // 0x41A00001 has class 0x41 and level 5.
  d[0] = {strdup("/srv/a.zip"),
          strdup("Eicar"),
          strdup("cleaned"),
          strdup("first"),
          nullptr,
          nullptr,
          nullptr,
          0x41A00001};
  // The information text is missing here, so the list text must show an empty string in its place.
  d[1] = {strdup("/srv/a.zip>b"),
          strdup("Other"),
          strdup("deleted"),
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          0x20000002};
  return list;
}

TEST(ScanReply, ClientsReadEveryPart) {
  EngineScanResult result{};
  result.result = 10;
  result.counts[2] = 2;
  result.state = 0x11;
  // Copied without a NUL; the zeroed record supplies it.
  memcpy(result.engine_text, "engine 1.0", 10);
  EngineDetectionList *list = two_detections();
  buffer *detections = BufferNew(0);
  scan_detection_list_text(list, detections);
  // The buffer already holds copies of the texts, so the list can go before the reply is built.
  detection_list_free(list);
  // The zero byte in the middle checks that the data travels by length and is not cut like a
  // string.
  const std::string modifications("\x01\x02\x00\x03", 4);
  ScanReplyFields f{};
  f.cookie = 0xC00C1E;
  f.action = 2;
  // The status and source values all differ, so two swapped header words would be noticed.
  f.av_status = 300;
  f.as_status = 200;
  f.data_version = 4242;
  f.action_source = 5;
  f.client_tag = 0x1122334455667788;
  f.scanner_pid = 777;
  f.result = &result;
  f.modifications = modifications.data();
  f.modifications_length = 4;
  f.information = "found in archive";
  f.detection_text = detections;
  const std::string bytes = reply_frame(f);

  // The clients' unpacker.
  buffer *in = BufferNew(0);
  BufferAppend(in, bytes.data(), bytes.size());
  IpcMessageHeader *msg = ipc_read_message(in);
  BufferFree(in);
  ASSERT_NE(msg, nullptr);
  ipc_scan_reply r;
  buffer *data = BufferNew(0), *text = BufferNew(0), *rest = nullptr;
  // The return value is the reply's action, set to 2 above.
  EXPECT_EQ(ipc_unpack_scan_reply(msg, &r, data, text, &rest), 2);
  EXPECT_EQ(r.status1, 300u);
  EXPECT_EQ(r.status2, 200u);
  EXPECT_EQ(r.w9, 4242u);
  EXPECT_EQ(r.w10, 5u);
  EXPECT_EQ(r.cookie, 0xC00C1Eu);
  EXPECT_EQ(r.w11, 0x1122334455667788u);
  EXPECT_EQ(r.w13, 777u);
  EXPECT_EQ(memcmp(r.block, &result, sizeof result), 0);
  EXPECT_EQ(std::string(BufferData(data), BufferLength(data)), modifications);
  // The builder sends this text with its NUL; the unpacker hands it back without one.
  EXPECT_EQ(std::string(BufferData(text), BufferLength(text)), "found in archive");
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(std::string(BufferData(rest), BufferLength(rest)),
            std::string(BufferData(detections), BufferLength(detections)));
  BufferFree(data);
  BufferFree(text);
  BufferFree(rest);

  // The clients' wait for the reply of their request.
  SyncPair pair;
  // The reply is written before the request is made, so the blocking call below finds it waiting
  // and the test needs no second thread.
  pair.PeerWrite(bytes);
  ipc_scan_outputs out{500, nullptr, 1, {}};
  EXPECT_EQ(ipc_scan(pair.client, 0x2000100, "ondemand", 0, -1, "/srv/a.zip", nullptr, nullptr, 0,
                     0, 0, &out),
            2);
  EXPECT_EQ(out.status1, 300u);
  EXPECT_EQ(out.w10, 5u);
  EXPECT_EQ(memcmp(out.block, &result, sizeof result), 0);
  ASSERT_NE(out.rest, nullptr);
  EXPECT_EQ(BufferLength(out.rest), BufferLength(detections));
  BufferFree(out.rest);
  BufferFree(detections);
}

TEST(ScanReply, WithoutPartsIsTheHeaderAlone) {
  ScanReplyFields f{};
  f.av_status = 200;
  f.as_status = 100;
  buffer *empty = BufferNew(0);
  // An empty string, an empty buffer and a pointer with length 0 must each count as absent, just
  // like null.
  f.information = "";
  f.detection_text = empty;
  f.modifications = "x";
  f.modifications_length = 0;
  const std::string bytes = reply_frame(f);
  ASSERT_EQ(bytes.size(), SCAN_REPLY_HEADER_SIZE);
  EXPECT_EQ(ipc_testing::word_at(bytes, 0), 76u);
  EXPECT_EQ(ipc_testing::word_at(bytes, 4), 4u);
  // Words 14 to 18 are the part offsets and the modification length, at bytes 56 to 72; zero tells
  // the client that a part is absent.
  for (unsigned n = 14; n <= 18; ++n) EXPECT_EQ(ipc_testing::word_at(bytes, n * 4), 0u) << n;
  BufferFree(empty);
}

TEST(ScanReply, DetectionListTextHoldsFourTextsPerDetection) {
  EngineDetectionList *list = two_detections();
  buffer *text = BufferNew(0);
  scan_detection_list_text(list, text);
  detection_list_free(list);
  const std::string got(BufferData(text), BufferLength(text));
  BufferFree(text);
  // The explicit length keeps the literal from ending at its first NUL: 31 bytes for the first
  // detection and 28 for the second, whose last byte is the empty information text.
  const std::string want("/srv/a.zip\0Eicar\0cleaned\0first\0/srv/a.zip>b\0Other\0deleted\0\0", 59);
  EXPECT_EQ(got, want);
}

TEST(ScanReply, TextsOfADetectionCode) {
  struct Case {
    u32 cls;
    u32 level;
    const char *alert_severity;
    const char *alert_priority;
    const char *malware_severity;
  };
  // The classes lie on both sides of each bound, 0x40 and 0x41, 0xA0 and 0xA1, and the levels
  // include 4 and 5. The last row shows that the malware severity ignores the class: an unknown
  // class with level 3 is still "Low".
  const Case cases[] = {
      {0x41, 5, "Critical", "High", "High"},      {0x40, 1, "Information", "Low", "Low"},
      {0xA1, 0, "Unknown", "Unknown", "Unknown"}, {0x00, 4, "Information", "Low", "Low"},
      {0xA0, 7, "Critical", "High", "High"},      {0xFF, 3, "Unknown", "Unknown", "Low"},
  };
  for (const Case &c : cases) {
    // Class 0x41 with level 5 gives 0x41A01234. The low bits are filler that must not change any
    // text.
    const u32 code = c.cls << 24 | c.level << 21 | 0x1234;
    SCOPED_TRACE(testing::Message() << std::hex << code);
    EXPECT_STREQ(detection_alert_severity(code), c.alert_severity);
    EXPECT_STREQ(detection_alert_priority(code), c.alert_priority);
    EXPECT_STREQ(detection_malware_severity(code), c.malware_severity);
  }
}

}  // namespace
