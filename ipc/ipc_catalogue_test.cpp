// Every sender of the catalogue against the frame it puts on the wire:
// header length, word positions, payload order, the sender name last.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/ipc_catalogue.h"
#include "ipc/ipc_catalogue_testing.h"

using namespace catalogue_testing;
using ipc_testing::SyncPair;

namespace {

// One sender call and the frame expected from it. No offsets are listed: the test works them out
// from the header size and the lengths of the preceding items.
struct SenderCase {
  const char *label;
  // Runs in the test body, after the table has been built, so it may only use objects with static
  // storage or ones it makes itself.
  std::function<void(LoopSocket *)> send;
  u32 id;
  // Header size in bytes, a multiple of 4. It bounds the word numbers in words and items: 52 means
  // 13 words, so 12 is the highest number allowed.
  u32 header;
  // Pairs of word number and value. Word 2 and the words from 6 up are compared with the table;
  // words 0, 1, 3, 4 and 5 have checks of their own, so an entry for one of them would have no
  // effect.
  std::vector<std::pair<unsigned, u32>> words;           // other own words are 0
  // Pairs of header word and the bytes its offset leads to. A null argument gets no item, so its
  // offset word is expected to be 0 and it takes no payload space.
  std::vector<std::pair<unsigned, std::string>> items;  // in payload order
  // False for a sender that takes no name: word 4 must then be 0 and the frame must end with its
  // last item.
  bool named = true;
  bool fd = false;
};

// googletest finds this overload by argument lookup and prints the label in failure messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const SenderCase &c, std::ostream *os) { *os << c.label; }

// Opens a new descriptor on each call, because the close flag hands it over to the socket. If open
// fails, the result stays -1 whatever is ORed in, which means no descriptor, and the case fails on
// the missing id flag.
int null_fd() { return open("/dev/null", O_RDONLY | O_CLOEXEC) | LOOP_SOCKET_FD_CLOSE; }

// The id has 36 characters, so strcpy writes 37 bytes. The name points at a literal, so nothing
// may write through it.
sva_machine_info_t machine_record() {
  sva_machine_info_t m{};
  strcpy(m.id, "0123456789abcdef0123456789abcdef0123");
  m.name = const_cast<char *>("guest");
  return m;
}

// The values tell their place in the frame of kind 2: 17, 18 and 20 are the words they land in, t0
// to t9 go to words 7 to 16 and the last text to word 19, so swapped fields show up.
ipc_suppform_record form_record() {
  return ipc_suppform_record{{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"},
                             "t9", 17, 18, "last", 20};
}

std::vector<SenderCase> sender_cases() {
  // Static, because the lambdas use these three objects after this function has returned; an
  // ordinary local would be gone by then.
  static const sva_machine_info_t machine = machine_record();
  static const ipc_suppform_record form = form_record();
  static const u32 ids[3] = {7, 8, 9};
  std::vector<SenderCase> c = {
      {"quar", [](LoopSocket *s) {
         // The 64-bit argument is split low half first, into words 7 and 8. The texts sit at 52,
         // 54 and 56, the sender name at 58, and the frame is 62 bytes long; word 11 stays 0 for
         // the null text.
         ipc_send_quar(s, kSender, kName, IPC_QUAR_FLAG_ADD, 0x1122334455667788, "f", "a", nullptr, "c", null_fd());
       }, 2, 52, {{6, 0x10}, {7, 0x55667788}, {8, 0x11223344}}, {{9, str0("f")}, {10, str0("a")}, {12, str0("c")}}, true, true},
      {"chadd", [](LoopSocket *s) { ipc_send_chadd(s, kSender, kName, "x", "y", null_fd()); },
       3, 32, {}, {{6, str0("x")}, {7, str0("y")}}, true, true},
      {"scan", [](LoopSocket *s) {
         // B1 and B2x go by length, without a terminator. Word 18 holds the length 3 of B2x, but
         // word 16 holds the argument 16, not the length 2 of B1. The items start at 92, 97, 101,
         // 105, 107, 110 and 147, the 36-character id taking 37 bytes.
         ipc_send_scan(s, kSender, kName, 77, 3, "file", "tgt", "arg", 10, 0xB0000000C, 0xD0000000E,
                       "B1", 2, 16, "B2x", 3, &machine, -1);
       }, 4, 92,
       {{2, 77}, {6, 3}, {10, 10}, {11, 0xC}, {12, 0xB}, {13, 0xE}, {14, 0xD}, {16, 16}, {18, 3}},
       {{7, str0("file")}, {8, str0("tgt")}, {9, str0("arg")}, {15, "B1"}, {17, "B2x"},
        {21, str0(machine.id)}, {22, str0("guest")}}},
      {"scan with a descriptor leaves out the file name", [](LoopSocket *s) {
         // The file name is passed but must not be sent: with no item for word 7, the test expects
         // offset 0 there and the sender name directly at byte 92.
         ipc_send_scan(s, kSender, kName, 0, 1, "file", nullptr, nullptr, 0, 0, 0, nullptr, 0, 0,
                       nullptr, 0, nullptr, null_fd());
       }, 4, 92, {{6, 1}}, {}, true, true},
      {"update", [](LoopSocket *s) { ipc_send_update_request(s, kSender, kName, 5, "srv", 8, 9); },
       5, 40, {{6, 5}, {8, 8}, {9, 9}}, {{7, str0("srv")}}},
      {"6", [](LoopSocket *s) { ipc_send_msg_6(s, kSender, kName); }, 6, 24, {}, {}},
      {"status", [](LoopSocket *s) { ipc_send_status_request(s, kSender, kName); }, 7, 24, {}, {}},
      {"formatlog", [](LoopSocket *s) { ipc_send_formatlog(s, kSender, kName, 4, "log"); },
       8, 28, {{2, 4}}, {{6, str0("log")}}},
      {"delete scanlog", [](LoopSocket *s) {
         buffer *b = BufferNew(0);
         BufferAppendString(b, "abc");
         ipc_send_delete_scanlog(s, kSender, kName, b);
         // Freed before the test flushes the socket, so the sender has to have copied the bytes by
         // then.
         BufferFree(b);
       }, 9, 32, {{7, 3}}, {{6, "abc"}}},
      {"delete scanlog without a buffer", [](LoopSocket *s) {
         ipc_send_delete_scanlog(s, kSender, kName, nullptr);
       }, 9, 32, {}, {}},
      {"delete disklog records", [](LoopSocket *s) {
         // The ids travel as 12 raw bytes behind the 36-byte header, with their count 3, not their
         // byte size, in word 7.
         ipc_send_delete_disklog_records(s, kSender, kName, 2, 3, ids);
       }, 10, 36, {{6, 2}, {7, 3}}, {{8, bytes_of(ids, sizeof ids)}}},
      {"get disklog records", [](LoopSocket *s) { ipc_send_get_disklog_records(s, kSender, kName, 5, 3); },
       11, 28, {{2, 5}, {6, 3}}, {}},
      {"session begin", [](LoopSocket *s) {
         ipc_send_session_begin(s, kSender, kName, 1, 6, "a", "b", 9, 10, "c", nullptr, "e");
       }, 12, 56, {{2, 1}, {6, 6}, {9, 9}, {10, 10}},
       {{7, str0("a")}, {8, str0("b")}, {11, str0("c")}, {13, str0("e")}}},
      {"session end", [](LoopSocket *s) { ipc_send_session_end(s, kSender, kName, 3, 6, 0x100000002); },
       13, 36, {{2, 3}, {6, 6}, {7, 2}, {8, 1}}, {}},
      {"session interrupt", [](LoopSocket *s) {
         // The two halves differ, 2 for the low and 1 for the high, so a swapped order would be
         // seen in words 7 and 8.
         ipc_send_session_interrupt(s, kSender, kName, 3, 6, 0x100000002);
       }, 14, 36, {{2, 3}, {6, 6}, {7, 2}, {8, 1}}, {}},
      {"stats cleared", [](LoopSocket *s) { ipc_send_stats(s, kSender, kName, 2, 1); },
       15, 32, {{6, 2}, {7, 0x10000}}, {}},
      {"stats kept", [](LoopSocket *s) { ipc_send_stats(s, kSender, kName, 2, 0); }, 15, 32, {{6, 2}}, {}},
      {"stats all", [](LoopSocket *s) { ipc_send_stats_all(s, kSender, kName, 1, 5); },
       16, 32, {{6, 1}, {7, 1}}, {}},
      {"alertwin", [](LoopSocket *s) { ipc_send_alertwin_reply(s, kSender, kName, 9, "ans", 3); },
       17, 32, {{2, 9}, {7, 3}}, {{6, "ans"}}},
      {"actionwin", [](LoopSocket *s) { ipc_send_actionwin_reply(s, kSender, kName, 9, "xy", 2); },
       18, 32, {{2, 9}, {7, 2}}, {{6, "xy"}}},
      {"19", [](LoopSocket *s) { ipc_send_msg_19(s, kSender, kName); }, 19, 24, {}, {}},
      {"sched deferred task", [](LoopSocket *s) {
         ipc_send_sched_deferred_task(s, kSender, kName, 3, 0x500000004);
       }, 20, 32, {{2, 3}, {6, 4}, {7, 5}}, {}},
      {"21", [](LoopSocket *s) { ipc_send_msg_21(s, kSender, kName); }, 21, 24, {}, {}},
      {"runtasknow", [](LoopSocket *s) { ipc_send_runtasknow(s, kSender, kName, 7); }, 22, 28, {{6, 7}}, {}},
      {"enable task mgr", [](LoopSocket *s) { ipc_send_enable_task_mgr(s, kSender, kName, 9); },
       23, 28, {{6, 1}}, {}},
      {"clear update files", [](LoopSocket *s) { ipc_send_clear_update_files(s, kSender, kName); },
       24, 24, {}, {}},
      {"export settings", [](LoopSocket *s) {
         // The text dd goes by its length 2, kept in word 8, so it has no terminator: the items
         // start at 36 and 38, the sender name at 40.
         ipc_send_export_settings(s, kSender, kName, "n", "dd", 2, null_fd());
       }, 25, 36, {{8, 2}}, {{6, str0("n")}, {7, "dd"}}, true, true},
      {"import settings", [](LoopSocket *s) {
         ipc_send_import_settings(s, kSender, kName, 4, "n", null_fd());
       }, 26, 28, {{2, 4}}, {{6, str0("n")}}, true, true},
      {"restore update tasks", [](LoopSocket *s) { ipc_send_restore_update_tasks(s, kSender, kName); },
       28, 24, {}, {}},
      {"realtime off", [](LoopSocket *s) { ipc_enable_realtime_protection(s, kSender, kName, 5, 0); },
       29, 28, {{2, 5}}, {}},
      {"parental", [](LoopSocket *s) { ipc_enable_parental_control(s, kSender, kName, 5, 1); },
       30, 28, {{2, 5}, {6, 1}}, {}},
      {"web access", [](LoopSocket *s) { ipc_enable_web_access_protection(s, kSender, kName, 5, 1); },
       31, 28, {{2, 5}, {6, 1}}, {}},
      {"email", [](LoopSocket *s) { ipc_enable_email_protection(s, kSender, kName, 5, 1); },
       32, 28, {{2, 5}, {6, 1}}, {}},
      {"anti phishing", [](LoopSocket *s) { ipc_enable_anti_phishing(s, kSender, kName, 5, 1); },
       33, 28, {{2, 5}, {6, 1}}, {}},
      {"firewall", [](LoopSocket *s) { ipc_enable_firewall(s, kSender, kName, 5, 1); },
       34, 28, {{2, 5}, {6, 1}}, {}},
      {"device control", [](LoopSocket *s) { ipc_enable_device_control(s, kSender, kName, 5, 1); },
       35, 28, {{2, 5}, {6, 1}}, {}},
      {"web control", [](LoopSocket *s) { ipc_enable_web_control(s, kSender, kName, 5, 1); },
       36, 28, {{2, 5}, {6, 1}}, {}},
      {"all protection", [](LoopSocket *s) { ipc_enable_all_protection(s, kSender, kName, 5, 1); },
       37, 28, {{2, 5}, {6, 1}}, {}},
      {"40", [](LoopSocket *s) { ipc_send_msg_40(s, kSender, kName); }, 40, 24, {}, {}},
      {"suppform kind 1", [](LoopSocket *s) { ipc_send_suppform(s, kSender, kName, 1, &form, -1); },
       41, 28, {{6, 1}}, {}},
      {"suppform kind 2", [](LoopSocket *s) { ipc_send_suppform(s, kSender, kName, 2, &form, null_fd()); },
       41, 84, {{6, 2}, {17, 17}, {18, 18}, {20, 20}},
       {{7, str0("t0")}, {8, str0("t1")}, {9, str0("t2")}, {10, str0("t3")}, {11, str0("t4")},
        {12, str0("t5")}, {13, str0("t6")}, {14, str0("t7")}, {15, str0("t8")}, {16, str0("t9")},
        {19, str0("last")}}, true, true},
      {"suppform kind 4", [](LoopSocket *s) { ipc_send_suppform(s, kSender, kName, 4, &form, -1); },
       41, 36, {{6, 4}}, {{7, str0("t0")}, {8, str0("last")}}},
      {"42", [](LoopSocket *s) { ipc_send_msg_42(s, kSender, kName); }, 42, 24, {}, {}},
      {"44", [](LoopSocket *s) { ipc_send_msg_44(s, kSender, kName); }, 44, 24, {}, {}},
      {"set current mount without entries", [](LoopSocket *s) {
         // Words 7 and 8, which ipc_list_add_mount uses for the entry count and the newest entry,
         // stay 0 when no list is given.
         ipc_send_set_current_mount(s, kSender, kName, 6, nullptr);
       }, 45, 36, {{6, 6}}, {}},
      {"get current mount", [](LoopSocket *s) { ipc_send_get_current_mount(s, kSender, kName); },
       46, 24, {}, {}},
      {"48", [](LoopSocket *s) { ipc_send_msg_48(s, kSender, kName); }, 48, 24, {}, {}},
      {"pass log", [](LoopSocket *s) { ipc_send_pass_log(s, kSender, kName, 6, "pl", 2); },
       49, 32, {{6, 6}}, {{7, "pl"}}},
      {"62", [](LoopSocket *s) { EXPECT_EQ(ipc_send_msg_62(s, kSender, kName, "u", 7), 0); },
       62, 32, {{7, 7}}, {{6, str0("u")}}},
      {"running processes", [](LoopSocket *s) {
         ipc_send_running_processes(s, kSender, kName, "t", 5, 8);
       }, 63, 36, {{7, 5}, {8, 8}}, {{6, str0("t")}}},
      {"cloud process info", [](LoopSocket *s) { ipc_send_cloud_process_info(s, kSender, kName); },
       64, 24, {}, {}},
      {"geoip", [](LoopSocket *s) { ipc_send_geoip(s, kSender, kName); }, 67, 24, {}, {}},
      {"update rollback", [](LoopSocket *s) { ipc_send_update_rollback(s, kSender, kName, 0x200000001); },
       77, 32, {{6, 1}, {7, 2}}, {}},
      {"78", [](LoopSocket *s) { ipc_send_msg_78(s, kSender, kName); }, 78, 24, {}, {}},
      {"79", [](LoopSocket *s) { ipc_send_msg_79(s, kSender, kName); }, 79, 24, {}, {}},
      {"backup get config", [](LoopSocket *s) { ipc_send_upd_backup_get_config(s, kSender, kName, 6); },
       80, 24, {{2, 6}}, {}},
      {"backup set config", [](LoopSocket *s) {
         ipc_send_upd_backup_set_config(s, kSender, kName, 6, 1, 2);
       }, 81, 32, {{2, 6}, {6, 1}, {7, 2}}, {}},
      {"authuser", [](LoopSocket *s) { ipc_send_authuser(s, kSender, kName, "u", "pw"); },
       82, 32, {}, {{6, str0("u")}, {7, str0("pw")}}},
      {"authuser cookie", [](LoopSocket *s) { ipc_send_authuser_cookie(s, kSender, kName, 3, "u", "pw"); },
       82, 32, {{2, 3}}, {{6, str0("u")}, {7, str0("pw")}}},
      {"83", [](LoopSocket *s) { ipc_send_msg_83(s, kSender, kName); }, 83, 24, {}, {}},
      {"83 cookie", [](LoopSocket *s) { ipc_send_msg_83_cookie(s, kSender, kName, 4); },
       83, 24, {{2, 4}}, {}},
      {"is path excluded", [](LoopSocket *s) { ipc_send_is_path_excluded(s, kSender, kName, 2, "/p"); },
       85, 28, {{2, 2}}, {{6, str0("/p")}}},
      {"presentation", [](LoopSocket *s) { ipc_send_presentation_mode(s, kSender, kName, 1); },
       88, 28, {{6, 1}}, {}},
      {"fullscreen", [](LoopSocket *s) { ipc_send_fullscreen_mode(s, kSender, kName, 0); }, 89, 28, {}, {}},
      {"90", [](LoopSocket *s) { ipc_send_msg_90(s, kSender, kName); }, 90, 24, {}, {}},
      {"91", [](LoopSocket *s) { ipc_send_msg_91(s, kSender, kName, 6, 1, 8, "s"); },
       91, 40, {{6, 6}, {7, 1}, {8, 8}}, {{9, str0("s")}}},
      {"92", [](LoopSocket *s) { ipc_send_msg_92(s, kSender, kName); }, 92, 24, {}, {}},
      {"93", [](LoopSocket *s) { ipc_send_msg_93(s, kSender, kName); }, 93, 24, {}, {}},
      {"95", [](LoopSocket *s) { ipc_send_msg_95(s, kSender, kName, 6, 2); }, 95, 32, {{6, 6}, {7, 1}}, {}},
      {"96", [](LoopSocket *s) { ipc_send_msg_96(s, kSender, kName); }, 96, 24, {}, {}},
      {"99", [](LoopSocket *s) { ipc_send_msg_99(s, kSender, kName, 0x123); }, 99, 28, {{6, 0x123}}, {}},
      {"scan event", [](LoopSocket *s) { ipc_send_scan_event(s, kSender, kName, 6, 7, "a", "b"); },
       100, 40, {{6, 6}, {7, 7}}, {{8, str0("a")}, {9, str0("b")}}},
      {"101", [](LoopSocket *s) { ipc_send_msg_101(s, kSender, kName, 6, "a", "b", 9, 10); },
       101, 44, {{6, 6}, {9, 9}, {10, 10}}, {{7, str0("a")}, {8, str0("b")}}},
      {"sva response", [](LoopSocket *s) { ipc_send_sva_response(s, kSender, 12, 1, 0x300000002, "t"); },
       106, 40, {{2, 12}, {6, 1}, {7, 2}, {8, 3}}, {{9, str0("t")}}, false},
      {"123", [](LoopSocket *s) { ipc_send_msg_123(s, kSender, kName); }, 123, 24, {}, {}},
  };
  return c;
}

class Senders : public testing::TestWithParam<SenderCase> {};

// Compares the raw bytes at the peer with the table. A running position starts behind the header
// and moves on by the length of each item, which yields the expected offsets, the place of the
// sender name and at last the total size.
TEST_P(Senders, FrameHasTheHeaderWordsAndPayloadOfTheTable) {
  const SenderCase &c = GetParam();
  SyncPair pair;
  c.send(pair.client);
  pair.Flush();
  const std::string got = pair.PeerRead();
  // An ASSERT, since the word reads below go up to the header size and must not run past a short
  // frame.
  ASSERT_GE(got.size(), c.header);
  EXPECT_EQ(word_at(got, 0), got.size());
  EXPECT_EQ(word_at(got, 4), c.id | (c.fd ? static_cast<u32>(IPC_MSG_FD_FLAG) : 0u));
  EXPECT_EQ(word_at(got, 12), kSender);
  EXPECT_EQ(word_at(got, 20), 0u);

  // Starts at zero so that a word the table leaves out is still checked, against 0.
  std::vector<u32> expected(c.header / 4, 0);
  for (const auto &[n, v] : c.words) expected[n] = v;
  u32 at = c.header;
  for (const auto &[n, bytes] : c.items) {
    expected[n] = at;
    EXPECT_EQ(got.substr(at, bytes.size()), bytes) << "item at word " << n;
    at += static_cast<u32>(bytes.size());
  }
  for (unsigned n = 6; n < c.header / 4; ++n) EXPECT_EQ(word_at(got, n * 4), expected[n]) << "word " << n;
  EXPECT_EQ(word_at(got, 8), expected[2]);
  if (c.named) {
    EXPECT_EQ(word_at(got, 16), at);
    EXPECT_EQ(got.substr(at), str0(kName));
    at += sizeof kName;
  } else {
    EXPECT_EQ(word_at(got, 16), 0u);
  }
  // For a frame without a name, this is what catches stray bytes after the last item.
  EXPECT_EQ(at, got.size());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, Senders, testing::ValuesIn(sender_cases()),
                         [](const testing::TestParamInfo<SenderCase> &info) {
                           std::string name;
                           // googletest accepts only letters, digits and underscores here, and the
                           // names must be unique, so two labels must still differ after the
                           // replacement. The cast is needed because isalnum is undefined for a
                           // negative char.
                           for (const char *p = info.param.label; *p; ++p)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
