// The key switch and the negotiation of texts, compression and cipher.
#include <cstring>

#include "daemon/remote/session_framing.h"

int CipherSocket::SwitchKey(bool usePassword, const char *password) {
  char key[256];
  if (usePassword) {
    if (!password) return SESSION_ERR_ARGUMENTS;
  } else if (!SessionDefaultPassword(key, sizeof key)) {
    explicit_bzero(key, sizeof key);
    return SESSION_ERR_KEY_REFUSED;
  }
  // The exchange and the re-keying form one step for threads sharing the
  // socket; keying only after the peer agreed keeps both ends in step.
  Lock();
  int result = Transact(usePassword ? SESSION_CMD_PASSWORD_KEY : SESSION_CMD_DEFAULT_KEY, nullptr,
                        0, nullptr, 0, nullptr, true, true);
  if (result == 0) SetKey(usePassword ? password : key);
  Unlock();
  explicit_bzero(key, sizeof key);
  return result;
}

u32 NegotiateTextFlags(u32 local, u32 remote, CipherSocket *socket) {
  if (!socket) return SESSION_TEXT_NARROW;
  const u32 common = local & remote;
  u32 flags = common & SESSION_TEXT_UTF16 ? SESSION_TEXT_UTF16 : SESSION_TEXT_NARROW;
  if (common & SESSION_EXTENDED_HEADERS) flags |= SESSION_EXTENDED_HEADERS;
  socket->protocolFlags = flags;
  return flags;
}

int NegotiateCipher(u32 local, u32 remote, CipherSocket *socket) {
  if (!socket) return 0;
  const u32 common = local & remote;
  if (common & SESSION_CIPHER_AES256) {
    socket->SelectCipher(2);
    return SESSION_CIPHER_AES256;
  }
  socket->SelectCipher(1);
  return common & SESSION_CIPHER_BLOWFISH ? static_cast<int>(SESSION_CIPHER_BLOWFISH) : 0;
}
