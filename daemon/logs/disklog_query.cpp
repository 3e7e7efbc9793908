// The query that hands a log's undelivered records to the management agent:
// a walk over a read-only view of the file collecting batches, each batch
// rendered by the translator into the caller's chain of entries and marked
// delivered in the log's own store once its text found room, or, for the
// management agent, handed to the delivery ledger until it confirms.
#include "daemon/logs/disklog_query.h"

#include <cstring>
#include <vector>

#include "daemon/logs/disklog_query_view.h"
#include "daemon/logs/engine_records.h"
#include "engine/translate/translator.h"
#include "platform/charset.h"
#include "platform/lasterr.h"

namespace {

constexpr u32 kBatchLimit = 0x100000;
constexpr u32 kBatchGrain = 1u << 16;
constexpr u32 kConvertFirst = 1024;
constexpr u32 kConvertCap = 16u << 20;
constexpr u32 kOptionLogPath = 10;
constexpr size_t kOptionPathUnits = 1024;
constexpr u32 kTranslatorShort = 18002;
constexpr u32 kEndOfOffsets = 0xFFFFFFFF;
constexpr u32 kNotCollectedKind = 0x1000C;
constexpr u32 kScanHeaderType = 13;
constexpr u32 kAgentHeaderType = 16;

bool converted_log(u32 log_id) { return log_id == 1 || log_id == 3 || log_id == 14; }

// Whether a log sends its first record alone, as its header.
bool header_first(u32 log_id) { return log_id == 14 || log_id == 3 || log_id == 12; }

class Query {
 public:
  Query(const char *path, disklog_store *store, u32 log_id, disklog_query_entry **entry, u32 space,
        u32 *used, _t_zorvs_scanner_ *scanner, const DisklogConnections *recipients)
      : path_(path), store_(store), log_id_(log_id), entry_(entry), space_(space), used_(used),
        scanner_(scanner), recipients_(recipients), path_units_(kOptionPathUnits, 0) {
    StrToUtf16(path, path_units_.data(), path_units_.size());
    options_[0] = {kOptionLogPath, reinterpret_cast<u64>(path_units_.data())};
    options_[1] = {0, 0};
    batch_.reserve(kBatchGrain);
  }

  int Run(disklog_store *view) {
    DisklogQueryView reader(view);
    u64 offset = reader.first_record_offset();
    for (;;) {
      const u8 *record = nullptr;
      u32 size = 0;
      const int rc = reader.Read(offset, &record, &size);
      u64 next = offset;
      if (rc == 0) {
        next = offset + size;
        if (!Wanted(record, size) || InFlight(record) || !Collect(offset, record, size)) {
          first_ = false;
          offset = next;
          continue;
        }
      }
      if (BatchDue(rc == 0)) {
        const int flushed = Translate();
        if (flushed != 0) return flushed;
      }
      if (rc == QOR_E_EOF) return 0;
      if (rc != 0) return DISKLOG_QUERY_READ_FAILED;
      first_ = false;
      offset = next;
    }
  }

 private:
  // A live, undelivered record with a sound header.
  static bool Wanted(const u8 *record, u32 size) {
    u8 delivered = 0;
    u8 deleted = 0;
    if (!disklog_parse_record_header(record, size, &delivered, &deleted, nullptr)) return false;
    const disklog_record_header header = disklog_decode_record_header(record);
    if (!disklog_record_header_sound(header) || header.total_length != size) return false;
    return !delivered && !deleted;
  }

  // Whether the record is on its way to one of the agent's connections.
  bool InFlight(const u8 *record) const {
    if (!recipients_) return false;
    return disklog_delivery_in_flight(path_, disklog_decode_record_header(record).id,
                                      *recipients_);
  }

  // Appends the record to the batch, its body converted when its log's
  // bodies go through the engine -> false when it is skipped.
  bool Collect(u64 file_offset, const u8 *record, u32 size) {
    disklog_record_header header = disklog_decode_record_header(record);
    const size_t at = batch_.size();
    if (converted_log(log_id_)) {
      if (header.kind == kNotCollectedKind) return false;
      if (converted_.empty()) converted_.resize(kConvertFirst);
      u32 capacity = static_cast<u32>(converted_.size());
      const u8 *body = record + header.header_length;
      const u32 body_length = header.total_length - header.header_length;
      u32 rc = engine_log_encode(scanner_, log_id_, header.kind, body, body_length,
                                 converted_.data(), &capacity);
      if (rc == ENGINE_LOG_BUFFER_SMALL && capacity > converted_.size() && capacity <= kConvertCap) {
        converted_.resize(capacity);
        rc = engine_log_encode(scanner_, log_id_, header.kind, body, body_length,
                               converted_.data(), &capacity);
      }
      // A converted size beyond the buffer is a failure, never bytes to read.
      if (rc == 0 && capacity > converted_.size()) return false;
      if (rc != 0 && rc != ENGINE_LOG_BODY_UNCHANGED) return false;
      if (rc == 0 && capacity > 0) {
        header.total_length = header.header_length + capacity;
        batch_.insert(batch_.end(), record, record + header.header_length);
        disklog_encode_record_header(header, batch_.data() + at);
        batch_.insert(batch_.end(), converted_.begin(), converted_.begin() + capacity);
      }
    }
    if (batch_.size() == at) batch_.insert(batch_.end(), record, record + size);
    offsets_.push_back(static_cast<u32>(at));
    ids_.push_back(header.id);
    file_offsets_.push_back(file_offset);
    return true;
  }

  bool BatchDue(bool read_ok) const {
    if (batch_.size() > kBatchLimit) return true;
    if (!read_ok && !offsets_.empty()) return true;
    return first_ && header_first(log_id_);
  }

  u32 RecordType() const {
    if (!first_) return log_id_;
    if (log_id_ == 14 || log_id_ == 3) return kScanHeaderType;
    if (log_id_ == 12) return kAgentHeaderType;
    return log_id_;
  }

  // Renders the batch into the current entry -> 0, or 7009 when the output
  // is full; the batch is emptied.
  int Translate() {
    offsets_.push_back(kEndOfOffsets);
    // Entries follow texts of any length: their words are copied, never
    // accessed in place.
    u8 *entry = reinterpret_cast<u8 *>(*entry_);
    u32 words[4];
    memcpy(words, entry, sizeof words);
    size_t written = space_;
    const u32 rc = translator_format_record(scanner_, RecordType(), batch_.data(), batch_.size(),
                                            offsets_.data(), entry + words[1], &written, options_);
    int result = 0;
    if (rc == kTranslatorShort || (rc == 0 && written > space_)) {
      result = DISKLOG_QUERY_FULL;
    } else if (rc == 0) {
      const u32 data = static_cast<u32>(written);
      words[2] = data;
      words[3] = DISKLOG_QUERY_ENTRY_SIZE + data;
      *used_ += data;
      if (space_ - data < DISKLOG_QUERY_ENTRY_SIZE) {
        words[3] = 0;
        result = DISKLOG_QUERY_FULL;
      } else {
        space_ -= data + DISKLOG_QUERY_ENTRY_SIZE;
        *used_ += DISKLOG_QUERY_ENTRY_SIZE;
        const u32 fresh[4] = {DISKLOG_QUERY_ENTRY_SIZE, DISKLOG_QUERY_ENTRY_SIZE, 0, 0};
        memcpy(entry + words[3], fresh, sizeof fresh);
        *entry_ = reinterpret_cast<disklog_query_entry *>(entry + words[3]);
        for (size_t i = 0; i < ids_.size(); i++) {
          if (recipients_)
            disklog_delivery_sent(path_, ids_[i], file_offsets_[i], *recipients_);
          else
            disklog_store_mark_delivered(store_, ids_[i], file_offsets_[i]);
        }
      }
      memcpy(entry, words, sizeof words);
    }
    batch_.clear();
    offsets_.clear();
    ids_.clear();
    file_offsets_.clear();
    return result;
  }

  const char *path_;
  disklog_store *store_;
  u32 log_id_;
  disklog_query_entry **entry_;
  u32 space_;
  u32 *used_;
  _t_zorvs_scanner_ *scanner_;
  const DisklogConnections *recipients_;
  std::vector<u16> path_units_;
  TranslatorOption options_[2];
  std::vector<u8> converted_;
  std::vector<u8> batch_;
  std::vector<u32> offsets_;
  std::vector<u32> ids_;
  std::vector<u64> file_offsets_;
  bool first_ = true;
};

}  // namespace

int disklog_query(const char *path, disklog_store *store, u32 log_id, disklog_query_entry **entry,
                  u32 space, u32 *used, _t_zorvs_scanner_ *scanner,
                  const DisklogConnections *recipients) {
  *used = 0;
  if (!path || !store) return DISKLOG_QUERY_MISSING;
  disklog_store *view = disklog_store_open(path, 0);
  if (!view) return 0;
  Query query(path, store, log_id, entry, space, used, scanner, recipients);
  const int rc = query.Run(view);
  disklog_store_close(view);
  return rc;
}
