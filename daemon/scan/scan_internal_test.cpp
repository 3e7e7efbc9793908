// Golden engine parameters of scan requests, record for record and byte
// for byte, the client blocks of words 17-18 that leave the request, and
// the scan itself over our scanner module: exclusions set through our
// configuration engine, verdicts, engine failures and the quarantine owner.
#include "daemon/scan/scan_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/config/testing/event_records.h"
#include "daemon/quarantine/quarantine_owner.h"
#include "daemon/scan/exclusions.h"
#include "daemon/scan/scanner_profiles.h"
#include "engine/host/engine_instance.h"
#include "engine/modules/confeng_wrapper.h"
#include "engine/scan/scan_testutil.h"
#include "engine/services/disk_debug.h"
#include "ipc/config_rpc.h"
#include "modules/scanner/scanner.h"
#include "platform/install_type.h"

namespace {

// Builds a 12-byte record of tag, length 4 and value in host order, so rec(0x777, 5) can be
// compared or appended as raw bytes. A literal 0 picks this overload because int matches exactly.
std::string rec(u32 tag, i32 value) {
  std::string out(12, '\0');
  const u32 length = 4;
  memcpy(&out[0], &tag, 4);
  memcpy(&out[4], &length, 4);
  memcpy(&out[8], &value, 4);
  return out;
}

// Builds a text record by widening each byte to a 16-bit unit with a zero high byte, which fits
// the ASCII texts used here. The length counts the two-byte terminator: "mail" gives 5 units,
// length 10 and a record of 18 bytes.
std::string rec(u32 tag, const std::string &text) {
  std::string units;
  // The braces make a string of two characters, the byte and a zero. With parentheses the first
  // value would be taken as a repeat count.
  for (unsigned char c : text) units += std::string{static_cast<char>(c), '\0'};
  units += std::string(2, '\0');
  std::string out(8, '\0');
  const u32 length = static_cast<u32>(units.size());
  memcpy(&out[0], &tag, 4);
  memcpy(&out[4], &length, 4);
  return out + units;
}

// A 92-byte request header with the words the parameters read, then tail.
std::vector<u8> request(u32 flags, u32 word16, u32 block_offset = 0, u32 block_length = 0,
                        const std::string &tail = "") {
  // 23 words of 4 bytes make the 92-byte header, and words not set below stay 0. The block's
  // offset and length are taken as given and not checked against tail, so a test can describe a
  // block that does not fit.
  std::vector<u32> words(23, 0);
  // Word 0 covers the header and the tail; a 12-byte tail gives 104, the size a client block must
  // stay within.
  words[0] = static_cast<u32>(92 + tail.size());
  words[1] = 4;
  words[6] = flags;
  words[16] = word16;
  words[17] = block_offset;
  words[18] = block_length;
  std::vector<u8> out(92 + tail.size());
  memcpy(out.data(), words.data(), 92);
  std::copy(tail.begin(), tail.end(), out.begin() + 92);
  return out;
}

struct Built {
  int result;
  std::string params;
  ScanObjectPlan plan;
};

// Runs the parameter builder on a private copy of ctx, so the message and buffer pointers set here
// do not reach the caller's context. The message must outlive the call, since ctx points into it.
Built build(ScanRequestContext ctx, const std::vector<u8> &message, u32 flags = 0) {
  ctx.message = reinterpret_cast<const IpcMessageHeader *>(message.data());
  ctx.engine_params = BufferNew(64);
  Built out;
  out.result = scan_params_build(&ctx, flags, &out.plan);
  // Copied by length because the records are full of zero bytes, and copied before the buffer is
  // freed.
  out.params.assign(BufferData(ctx.engine_params), BufferLength(ctx.engine_params));
  BufferFree(ctx.engine_params);
  return out;
}

// Compares whole parameter buffers, so a record that is missing, repeated or out of order fails
// the case. Record 0x4503EA repeats the plan's object flags in these cases, and the client type
// record 0x450BC3 comes last.
TEST(ScanParams, GoldenBuffers) {
  // The values 10, 3 and 1000 each occur in one expected record, which ties archive_max_level,
  // event_type and user_id to their tags.
  ScanRequestContext on_access{};
  on_access.client_id = 0x2000114;  // fac
  on_access.object_kind = SCAN_OBJECT_FILE;
  on_access.user = "alice";
  on_access.user_id = 1000;
  on_access.display_name = "/home/alice/new.exe";
  on_access.requester_executable = "/usr/bin/cp";
  on_access.rtp_override = 1;
  on_access.adv_heur_override = 1;
  on_access.no_default_archives_override = 1;
  on_access.archive_max_level = 10;
  on_access.event_type = 3;
  on_access.profile.action_av_action = 1;
  on_access.profile.quarantine_enabled = true;

  // With user left null, neither the name record 0x4E03EE nor the user id record 0x503F1 is
  // expected. The client type comes from word 16 of the request.
  ScanRequestContext web{};
  web.client_id = 0x2000115;  // proxy
  web.object_kind = SCAN_OBJECT_WEB;
  web.display_name = "http://example.test/a.js";
  web.list_index = 1;

  ScanRequestContext mail{};
  mail.client_id = 0x200010B;  // smtp
  mail.object_kind = SCAN_OBJECT_MAIL;
  mail.display_name = "mail";
  mail.engine_mark_a = 1;
  mail.profile.action_av_action = 2;

  // Its bytes are not all text: the engine gets a text that names it exactly.
  ScanRequestContext odd_mail = mail;
  // The bytes FF, FE and the newline are each expected as a backslash, an x and two lowercase hex
  // digits, so the newline is escaped although it is ASCII. The rest of the context equals mail,
  // so the name record is the one difference in the result.
  odd_mail.display_name = "bad-\xFF\xFE\n.eml";

  // The display name gives no 0x4E0BBE record for boot sectors. The session handle leaves the
  // object flags at 0 too, while a gui file in a session gets 0x800000 in the next test.
  ScanRequestContext boot{};
  boot.client_id = 0x200010F;  // gui
  boot.object_kind = SCAN_OBJECT_BOOT_SECTORS;
  boot.display_name = "BOOTSECTORS";
  boot.user = "root";
  boot.session_handle = 7;

  // The request's own metadata list lowers record 0x450BBF from 0x40007 to 3 and record 0x450BC0
  // from 7 to 3; the other records stay the same.
  ScanRequestContext boot_with_metadata = boot;
  boot_with_metadata.has_metadata = true;

  ScanRequestContext list{};
  list.client_id = 0x200010F;
  list.object_kind = SCAN_OBJECT_PARAM_LIST;
  list.display_name = "object";
  // An empty user differs from a null one: the name record is left out, but the user id record is
  // still written, here with 5.
  list.user = "";
  list.user_id = 5;
  // Names the client type twice around an unrelated record. The 36 bytes are expected unchanged at
  // the end, with no further 0x450BC3 record from the builder, and the plan keeps 0x2010100 rather
  // than taking either value from the block.
  const std::string block = rec(0x450BC3, 0x2010999) + rec(0x777, 5) + rec(0x450BC3, 0x2010998);

  struct Case {
    const char *name;
    ScanRequestContext ctx;
    std::vector<u8> message;
    // The flags argument of scan_params_build, separate from the request flags in word 6 of the
    // message. In the on-access case 0x10 goes in here and comes out as the object flags.
    u32 flags;
    std::string want;
    u32 object_flags, stream_flags, client_type;
    bool check_exclusion;
  };
  const Case cases[] = {
      {"on-access create event", on_access, request(0x40 | 0x10, 0), 0x10,
       rec(0x503EB, 1) + rec(0x450BBA, 0) + rec(0x503EB, 2) + rec(0x4E0BBE, "/home/alice/new.exe") +
           rec(0x31780, 1) + rec(0x31777, 1) + rec(0x51786, 10) + rec(0x51787, 0) +
           rec(0x3000C, 1) + rec(0x4532C8, 3) + rec(0x4E0BC4, "/usr/bin/cp") +
           rec(0x450BBF, 0x50007) + rec(0x450BC0, 0x10007) + rec(0x4E03EE, "alice") +
           rec(0x503F1, 1000) + rec(0x4503EA, 0x10) + rec(0x450BC3, 0x201010B),
       0x10, 0x400 | 0x10000, 0x201010B, true},
      {"proxy web object on the fast list", web, request(0x2, 0x2030101), 0,
       rec(0x4E1B59, "#gz:file.htm") + rec(0x450BBA, 2) + rec(0x503EB, 2) +
           rec(0x4E0BBE, "http://example.test/a.js") + rec(0x450BBF, 0x40007) +
           rec(0x450BC0, 7) + rec(0x4503EA, 0xD00001) + rec(0x450BC3, 0x2030101),
       0xD00001, 0, 0x2030101, false},
      {"mail object", mail, request(0x1 | 0x4, 0), 0,
       rec(0x503EB, 1) + rec(0x503EB, 2) + rec(0x4E1B59, "#mme") + rec(0x450BBA, 5) +
           rec(0x4E0BBE, "mail") + rec(0x450BBF, 0x40007) + rec(0x450BC0, 7) +
           rec(0x4503EA, 0x1000011) + rec(0x450BC3, 0x2020106),
       0x1000011, 0, 0x2020106, false},
      {"mail object whose name is not text", odd_mail, request(0x1 | 0x4, 0), 0,
       rec(0x503EB, 1) + rec(0x503EB, 2) + rec(0x4E1B59, "#mme") + rec(0x450BBA, 5) +
           rec(0x4E0BBE, "bad-\\xff\\xfe\\x0a.eml") + rec(0x450BBF, 0x40007) +
           rec(0x450BC0, 7) + rec(0x4503EA, 0x1000011) + rec(0x450BC3, 0x2020106),
       0x1000011, 0, 0x2020106, false},
      {"boot sectors", boot, request(0, 0x2010100), 0,
       rec(0x450BBA, 9) + rec(0x450BBF, 0x40007) + rec(0x450BC0, 7) + rec(0x4E03EE, "root") +
           rec(0x503F1, 0) + rec(0x4503EA, 0) + rec(0x450BC3, 0x2010100),
       0, 0, 0x2010100, false},
      {"boot sectors with their own metadata", boot_with_metadata, request(0, 0x2010100), 0,
       rec(0x450BBA, 9) + rec(0x450BBF, 3) + rec(0x450BC0, 3) + rec(0x4E03EE, "root") +
           rec(0x503F1, 0) + rec(0x4503EA, 0) + rec(0x450BC3, 0x2010100),
       0, 0, 0x2010100, false},
      {"parameter list repeating the client type", list,
       request(0x200, 0x2010100, 92, static_cast<u32>(block.size()), block), 0,
       rec(0x4E0BBE, "object") + rec(0x450BBF, 0x40007) + rec(0x450BC0, 7) + rec(0x503F1, 5) +
           rec(0x4503EA, 0) + block,
       0, 0, 0x2010100, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Built got = build(c.ctx, c.message, c.flags);
    EXPECT_EQ(got.result, 0);
    // Both sides are std::string, so the comparison covers the full length and does not stop at
    // the first zero byte.
    EXPECT_EQ(got.params, c.want);
    EXPECT_EQ(got.plan.object_flags, c.object_flags);
    EXPECT_EQ(got.plan.stream_flags, c.stream_flags);
    EXPECT_EQ(got.plan.client_type, c.client_type);
    EXPECT_EQ(got.plan.check_exclusion, c.check_exclusion);
  }
}

// Checks how the sender, the session and the request flags select the plan for file objects, then
// how the mail install flag and the profile together decide on record 0x503EB = 2.
TEST(ScanParams, ClientGroupsAndTheMailInstallFlag) {
  struct Case {
    u32 sender, request_flags;
    i32 session;
    bool preserve_atime;
    u32 object_flags, stream_flags, client_type;
    bool check_exclusion;
  };
  // The session and atime settings depend on the sender: the gui turns them into 0x800000 and
  // 0x800, while the cli row sets both and expects 0 for both. For the guest-file client, request
  // flag 0x2000 changes the type from 0x201010B to the gui's 0x2010100 and adds 0x800000 without a
  // session.
  const Case cases[] = {
      {0x200010F, 0, 3, true, 0x800000, 0x800, 0x2010100, true},     // gui in a session
      {0x2000119, 0x810, 0, false, 0, 0, 0x201010C, true},           // sci, 0x800 keeps atime
      {0x2000116, 0, 0, false, 0, 0, 0, true},                       // host sva: no client type
      {0x2000117, 0x2000, 0, false, 0x800000, 0, 0x2010100, true},   // guest file
      {0x2000117, 0, 0, false, 0, 0, 0x201010B, true},
      {0x2000101, 0, 9, true, 0, 0, 0x2010106, false},               // cli: plain file
      {0x2000999, 0, 0, false, 0, 0, 0, false},                      // unknown sender
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sender);
    // Declared inside the loop so that each sender's events are counted on their own.
    event_records::Capture events;
    ScanRequestContext ctx{};
    ctx.client_id = c.sender;
    ctx.object_kind = SCAN_OBJECT_FILE;
    ctx.session_handle = c.session;
    ctx.profile.preserve_atime = c.preserve_atime;
    const Built got = build(ctx, request(c.request_flags, 0));
    EXPECT_EQ(got.plan.object_flags, c.object_flags);
    // Bit 0x400 is masked out and so left open here; the on-access case of the golden test pins
    // it.
    EXPECT_EQ(got.plan.stream_flags & ~0x400u, c.stream_flags);
    EXPECT_EQ(got.plan.client_type, c.client_type);
    EXPECT_EQ(got.plan.check_exclusion, c.check_exclusion);
    // A client type of 0 goes with exactly one event, as for the host sva and the unknown sender;
    // the other rows must log none.
    EXPECT_EQ(events.Count(0x15100101), c.client_type == 0 ? 1 : 0);
  }

  ScanRequestContext mail{};
  mail.client_id = 0x200010B;
  mail.object_kind = SCAN_OBJECT_MAIL;
  // This is a process-wide flag. It has to go back to false below, or the golden mail cases, which
  // expect 0x503EB = 2, would fail when run later in the same process.
  scan_mail_plain_install = true;
  const Built plain = build(mail, request(0x1, 0));
  mail.profile.eml_action_as = 1;
  const Built scanned = build(mail, request(0x1, 0));
  scan_mail_plain_install = false;
  EXPECT_EQ(plain.params.find(rec(0x503EB, 2)), std::string::npos);
  // Position 0 means the record is present and comes first in the buffer; the plain build above
  // must not contain it at all.
  EXPECT_EQ(scanned.params.find(rec(0x503EB, 2)), 0u);
}

// Gives the builder blocks with bad bounds and blocks that count as absent. A refusal is -1; an
// absent block is a success.
TEST(ScanParams, ClientBlocksLeavingTheRequestAreRefused) {
  ScanRequestContext list{};
  list.client_id = 0x200010F;
  list.object_kind = SCAN_OBJECT_PARAM_LIST;
  const std::string block = rec(0x777, 5);
  // Keeps the tag and replaces the length with the bytes of 0x7FFFFFF0 in little-endian order,
  // followed by 4 bytes of data. The record is 12 bytes long but claims almost 2 GiB, so adding
  // its length to a signed 32-bit position would overflow.
  const std::string overlong = block.substr(0, 4) + std::string("\xF0\xFF\xFF\x7F", 4) + "pad!";
  struct Case {
    u32 offset, length;
    std::string tail;
    int result;
  };
  // With a 12-byte tail the message is 104 bytes. Offset 92 plus 13 is 105, one too many.
  // 0xFFFFFFF0 plus 0x20 wraps to 16 in 32 bits and would pass a plain sum check. Offset 8 plus 12
  // ends at 20, within the message but before the tail at 92. A zero offset or a zero length means
  // no block.
  const Case cases[] = {
      {92, 13, block, -1},                 // one byte past the end
      {0xFFFFFFF0u, 0x20, block, -1},      // offset plus length wraps
      {8, 12, block, -1},                  // inside the header
      {92, 0, block, 0},                   // no block
      {0, 12, block, 0},
      {92, 12, overlong, 0},               // a record longer than the block ends the walk
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    const Built got = build(list, request(0x200, 0, c.offset, c.length, c.tail));
    EXPECT_EQ(got.result, c.result);
  }
  const Built overlong_got = build(list, request(0x200, 0, 92, 12, overlong));
  // The walk over the records stops at the overlong one, yet the block's 12 bytes still end the
  // parameters unchanged.
  EXPECT_EQ(overlong_got.params.substr(overlong_got.params.size() - 12), overlong);
}


// --- the scan itself, over our scanner module in this process ---

namespace scan {

// What the module entry saw, and answers the test chooses.
struct Seen {
  int objects_opened = 0;                    // 4020
  std::vector<std::string> owners_at_scan;  // quarantine owner's user at 4002
  // 0 means that no operation is made to fail, which relies on no operation having code 0.
  u32 fail_code = 0;
  i32 result_class = -2;  // -2: the module's own
};
Seen &seen() {
  static Seen s;
  return s;
}

// The integer id whose reads the entry answers itself when result_class is overridden.
constexpr u32 kIdResult = 0x4513EC;

// Stands between the engine and the scanner module: it records what passes, answers or fails the
// chosen operations and forwards the rest. It uses the Microsoft calling convention, so its
// arguments must be read with the __builtin_ms_va functions, not with va_list.
u32 __attribute__((ms_abi)) entry(u32 code, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, code);
  __builtin_ms_va_list peek;
  // The id and the output pointer are read from this copy, so args is still at its first argument
  // when it is forwarded to the module.
  __builtin_ms_va_copy(peek, args);
  u32 rc;
  // The failure is tested first, so a failed object open is neither counted nor passed on. In the
  // next condition the comma operator skips the handle before reading the id, and short-circuiting
  // leaves peek untouched unless an integer read is being overridden.
  if (code == seen().fail_code) {
    rc = 5000;
  } else if (code == SCANNER_OP_GET_INT && seen().result_class != -2 &&
             (__builtin_va_arg(peek, void *), __builtin_va_arg(peek, u32)) == kIdResult) {
    *__builtin_va_arg(peek, i32 *) = seen().result_class;
    rc = 0;
  } else {
    // Counted before the module runs, so an open that the module itself refuses counts as well.
    if (code == SCANNER_OP_OBJECT_OPEN) seen().objects_opened++;
    if (code == SCANNER_OP_SCAN) {
      const QuarantineOwner *owner = quarantine_owner();
      // The name is copied at the moment of the scan, because ScanInternal unsets the owner
      // afterwards. The placeholder avoids building a string from a null pointer.
      seen().owners_at_scan.push_back(owner && owner->user ? owner->user : "(none)");
    }
    rc = module_companion_operation(code, args);
  }
  __builtin_ms_va_end(peek);
  __builtin_ms_va_end(args);
  return rc;
}

std::vector<std::string> &trace_lines() {
  static std::vector<std::string> lines;
  return lines;
}

// Formats a debug line into trace_lines. Text beyond 511 characters is cut, which a very long
// temporary path could reach.
void trace(u32, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  trace_lines().push_back(line);
}

// "daemon.settings.excludes" in our configuration-engine module, handed to
// an engine instance whose module entry is the recording one above.
class ScanExecution : public testing::Test {
 protected:
  void SetUp() override {
    seen() = Seen{};
    // The skip returns from SetUp, but TearDown still runs; that is why it first asks whether the
    // settings are open.
    if (!settings_.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    // Set before the instance is created from iface_, so that the module calls pass through the
    // recording entry.
    iface_.operation = entry;
    instance_ = scan_test::scanner_instance_create(&iface_, &kind_handle_);
    ASSERT_NE(instance_, nullptr);
    // The global points to this test's instance, and TearDown clears it before destroying the
    // instance.
    ug_zorvs_scanner = instance_;
    scanner_ = engine_scanner_create(instance_);
    ASSERT_NE(scanner_, nullptr);
    char real[PATH_MAX];
    // Resolves symbolic links in the temporary directory, so exclusions and scans are given the
    // same resolved paths.
    ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
    dir = real;
  }
  // Takes things down in reverse of their use: the exclusions observer, then the scanner, then the
  // instance it was made from, and last the kind handle.
  void TearDown() override {
    if (!settings_.IsOpen()) return;
    excludes_observer_destroy();
    if (scanner_) engine_scanner_destroy(scanner_);
    ug_zorvs_scanner = nullptr;
    settings_.Close();
    // Hands the module an empty exclusion list, since it lives in this process and could otherwise
    // carry exclusions into the next test. The u64 is spelled out because a variadic call does not
    // convert a plain int to the 64-bit argument.
    entry(SCANNER_OP_SET_EXCLUSIONS, 0u, nullptr, u64{0});
    engine_instance_destroy(instance_);
    if (kind_handle_) entry(SCANNER_OP_CLOSE, kind_handle_);
  }

  // Stores path as the one excluded file with an empty infiltration name. The observer is created
  // after the setting is stored, so it starts with the exclusion in place.
  void Exclude(const std::string &path) {
    json_t *value = json_pack("{s:b, s:[{s:s, s:s}]}", "enabled", 1, "files", "path",
                              path.c_str(), "infiltration", "");
    json_t *error =
        rpc_api_screen_values_set(json_pack("{s:o}", "daemon.settings.excludes", value), 0);
    EXPECT_EQ(error, nullptr);
    // Null on success, which json_decref accepts.
    json_decref(error);
    excludes_observer_create();
  }

  // Plain copies of the results, as Scan frees the originals. A class of 0 or a detection count of
  // 0 can also mean that the scan gave no record or no list.
  struct Outcome {
    i32 status = 0;
    u32 engine_class = 0;
    i32 detections = 0;
    int objects_opened = 0;
    std::string information;
  };
  // One request of sender for an object through ScanInternal.
  Outcome Scan(u32 sender, u32 kind, const char *path, const char *display,
               const std::vector<u8> &message = request(0, 0)) {
    // The open count restarts with each scan, while owners_at_scan keeps growing until a test
    // clears it.
    seen().objects_opened = 0;
    ScanRequestContext ctx{};
    ctx.client_id = sender;
    ctx.object_kind = kind;
    // Differs from the quarantine owner on purpose, so the recorded owner shows which of the two
    // fields was used.
    ctx.user = "alice|bob";
    ctx.quarantine_owner = "alice";
    ctx.path = path;
    ctx.display_name = display;
    // Points into the caller's vector. A temporary passed as message, the default one included,
    // lives until the call to Scan has finished.
    ctx.message = reinterpret_cast<const IpcMessageHeader *>(message.data());
    ctx.engine_params = BufferNew(0);
    ctx.information = BufferNew(0);
    Outcome out;
    out.status = ScanInternal(scanner_, &ctx, nullptr, nullptr, nullptr, nullptr, 0);
    out.objects_opened = seen().objects_opened;
    if (ctx.scan_result) out.engine_class = ctx.scan_result->result;
    out.detections = ctx.detections ? detection_list_count(ctx.detections) : 0;
    out.information.assign(BufferData(ctx.information), BufferLength(ctx.information));
    // Checked after every scan made through this helper, whatever its status.
    EXPECT_EQ(quarantine_owner(), nullptr) << "the owner outlived the scan";
    free(ctx.scan_result);
    detection_list_free(ctx.detections);
    BufferFree(ctx.engine_params);
    BufferFree(ctx.information);
    return out;
  }
  std::string File(const std::string &name, const std::string &bytes) {
    return scan_test::write_temp(dir, name, bytes);
  }

  scan_test::TempDir dir_;
  std::string dir;
  confeng_test::ModuleSettings settings_;
  void *kind_handle_ = nullptr;
  _t_zorvs_scanner_ *instance_ = nullptr;
  EngineScanner *scanner_ = nullptr;
  // Passed to the instance by address, so it has to outlive it; TearDown destroys the instance
  // while the fixture still exists.
  EngineInterface iface_{};
};

constexpr u32 kGui = 0x200010F, kSci = 0x2000119, kFac = 0x2000114, kMda = 0x2000106,
              kCli = 0x2000101;

TEST_F(ScanExecution, ExcludedPathsOfFileClientsNeverReachTheEngine) {
  // Both files hold the same signature, so a different status can come only from the path or the
  // sender.
  const std::string excluded = File("skip.com", scan_test::signature(0));
  const std::string other = File("other.com", scan_test::signature(0));
  Exclude(excluded);
  struct Case {
    u32 sender;
    // A reference is enough, because both strings outlive the table.
    const std::string &path;
    i32 status;
    int objects_opened;
  };
  const Case cases[] = {
      {kGui, excluded, AV_STATUS_EXCLUDED, 0},
      {kSci, excluded, AV_STATUS_EXCLUDED, 0},
      {kFac, excluded, AV_STATUS_EXCLUDED, 0},
      {kMda, excluded, AV_STATUS_INFECTED, 1},  // mail clients are not asked about exclusions
      {kGui, other, AV_STATUS_INFECTED, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sender);
    SCOPED_TRACE(c.path);
    const Outcome got = Scan(c.sender, SCAN_OBJECT_FILE, c.path.c_str(), c.path.c_str());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.objects_opened, c.objects_opened);
  }
  // The check goes by the name the client gave, not by the descriptor's path.
  const int fd = open(excluded.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The descriptor must stay open for both scans below, which reach the same file through it and
  // differ in the display name alone.
  const std::string by_fd = "/dev/fd/" + std::to_string(fd);
  EXPECT_EQ(Scan(kGui, SCAN_OBJECT_FILE, by_fd.c_str(), excluded.c_str()).status,
            AV_STATUS_EXCLUDED);
  EXPECT_EQ(Scan(kGui, SCAN_OBJECT_FILE, by_fd.c_str(), other.c_str()).status,
            AV_STATUS_INFECTED);
  close(fd);
}

TEST_F(ScanExecution, VerdictsOfOurModule) {
  // The signature is followed by a line break here and stands between other bytes in own.bin, so
  // detection must not depend on the file being the bare signature.
  const std::string test_file = File("test.com", scan_test::signature(0) + "\r\n");
  const std::string own = File("own.bin", "head " + scan_test::signature(1) + " tail");
  const std::string clean = File("clean.txt", "nothing to see here\n");
  const int fd = open(test_file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string by_fd = "/dev/fd/" + std::to_string(fd);
  const std::string missing = dir + "/missing";
  struct Case {
    const char *name;
    u32 sender, kind;
    std::string path, display;
    i32 status;
    u32 engine_class;
    i32 detections;
  };
  // A detection gives status 300 with class 10 and a clean file 200 with class 0. When no stream
  // can be made, the result record still exists and holds class 100, which becomes 400.
  const Case cases[] = {
      {"standard test file", kGui, SCAN_OBJECT_FILE, test_file, test_file, 300, 10, 1},
      {"one of our signatures", kCli, SCAN_OBJECT_FILE, own, own, 300, 10, 1},
      {"clean file", kFac, SCAN_OBJECT_FILE, clean, clean, 200, 0, 0},
      {"passed descriptor", kSci, SCAN_OBJECT_FILE, by_fd, "shown name", 300, 10, 1},
      {"parameter-list object", kGui, SCAN_OBJECT_PARAM_LIST, test_file, "object", 300, 10, 1},
      {"mail client's file", kMda, SCAN_OBJECT_FILE, own, own, 300, 10, 1},
      {"missing file: no stream", kCli, SCAN_OBJECT_FILE, missing, missing, 400, 100, 0},
      {"boot sectors: no stream", kGui, SCAN_OBJECT_BOOT_SECTORS, "", "BOOTSECTORS", 400, 100, 0},
  };
  seen().owners_at_scan.clear();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Scan(c.sender, c.kind, c.path.c_str(), c.display.c_str());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.engine_class, c.engine_class);
    EXPECT_EQ(got.detections, c.detections);
    // The information text is expected with status 300 alone; it stays empty for clean files and
    // for objects without a stream.
    EXPECT_EQ(got.information.empty(), c.status != 300);
  }
  close(fd);
  // Every scan ran on behalf of the request's quarantine owner.
  EXPECT_EQ(seen().owners_at_scan, std::vector<std::string>(std::size(cases), "alice"));
}

TEST_F(ScanExecution, EngineFailuresAndUnknownClassesAreNotScanned) {
  const std::string clean = File("clean.txt", "nothing\n");
  struct Case {
    const char *name;
    u32 fail_code;
    i32 result_class;
    i32 status;
    int unknown_class_events;
  };
  // A failed object open gives 400 without the unknown-class event, while class 42 gives 400 with
  // one. The last row sets no override, so the same file comes back as 200.
  const Case cases[] = {
      {"no engine object", SCANNER_OP_OBJECT_OPEN, -2, 400, 0},
      {"a class outside the table", 0, 42, 400, 1},
      {"cleaned", 0, -2, 200, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    event_records::Capture events;
    seen().fail_code = c.fail_code;
    seen().result_class = c.result_class;
    EXPECT_EQ(Scan(kGui, SCAN_OBJECT_FILE, clean.c_str(), clean.c_str()).status, c.status);
    EXPECT_EQ(events.Count(0x1510007F), c.unknown_class_events);
  }
  // Clears the overrides, so the 400 below comes from the null scanner and not from a forced
  // failure.
  seen() = Seen{};
  // Without a scanner profile's engine scanner nothing is scanned either.
  ScanRequestContext ctx{};
  ctx.client_id = kCli;
  ctx.object_kind = SCAN_OBJECT_FILE;
  ctx.path = ctx.display_name = clean.c_str();
  // Kept in a variable because ctx.message must stay valid beyond this statement.
  const std::vector<u8> message = request(0, 0);
  ctx.message = reinterpret_cast<const IpcMessageHeader *>(message.data());
  ctx.engine_params = BufferNew(0);
  EXPECT_EQ(ScanInternal(nullptr, &ctx, nullptr, nullptr, nullptr, nullptr, 0), 400);
  EXPECT_EQ(ctx.scan_result, nullptr);
  BufferFree(ctx.engine_params);
}

TEST_F(ScanExecution, MalformedClientBlockAndTheTraceLine) {
  const std::string clean = File("clean.txt", "nothing\n");
  // A parameter-list block running past the message: the caller's error reply.
  const Outcome bad = Scan(kGui, SCAN_OBJECT_PARAM_LIST, clean.c_str(), "object",
                           request(0x200, 0, 92, 64, std::string(12, '\0')));
  EXPECT_EQ(bad.status, kScanRequestMalformed);
  EXPECT_EQ(bad.objects_opened, 0);

  trace_lines().clear();
  // The hook is a global, set for one scan and cleared right after it, so other scans leave no
  // lines here.
  uzorvs_disk_debug = trace;
  const Outcome ok = Scan(kCli, SCAN_OBJECT_FILE, clean.c_str(), "shown");
  uzorvs_disk_debug = nullptr;
  EXPECT_EQ(ok.status, 200);
  // Fatal on failure, because front() and back() on an empty vector would be undefined.
  ASSERT_GE(trace_lines().size(), 2u);
  const std::string &created = trace_lines().front();
  // The line begins with an address that changes from run to run, so just its fixed start and this
  // ending are compared.
  const std::string tail = ", " + clean + ", 0, shown) = 0";
  EXPECT_EQ(created.rfind("StreamCreate(0x", 0), 0u) << created;
  // The size check comes first: with a shorter line the subtraction would wrap and compare would
  // throw.
  EXPECT_TRUE(created.size() > tail.size() &&
              created.compare(created.size() - tail.size(), tail.size(), tail) == 0)
      << created;
  // The 0 at the end of the line is not the returned status, which is 200 for this scan.
  EXPECT_EQ(trace_lines().back(), "ScanInternal(" + clean + ", shown) = 0");
}

}  // namespace scan

}  // namespace
