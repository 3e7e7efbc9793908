// Framing of the remote-administration session: the sync marker, the basic
// and extended headers, zlib-compressed bodies, the two key commands and
// the negotiation of texts, compression and cipher. CipherSocket::Transact
// is the requesting side, CipherSocket::Serve the serving side.
#pragma once

#include <cstddef>

#include "daemon/remote/cipher_socket.h"
#include "platform/types.h"

constexpr u8 SESSION_MARKER_0 = 0xAB;
constexpr u8 SESSION_MARKER_1 = 0xCD;
constexpr u32 SESSION_BODY_LIMIT = 1u << 20;
// Bodies up to this length are never compressed.
constexpr u32 SESSION_COMPRESS_ABOVE = 20;

enum : u16 {
  SESSION_CMD_DEFAULT_KEY = 64000,
  SESSION_CMD_PASSWORD_KEY = 64001,
};

enum : u32 {
  SESSION_CIPHER_BLOWFISH = 1,
  SESSION_CIPHER_AES256 = 2,
};

// Results of the requesting side besides 0 and the peer's status.
enum : int {
  SESSION_ERR_TOO_BIG = -102,
  SESSION_ERR_RECEIVE = -103,
  SESSION_ERR_MEMORY = -105,
  SESSION_ERR_SHORT_REPLY = -106,  // fewer reply bytes than the fields read
  SESSION_ERR_EMPTY_REPLY = -107,
  SESSION_ERR_ARGUMENTS = -108,
  SESSION_ERR_REPLY_OVERSIZE = -109,  // status of a reply that was dropped
  SESSION_ERR_LENGTH = -110,
  SESSION_ERR_OTHER_COMMAND = -111,
  SESSION_ERR_SEND = -112,
  SESSION_ERR_KEY_REFUSED = -113,  // status of a refused key command
};

// The password of SESSION_CMD_DEFAULT_KEY, a setting of this process that
// both ends must share; empty disables that command. Copies it into out
// (cut to size) and returns false when it is empty.
bool SessionDefaultPassword(char *out, size_t size);
void SetSessionDefaultPassword(const char *password);

// With no socket: 1, nothing changes. Otherwise the common text encoding
// (2 UTF-16 when both offer it, else 1 narrow) plus 4 when both offer
// compression with extended headers, stored in the socket's protocolFlags.
u32 NegotiateTextFlags(u32 local, u32 remote, CipherSocket *socket);
// AES-256 (2) when both offer it, else Blowfish (1 when both offer it, 0
// when neither cipher is common). With no socket: 0, nothing changes.
int NegotiateCipher(u32 local, u32 remote, CipherSocket *socket);

int ServeSession(CipherSocket *socket, SessionHandler handler, CSessionData *context);
