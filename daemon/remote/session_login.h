// The requesting side's challenge-response login: the challenge enciphered
// by the server with the user's password is deciphered, scrambled and
// enciphered again as the answer; success switches both ends to the
// password key. Command numbers are the callers' choice.
#pragma once

#include "daemon/remote/cipher_socket.h"
#include "platform/types.h"

enum : int {
  LOGIN_CHALLENGE_TOO_LONG = 10,
  LOGIN_NO_CHALLENGE_ID = 11,
  LOGIN_EMPTY_CHALLENGE = 12,
  LOGIN_BAD_CHALLENGE = 13,
  LOGIN_ANSWER_TOO_LONG = -1000,
};

constexpr u32 LOGIN_MAX_ANSWER = 2032;

// 0 with the challenge in dst, a LOGIN_* code or a negative transport code.
int SessionRequestChallenge(u16 command, CipherSocket *socket, u32 *challengeId,
                            const char *userName, u8 *dst, u32 dstSize, u32 *challengeLength);
// The server's login result or a negative code. access and accessId get -1
// when the reply does not carry them; displayText gets the server's text.
int SessionAnswerChallenge(u16 command, CipherSocket *socket, u32 challengeId, const u8 *answer,
                           u32 answerLength, u32 *access, u32 *accessId, char *displayText,
                           u32 displayTextSize);
// The whole login. Result 0 switches to the password key, result 1 to the
// default key (or gives 3 with alternativeResult and no switch); a key
// switch the server refuses is reported instead. -108 without a password.
int SessionLogin(CipherSocket *socket, u16 challengeCommand, u16 answerCommand,
                 const char *userName, const char *password, bool alternativeResult, u32 *access,
                 u32 *accessId, char *displayText, u32 displayTextSize);

// The answer to a challenge under password, computed in place: deciphered,
// scrambled and enciphered again. Serving sides compute the expected one.
void SessionChallengeAnswer(const char *password, u8 *challenge, u32 length);
