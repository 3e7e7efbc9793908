// Downloading to a file: resuming after a partial file with a byte range
// under the partial file's validator (a 206 is appended only when it starts
// where the partial file ends; any other answer is the whole file), and
// the body moved in 4096-byte pieces by length or in chunks, with progress
// reports and the abort flag checked between pieces, never more bytes
// written than the transport's body limit, and a chunked body's framing
// held to a share of its data.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/qor_file.h"
#include "transport/http/http_client_internal.h"

namespace {

constexpr size_t kPiece = 4096;

// A chunked body's framing (size lines with their extensions, the line end
// after each chunk, the trailer) may take one head's worth and a byte for
// every 16 of data: ordinary chunks need far less, and one-byte chunks with
// long extensions cannot make a bounded body cost unbounded reading.
constexpr u64 kFramingShare = 16;
bool framing_fits(u64 framing, u64 data) { return framing <= kXferMaxHead + data / kFramingShare; }

void report(const UpdateOptions *opt, int kind, int progress_id, i64 amount, u64 data) {
  if (!opt || !opt->callback) return;
  UpdateProgress record{};
  record.value = progress_id;
  record.amount = amount;
  record.data = data;
  opt->callback(kind, &record, opt->host_data);
}

// Copies the partial file to the start of out: its length, or -1.
i64 copy_partial(_qor_file_t_ *out, const char *partial_path, char *buf) {
  _qor_file_t_ *in = qor_file_open(partial_path, nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  if (!in) return -1;
  i64 total = 0;
  for (;;) {
    ssize_t n = qor_file_read(in, buf, kPiece);
    if (n < 0) total = -1;
    if (n <= 0) break;
    if (qor_file_write(out, buf, static_cast<size_t>(n)) != n) {
      total = -1;
      break;
    }
    total += n;
  }
  qor_file_close(in);
  return total;
}

}  // namespace

int CHttpTransport::Download(int op, const char *host, const char *path, const char *file,
                             const char *out_path, bool conditional, const UpdateOptions *opt,
                             http_answer_info *info, int keep_alive, int progress_flags,
                             int progress_id, const char *body, size_t body_len,
                             const char *partial_path, const char *if_range) {
  info->chunked = 0;
  if (!out_path) return XFER_CANNOT_CREATE_OUTPUT;
  u64 offset = 0;
  // A partial file that is the output itself would be lost on creating it.
  if (partial_path && *partial_path && strcmp(partial_path, out_path) != 0) {
    struct stat st;
    if (stat(partial_path, &st) == 0 && S_ISREG(st.st_mode)) offset = static_cast<u64>(st.st_size);
  }
  int alive = keep_alive;
  int result = Request(op, host, path, file, conditional, opt, info, &alive, body, body_len,
                       offset, 0, if_range);
  bool fetch_anew = offset != 0 && ((result != XFER_OK && info->status == 416) ||
                                    (result == XFER_OK && info->status == 206 &&
                                     (!info->has_content_range || info->range_start != offset)));
  if (fetch_anew && !abort_) {
    Disconnect();
    offset = 0;
    alive = keep_alive;
    result = Request(op, host, path, file, conditional, opt, info, &alive, body, body_len, 0, 0);
  }
  if (result != XFER_OK) {
    Disconnect();
    return result;
  }
  result = WriteBody(out_path, partial_path, offset != 0 && info->status == 206, opt, info,
                     progress_flags, progress_id);
  if (result == XFER_OK && file && strcmp(file, "update.ver") == 0) SaveVerValues(opt, host, info);
  if (result != XFER_OK || !alive) Disconnect();
  return result;
}

int CHttpTransport::WriteBody(const char *out_path, const char *partial_path, bool append_partial,
                              const UpdateOptions *opt, http_answer_info *info,
                              int progress_flags, int progress_id) {
  // What the partial file and an announced length already make: past the
  // limit, the answer is refused unread.
  u64 announced = 0;
  struct stat st;
  if (append_partial && stat(partial_path, &st) == 0) announced = static_cast<u64>(st.st_size);
  if (!info->chunked && info->has_content_length) announced += info->content_length;
  if (announced > body_limit_) return XFER_PACKAGE_DAMAGED;
  _qor_file_t_ *out = qor_file_open(out_path, nullptr, QOR_ACCESS_WRITE, QOR_CREATE_ALWAYS);
  if (!out) return XFER_CANNOT_CREATE_OUTPUT;
  if (progress_flags < 0) report(opt, UPDATE_KIND_PROGRESS, progress_id, 0, 0);
  int result = XFER_OK;
  if (info->has_content_length || info->chunked) {
    std::string piece(kPiece, '\0');
    char *buf = &piece[0];
    i64 written = 0;
    u64 left = info->content_length;
    u64 framing = 0;
    if (append_partial) {
      written = copy_partial(out, partial_path, buf);
      if (written < 0) {
        result = XFER_WRITE_FAILED;
      } else if (static_cast<u64>(written) > body_limit_) {
        result = XFER_PACKAGE_DAMAGED;
      }
    }
    if (result == XFER_OK && info->chunked) result = ReadChunkSize(info, &framing);
    while (result == XFER_OK) {
      if (abort_) {
        result = XFER_ABORTED;
        break;
      }
      u64 want = info->chunked ? info->chunk_left : left;
      if (want == 0) break;
      if (want > kPiece) want = kPiece;
      ssize_t n = ReceiveWatched(buf, static_cast<size_t>(want));
      if (abort_) {
        result = XFER_ABORTED;
        break;
      }
      // A body that ends before its length or its last chunk is lost.
      if (n <= 0) {
        result = XFER_CONNECTION_LOST;
        break;
      }
      // A chunked body says its length only as it comes: it stops here.
      if (static_cast<u64>(written) + static_cast<u64>(n) > body_limit_) {
        result = XFER_PACKAGE_DAMAGED;
        break;
      }
      if (qor_file_write(out, buf, static_cast<size_t>(n)) != n) {
        result = XFER_WRITE_FAILED;
        break;
      }
      written += n;
      report(opt, UPDATE_KIND_INSTALL_PROGRESS, progress_id, written, static_cast<u64>(n));
      if (!info->chunked) {
        left -= static_cast<u64>(n);
        continue;
      }
      info->chunk_left -= static_cast<u64>(n);
      if (info->chunk_left == 0) {
        char line[kXferMaxLine + 2];
        size_t line_bytes = 0;
        result = ReadLine(line, &line_bytes);
        framing += line_bytes;
        if (result == XFER_OK && line[0] != '\0') result = XFER_MALFORMED;
        if (result == XFER_OK) result = ReadChunkSize(info, &framing);
        if (result == XFER_OK && !framing_fits(framing, static_cast<u64>(written)))
          result = XFER_MALFORMED;
      }
    }
  }
  if (qor_file_close(out) != 0 && result == XFER_OK) result = XFER_WRITE_FAILED;
  return result;
}
