// Lists and records inside messages: chained mount and record lists, the
// machine list, the status record and the item blocks of replies.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "ipc/ipc_catalogue_testing.h"
#include "ipc/ipc_unpack.h"

using namespace catalogue_testing;
using ipc_testing::SyncPair;

namespace {

// What a frame a sender queued looks like to a receiver.
IpcMessageHeader *sent_message(SyncPair &pair) {
  // The bytes must leave the sending socket before the peer end can read them; the caller frees
  // the returned message with free().
  pair.Flush();
  return message(pair.PeerRead());
}

// Keeps copies of the texts, because a mount record's pointers lead into the message and would
// dangle once that is freed.
struct SeenMount {
  dev_t device;
  std::vector<std::string> texts;
  u32 a, b, c, d;
};

void keep_mount(const ipc_mount_record *r, void *user) {
  SeenMount m{r->device, {}, r->a, r->b, r->c, r->d};
  // A NULL text becomes a visible marker, since building a std::string from a null pointer is
  // undefined and an empty string could not be told from an absent text.
  for (const char *t : r->text) m.texts.push_back(t ? t : "<null>");
  static_cast<std::vector<SeenMount> *>(user)->push_back(m);
}

// Sends three mounts through a real socket pair and reads them back twice, as message 45 and then
// as message 46, so writer and readers are checked against the same layout.
TEST(MountList, EntriesComeBackNewestFirstWithEveryField) {
  const char *texts[3][6] = {{"a1", "a2", "a3", "a4", "a5", "a6"},
                             {"b1", nullptr, "b3", "b4", "b5", "b6"},
                             {"c1", "c2", "c3", "c4", "c5", "c6"}};
  ipc_mount_record records[3];
  // No release function is given: the entries are stack records, so ListFree must drop only the
  // list itself.
  struct_list *list = ListNew("mounts", nullptr);
  for (u32 i = 0; i < 3; ++i) {
    // Every number differs by field and by record (record 1 holds 11, 21, 31, 41), so a swapped
    // field or a mixed-up entry shows in the comparison.
    records[i] = ipc_mount_record{makedev(8, i), {}, 10 + i, 20 + i, 30 + i, 40 + i};
    for (int t = 0; t < 6; ++t) records[i].text[t] = texts[i][t];
    ListAppend(list, &records[i]);
  }
  // Minor 65536 needs 17 bits and major 259 needs 9, so a device number cut to 8-bit or 16-bit
  // parts on the way would fail the checks below.
  records[1].device = makedev(259, 65536);
  SyncPair pair;
  ipc_send_set_current_mount(pair.client, kSender, kName, 77, list);
  // The list can go before the message is read, as the frame already holds its own copies of the
  // texts.
  ListFree(list);
  IpcMessageHeader *msg = sent_message(pair);
  EXPECT_EQ(ipc_msg_word(msg, 7), 3u);

  std::vector<SeenMount> seen;
  EXPECT_EQ(ipc_unpack_mount_list(msg, keep_mount, &seen), 77u);
  ASSERT_EQ(seen.size(), 3u);
  for (u32 k = 0; k < 3; ++k) {
    // The chain is read from its last entry backwards: k = 0 is record 2, k = 1 is record 1 and k
    // = 2 is record 0.
    const u32 i = 2 - k;
    EXPECT_EQ(seen[k].device, records[i].device);
    EXPECT_EQ(seen[k].a, 10 + i);
    EXPECT_EQ(seen[k].b, 20 + i);
    EXPECT_EQ(seen[k].c, 30 + i);
    EXPECT_EQ(seen[k].d, 40 + i);
    for (int t = 0; t < 6; ++t) EXPECT_EQ(seen[k].texts[t], texts[i][t] ? texts[i][t] : "<null>");
  }
  EXPECT_EQ(major(seen[1].device), 259u);
  EXPECT_EQ(minor(seen[1].device), 65536u);
  // The six texts go out in the order 2, 3, 4, 1, 5, 6, before their entry.
  EXPECT_STREQ(ipc_msg_get_string(msg, 36), "a2");
  // Each text takes three bytes with its NUL, so the fourth one written starts at 36 + 9 = 45,
  // right after a2, a3 and a4.
  EXPECT_STREQ(ipc_msg_get_string(msg, 36 + 3 * 3), "a1");
  // The same layout read as message 46.
  msg->id = IPC_MSG_GET_CURRENT_MOUNT;
  seen.clear();
  EXPECT_EQ(ipc_unpack_current_mount(msg, keep_mount, &seen), 77u);
  EXPECT_EQ(seen.size(), 3u);
  free(msg);
}

// A chain whose links point forward or at themselves must not loop, and
// one whose head leaves less than an entry is not read.
TEST(MountList, HostileLinksEndTheWalk) {
  // head goes into header word 8, link into the last word of each entry, and delivered is the
  // number of callbacks expected.
  struct Case {
    u32 head;
    u32 link;
    size_t delivered;
  };
  // With entries at 36 and 88, the links are in turn one to the entry itself, one forward to the
  // second entry and the normal end 0. Head 37 is paired with an 88-byte message, which leaves 51
  // bytes where an entry needs 52.
  for (const Case c : {Case{36, 36, 1}, Case{36, 88, 1}, Case{36, 0, 1}, Case{37, 0, 0}}) {
    std::vector<u32> w = words(45, 36);
    w[8] = c.head;
    std::string entry(52, '\0');
    // The link to the previous entry is the final word of the 52-byte entry, at bytes 48 to 51.
    memcpy(&entry[48], &c.link, 4);
    // The second copy makes offset 88 a complete entry, so in the forward case only the direction
    // of the link can end the walk, not a lack of bytes.
    const std::string bytes = frame(w, entry + entry);
    std::vector<SeenMount> seen;
    IpcMessageHeader *msg = message(bytes.substr(0, 36 + 52 + (c.head == 37 ? 0 : 52)));
    // The size word has to shrink with the cut bytes, because the readers take the message's end
    // from word 0 and would otherwise look past the buffer.
    msg->size = c.head == 37 ? 36 + 52 : msg->size;
    ipc_unpack_mount_list(msg, keep_mount, &seen);
    EXPECT_EQ(seen.size(), c.delivered) << c.head << " " << c.link;
    free(msg);
  }
}

// Stores the pointer without copying: the callback owns each record it gets, so the test has to
// free them all later.
void keep_record(ipc_list_record *r, void *user) {
  static_cast<std::vector<ipc_list_record *> *>(user)->push_back(r);
}

// Writes two records with NULL strings in different places, then reads the chain directly and
// through the message 48 reader.
TEST(RecordList, WrittenRecordsAreReadBackAsCopiesNewestFirst) {
  // The literals lose their const only to fit the struct; nothing writes to or frees them, as the
  // list has no release function. The two halves of the value differ, so swapped words would show.
  ipc_list_record a{0x1122334455667788, const_cast<char *>("one"), 5, nullptr,
                    const_cast<char *>("three"), const_cast<char *>("four")};
  ipc_list_record b{9, nullptr, 6, const_cast<char *>("x"), nullptr, nullptr};
  struct_list *list = ListNew("records", nullptr);
  ListAppend(list, &a);
  ListAppend(list, &b);
  SyncPair pair;
  ipc_send_msg_47(pair.client, kSender, kName, list);
  ListFree(list);
  IpcMessageHeader *msg = sent_message(pair);
  EXPECT_EQ(ipc_msg_word(msg, 6), 2u);

  std::vector<ipc_list_record *> seen;
  ipc_list_read_records(msg, ipc_msg_word(msg, 7), keep_record, &seen);
  // Only the id changes, so the same bytes are accepted by the message 48 reader, which must find
  // the same two records.
  msg->id = IPC_MSG_48;
  std::vector<ipc_list_record *> via_48;
  EXPECT_EQ(ipc_unpack_msg_48(msg, keep_record, &via_48), 0);
  // The message is freed before the records are examined, which works only because their strings
  // are heap copies.
  free(msg);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(via_48.size(), 2u);
  // Record b was appended last and so comes first; its absent strings must come back as NULL, not
  // as empty strings.
  EXPECT_EQ(seen[0]->value, 9u);
  EXPECT_EQ(seen[0]->string1, nullptr);
  EXPECT_STREQ(seen[0]->string2, "x");
  EXPECT_EQ(seen[1]->value, 0x1122334455667788u);
  EXPECT_STREQ(seen[1]->string1, "one");
  EXPECT_EQ(seen[1]->number, 5u);
  EXPECT_STREQ(seen[1]->string3, "three");
  EXPECT_STREQ(seen[1]->string4, "four");
  for (auto *r : seen) ipc_list_record_free(r);
  for (auto *r : via_48) ipc_list_record_free(r);
}

// Builds a heap machine that sva_machine_info_free can release whole. The calloc supplies the id's
// final NUL, which strncpy does not write for a 36-character id, and leaves the details other than
// 0 and 6 NULL.
sva_machine_info_t *new_machine(const char *id, const char *name, u32 number) {
  auto *m = static_cast<sva_machine_info_t *>(calloc(1, sizeof(sva_machine_info_t)));
  strncpy(m->id, id, SVA_MACHINE_ID_LEN);
  m->name = name ? strdup(name) : nullptr;
  m->number = number;
  m->details = static_cast<sva_machine_details_t *>(calloc(1, sizeof(sva_machine_details_t)));
  m->details->text[0] = strdup("d0");
  m->details->text[6] = strdup("d6");
  return m;
}

// Both ids are 36 characters long, so they fill the id field up to its terminating NUL.
const char kIdA[] = "aaaaaaaa-0000-0000-0000-000000000001";
const char kIdB[] = "bbbbbbbb-0000-0000-0000-000000000002";

// Follows machines from a list through two messages into a sorted tree, covering skipped entries,
// a duplicate key, the sending appliance and the sequence number.
TEST(MachineList, RoundTripKeepsOneEntryPerIdAndNameAndCountsSequences) {
  struct_list *list = ListNew("machines", sva_machine_info_free);
  ListAppend(list, new_machine(kIdB, "beta", 1));
  ListAppend(list, new_machine(kIdA, "alpha", 2));
  ListAppend(list, new_machine(kIdA, "alpha", 3));  // replaces the one before
  ListAppend(list, new_machine(kIdA, "other", 4));
  ListAppend(list, new_machine(kIdA, nullptr, 5));  // no name: not sent
  ListAppend(list, new_machine("", "empty", 6));    // no id: not sent
  // This machine is not in the list, so ListFree does not reach it and it is released separately
  // at the end.
  sva_machine_info_t *self = new_machine(kIdB, "appliance", 0);

  SyncPair pair;
  ipc_send_machine_list(pair.client, kSender, 8, self, list);
  ipc_send_machine_list(pair.client, kSender, 8, nullptr, list);
  pair.Flush();
  const std::string both = pair.PeerRead();
  // Both frames arrive as one run of bytes; word 0 of the first gives its length and so the place
  // where the second begins.
  IpcMessageHeader *first = message(both.substr(0, word_at(both, 0)));
  IpcMessageHeader *second = message(both.substr(word_at(both, 0)));
  EXPECT_EQ(first->name_offset, 0u);
  // Of six machines the two without a name or id are left out. The duplicate alpha still travels,
  // since duplicates are merged only by the receiver's tree.
  EXPECT_EQ(ipc_msg_word(first, 10), 4u);

  u32 w6 = 0;
  u64 seq1 = 0, seq2 = 0;
  // Zeroed first, so that name is NULL and can be freed even if the reader leaves it alone.
  sva_machine_info_t own{};
  btree *tree = ipc_unpack_machine_list(first, &w6, &own, &seq1);
  btree *tree2 = ipc_unpack_machine_list(second, nullptr, nullptr, &seq2);
  // Only the difference is checked, because the counter belongs to the whole process and other
  // tests may already have advanced it.
  EXPECT_EQ(seq2, seq1 + 1);
  EXPECT_EQ(w6, 8u);
  EXPECT_STREQ(own.id, kIdB);
  EXPECT_STREQ(own.name, "appliance");
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(BtreeCount(tree), 3u);
  std::vector<std::string> names;
  std::vector<u32> numbers;
  for (btree_node *n = BtreeFirst(tree); n; n = BtreeNext(n)) {
    auto *m = static_cast<sva_machine_info_t *>(BtreeNodeData(n));
    names.push_back(std::string(m->id, 8) + "/" + m->name);
    numbers.push_back(m->number);
    EXPECT_STREQ(m->details->text[0], "d0");
    EXPECT_EQ(m->details->text[3], nullptr);
    EXPECT_STREQ(m->details->text[6], "d6");
  }
  // The tree orders by id and then by name, whatever the sending order: beta was listed first but
  // comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"aaaaaaaa/alpha", "aaaaaaaa/other", "bbbbbbbb/beta"}));
  // Number 3 instead of 2 shows that a later entry with the same id and name replaces the earlier
  // one.
  EXPECT_EQ(numbers, (std::vector<u32>{3, 4, 1}));
  // The trees release their machines themselves, while own.name is a separate heap copy that the
  // caller frees.
  BtreeFree(tree);
  BtreeFree(tree2);
  free(own.name);
  free(first);
  free(second);
  ListFree(list);
  sva_machine_info_free(self);
}

// Distinguishes two kinds of bad content in an accepted message: a broken entry keeps the ones
// before it, and a block that does not fit yields a tree without entries rather than NULL.
TEST(MachineList, BadIdStopsAndShortBlockGivesAnEmptyTree) {
  struct_list *list = ListNew("machines", sva_machine_info_free);
  ListAppend(list, new_machine(kIdA, "alpha", 1));
  ListAppend(list, new_machine(kIdB, "beta", 2));
  ListAppend(list, new_machine(kIdB, "gamma", 3));
  SyncPair pair;
  ipc_send_machine_list(pair.client, kSender, 0, nullptr, list);
  ListFree(list);
  pair.Flush();
  const std::string bytes = pair.PeerRead();

  // The second entry's id loses its NUL at index 36.
  std::string broken = bytes;
  // Byte 36 is header word 9, the offset of the entry block. Adding 40 reaches the second entry,
  // whose first word is the offset of its id.
  const u32 block = word_at(bytes, 36);
  broken[word_at(bytes, block + 40) + 36] = 'x';
  IpcMessageHeader *msg = message(broken);
  btree *tree = ipc_unpack_machine_list(msg, nullptr, nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  // Only alpha remains: the bad second entry ends the walk, so the intact third one is not read
  // either.
  EXPECT_EQ(BtreeCount(tree), 1u);
  BtreeFree(tree);
  free(msg);

  // Three entries need 120 bytes from the block's offset to the end.
  std::vector<u32> w = words(102, 52);
  w[9] = 52;
  w[10] = 3;
  msg = message(frame(w, std::string(119, '\0')));
  // The block starts at 52 and 119 bytes follow, one short of 3 * 40, so no entry is read at all,
  // not even the two that would fit.
  tree = ipc_unpack_machine_list(msg, nullptr, nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(BtreeCount(tree), 0u);
  BtreeFree(tree);
  free(msg);
}

struct Modules {
  std::vector<u32> kinds;
  std::vector<std::string> versions;
};

// Copies the version out at byte 256 of the record, because the record pointer is only good while
// the message lives.
void keep_module(void *user, u32 kind, const u8 *record) {
  auto *m = static_cast<Modules *>(user);
  m->kinds.push_back(kind);
  m->versions.push_back(reinterpret_cast<const char *>(record) + 256);
}

// An item is a 4-byte kind followed by the 288-byte record, 292 bytes together; the zero fill
// terminates the version text.
std::string module_item(u32 kind, const char *version) {
  std::string item(4 + IPC_STATUS_MODULE_RECORD_SIZE, '\0');
  memcpy(&item[0], &kind, 4);
  memcpy(&item[4 + 256], version, strlen(version));
  return item;
}

TEST(Status, FieldsAndModuleItemsOfAReply) {
  std::vector<u32> w = words(7, 132);
  // Each word holds 1000 plus its own index, so a wrong field value tells which word it was read
  // from.
  for (u32 n = 6; n < 33; ++n) w[n] = 1000 + n;
  // These words are offsets of strings or of the item block, so they are cleared to mean none; 22
  // and 32 get real offsets next.
  for (u32 n : {9u, 17u, 18u, 19u, 20u, 21u, 22u, 31u}) w[n] = 0;
  w[32] = 132;
  // The server string takes four bytes with its NUL, so the items begin at 136.
  w[22] = 132 + 4;
  // The 100 trailing bytes are fewer than the 292 of an item and must not reach the callback.
  const std::string items = module_item(2, "1.0") + module_item(3, "2.5") + std::string(100, '\0');
  IpcMessageHeader *msg = message(frame(w, str0("srv") + items));
  ipc_status_record r;
  Modules modules;
  ipc_unpack_status(&r, msg, keep_module, &modules);
  EXPECT_EQ(r.w6, 1006u);
  // 64-bit fields span two words with the low half first: word 7 is the low part and word 8 the
  // high part.
  EXPECT_EQ(r.signature_time, 1007u | u64{1008} << 32);
  EXPECT_EQ(r.realtime_protection, 1025u);
  EXPECT_EQ(r.pending_restart, 1026u);
  EXPECT_EQ(r.last_quick_scan, 1027u | u64{1028} << 32);
  EXPECT_EQ(r.last_full_scan, 1029u | u64{1030} << 32);
  EXPECT_STREQ(r.update_server, "srv");
  EXPECT_EQ(r.s9, nullptr);
  EXPECT_EQ(modules.kinds, (std::vector<u32>{2, 3}));
  EXPECT_EQ(modules.versions, (std::vector<std::string>{"1.0", "2.5"}));
  free(msg);

  // 131 bytes: a zero record and no items.
  w = words(7, 128);
  // 128 header bytes and 3 more make 131, one below the minimum for a status message.
  msg = message(frame(w, module_item(2, "x").substr(0, 3)));
  // Filled with ones so that every zero checked below must have been written by the reader, not
  // left over.
  memset(&r, 0xFF, sizeof r);
  modules = {};
  ipc_unpack_status(&r, msg, keep_module, &modules);
  EXPECT_EQ(r.w6, 0u);
  EXPECT_EQ(r.signature_time, 0u);
  EXPECT_EQ(r.s17[4], nullptr);
  EXPECT_EQ(r.last_full_scan, 0u);
  EXPECT_EQ(r.update_server, nullptr);
  EXPECT_TRUE(modules.kinds.empty());
  free(msg);
}

struct Items {
  std::vector<std::string> seen;
};

// Checks that the item walk is bounded by the block's length word, and that this length is itself
// checked against the message.
TEST(ItemBlocks, ReadFrontToBackAndStopAtTheFirstIncompleteItem) {
  Items items;
  auto formatlog = [](const ipc_formatlog_item *i, void *u) {
    static_cast<Items *>(u)->seen.push_back(std::to_string(i->number) + ":" + i->text);
  };
  const u32 one = 1, two = 2;
  // The third item has a number but no NUL after its text, so the walk ends there after delivering
  // the first two.
  const std::string block = bytes_of(&one, 4) + str0("a") + bytes_of(&two, 4) + str0("bc") +
                            bytes_of(&two, 4) + "unterminated";
  std::vector<u32> w = words(8, 36);
  w[7] = 36;
  w[8] = static_cast<u32>(block.size());
  IpcMessageHeader *msg = message(frame(w, block));
  EXPECT_EQ(ipc_unpack_formatlog(msg, nullptr, formatlog, &items), 0);
  EXPECT_EQ(items.seen, (std::vector<std::string>{"1:a", "2:bc"}));
  free(msg);

  // A length word beyond the message gives no items.
  w[8] = static_cast<u32>(block.size() + 1);
  msg = message(frame(w, block));
  items.seen.clear();
  EXPECT_EQ(ipc_unpack_formatlog(msg, nullptr, formatlog, &items), 0);
  EXPECT_TRUE(items.seen.empty());
  free(msg);
}

// Runs three other item layouts through the same rule: complete items are delivered, and a cut one
// ends the walk quietly.
TEST(ItemBlocks, SessionEndMsg19AndMsg90Items) {
  Items items;
  const u64 v = 0x0102030405060708;
  std::string session_item = bytes_of(&v, 8);
  // Seven one-digit strings of two bytes each follow the 8-byte value, which makes an item 22
  // bytes long.
  for (int i = 0; i < 7; ++i) session_item += str0(std::to_string(i).c_str());
  std::vector<u32> w = words(13, 36);
  w[6] = 36;
  // The length is 43 instead of 44, so the second item's last NUL falls outside the block and only
  // the first item counts, although the byte is in the message.
  w[7] = static_cast<u32>(2 * session_item.size() - 1);
  w[8] = 1;
  IpcMessageHeader *msg = message(frame(w, session_item + session_item));
  bool flag = false;
  EXPECT_EQ(ipc_unpack_session_end(
                msg,
                [](const ipc_session_item *i, void *u) {
                  static_cast<Items *>(u)->seen.push_back(std::to_string(i->value) + i->text[6]);
                },
                &items, &flag),
            0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(items.seen, (std::vector<std::string>{std::to_string(v) + "6"}));
  free(msg);

  items.seen.clear();
  const u32 n = 7;
  // Items of message 19 start right after the 24-byte header and take 4 + 8 bytes; the last four
  // bytes are only the beginning of another.
  msg = message(frame(words(19, 24), bytes_of(&n, 4) + bytes_of(&v, 8) + bytes_of(&n, 4)));
  EXPECT_EQ(ipc_unpack_msg_19(
                msg,
                [](void *u, u32 number, u64 value) {
                  static_cast<Items *>(u)->seen.push_back(std::to_string(number) + "/" + std::to_string(value));
                },
                &items),
            0);
  EXPECT_EQ(items.seen, (std::vector<std::string>{"7/" + std::to_string(v)}));
  free(msg);

  items.seen.clear();
  const std::string item90 = bytes_of(&n, 4) + str0("x") + str0("y") + str0("z");
  w = words(90, 40);
  w[6] = 3;
  w[7] = 40;
  w[8] = static_cast<u32>(item90.size());
  // Words 8 and 9 form a 64-bit length, low half first. With 1 here, as set further down, it
  // becomes 4294967296 + 10 and no item may be delivered.
  w[9] = 0;
  msg = message(frame(w, item90));
  EXPECT_EQ(ipc_unpack_msg_90(
                msg,
                [](const ipc_msg_90_item *i, void *u) {
                  static_cast<Items *>(u)->seen.push_back(std::string(i->text[0]) + i->text[1] + i->text[2]);
                },
                &items),
            3u);
  EXPECT_EQ(items.seen, (std::vector<std::string>{"xyz"}));
  w[9] = 1;  // a length above 4 GiB
  free(msg);
  msg = message(frame(w, item90));
  items.seen.clear();
  ipc_unpack_msg_90(msg, [](const ipc_msg_90_item *, void *u) { static_cast<Items *>(u)->seen.push_back(""); }, &items);
  EXPECT_TRUE(items.seen.empty());
  free(msg);
}

// claimed goes into byte 24 of the head as the body length and may differ from the real body,
// which lets a test build a truncated record. Byte 16 tells whether a name stands between head and
// body.
std::string disklog_record(bool named, const std::string &body, u64 claimed) {
  std::string head(IPC_DISKLOG_HEAD_SIZE, '\0');
  head[16] = named ? 1 : 0;
  memcpy(&head[24], &claimed, 8);
  return head + (named ? str0("name") : "") + body;
}

// Mixes named and unnamed records, so the body's start must be found anew for each one.
TEST(ItemBlocks, DisklogRecordsWithAndWithoutNames) {
  // The last record claims five body bytes but has one, so it is dropped and the two before it are
  // kept.
  const std::string block = disklog_record(true, "BODY", 4) + disklog_record(false, "xy", 2) +
                            disklog_record(false, "z", 5);
  std::vector<u32> w = words(73, 40);
  w[6] = 4;
  w[7] = 40;
  w[8] = static_cast<u32>(block.size());
  // The separate string sits directly behind the block, so its offset also marks the block's end.
  w[9] = 40 + static_cast<u32>(block.size());
  IpcMessageHeader *msg = message(frame(w, block + str0("s9")));
  Items items;
  const char *s9 = nullptr;
  EXPECT_EQ(ipc_unpack_disklog_records(
                msg,
                [](const ipc_disklog_item *i, void *u) {
                  u64 n;
                  // Copied bytewise because names and bodies of odd length leave later heads
                  // unaligned. The body has no NUL, so this length is needed to build the string.
                  memcpy(&n, i->head + 24, 8);
                  static_cast<Items *>(u)->seen.push_back(std::string(i->name ? i->name : "-") + "=" +
                                                          std::string(reinterpret_cast<const char *>(i->body), n));
                },
                &items, &s9),
            4u);
  EXPECT_EQ(items.seen, (std::vector<std::string>{"name=BODY", "-=xy"}));
  EXPECT_STREQ(s9, "s9");
  free(msg);
}

}  // namespace
