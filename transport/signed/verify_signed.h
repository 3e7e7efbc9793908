// Verification of signed messages: checks that a message's payload was
// signed by a key the caller trusts, directly or through a certificate made
// by one of its root keys, and reports where the payload lies in the stream.
#pragma once

#include "platform/types.h"
#include "transport/signed/key_list.h"
#include "transport/streams/input_stream.h"

// Results of verify_signed_data.
enum : int {
  SIGNED_OK = 0,               // verified with a matched key; payload located
  SIGNED_E_READ = 1,           // a short or failing read; a key or values refused
  SIGNED_E_NOT_CERTIFIED = 2,  // data or signature met with no matched key
  SIGNED_E_MISMATCH = 3,
  SIGNED_E_HASH = 5,       // no hash object for the one-pass hash algorithm
  SIGNED_E_ALGORITHM = 6,  // neither RSA nor DSA
  SIGNED_E_NO_MEMORY = 8,
  SIGNED_UNVERIFIED = 9,  // data ended unverified (payload located); locate-only success
  SIGNED_E_NO_ISSUER = 10,
  SIGNED_E_ARGUMENT = 11,
  SIGNED_E_KEY_LIST = 12,  // a given key list is empty or holds an incomplete key
  SIGNED_E_MALFORMED = 15,
  SIGNED_E_REVOKED = 18,       // the certificate's key is revoked
  SIGNED_E_KEY_TOO_OLD = 19,   // ... older than min_key_time
  SIGNED_E_WRONG_SIGNER = 20,  // ... carries another user ID than expected_name
};

// matched_index values besides an index into signers.
enum : i64 {
  SIGNED_MATCH_NONE = -1,
  SIGNED_MATCH_CERTIFIED = -2,
};

// Reads the message from stream once, front to back. locate_only finds the
// payload without verifying anything (result 9). Trusted roots may sign
// certificates, signers may sign data; one of them is required. revoked_ids,
// expected_name, min_key_time (0: no limit), matched_index and key_created
// may be null. The payload's place is set when the result is 0 or 9.
int verify_signed_data(BinaryInputStream *stream, int locate_only,
                       const PublicKeyList *trusted_roots, const PublicKeyList *signers,
                       const KeyIdList *revoked_ids, const SignerName *expected_name,
                       const i64 *min_key_time, u64 *payload_offset, u64 *payload_length,
                       i64 *matched_index, u64 *key_created);
