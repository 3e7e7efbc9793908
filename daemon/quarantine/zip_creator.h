// CZipCreator: writes zip archives of exactly one entry, stored or
// deflated, optionally sealed with the zip format's traditional encryption.
// That cipher is weak (known-plaintext attacks recover its keys); it is kept
// because the management side only reads it.
#pragma once

#include "platform/types.h"
#include "transport/streams/stream.h"

// Results beside the stream codes.
enum : int {
  ZIP_E_SEEK = 7008,       // a seek or position query failed
  ZIP_E_TOO_LARGE = 11501, // a source or an output position beyond 32 bits
};

constexpr size_t kZipLocalHeaderSize = 30;
constexpr size_t kZipCentralHeaderSize = 46;
constexpr size_t kZipEndRecordSize = 22;
constexpr size_t kZipEncryptionHeaderSize = 12;
constexpr size_t kZipPasswordSize = 128;

// The fields the local and central headers share.
struct ZipEntryFields {
  u16 flags;
  u16 method;
  u16 dos_time;
  u16 dos_date;
  u32 crc32;
  u32 compressed_size;
  u32 uncompressed_size;
};

void zip_put_local_header(u8 *out, const ZipEntryFields &fields, u16 name_length);
void zip_put_central_header(u8 *out, const ZipEntryFields &fields, u16 name_length,
                            u32 local_header_offset);
void zip_put_end_record(u8 *out, u32 central_size, u32 central_offset);
// MS-DOS time and date of the local time at unix_seconds.
void zip_dos_time(i64 unix_seconds, u16 *time, u16 *date);

class CZipCreator {
 public:
  explicit CZipCreator(CStream *output = nullptr) : output_(output) {}
  ~CZipCreator();
  CZipCreator(const CZipCreator &) = delete;
  CZipCreator &operator=(const CZipCreator &) = delete;

  // A longer text is cut to 127 characters; empty means no encryption.
  void SetPassword(const char *password);
  bool Encrypting() const { return password_[0] != '\0'; }
  void InitKeys();
  void UpdateKeys(u8 plain);
  void UpdateKeysWithText(const char *text);
  // In place; nothing without a password.
  void EncryptBuffer(u8 *data, size_t length);
  // Initialises the keys and fills the sealed 12-byte header whose check
  // byte is the CRC's top byte; false when no random bytes were to be had.
  bool MakeEncryptionHeader(u32 crc32, u8 *header);
  // Wipes the password and the keys.
  void ClearPassword();

  // A whole archive of source's bytes written to the output: 0 or a code.
  // name: the entry name (empty: "file.bin"; none: the source's own name
  // after its last separator). file_time: 100-ns units since 1601, or none
  // for the current time.
  int WriteArchive(CStream *source, const char *name, const u64 *file_time);

 protected:
  u32 key0_ = 0, key1_ = 0, key2_ = 0;
  char password_[kZipPasswordSize] = {};

 private:
  CStream *output_;
};
