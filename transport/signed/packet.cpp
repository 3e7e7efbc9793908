// Packet headers (both forms) and skipping input.
#include "transport/signed/packet.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr u64 kSkipChunk = 4096;

int read_new_length(IBinaryInputStream *stream, PacketHeader *header) {
  u8 l1 = 0;
  if (stream->Read8(&l1) != INPUT_OK) return PGP_E_MALFORMED;
  if (l1 < 192) {
    header->length = l1;
    header->header_length = 2;
  } else if (l1 <= 223) {
    u8 l2 = 0;
    if (stream->Read8(&l2) != INPUT_OK) return PGP_E_MALFORMED;
    header->length = ((static_cast<u32>(l1) - 192) << 8) + l2 + 192;
    header->header_length = 3;
  } else if (l1 == 255) {
    if (stream->Read32(&header->length) != INPUT_OK) return PGP_E_MALFORMED;
    header->header_length = 6;
  } else {
    return PGP_E_LENGTH_FORM;  // partial body lengths
  }
  return PGP_OK;
}

int read_old_length(IBinaryInputStream *stream, u8 first, PacketHeader *header) {
  u32 status = INPUT_OK;
  switch (first & 3) {
    case 0: {
      u8 v = 0;
      status = stream->Read8(&v);
      header->length = v;
      header->header_length = 2;
      break;
    }
    case 1: {
      u16 v = 0;
      status = stream->Read16(&v);
      header->length = v;
      header->header_length = 3;
      break;
    }
    case 2:
      status = stream->Read32(&header->length);
      header->header_length = 5;
      break;
    default:
      return PGP_E_LENGTH_FORM;  // indeterminate length
  }
  return status == INPUT_OK ? PGP_OK : PGP_E_MALFORMED;
}

}  // namespace

int packet_read_header(IBinaryInputStream *stream, PacketHeader *header) {
  if (!stream || !header) return PGP_E_ARGUMENT;
  *header = PacketHeader{};
  u8 first = 0;
  if (stream->Read8(&first) != INPUT_OK) return PGP_E_UNREADABLE;
  if (!(first & 0x80)) return PGP_E_NO_PACKET;
  if (first & 0x40) {
    header->tag = first & 0x3F;
    header->new_format = 1;
    return read_new_length(stream, header);
  }
  header->tag = (first >> 2) & 0x0F;
  return read_old_length(stream, first, header);
}

int packet_skip(IInputStream *stream, u64 n) {
  if (!stream) return PGP_E_LENGTH_FORM;
  if (n == 0) return PGP_OK;
  // A seek may go past the end of a file without failing; never let a skip
  // claim bytes the stream does not have.
  u64 available = 0;
  if (stream->Available(&available) == INPUT_OK && available < n) return PGP_E_SHORT_SKIP;
  if (n > static_cast<u64>(INT64_MAX)) return PGP_E_SHORT_SKIP;

  u32 status = stream->Seek(static_cast<i64>(n), 1);
  if (status != INPUT_E_NOT_IMPLEMENTED) return static_cast<int>(status);

  u64 got = 0;
  status = stream->ReadSegments(DiscardSegment, nullptr, n, &got);
  if (status == INPUT_OK) return got == n ? PGP_OK : PGP_E_SHORT_SKIP;
  if (status != INPUT_E_NOT_IMPLEMENTED) return static_cast<int>(status);

  const u64 size = n < kSkipChunk ? n : kSkipChunk;
  u8 *buffer = static_cast<u8 *>(malloc(size));
  if (!buffer) return PGP_E_NO_MEMORY;
  int result = PGP_OK;
  for (u64 left = n; left > 0;) {
    const u64 chunk = left < size ? left : size;
    status = stream->Read(buffer, chunk, &got);
    if (status != INPUT_OK) {
      result = static_cast<int>(status);
      break;
    }
    if (got < chunk) {
      result = PGP_E_SHORT_SKIP;
      break;
    }
    left -= chunk;
  }
  free(buffer);
  return result;
}
