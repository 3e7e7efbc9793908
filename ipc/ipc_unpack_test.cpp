// Every unpacker against its acceptance rules: the exact minimum size
// accepted and one byte less refused, a descriptor bit in word 1 refused, and
// an error payload refused (and logged) where the unpacker tests it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ipc/ipc_catalogue_testing.h"
#include "ipc/ipc_unpack.h"

using namespace catalogue_testing;
using ipc_testing::EventCapture;

namespace {

using Accept = std::function<bool(IpcMessageHeader *)>;

// One row per unpacker. The accepted function turns that unpacker's own way of reporting success
// into a bool, so the same three tests can run over all rows. Rows are filled by position, so a
// row that sets a late field must spell out the ones before it.
struct UnpackCase {
  const char *label;
  u32 id;
  u32 min;
  Accept accepted;  // takes the message over
  // Whether a message with an error payload is turned down. It is independent of error_logged:
  // "status" refuses without logging, while "94" logs and still accepts.
  bool error_refused = true;
  bool error_logged = true;
  // Set for unpackers that check with IPC_ANY_ID; they also accept an id with the descriptor bit
  // set.
  bool any_id = false;
  // Bytes placed after the header. The rows that need a string at offset 24 set it, since they
  // judge acceptance by a non-NULL string.
  std::string payload = "";
};

// Differs from the values the rows expect, so an output the unpacker never wrote is recognised.
constexpr u32 kSentinel = 0xA5A5A5A5;
// header_of puts this in word 6, and many rows look for it as proof that the message was decoded.
constexpr u32 kW6 = 5;

// Frees a message the unpacker left to its caller.
template <typename F>
Accept keeping(F f) {
  // Only for unpackers that do not free the message; around one that does, this would free it
  // twice. The verdict is taken first, as f still reads the message.
  return [f](IpcMessageHeader *m) {
    const bool ok = f(m);
    free(m);
    return ok;
  };
}

// Callback for ipc_unpack_msg_48, which hands over records that have to be freed.
void drop_record(ipc_list_record *r, void *) { ipc_list_record_free(r); }

// GoogleTest finds this through the namespace of UnpackCase and prints the label instead of the
// raw bytes of the row.
void PrintTo(const UnpackCase &c, std::ostream *os) { *os << c.label; }

std::vector<UnpackCase> unpack_cases() {
  return {
      {"result text", 99, 36, keeping([](IpcMessageHeader *m) {
         // The returned text can be NULL for an accepted message too, so w6 decides.
         u32 w6 = kSentinel;
         free(ipc_unpack_result_text(m, &w6, nullptr));
         return w6 == kW6;
       }), true, true, true},
      {"update result", 5, 56, keeping([](IpcMessageHeader *m) {
         u32 w6 = kSentinel;
         free(ipc_unpack_update_result(m, &w6, nullptr, nullptr, nullptr, nullptr, nullptr));
         return w6 == kW6;
       }), true, true, true},
      {"two words", 77, 32, [](IpcMessageHeader *m) { return ipc_unpack_two_words(m, nullptr, nullptr) == 1; },
       true, true, true},
      {"quar", 2, 28, [](IpcMessageHeader *m) { return !ipc_unpack_quar_reply(m, nullptr, nullptr); }},
      {"scan", 4, 76, [](IpcMessageHeader *m) {
         // A refused message gives w10 = 1, an accepted one whose word 10 is outside 3 to 9 gives
         // 0.
         ipc_scan_reply r;
         ipc_unpack_scan_reply(m, &r, nullptr, nullptr, nullptr);
         return r.w10 == 0;
       }},
      {"status", 7, 132, keeping([](IpcMessageHeader *m) {
         ipc_status_record r;
         return ipc_unpack_status(&r, m, nullptr, nullptr)->w6 == kW6;
       }), true, false},
      {"formatlog", 8, 36, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_formatlog(m, nullptr, nullptr, nullptr) == 0;
       })},
      {"delete disklog records", 10, 28,
       [](IpcMessageHeader *m) { return ipc_unpack_delete_disklog_records(m) == kW6; }},
      {"disklog records", 11, 40, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_disklog_records(m, nullptr, nullptr, nullptr) == kW6;
       })},
      {"disklog records 73", 73, 40, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_disklog_records(m, nullptr, nullptr, nullptr) == kW6;
       })},
      {"session begin", 12, 32, [](IpcMessageHeader *m) { return ipc_unpack_session_begin(m) != 0; }},
      {"session end", 13, 36, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_session_end(m, nullptr, nullptr, nullptr) == 0;
       })},
      {"session interrupt", 14, 28,
       [](IpcMessageHeader *m) { return ipc_unpack_session_interrupt(m, nullptr) == 0; }},
      {"stats", 15, 36, keeping([](IpcMessageHeader *m) {
         // A 36-byte message has no room for the 104-byte block, so the result is NULL even when
         // it is accepted; w6 tells the cases apart.
         u32 w6 = kSentinel;
         ipc_unpack_stats(m, &w6, nullptr);
         return w6 == kW6;
       })},
      {"alertwin", 17, 32, keeping([](IpcMessageHeader *m) {
         // 9 is the value header_of stores in word 2.
         u32 handle = kSentinel;
         ipc_unpack_alertwin(m, &handle, nullptr);
         return handle == 9;
       })},
      {"actionwin", 18, 32, keeping([](IpcMessageHeader *m) {
         u32 handle = kSentinel;
         ipc_unpack_actionwin(m, &handle, nullptr, nullptr);
         return handle == 9;
       })},
      {"19", 19, 24, keeping([](IpcMessageHeader *m) { return ipc_unpack_msg_19(m, nullptr, nullptr) == 0; })},
      {"sched deferred task", 20, 44, [](IpcMessageHeader *m) {
         return ipc_unpack_sched_deferred_task(m, nullptr, nullptr, nullptr, nullptr) == 0;
       }},
      {"clear update files", 24, 24, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_clear_update_files(m) != nullptr;
       }), true, true, false, str0("abc")},
      {"export settings", 25, 24, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_export_settings(m) != nullptr;
       }), true, true, false, str0("abc")},
      {"import settings", 26, 40, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_import_settings(m, nullptr, nullptr, nullptr) == 1;
       })},
      {"40", 40, 52, keeping([](IpcMessageHeader *m) {
         // Zeroed first so that the loop frees only NULLs when the unpacker refuses and sets
         // nothing.
         ipc_msg_40_record r{};
         const bool ok = ipc_unpack_msg_40(m, &r) == 0;
         for (char *t : r.text) free(t);
         return ok;
       })},
      {"suppform", 41, 28, [](IpcMessageHeader *m) {
         // The unpacker sets rest only on success, so it must start as NULL for the BufferFree
         // below.
         buffer *rest = nullptr;
         const bool ok = ipc_unpack_suppform_reply(m, nullptr, &rest) == 0;
         BufferFree(rest);
         return ok;
       }},
      {"42", 42, 52, keeping([](IpcMessageHeader *m) {
         ipc_msg_42_record r{};
         const bool ok = ipc_unpack_msg_42(m, &r) == 0;
         for (char *t : {r.s9, r.s10, r.s11, r.s12}) free(t);
         return ok;
       })},
      {"44", 44, 28, [](IpcMessageHeader *m) { return ipc_unpack_msg_44(m, nullptr) == 0; }},
      {"mount list", 45, 36, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_mount_list(m, nullptr, nullptr) == kW6;
       })},
      {"current mount", 46, 36, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_current_mount(m, nullptr, nullptr) == kW6;
       })},
      {"48", 48, 32, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_msg_48(m, drop_record, nullptr) == 0;
       })},
      {"urlcheck request", 61, 72, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_urlcheck(m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
       }), false, false},
      {"cloud process info", 64, 36, keeping([](IpcMessageHeader *m) {
         u32 count = kSentinel;
         ipc_unpack_cloud_process_info(m, &count);
         return count == 0;
       })},
      {"cloudinfo", 65, 44, keeping([](IpcMessageHeader *m) {
         // w10 is stored before the blocks are checked, so it shows acceptance although this
         // message carries no first block.
         u32 w10 = kSentinel;
         ipc_unpack_cloudinfo(m, nullptr, nullptr, nullptr, &w10);
         return w10 == 0;
       })},
      {"geoip", 67, 28, keeping([](IpcMessageHeader *m) { return ipc_unpack_geoip(m) != nullptr; })},
      {"68", 68, 24, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_msg_68(m, nullptr, nullptr) == 0;
       })},
      {"70", 70, 28, keeping([](IpcMessageHeader *m) {
         u32 w6 = kSentinel;
         ipc_unpack_msg_70(m, &w6);
         return w6 == kW6;
       })},
      {"76", 76, 28, [](IpcMessageHeader *m) {
         // The return value is 0 even for a refusal, which is asserted here, so only w6 can show
         // acceptance.
         u32 w6 = kSentinel;
         EXPECT_EQ(ipc_unpack_msg_76(m, &w6), 0);
         return w6 == kW6;
       }},
      {"is path excluded", 85, 28, [](IpcMessageHeader *m) {
         // Ownership depends on the result: the message passes to the unpacker on 0 and stays here
         // otherwise, so neither keeping nor a plain call would do.
         if (ipc_unpack_is_path_excluded(m, nullptr) == 0) return true;
         free(m);
         return false;
       }, false, false},
      {"presentation mode", 88, 28, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_presentation_mode(m, nullptr, nullptr) == 0;
       })},
      {"90", 90, 40, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_msg_90(m, nullptr, nullptr) == kW6;
       })},
      {"91", 91, 36, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_msg_91(m, nullptr, nullptr) == kW6;
       }), false, false},
      {"94", 94, 44, keeping([](IpcMessageHeader *m) {
         ipc_msg_94_record r;
         return ipc_unpack_msg_94(m, &r) == 0;
       }), false, true},
      {"101", 101, 24, [](IpcMessageHeader *m) { return !ipc_unpack_msg_101(m); }},
      {"machine list", 102, 52, keeping([](IpcMessageHeader *m) {
         btree *tree = ipc_unpack_machine_list(m, nullptr, nullptr, nullptr);
         BtreeFree(tree);
         return tree != nullptr;
       })},
      {"sva response", 106, 40, keeping([](IpcMessageHeader *m) {
         return ipc_unpack_sva_response(m, nullptr, nullptr, nullptr, nullptr) == 1;
       }), true, false},
      {"access level", 116, 28, [](IpcMessageHeader *m) {
         return ipc_unpack_access_level(m, nullptr, nullptr, nullptr);
       }, true, false},
  };
}

// Builds the header words of a row's message. Word 6 exists only from 28 bytes on, so the rows
// with a minimum of 24 go without kW6.
std::vector<u32> header_of(const UnpackCase &c, u32 size) {
  std::vector<u32> w = words(c.id, size);
  w[2] = 9;
  if (w.size() > 6) w[6] = kW6;
  return w;
}

// Makes a new message for each call, because accepted uses it up.
bool accepts(const UnpackCase &c, const std::string &bytes) { return c.accepted(message(bytes)); }

class Unpackers : public testing::TestWithParam<UnpackCase> {};

TEST_P(Unpackers, AcceptExactlyFromTheirMinimumSize) {
  const UnpackCase &c = GetParam();
  EventCapture events;
  EXPECT_TRUE(accepts(c, frame(header_of(c, c.min), c.payload)));
  // A minimum of 24 is the header itself, so there is no shorter header to build for those rows.
  if (c.min > IPC_HEADER_SIZE) {
    // One word less plus three bytes is one byte short: for a minimum of 36, 32 + 3 = 35.
    EXPECT_FALSE(accepts(c, frame(header_of(c, c.min - 4), std::string(3, '\0'))));
  }
  // The quarantine, scan and session begin unpackers (2, 4 and 12) write an event of their own for
  // a rejected message; the others must stay silent.
  EXPECT_TRUE(EventCapture::ids().empty() || c.id == 2 || c.id == 4 || c.id == 12);
}

// Unpackers of replies to several requests take any id.
TEST_P(Unpackers, RefuseADescriptorBitOrAnotherId) {
  const UnpackCase &c = GetParam();
  EventCapture events;
  std::vector<u32> w = header_of(c, c.min);
  // The id is compared as a whole word, so the extra bit makes it a different id.
  w[1] |= IPC_MSG_FD_FLAG;
  EXPECT_EQ(accepts(c, frame(w, c.payload)), c.any_id);
  // The next id must not be one the same unpacker takes. The disklog records unpacker is listed
  // with 11 and 73, so 12 and 74 still serve.
  w[1] = c.id + 1;
  EXPECT_EQ(accepts(c, frame(w, c.payload)), c.any_id);
}

TEST_P(Unpackers, ErrorPayloadIsRefusedAndLoggedWhereTested) {
  const UnpackCase &c = GetParam();
  EventCapture events;
  // The row's payload is not added here, which does no harm because the rows that have one expect
  // a refusal anyway.
  EXPECT_EQ(accepts(c, with_error(header_of(c, c.min))), !c.error_refused);
  const auto &ids = EventCapture::ids();
  // Searches for this one event, since some unpackers log others beside it.
  const bool logged = std::find(ids.begin(), ids.end(), kErrorRecordEvent) != ids.end();
  EXPECT_EQ(logged, c.error_logged);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, Unpackers, testing::ValuesIn(unpack_cases()),
                         [](const testing::TestParamInfo<UnpackCase> &info) {
                           // GoogleTest allows only letters, digits and underscores in names, so
                           // "session end" becomes session_end. Labels must stay distinct after
                           // this, or the names would clash.
                           std::string name;
                           for (const char *p = info.param.label; *p; ++p)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
