// The virtual stream forwards to its owner's callbacks: which callback runs,
// with which arguments, in which order, and what a missing one answers.
#include "engine/scan/virtual_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An owner that keeps its data in a string and logs every call.
struct Owner {
  std::string data;
  // The one position that seek, read and write share. The read and write callbacks only log the
  // offset they are given, so data comes from the right place only if the stream has sought there
  // first.
  i64 position = 0;
  std::vector<std::string> calls;
};

Owner *owner(void *user) { return static_cast<Owner *>(user); }

int on_open(void *user, const char *name, u32 mode) {
  owner(user)->calls.push_back("open " + std::string(name) + " " + std::to_string(mode));
  return 0;
}
void on_close(void *user) { owner(user)->calls.push_back("close"); }
int on_read(void *user, i64 offset, void *buffer, u32 length) {
  Owner *o = owner(user);
  o->calls.push_back("read " + std::to_string(offset) + " " + std::to_string(length));
  const size_t at = static_cast<size_t>(o->position);
  // At the end of the data n is 0: with 11 bytes and the position at 11, nothing is copied and the
  // position stays put.
  const size_t n = at < o->data.size() ? std::min<size_t>(length, o->data.size() - at) : 0;
  o->data.copy(static_cast<char *>(buffer), n, at);
  o->position += static_cast<i64>(n);
  return static_cast<int>(n);
}
int on_write(void *user, i64 offset, const void *buffer, u32 length) {
  Owner *o = owner(user);
  o->calls.push_back("write " + std::to_string(offset) + " " + std::to_string(length));
  // Overwrites from the position and lets the string grow past its old end. A length of 0 changes
  // nothing.
  o->data.replace(static_cast<size_t>(o->position), length, static_cast<const char *>(buffer),
                  length);
  o->position += length;
  return static_cast<int>(length);
}
i64 on_seek(void *user, i64 offset, int whence) {
  Owner *o = owner(user);
  o->calls.push_back("seek " + std::to_string(offset) + " " + std::to_string(whence));
  // Any other whence leaves the position alone. Returning the position is what lets a seek of 0
  // with whence 1 act as a query.
  if (whence == 0) o->position = offset;
  if (whence == 1) o->position += offset;
  return o->position;
}
// This callback and on_exists are not logged, so they never show up in the expected call lists.
i64 on_get_size(void *user) { return static_cast<i64>(owner(user)->data.size()); }
// An answer other than 1 shows that Exists turns any nonzero value into 1.
int on_exists(void *) { return 7; }
int on_set_size(void *user, i64 size) {
  owner(user)->calls.push_back("set_size " + std::to_string(size));
  owner(user)->data.resize(static_cast<size_t>(size));
  return 0;
}
int on_remove(void *user) {
  owner(user)->calls.push_back("remove");
  return 0;
}

// Initialised by position, so the order must match the members of VirtualStreamCallbacks.
const VirtualStreamCallbacks kAll = {sizeof(VirtualStreamCallbacks), on_open, on_close, on_read,
                                     on_write, on_seek, on_get_size, on_exists, on_set_size,
                                     on_remove};

CStream *create(Owner *o, const VirtualStreamCallbacks *table, int *rc) {
  // May live on the stack, because Fill copies the table and the user pointer while the stream is
  // being created. The Owner itself must outlive the stream.
  VirtualStreamOwner from{table, o};
  CStream *stream = nullptr;
  *rc = virtual_stream_create("obj", nullptr, 0x10, &stream, "second", virtual_stream_fill, &from);
  return stream;
}

TEST(VirtualStream, CannotBeCreatedWithoutCallbacks) {
  // A marker that is never dereferenced. Finding it unchanged shows that a failed creation does
  // not write to the out pointer.
  CStream *stream = reinterpret_cast<CStream *>(0x1);
  // With no fill function there is no open callback, so Init fails.
  EXPECT_EQ(virtual_stream_create("", nullptr, 1024, &stream, "", nullptr, nullptr), 7015);
  EXPECT_EQ(stream, reinterpret_cast<CStream *>(0x1));
  // Here fill does run, but the owner has no table, which ends in the same result.
  VirtualStreamOwner none{nullptr, nullptr};
  EXPECT_EQ(virtual_stream_create("x", nullptr, 0, &stream, nullptr, virtual_stream_fill, &none),
            7015);
  EXPECT_EQ(virtual_stream_create("x", nullptr, 0, nullptr, nullptr, nullptr, nullptr), 7010);
}

TEST(VirtualStream, ForwardsEveryOperationWithTheOwnersValue) {
  Owner o;
  o.data = "hello world";
  int rc = -1;
  CStream *stream = create(&o, &kAll, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(stream->ref_count, 1u);
  // The mode 0x10 passed by create is logged in decimal.
  EXPECT_EQ(o.calls, std::vector<std::string>{"open obj 16"});
  o.calls.clear();

  char buf[8] = {};
  // Bytes 6 to 10 are "world", which leaves the position at 11, the end, so the next read gets 0
  // bytes.
  EXPECT_EQ(stream->Read(6, buf, 5), 5);                 // seeks first, passes the offset on
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(stream->Read(-1, buf, 3), 0);                // at the position: no seek
  EXPECT_EQ(stream->GetSize(), 11);
  EXPECT_EQ(stream->Exists(), 1);
  EXPECT_EQ(o.calls, (std::vector<std::string>{"seek 6 0", "read 6 5", "read -1 3"}));
  o.calls.clear();

  // A zero-length write cuts the data at the current position first.
  EXPECT_EQ(stream->Write(5, "", 0), 0);
  // The first seek goes to 5, the second asks for the position and gets 5, set_size cuts the
  // string to "hello", and only then does the write callback run.
  EXPECT_EQ(o.calls,
            (std::vector<std::string>{"seek 5 0", "seek 0 1", "set_size 5", "write 5 0"}));
  EXPECT_EQ(o.data, "hello");
  o.calls.clear();

  EXPECT_EQ(stream->Delete(0), 0);
  EXPECT_EQ(o.calls, (std::vector<std::string>{"close", "remove"}));
  o.calls.clear();
  // The destructor closes again although Delete already did, hence the single "close" in the
  // cleared log.
  delete stream;
  EXPECT_EQ(o.calls, std::vector<std::string>{"close"});
}

TEST(VirtualStream, TakesOnlyWhatTheOwnersTableHolds) {
  // A table that ends after its read callback: the rest stays unset.
  VirtualStreamCallbacks partial = kAll;
  // The size is the offset of the first callback to leave out, so only the size word, open, close
  // and read are copied.
  partial.size = offsetof(VirtualStreamCallbacks, write);
  Owner o;
  o.data = "abc";
  int rc = -1;
  CStream *stream = create(&o, &partial, &rc);
  ASSERT_EQ(rc, 0);
  char buf[4];
  // Reading at the current position works without a seek callback.
  EXPECT_EQ(stream->Read(-1, buf, 3), 3);
  EXPECT_EQ(stream->Write(-1, "x", 1), -1);
  EXPECT_EQ(stream->Read(1, buf, 1), -1);  // the seek it needs is missing
  EXPECT_EQ(stream->Seek(0, 0), -1);
  EXPECT_EQ(stream->GetSize(), -1);
  EXPECT_EQ(stream->Exists(), 0);
  EXPECT_EQ(static_cast<CVirtualStream *>(stream)->SetSize(0), 7015);
  EXPECT_EQ(stream->Delete(0), 7015);
  delete stream;

  // A size word larger than the table is cut to the table.
  VirtualStreamCallbacks oversized[2] = {kAll, {}};
  // Claims two tables' worth of bytes, with a second, empty element behind the first to back the
  // claim. The owner is reused and still holds "abc", so a size of 3 shows that get_size was
  // copied intact.
  oversized[0].size = sizeof oversized;
  stream = create(&o, oversized, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(stream->GetSize(), 3);
  delete stream;
}

}  // namespace
