// A serving-side login for tests: a fresh random challenge per request,
// used once, and a constant-time check of the answer against the account's
// password. Results: 0 logged in, 1 use the default key, 5 refused.
#pragma once

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "daemon/remote/payload.h"
#include "daemon/remote/session_login.h"
#include "daemon/remote/session_test_util.h"
#include "daemon/remote/session_wire.h"

namespace session_test {

enum : u16 { LOGIN_CHALLENGE = 10, LOGIN_ANSWER = 11 };
constexpr u32 CHALLENGE_BYTES = 64;
constexpr int LOGIN_REFUSED = 5;

struct LoginState {
  u8 challenge[CHALLENGE_BYTES];
  u32 challengeId = 0;  // 0: none outstanding
  char userName[512] = "";
  // Test switches: answer with fewer bytes than the requesting side reads,
  // and accounts whose login asks for the default key.
  u32 shortReply = 0;
  std::string defaultKeyUser;
};

// The login commands; other commands give -100 for the caller to handle.
inline int ServeLogin(u16 command, const u8 *data, u32 length, u8 *reply, u32 capacity,
                      u32 *replyLength, TestContext *context, LoginState *state) {
  if (command == LOGIN_CHALLENGE) {
    if (!PayloadReadText(data, GetU32(data + 4), length, state->userName,
                         sizeof state->userName) ||
        capacity < 16 + CHALLENGE_BYTES) {
      return 7;
    }
    RAND_bytes(state->challenge, sizeof state->challenge);
    do {
      RAND_bytes(reinterpret_cast<u8 *>(&state->challengeId), 4);
    } while (state->challengeId == 0);
    memset(reply, 0, 16);
    PutU32(reply, 16);
    PutU32(reply + 4, 16);
    PutU32(reply + 8, CHALLENGE_BYTES);
    PutU32(reply + 12, state->challengeId);
    memcpy(reply + 16, state->challenge, CHALLENGE_BYTES);
    *replyLength = state->shortReply ? state->shortReply : 16 + CHALLENGE_BYTES;
    return 0;
  }
  if (command != LOGIN_ANSWER) return -100;
  if (capacity < 48) return 7;
  const TestAccount *account = context->Find(state->userName);
  u8 expected[CHALLENGE_BYTES];
  memcpy(expected, state->challenge, CHALLENGE_BYTES);
  SessionChallengeAnswer(account ? account->password.c_str() : "", expected, CHALLENGE_BYTES);
  const u32 offset = GetU32(data + 8), answerLength = GetU32(data + 12);
  bool right = state->challengeId != 0 && GetU32(data + 4) == state->challengeId && account &&
               answerLength == CHALLENGE_BYTES &&
               PayloadRangeValid(data, offset, answerLength, length) &&
               CRYPTO_memcmp(data + offset, expected, CHALLENGE_BYTES) == 0;
  state->challengeId = 0;  // single use, right or wrong
  OPENSSL_cleanse(expected, sizeof expected);
  memset(reply, 0, 48);
  PutU32(reply, 32);
  int result = LOGIN_REFUSED;
  if (right && account->name == state->defaultKeyUser) {
    result = 1;
  } else if (right && context->ChangeState(account->name.c_str(), 0, 2)) {
    result = 0;
    context->SetPassword(account->password.c_str());
    PutU32(reply + 16, static_cast<u32>(context->role));
    PutU32(reply + 20, context->accessId[0]);
    PutU32(reply + 24, context->accessId[1]);
    // "Hi" as UTF-16 after the fixed part.
    const u8 text[] = {'H', 0, 'i', 0, 0, 0};
    memcpy(reply + 32, text, sizeof text);
    PutU32(reply + 28, 32);
  }
  PutU32(reply + 4, static_cast<u32>(result));
  *replyLength = state->shortReply ? state->shortReply : 38;
  return 0;
}

}  // namespace session_test
