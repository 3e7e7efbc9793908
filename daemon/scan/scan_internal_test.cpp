// Golden engine parameters of scan requests, record for record and byte
// for byte, and the client blocks of words 17-18 that leave the request.
#include "daemon/scan/scan_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/config/testing/event_records.h"

namespace {

std::string rec(u32 tag, i32 value) {
  std::string out(12, '\0');
  const u32 length = 4;
  memcpy(&out[0], &tag, 4);
  memcpy(&out[4], &length, 4);
  memcpy(&out[8], &value, 4);
  return out;
}

std::string rec(u32 tag, const std::string &text) {
  std::string units;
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
  std::vector<u32> words(23, 0);
  words[0] = static_cast<u32>(92 + tail.size());
  words[1] = 4;
  words[6] = flags;
  words[16] = word16;
  words[17] = block_offset;
  words[18] = block_length;
  std::vector<u8> out(92);
  memcpy(out.data(), words.data(), 92);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

struct Built {
  int result;
  std::string params;
  ScanObjectPlan plan;
};

Built build(ScanRequestContext ctx, const std::vector<u8> &message, u32 flags = 0) {
  ctx.message = reinterpret_cast<const IpcMessageHeader *>(message.data());
  ctx.engine_params = BufferNew(64);
  Built out;
  out.result = scan_params_build(&ctx, flags, &out.plan);
  out.params.assign(BufferData(ctx.engine_params), BufferLength(ctx.engine_params));
  BufferFree(ctx.engine_params);
  return out;
}

TEST(ScanParams, GoldenBuffers) {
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

  ScanRequestContext boot{};
  boot.client_id = 0x200010F;  // gui
  boot.object_kind = SCAN_OBJECT_BOOT_SECTORS;
  boot.display_name = "BOOTSECTORS";
  boot.user = "root";
  boot.session_handle = 7;

  ScanRequestContext boot_with_metadata = boot;
  boot_with_metadata.has_metadata = true;

  ScanRequestContext list{};
  list.client_id = 0x200010F;
  list.object_kind = SCAN_OBJECT_PARAM_LIST;
  list.display_name = "object";
  list.user = "";
  list.user_id = 5;
  const std::string block = rec(0x450BC3, 0x2010999) + rec(0x777, 5) + rec(0x450BC3, 0x2010998);

  struct Case {
    const char *name;
    ScanRequestContext ctx;
    std::vector<u8> message;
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
    EXPECT_EQ(got.params, c.want);
    EXPECT_EQ(got.plan.object_flags, c.object_flags);
    EXPECT_EQ(got.plan.stream_flags, c.stream_flags);
    EXPECT_EQ(got.plan.client_type, c.client_type);
    EXPECT_EQ(got.plan.check_exclusion, c.check_exclusion);
  }
}

TEST(ScanParams, ClientGroupsAndTheMailInstallFlag) {
  struct Case {
    u32 sender, request_flags;
    i32 session;
    bool preserve_atime;
    u32 object_flags, stream_flags, client_type;
    bool check_exclusion;
  };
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
    event_records::Capture events;
    ScanRequestContext ctx{};
    ctx.client_id = c.sender;
    ctx.object_kind = SCAN_OBJECT_FILE;
    ctx.session_handle = c.session;
    ctx.profile.preserve_atime = c.preserve_atime;
    const Built got = build(ctx, request(c.request_flags, 0));
    EXPECT_EQ(got.plan.object_flags, c.object_flags);
    EXPECT_EQ(got.plan.stream_flags & ~0x400u, c.stream_flags);
    EXPECT_EQ(got.plan.client_type, c.client_type);
    EXPECT_EQ(got.plan.check_exclusion, c.check_exclusion);
    EXPECT_EQ(events.Count(0x15100101), c.client_type == 0 ? 1 : 0);
  }

  ScanRequestContext mail{};
  mail.client_id = 0x200010B;
  mail.object_kind = SCAN_OBJECT_MAIL;
  scan_mail_plain_install = true;
  const Built plain = build(mail, request(0x1, 0));
  mail.profile.eml_action_as = 1;
  const Built scanned = build(mail, request(0x1, 0));
  scan_mail_plain_install = false;
  EXPECT_EQ(plain.params.find(rec(0x503EB, 2)), std::string::npos);
  EXPECT_EQ(scanned.params.find(rec(0x503EB, 2)), 0u);
}

TEST(ScanParams, ClientBlocksLeavingTheRequestAreRefused) {
  ScanRequestContext list{};
  list.client_id = 0x200010F;
  list.object_kind = SCAN_OBJECT_PARAM_LIST;
  const std::string block = rec(0x777, 5);
  const std::string overlong = block.substr(0, 4) + std::string("\xF0\xFF\xFF\x7F", 4) + "pad!";
  struct Case {
    u32 offset, length;
    std::string tail;
    int result;
  };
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
  EXPECT_EQ(overlong_got.params.substr(overlong_got.params.size() - 12), overlong);
}

}  // namespace
