// The packet layer of signed data: result codes, packet headers and the
// skipping of input bytes.
#pragma once

#include "platform/types.h"
#include "transport/streams/input_stream.h"

// Results of the packet layer; stream statuses pass through where a reader
// says so.
enum : int {
  PGP_OK = 0,
  PGP_E_UNREADABLE = 1,      // first header byte or a key field unreadable; key refused
  PGP_E_MISMATCH = 3,        // the signature does not match
  PGP_E_HASH_ALGORITHM = 5,  // hash algorithm not supported
  PGP_E_KEY_ALGORITHM = 6,   // public-key algorithm or key type not supported
  PGP_E_NO_MEMORY = 8,
  PGP_E_SHORT_SKIP = 9,
  PGP_E_NO_ISSUER = 10,
  PGP_E_ARGUMENT = 11,
  PGP_E_LENGTH_FORM = 13,  // partial or indeterminate length; no stream to skip
  PGP_E_NO_PACKET = 14,    // a first byte without bit 7; a key packet of length 0
  PGP_E_MALFORMED = 15,
  PGP_E_KEY_VERSION = 16,
};

// Packet tags the verifier reads.
enum : u8 {
  PGP_TAG_SIGNATURE = 2,
  PGP_TAG_ONE_PASS = 4,
  PGP_TAG_PUBLIC_KEY = 6,
  PGP_TAG_LITERAL = 11,
  PGP_TAG_USER_ID = 13,
  PGP_TAG_CERTIFICATE = 15,  // the system's own certificate packet
};

struct PacketHeader {
  u8 tag;
  u8 new_format;
  u32 length;         // body length
  u32 header_length;  // 2, 3, 5 or 6
};

// Reads a header in either form; partial and indeterminate lengths are
// refused (13).
int packet_read_header(IBinaryInputStream *stream, PacketHeader *header);
// Consumes n bytes: by seeking, by discarding segments, or by reading.
int packet_skip(IInputStream *stream, u64 n);
