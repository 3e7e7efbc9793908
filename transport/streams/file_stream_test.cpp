// Tests of the stream base and the file stream over real files.
#include "transport/streams/file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/lasterr.h"
#include "transport/streams/stream_test_util.h"

namespace {

using namespace stream_test;

// Exercises the inherited defaults of the stream base, the file stream and CopyTo, mostly on real
// files in a temporary folder, and checks the bytes on disk as well as the return values. Many
// cases call Init with flags 0, which only names the stream, and then open it explicitly so that
// the two steps can be judged apart. The copy tests add a scripted source that hands out data in
// chosen portions or stops early, and /dev/full serves as a target that cannot take data.
constexpr u32 kRW = STREAM_MODE_READ | STREAM_MODE_WRITE;

// A stream that overrides nothing shows what a derived class inherits: opening, deleting and
// renaming fail, closing and flushing succeed with nothing to do, and the yes-or-no queries answer
// 0.
TEST(StreamTest, BaseDefaults) {
  struct Bare : CStream {
  } s;
  u64 len = 0;
  int out = 0;
  EXPECT_EQ(STREAM_E_FAILED, s.Init("x", nullptr, 0));
  EXPECT_EQ(STREAM_E_FAILED, s.Open(STREAM_MODE_READ));
  EXPECT_EQ(STREAM_OK, s.Close());
  EXPECT_EQ(STREAM_OK, s.Flush());
  char buf[8];
  EXPECT_EQ(-1, s.Read(0, buf, 8));  // a count, so never a result code
  EXPECT_EQ(-1, s.Write(-1, buf, 8));
  EXPECT_EQ(-1, s.Seek(0, 0));
  EXPECT_EQ(-1, s.GetSize());
  EXPECT_EQ(0, s.QueryState(0, 0, 0, 0, &out));
  EXPECT_EQ(STREAM_E_NOT_SUPPORTED, s.GetMetadata(nullptr, &len));
  EXPECT_EQ(STREAM_E_NOT_SUPPORTED, s.SetMetadata(buf, 0));
  EXPECT_EQ(0, s.GetAttributes(&out));
  EXPECT_EQ(0, s.SetAttributes(1));
  EXPECT_EQ(0, s.Exists());
  EXPECT_EQ(STREAM_E_FAILED, s.Delete(0));
  EXPECT_EQ(STREAM_E_FAILED, s.Rename("y", nullptr, 0));
  // Starts out non-null, so the check below proves that GetName stored the null.
  char *name = buf;
  param_list *options = nullptr;
  EXPECT_EQ(1, s.GetName(&name, &options));
  EXPECT_EQ(nullptr, name);
  EXPECT_EQ(STREAM_E_INVALID_ARG, s.CopyTo(nullptr, 0));
  EXPECT_EQ(STREAM_E_FAILED, s.CopyTo(&s, 0));
}

TEST(StreamTest, FileLayerErrorsConvert) {
  // The index is the file layer's error code and the value the stream result it converts to: code
  // 2 gives 7002. Codes without a result of their own give 5000, the general failure.
  const int expected[] = {0,    5000, 7002, 9001, 9002, 5000, 5000, 5000, 7009, 5000, 7010, 9010,
                          9011, 9006, 9009, 5000, 5000, 5000, 5000, 5000, 5000, 9008, 5000, 5000};
  for (int code = 0; code < static_cast<int>(std::size(expected)); ++code) {
    qor_lasterr_set_code(code);
    EXPECT_EQ(expected[code], stream_result_from_lasterr()) << code;
  }
}

TEST(FileStreamTest, UnnamedStreamCreatesATemporaryFileScrambledOnRequest) {
  for (u32 flags : {0u, u32{STREAM_INIT_SCRAMBLED}}) {
    CFileStream s;
    ASSERT_EQ(STREAM_OK, s.Init(nullptr, nullptr, flags | kRW));
    const std::string path = name_of(s);
    EXPECT_EQ(0, strncmp(qor_path_basename(const_cast<char *>(path.c_str())), "QOR", 3)) << path;
    EXPECT_EQ(0, file_size(path));
    const std::string data = content(150000);
    // More than twice the 65536-byte work buffer, so the scrambled round has to write three
    // pieces.
    EXPECT_EQ(150000, s.Write(-1, data.data(), data.size()));
    // Without the flush, part of the data could still be in the buffer when the file is read by
    // its path.
    EXPECT_EQ(STREAM_OK, s.Flush());
    // Only the bytes on disk differ between the two rounds; reading through the stream gives the
    // plain data in both.
    EXPECT_EQ(flags ? scrambled(data) : data, read_file(path));
    // Starts inside the second scrambled piece and asks for 100000 bytes with 80000 left, so a
    // short result is expected.
    EXPECT_EQ(data.substr(70000, 100000), read_at(s, 70000, 100000));
    EXPECT_EQ(STREAM_OK, s.Delete(0));
    EXPECT_FALSE(exists(path));
  }
}

TEST(FileStreamTest, OpenModes) {
  TempDir dir;
  const std::string path = dir / "f";
  CFileStream s;
  ASSERT_EQ(STREAM_OK, s.Init(path.c_str(), nullptr, 0));
  EXPECT_FALSE(s.IsOpen());
  // The file does not exist yet, and a mode without a create bit needs an existing one.
  EXPECT_EQ(STREAM_E_NOT_FOUND, s.Open(STREAM_MODE_READ));
  EXPECT_EQ(STREAM_OK, s.Open(0x1000));  // only pass-through bits: opens nothing
  EXPECT_FALSE(s.IsOpen());
  ASSERT_EQ(STREAM_OK, s.Open(STREAM_MODE_WRITE | STREAM_MODE_CREATE_NEW));
  EXPECT_EQ(STREAM_E_ALREADY_OPEN, s.Open(STREAM_MODE_READ));
  EXPECT_EQ(3, s.Write(-1, "abc", 3));
  EXPECT_EQ(STREAM_OK, s.Close());
  CFileStream again;
  ASSERT_EQ(STREAM_OK, again.Init(path.c_str(), nullptr, 0));
  // Create-new fails on the file the first stream left behind; the create-always open below
  // empties it instead.
  EXPECT_NE(STREAM_OK, again.Open(STREAM_MODE_WRITE | STREAM_MODE_CREATE_NEW));
  ASSERT_EQ(STREAM_OK,
            again.Open(STREAM_MODE_WRITE | STREAM_MODE_CREATE_ALWAYS | 0x1000 | 0x100000));
  EXPECT_EQ(0, again.GetSize());
  again.Close();

  CFileStream unnamed_open;
  EXPECT_EQ(STREAM_E_ACCESS_DENIED, unnamed_open.Open(STREAM_MODE_READ));
}

TEST(FileStreamTest, ReadWriteSeekAndTruncate) {
  TempDir dir;
  const std::string path = dir / "f";
  write_file(path, content(100));
  CFileStream s;
  char buf[16];
  ASSERT_EQ(STREAM_OK, s.Init(path.c_str(), nullptr, 0));
  EXPECT_EQ(-1, s.Read(5, buf, 4));   // not open: the seek fails
  EXPECT_EQ(-1, s.Read(-1, buf, 4));  // and so does a read at the position
  EXPECT_EQ(-1, s.Write(-1, "x", 1));
  EXPECT_EQ(-1, s.Seek(0, 0));
  EXPECT_EQ(100, s.GetSize());  // of the named path

  ASSERT_EQ(STREAM_OK, s.Open(kRW));
  // Ten bytes are left after 90, so the read of 16 comes back short and the position ends at 100.
  EXPECT_EQ(content(100).substr(90, 10), read_at(s, 90, 16));
  EXPECT_EQ(0, s.Read(-1, buf, 16));  // at the end
  EXPECT_EQ(100, s.Seek(0, 1));
  EXPECT_EQ(-1, s.Seek(0, 7));
  // 100 - 80 gives 20. The next seek would land at -1, before the start, so it fails and the
  // position stays 20.
  EXPECT_EQ(20, s.Seek(-80, 2));
  EXPECT_EQ(-1, s.Seek(-21, 1));
  EXPECT_EQ(20, s.Seek(0, 1));
  // Leaves the position at 14, so the following call at offset 10 really has to seek back before
  // it cuts.
  EXPECT_EQ(4, s.Write(10, "WXYZ", 4));
  EXPECT_EQ(0, s.Write(10, nullptr, 0));  // cuts the file at position 10
  EXPECT_EQ(10, s.GetSize());
  EXPECT_EQ(0, s.Write(50, nullptr, 0));  // extends with zeros
  EXPECT_EQ(50, s.GetSize());
  s.Close();
  // The cut at 10 removed WXYZ, so ten original bytes remain, followed by the 40 zeros of the
  // extension.
  EXPECT_EQ(content(10) + std::string(40, '\0'), read_file(path));
}

TEST(FileStreamTest, MetadataCarriesUnixAttributes) {
  TempDir dir;
  const std::string path = dir / "f";
  write_file(path, "x", 0640);
  CFileStream s;
  ASSERT_EQ(STREAM_OK, s.Init(path.c_str(), nullptr, 0));
  EXPECT_EQ(STREAM_E_INVALID_ARG, s.GetMetadata(nullptr, nullptr));
  u64 len = 0;
  EXPECT_EQ(STREAM_E_BUFFER_TOO_SMALL, s.GetMetadata(nullptr, &len));
  // An 8-byte header of tag and size plus 40 bytes of attributes.
  EXPECT_EQ(48u, len);
  // The first round looks the attributes up by path, the second through the open handle, and both
  // must give the same kind of record.
  for (bool open : {false, true}) {
    if (open) {
      ASSERT_EQ(STREAM_OK, s.Open(STREAM_MODE_READ));
    }
    u8 records[64] = {};
    len = sizeof records;
    ASSERT_EQ(STREAM_OK, s.GetMetadata(records, &len));
    ASSERT_EQ(48u, len);
    u32 header[2];
    qor_unix_attrs attrs;
    memcpy(header, records, 8);
    memcpy(&attrs, records + 8, sizeof attrs);
    EXPECT_EQ(STREAM_META_UNIX_ATTRS, header[0]);
    EXPECT_EQ(40u, header[1]);
    EXPECT_EQ(QOR_UNIX_ATTRS_MAGIC, attrs.magic);
    EXPECT_EQ(0640u, attrs.mode & 07777);
  }
  s.Close();

  // Set: a valid record is applied to the path; a record cut short and an
  // unknown tag are passed over.
  qor_unix_attrs attrs{QOR_UNIX_ATTRS_MAGIC, 0600, getuid(),   getgid(),
                       1000000000,           0,    1100000000, 0};
  // Holds an unknown record of 12 bytes, the valid one of 48, and a header of 8 with only 10 bytes
  // behind it, 78 in all.
  u8 records[8 + 4 + 8 + 40 + 8 + 10] = {};
  u8 *p = records;
  const u32 unknown[3] = {12345, 4, 0};
  memcpy(p, unknown, 12);
  p += 12;
  const u32 header[2] = {STREAM_META_UNIX_ATTRS, 40};
  memcpy(p, header, 8);
  memcpy(p + 8, &attrs, 40);
  p += 48;
  // Claims 400 payload bytes where only 10 are left in the buffer.
  const u32 cut[2] = {STREAM_META_UNIX_ATTRS, 400};
  memcpy(p, cut, 8);
  EXPECT_EQ(STREAM_E_INVALID_ARG, s.SetMetadata(nullptr, 0));
  EXPECT_EQ(STREAM_OK, s.SetMetadata(records, sizeof records));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(1100000000, st.st_mtime);

  CFileStream missing;
  ASSERT_EQ(STREAM_OK, missing.Init((dir / "none").c_str(), nullptr, 0));
  len = 0;
  // A missing file gives success with no records, so even a null buffer is large enough.
  EXPECT_EQ(STREAM_OK, missing.GetMetadata(nullptr, &len));
  EXPECT_EQ(0u, len);
}

TEST(FileStreamTest, AttributesExistenceAndState) {
  TempDir dir;
  write_file(dir / "f", "x");
  mkdir((dir / "d").c_str(), 0755);
  // The field answered is the expected return of GetAttributes; flags stays -1 for the missing
  // path, which shows that the output is left untouched when nothing is known.
  struct Case {
    std::string name;
    int answered;
    int flags;
    int exists;
  } cases[] = {
      {dir / "f", 1, QOR_FILE_REGULAR, 1},
      {dir / "d", 1, QOR_FILE_DIRECTORY, 1},
      {dir / "none", 0, -1, 0},
  };
  for (const Case &c : cases) {
    CFileStream s;
    ASSERT_EQ(STREAM_OK, s.Init(c.name.c_str(), nullptr, 0));
    int flags = -1;
    EXPECT_EQ(c.answered, s.GetAttributes(&flags)) << c.name;
    EXPECT_EQ(c.flags, flags) << c.name;
    EXPECT_EQ(1, s.GetAttributes(nullptr));
    EXPECT_EQ(c.exists, s.Exists()) << c.name;
    EXPECT_EQ(1, s.SetAttributes(32));
  }
  CFileStream s;
  ASSERT_EQ(STREAM_OK,
            s.Init((dir / "f").c_str(), nullptr, STREAM_MODE_READ | STREAM_INIT_NOTE_STREAMS));
  EXPECT_EQ(0, s.SetAttributes(32));  // open
  // Starts at 7, so the 0 checked below must have been written by the query.
  int out = 7;
  EXPECT_EQ(1, s.QueryState(0, 0, 0, 0, &out));
  EXPECT_EQ(0, out);
  EXPECT_EQ(0, s.QueryState(1, 0, 0, 0, &out));
  EXPECT_EQ(0, s.QueryState(0, 0, 0, 1, &out));
  CFileStream unnamed;
  EXPECT_EQ(0, unnamed.Exists());
  EXPECT_EQ(0, unnamed.GetAttributes(&out));
  EXPECT_EQ(0, unnamed.SetAttributes(32));
}

TEST(FileStreamTest, DeleteAndRename) {
  TempDir dir;
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  CFileStream s;
  ASSERT_EQ(STREAM_OK, s.Init((dir / "a").c_str(), nullptr, STREAM_MODE_READ));
  EXPECT_EQ(STREAM_E_INVALID_ARG, s.Rename(nullptr, nullptr, 0));
  // Fails because the target exists and the replace bit is not given. The stream is closed all the
  // same but keeps its old name.
  EXPECT_NE(STREAM_OK, s.Rename((dir / "b").c_str(), nullptr, 0));
  EXPECT_EQ(dir / "a", name_of(s));
  EXPECT_FALSE(s.IsOpen());
  // With the replace bit the content of a ends up under b, and the stream takes over the new
  // options along with the name.
  ASSERT_EQ(STREAM_OK,
            s.Rename((dir / "b").c_str(), QOR_FILENAME_ATTR_ENCODED, QOR_RENAME_REPLACE));
  EXPECT_EQ(dir / "b", name_of(s));
  param_list *options = nullptr;
  s.GetName(nullptr, &options);
  EXPECT_TRUE(ParamListHas(options, PARAM_TAG_ENCODED_NAME));
  EXPECT_EQ("A", read_file(dir / "b"));
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_EQ(STREAM_OK, s.Delete(0));
  EXPECT_FALSE(exists(dir / "b"));
  EXPECT_EQ(STREAM_OK, s.Delete(0));  // already gone

  CFileStream unnamed;
  EXPECT_EQ(STREAM_E_ACCESS_DENIED, unnamed.Rename("x", nullptr, 0));
  EXPECT_EQ(-1, unnamed.Remove());
  EXPECT_EQ(QOR_E_ACCESS_DENIED, qor_lasterr_code());
}

TEST(FileStreamTest, KeepAccessTimePutsItBack) {
  TempDir dir;
  const std::string path = dir / "f";
  write_file(path, content(5000));
  // The two times differ, so one cannot pass for the other, and the 5 nanoseconds show that the
  // fraction is restored too.
  const timespec old[2] = {{1000000000, 5}, {1200000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old, 0));
  CFileStream s;
  ASSERT_EQ(STREAM_OK, s.Init(path.c_str(), nullptr, STREAM_MODE_READ | STREAM_INIT_KEEP_ATIME));
  char buf[5000];
  EXPECT_EQ(5000, s.Read(-1, buf, sizeof buf));
  // Something else touches the access time while the stream is open.
  const timespec touched[2] = {{1500000000, 0}, {0, UTIME_OMIT}};
  // The change is forced by hand because a read need not move the access time; UTIME_OMIT leaves
  // the modification time as it was.
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), touched, 0));
  EXPECT_EQ(STREAM_OK, s.Close());
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(1000000000, st.st_atim.tv_sec);
  EXPECT_EQ(5, st.st_atim.tv_nsec);
  EXPECT_EQ(1200000000, st.st_mtim.tv_sec);
}

TEST(FileStreamTest, CloseReportsDataThatCouldNotBeWritten) {
  CFileStream s;
  // On Linux this device answers writes with a no-space error, which first shows when Close
  // empties the buffer.
  ASSERT_EQ(STREAM_OK, s.Init("/dev/full", nullptr, STREAM_MODE_WRITE));
  EXPECT_EQ(10, s.Write(-1, "0123456789", 10));  // still in the stdio buffer
  EXPECT_NE(STREAM_OK, s.Close());
}

// A source of a fixed size whose reads return `per_read` bytes and nothing
// after `stop_after` bytes.
class ScriptedSource : public CStream {
 public:
  ScriptedSource(std::string data, size_t per_read, size_t stop_after)
      : data_(std::move(data)), per_read_(per_read), stop_after_(stop_after) {}
  int Open(u32) override {
    if (open_) return STREAM_E_ALREADY_OPEN;
    open_ = true;
    return STREAM_OK;
  }
  int Close() override {
    open_ = false;
    return STREAM_OK;
  }
  i64 Read(i64, void *buf, u64 len) override {
    // The smallest limit wins. With 3000 per read, a stop at 5000 and a large enough buffer, the
    // reads give 3000, 2000 and then 0. The comparison keeps the unsigned difference from wrapping
    // once the position is past the stop.
    size_t n = std::min<size_t>({len, per_read_, stop_after_ > pos_ ? stop_after_ - pos_ : 0});
    memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<i64>(n);
  }
  i64 Seek(i64 offset, int whence) override {
    pos_ = whence == 0 ? static_cast<size_t>(offset) : pos_ + offset;
    return static_cast<i64>(pos_);
  }
  // Gives the full size whatever the stopping point, so a copy can tell a premature end from a
  // complete one.
  i64 GetSize() override { return static_cast<i64>(data_.size()); }
  bool open_ = false;

 private:
  std::string data_;
  size_t per_read_, stop_after_;
  size_t pos_ = 0;
};

TEST(StreamCopyTest, CopiesIntoNewFilesAndRestoresOpenStreams) {
  TempDir dir;
  const std::string data = content(10000);
  write_file(dir / "src", data);
  CFileStream src, dst;
  ASSERT_EQ(STREAM_OK, src.Init((dir / "src").c_str(), nullptr, 0));
  ASSERT_EQ(STREAM_OK, dst.Init((dir / "dst").c_str(), nullptr, 0));
  // Neither stream is open, so the copy opens both, creates the target and closes them again.
  EXPECT_EQ(STREAM_OK, src.CopyTo(&dst, 0));
  EXPECT_EQ(data, read_file(dir / "dst"));
  EXPECT_FALSE(src.IsOpen());
  EXPECT_FALSE(dst.IsOpen());
  EXPECT_EQ(STREAM_E_FAILED, src.CopyTo(&dst, 0));  // create-new over an existing file
  EXPECT_FALSE(src.IsOpen());
  write_file(dir / "src", "short");
  // With 0x100 the copy may go over an existing target; the shorter content shows that no old
  // bytes remain behind it.
  EXPECT_EQ(STREAM_OK, src.CopyTo(&dst, 0x100));
  EXPECT_EQ("short", read_file(dir / "dst"));

  // Both already open: positions come back and both stay open.
  write_file(dir / "src", data);
  ASSERT_EQ(STREAM_OK, src.Open(STREAM_MODE_READ));
  ASSERT_EQ(STREAM_OK, dst.Open(kRW | STREAM_MODE_CREATE_ALWAYS));
  ASSERT_EQ(123, src.Seek(123, 0));
  ASSERT_EQ(0, dst.Write(-1, "", 0));
  // The copy takes the source from its beginning although it stands at 123, and puts both
  // positions back afterwards.
  EXPECT_EQ(STREAM_OK, src.CopyTo(&dst, 0));
  EXPECT_TRUE(src.IsOpen());
  EXPECT_TRUE(dst.IsOpen());
  EXPECT_EQ(123, src.Seek(0, 1));
  EXPECT_EQ(0, dst.Seek(0, 1));
  // Closing first brings buffered data to the disk before the file is read by its path.
  dst.Close();
  EXPECT_EQ(data, read_file(dir / "dst"));
}

TEST(StreamCopyTest, WritesOnlyWhatWasReadAndReportsAPrematureEnd) {
  TempDir dir;
  const std::string data = content(10000);
  struct Case {
    size_t per_read, stop_after;
    // The third source reports 10000 bytes but stops at 5000: the copy has to fail, yet the 5000
    // bytes already read must be in the target.
    int result;
  } cases[] = {{1000, 10000, STREAM_OK}, {4096, 10000, STREAM_OK}, {3000, 5000, STREAM_E_FAILED}};
  for (const Case &c : cases) {
    ScriptedSource src(data, c.per_read, c.stop_after);
    CFileStream dst;
    ASSERT_EQ(STREAM_OK, dst.Init((dir / "dst").c_str(), nullptr, 0));
    EXPECT_EQ(c.result, src.CopyTo(&dst, 0x100)) << c.per_read;
    EXPECT_EQ(data.substr(0, c.stop_after), read_file(dir / "dst")) << c.per_read;
    EXPECT_FALSE(src.open_);
  }
  // A destination that cannot take the data fails the copy.
  ScriptedSource src(data, 4096, 10000);
  CFileStream full;
  ASSERT_EQ(STREAM_OK, full.Init("/dev/full", nullptr, 0));
  EXPECT_EQ(STREAM_E_FAILED, src.CopyTo(&full, 0x100));
}

}  // namespace
