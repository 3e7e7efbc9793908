// The challenge-response login of the requesting side.
#include "daemon/remote/session_login.h"

#include <cstring>

#include "daemon/remote/blowfish.h"
#include "daemon/remote/payload.h"
#include "daemon/remote/session_framing.h"
#include "daemon/remote/session_wire.h"
#include "transport/streams/scramble.h"

namespace {

// The size leaves room for the largest answer: the 16-byte fixed part plus LOGIN_MAX_ANSWER, 2032,
// is exactly 2048.
constexpr u32 LOGIN_BUFFER = 2048;

// The index counts 32-bit words, so Word(reply, 7) reads bytes 28 to 31. Nothing is bounds-checked
// here; callers compare the length first.
u32 Word(const u8 *payload, u32 index) { return GetU32(payload + 4 * index); }

// Words 1, 2 and 3 of the reply are the challenge's offset, length and id. Id and length are
// stored before they are judged, so a caller whose buffer is too small still learns the size it
// needs.
int ReadChallenge(const u8 *reply, u32 replyLength, u32 *challengeId, u8 *dst, u32 dstSize,
                  u32 *challengeLength) {
  if (replyLength < 16) return SESSION_ERR_SHORT_REPLY;
  const u32 offset = Word(reply, 1), length = Word(reply, 2), id = Word(reply, 3);
  if (challengeId) *challengeId = id;
  if (challengeLength) *challengeLength = length;
  if (length > dstSize) return LOGIN_CHALLENGE_TOO_LONG;
  if (id == 0) return LOGIN_NO_CHALLENGE_ID;
  if (length == 0) return LOGIN_EMPTY_CHALLENGE;
  // The offset is the server's, so the copy is also given replyLength to hold the range against.
  if (!PayloadCopy(reply, offset, length, replyLength, dst)) return LOGIN_BAD_CHALLENGE;
  return 0;
}

}  // namespace

int SessionRequestChallenge(u16 command, CipherSocket *socket, u32 *challengeId,
                            const char *userName, u8 *dst, u32 dstSize, u32 *challengeLength) {
  if (!socket) return SESSION_ERR_ARGUMENTS;
  u8 request[LOGIN_BUFFER] = {};
  u8 reply[LOGIN_BUFFER] = {};
  // The first word is the size of the fixed part: two words here, with the name appended from byte
  // 8 on.
  PutU32(request, 8);
  u32 nameField = 0, pos = 8;
  // A null name goes out as empty text. pos moves past the appended text and then serves as the
  // request length.
  PayloadAppendText(userName ? userName : "", request, &nameField, LOGIN_BUFFER, &pos, 0);
  PutU32(request + 4, nameField);
  u32 replyLength = 0;
  int result =
      socket->Transact(command, request, pos, reply, LOGIN_BUFFER, &replyLength, false, false);
  // A non-negative status is replaced by the outcome of parsing, so 0 means that a usable
  // challenge is in dst.
  if (result >= 0) result = ReadChallenge(reply, replyLength, challengeId, dst, dstSize,
                                           challengeLength);
  explicit_bzero(reply, sizeof reply);
  return result;
}

int SessionAnswerChallenge(u16 command, CipherSocket *socket, u32 challengeId, const u8 *answer,
                           u32 answerLength, u32 *access, u32 *accessId, char *displayText,
                           u32 displayTextSize) {
  // This bound keeps 16 + answerLength within the request buffer.
  if (answerLength > LOGIN_MAX_ANSWER) return LOGIN_ANSWER_TOO_LONG;
  if (!socket || (!answer && answerLength)) return SESSION_ERR_ARGUMENTS;
  u8 request[LOGIN_BUFFER] = {};
  u8 reply[LOGIN_BUFFER] = {};
  PutU32(request, 16);
  PutU32(request + 4, challengeId);
  u32 answerField = 0, pos = 16;
  PayloadAppendBytes(answer, answerLength, request, &answerField, LOGIN_BUFFER, &pos);
  PutU32(request + 8, answerField);
  PutU32(request + 12, answerLength);
  u32 replyLength = 0;
  int result = socket->Transact(command, request, 16 + answerLength, reply, LOGIN_BUFFER,
                                &replyLength, false, false);
  // The answer is wiped before any of the returns below.
  explicit_bzero(request, sizeof request);
  if (result < 0) return result;
  // Words 0 and 1 are read whatever the fixed part claims, so 8 bytes must have arrived.
  if (replyLength < 8) return SESSION_ERR_SHORT_REPLY;
  if (displayText && displayTextSize) displayText[0] = 0;
  // The fixed part the reply claims, but never more than arrived.
  u32 fixed = Word(reply, 0) < replyLength ? Word(reply, 0) : replyLength;
  // Word 7 is the text's offset and ends at byte 32; an offset of 0 means no text.
  if (fixed >= 32 && displayText && Word(reply, 7) != 0) {
    PayloadReadWideAsText(reply, Word(reply, 7), replyLength, displayText, displayTextSize);
  }
  // Fields beyond the fixed part stay -1: with 20 bytes the role is read but both id words remain
  // -1.
  u32 role = static_cast<u32>(-1), idLow = static_cast<u32>(-1), idHigh = static_cast<u32>(-1);
  if (fixed >= 20) role = Word(reply, 4);
  if (fixed >= 28) {
    idLow = Word(reply, 5);
    idHigh = Word(reply, 6);
  }
  if (access) *access = role;
  if (accessId) {
    accessId[0] = idLow;
    accessId[1] = idHigh;
  }
  // This is the login's own result, carried in the body apart from the status that Transact
  // returned.
  return static_cast<int>(Word(reply, 1));
}

void SessionChallengeAnswer(const char *password, u8 *challenge, u32 length) {
  Blowfish cipher;
  cipher.SetKey(password);
  cipher.Decrypt(challenge, length);
  XorScrambleBuffer(challenge, 0, length);
  cipher.Encrypt(challenge, length);
}

int SessionLogin(CipherSocket *socket, u16 challengeCommand, u16 answerCommand,
                 const char *userName, const char *password, bool alternativeResult, u32 *access,
                 u32 *accessId, char *displayText, u32 displayTextSize) {
  if (!password) return SESSION_ERR_ARGUMENTS;
  u8 challenge[LOGIN_BUFFER] = {};
  u32 id = 0, length = 0;
  int result = SessionRequestChallenge(challengeCommand, socket, &id, userName, challenge,
                                       LOGIN_BUFFER, &length);
  // Only 0 leads on to the answer; the positive LOGIN_* codes stop the login as well.
  if (result == 0) {
    SessionChallengeAnswer(password, challenge, length);
    result = SessionAnswerChallenge(answerCommand, socket, id, challenge, length, access, accessId,
                                    displayText, displayTextSize);
  }
  explicit_bzero(challenge, sizeof challenge);
  if (result == 0) {
    // The switch follows the accepted answer, so both login exchanges still travel under the
    // earlier key.
    int switched = socket->SwitchKey(true, password);
    if (switched != 0) result = switched;
  } else if (result == 1) {
    if (alternativeResult) {
      result = 3;
    } else {
      // The outcome of this switch is not passed on; the result stays 1 either way.
      socket->SwitchKey(false, nullptr);
    }
  }
  return result;
}
