// CipherSocket: one IPv4 TCP stream of the remote-administration session,
// connected or adopted, with an optional cipher over message bodies, a
// time-out for connect, send and receive, traffic counters, two reusable
// scratch buffers and a recursive mutex under which a whole request and
// reply exchange runs. The primitives do not take the mutex themselves;
// callers sharing a socket between threads hold it around an exchange.
#pragma once

#include <atomic>
#include <cstddef>

#include "daemon/remote/cipher.h"
#include "platform/types.h"

struct _qor_lmutex_t_;
class CSessionData;

// The serving side's request handler. data is followed by two zero bytes;
// the handler writes at most replyCapacity bytes to reply and sets
// *replyLength. -1, -4 and -6 end the session after the reply.
typedef int (*SessionHandler)(u16 command, const u8 *data, u32 dataLength, u8 *reply,
                              u32 replyCapacity, u32 *replyLength, CSessionData *context);

enum : u32 {
  SESSION_TEXT_NARROW = 1,
  SESSION_TEXT_UTF16 = 2,
  SESSION_EXTENDED_HEADERS = 4,
};

class CipherSocket {
 public:
  static constexpr int DEFAULT_TIMEOUT_MS = 30000;
  static constexpr int MAX_CIPHER_BUFFER = 16 << 20;

  CipherSocket();
  ~CipherSocket();
  CipherSocket(const CipherSocket &) = delete;
  CipherSocket &operator=(const CipherSocket &) = delete;

  // Connects to host:port over IPv4; addressText, when given with a
  // non-zero size, receives the numeric address. 0 or -1.
  int Connect(const char *host, int port, char *addressText, size_t addressTextSize);
  // Adopts an accepted descriptor; with a time-out set it becomes
  // non-blocking (-1, still attached, when that fails). 0 or -1.
  int Attach(int fd);
  // Forgets the descriptor without closing it; -1 when there is none.
  int Detach();
  // Wakes any exchange blocked on the stream, then closes the descriptor
  // and frees the scratch buffers under the mutex. The cipher, its key, the
  // time-out and the counters stay. 0, or -1 when nothing was open.
  int Close();
  bool IsConnected() const;

  // seconds * 1000 ms, or -1 for no limit; refused (-1) while a healthy
  // connection is open. The time-out outlives Close, Connect and Attach.
  int SetTimeout(int seconds);
  // Keys the cipher and switches enciphering on. No copy of the password
  // is kept.
  void SetKey(const char *password);
  // 1: Blowfish, any other value: AES-256. The new cipher has no key until
  // the next SetKey; enciphered traffic is refused until then.
  void SelectCipher(int kind);

  void Lock();
  void Unlock();

  // Scratch buffer 0 (cipher) or 1 (compression) of at least length bytes,
  // grown by doubling from initial up to maximum; contents are not kept
  // across growth. Null when length exceeds maximum or allocation fails.
  u8 *ReserveBuffer(int which, int length, int initial, int maximum);

  // Sends length bytes, enciphered on the wire when encrypt is set and the
  // socket is enciphering. Bytes sent, 0 for length 0, or -1.
  int Send(const void *data, int length, bool encrypt);
  // One receive: bytes, 0 at the end of the stream, or -1.
  int RecvSome(void *buffer, int length);
  // Receives until length bytes arrived or the stream ended; deciphers them
  // when decrypt is set and the socket is enciphering. Bytes or -1.
  int RecvAll(void *buffer, int length, bool decrypt);
  // 1 readable, 0 time-out, -1 error or only an exceptional condition.
  int WaitReadable(int timeoutMs);

  // Texts of payloads in the connection's encoding (protocolFlags): narrow
  // when bit 1 is set, else UTF-16 when bit 2 is, else none.
  u32 TextLengthAt(const u8 *payload, u32 pos, u32 total, int *found) const;
  u32 TextSizeAt(const u8 *payload, u32 pos, u32 total, int *found) const;
  bool ReadText(const u8 *payload, u32 pos, u32 total, char *dst, u32 size) const;
  bool ReadTextWide(const u8 *payload, u32 pos, u32 total, u16 *dst, u32 count) const;
  bool AppendText(const char *src, u8 *payload, u32 *field, u32 capacity, u32 *pos,
                  u32 max) const;

  // Sends one request and receives its reply, under the mutex. 0 or the
  // peer's non-zero status, else a SESSION_ERR_* code (session_framing.h).
  int Transact(u16 command, const void *data, u32 length, void *reply, u32 replyCapacity,
               u32 *replyLength, bool emptyRequestAllowed, bool emptyReplyAllowed);
  // Serves requests until the stream ends (0), a handler ends the session
  // (1, 2, 3) or an error occurs (-1 memory, -2 bad lengths, -3 send). The
  // key commands are answered here: the default key is refused while its
  // setting is empty, the password key without a context.
  int Serve(SessionHandler handler, CSessionData *context);
  // Asks the peer to switch to the user's password (usePassword) or to the
  // default password and re-keys locally only when it answered status 0.
  int SwitchKey(bool usePassword, const char *password);

  int Fd() const { return fd; }
  bool Failed() const { return failed; }
  bool Closed() const { return closed; }
  bool Encrypting() const { return encrypting; }
  int TimeoutMs() const { return timeoutMs; }

  u32 protocolFlags;
  u32 loginKey;  // serving side: 0 none, 1 the user's password, 2 the default
  u64 bytesReceived;
  u64 bytesSent;
  u64 bytesSavedReceiving;
  u64 bytesSavedSending;

 private:
  void ClearState(bool counters);
  void FreeBuffers();
  bool CipherRefuses(bool through_cipher) const;
  bool WaitMarker();
  const u8 *Deflate(const u8 *data, u32 length, int initial, u32 *wireLength);
  bool DropBody(u32 length);
  int SendReply(i16 status, u16 command, const u8 *data, u32 length);
  int ServeOne(SessionHandler handler, CSessionData *context, u8 **input, u32 *inputSize,
               u8 **output, u32 *outputSize);

  // Atomic because Close reads it before taking the mutex to wake a
  // blocked exchange.
  std::atomic<int> fd;
  bool failed;
  bool closed;
  bool encrypting;
  bool cipherKeyed;
  u8 *cipherBuffer;
  u8 *zipBuffer;
  int cipherBufferSize;
  int zipBufferSize;
  ICipher *cipher;
  int timeoutMs;
  _qor_lmutex_t_ *mutex;
};
