// CipherSocket's connection state, scratch buffers and traffic.
#include "daemon/remote/cipher_socket.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "daemon/remote/aes256.h"
#include "daemon/remote/blowfish.h"
#include "platform/qor_socket.h"
#include "platform/qor_sync.h"

namespace {

// Carries bytes between a caller and one TCP descriptor: sends are enciphered in a scratch copy,
// receives are deciphered in the caller's own buffer after the last byte has come in. Connect and
// Attach both start by closing what was open and resetting the state, then install a descriptor.
// After a failure or the end of the stream, Send and RecvSome answer -1 until another Connect or
// Attach. The constant below is the starting size of that scratch copy.
constexpr int CIPHER_BUFFER_INITIAL = 1024;

}  // namespace

CipherSocket::CipherSocket() : cipher(nullptr), timeoutMs(DEFAULT_TIMEOUT_MS) {
  ClearState(true);
  SelectCipher(1);
  mutex = qor_lmutex_create();
}

CipherSocket::~CipherSocket() {
  Close();
  Lock();
  delete cipher;
  cipher = nullptr;
  Unlock();
  if (mutex) qor_lmutex_destroy(mutex);
  mutex = nullptr;
}

// Overwrites the buffer pointers without freeing them, so on a socket in use FreeBuffers has to
// run first or the memory leaks.
void CipherSocket::ClearState(bool counters) {
  cipherBuffer = nullptr;
  zipBuffer = nullptr;
  cipherBufferSize = 0;
  zipBufferSize = 0;
  protocolFlags = 0;
  loginKey = 0;
  fd = -1;
  encrypting = false;
  failed = false;
  closed = false;
  if (counters) {
    bytesReceived = 0;
    bytesSent = 0;
    bytesSavedReceiving = 0;
    bytesSavedSending = 0;
  }
}

void CipherSocket::FreeBuffers() {
  free(cipherBuffer);
  free(zipBuffer);
}

int CipherSocket::Connect(const char *host, int port, char *addressText, size_t addressTextSize) {
  Close();
  // Close keeps the counters and leaves closed set; this second reset zeroes the counters and
  // lifts the refusal to send and receive.
  ClearState(true);
  if (!host || !mutex) return -1;
  Lock();
  int result = -1;
  int socket = qor_socket_create(QOR_AF_INET | QOR_SOCK_STREAM);
  _qor_sockaddr_t_ *addresses =
      socket < 0 ? nullptr : qor_sockaddr_resolve(host, port, QOR_RESOLVE_IPV4);
  if (addresses) {
    if (addressText && addressTextSize != 0) {
      // Written before the connection is tried, so the text is filled in even when connecting then
      // fails.
      qor_sockaddr_in_to_string(addresses, addressText, addressTextSize, nullptr);
    }
    int connected = timeoutMs != -1 ? qor_socket_connect_timeout(socket, addresses, timeoutMs)
                                    : qor_socket_connect(socket, addresses);
    qor_sockaddr_destroy(addresses);
    if (connected == 0) {
      fd = socket;
      result = 0;
    }
  }
  // When the lookup or the connect failed, fd was never set, so no later Close would release this
  // descriptor.
  if (result != 0 && socket >= 0) qor_socket_close(socket);
  Unlock();
  return result;
}

int CipherSocket::Attach(int descriptor) {
  Close();
  ClearState(true);
  if (descriptor == -1 || !mutex) return -1;
  Lock();
  fd = descriptor;
  int result = 0;
  if (timeoutMs != -1 && qor_socket_set_option(descriptor, QOR_SOCKOPT_NONBLOCK, 1) != 0) {
    // The descriptor could not be made non-blocking, so later sends and receives take the calls
    // without a limit. The change outlasts this connection.
    timeoutMs = -1;
    result = -1;
  }
  Unlock();
  return result;
}

int CipherSocket::Detach() {
  if (fd == -1) return -1;
  fd = -1;
  return 0;
}

int CipherSocket::Close() {
  int open = fd;
  // Shutting the stream down first makes a receive or send blocked under
  // the mutex return; the number itself is released only under the mutex,
  // so no exchange can touch a descriptor that another file reuses.
  if (open != -1) qor_socket_shutdown(open, 2);
  Lock();
  // Read again, because another thread may have closed or replaced the descriptor while this one
  // waited for the mutex.
  open = fd;
  if (open != -1) qor_socket_close(open);
  FreeBuffers();
  ClearState(false);
  // Has to follow ClearState, which sets closed to false.
  closed = true;
  Unlock();
  return open != -1 ? 0 : -1;
}

bool CipherSocket::IsConnected() const { return fd != -1 && !failed && !closed; }

int CipherSocket::SetTimeout(int seconds) {
  if (IsConnected()) return -1;
  // INT_MAX / 1000 is 2147483, the largest number of seconds whose milliseconds still fit an int.
  if (seconds < -1 || seconds > INT_MAX / 1000) return -1;
  timeoutMs = seconds == -1 ? -1 : seconds * 1000;
  return 0;
}

void CipherSocket::SetKey(const char *password) {
  cipher->SetKey(password);
  cipherKeyed = true;
  encrypting = true;
}

void CipherSocket::SelectCipher(int kind) {
  delete cipher;
  cipher = kind == 1 ? static_cast<ICipher *>(new Blowfish) : new Aes256;
  cipherKeyed = false;
}

void CipherSocket::Lock() {
  if (mutex) qor_lmutex_lock(mutex);
}

void CipherSocket::Unlock() {
  if (mutex) qor_lmutex_unlock(mutex);
}

u8 *CipherSocket::ReserveBuffer(int which, int length, int initial, int maximum) {
  u8 **buffer = which == 0 ? &cipherBuffer : &zipBuffer;
  int *size = which == 0 ? &cipherBufferSize : &zipBufferSize;
  if (*size >= length) return *buffer;
  if (length > maximum) return nullptr;
  // A wider type than the size, so doubling cannot overflow an int. For length 3000 and initial
  // 1024 it goes 1024, 2048, 4096.
  long long grown = *size;
  if (grown == 0) {
    if (initial <= 0) return nullptr;
    grown = initial;
  }
  while (grown < length) grown *= 2;
  if (grown > maximum) grown = maximum;
  // Pointers handed out earlier die here. If malloc then fails, the size becomes 0 and the next
  // call starts again from initial.
  free(*buffer);
  *buffer = static_cast<u8 *>(malloc(static_cast<size_t>(grown)));
  *size = *buffer ? static_cast<int>(grown) : 0;
  return *buffer;
}

// True in the state SelectCipher leaves on a socket that was already enciphering: the flag is
// still on, but the new cipher has no key.
bool CipherSocket::CipherRefuses(bool through_cipher) const {
  return through_cipher && encrypting && !cipherKeyed;
}

int CipherSocket::Send(const void *data, int length, bool encrypt) {
  if (fd == -1 || failed || closed) return -1;
  if (length <= 0) return 0;
  if (CipherRefuses(encrypt)) return -1;
  const u8 *wire = static_cast<const u8 *>(data);
  if (encrypting && encrypt) {
    u8 *copy = ReserveBuffer(0, length, CIPHER_BUFFER_INITIAL, MAX_CIPHER_BUFFER);
    if (!copy) return -1;
    memcpy(copy, data, static_cast<size_t>(length));
    cipher->Encrypt(copy, static_cast<u32>(length));
    wire = copy;
  }
  ssize_t sent;
  if (timeoutMs != -1) {
    sent = qor_socket_send_timeout(fd, wire, static_cast<size_t>(length), 0, timeoutMs);
  } else {
    // A short send would cut a frame in two; finish it.
    sent = 0;
    while (sent < length) {
      ssize_t n = qor_socket_send(fd, wire + sent, static_cast<size_t>(length - sent), 0);
      if (n < 0) {
        sent = -1;
        break;
      }
      sent += n;
    }
  }
  failed = sent < 0;
  if (sent > 0) bytesSent += static_cast<u64>(sent);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

int CipherSocket::RecvSome(void *buffer, int length) {
  if (fd == -1 || failed || closed) return -1;
  if (length <= 0) return 0;
  ssize_t got = timeoutMs != -1
                    ? qor_socket_recv_timeout(fd, buffer, static_cast<size_t>(length), 0, timeoutMs)
                    : qor_socket_recv(fd, buffer, static_cast<size_t>(length), 0);
  failed = got < 0;
  // An empty request has already returned above, so 0 here means the end of the stream; later
  // calls get -1 instead of another 0.
  if (got == 0) closed = true;
  if (got > 0) bytesReceived += static_cast<u64>(got);
  return got < 0 ? -1 : static_cast<int>(got);
}

int CipherSocket::RecvAll(void *buffer, int length, bool decrypt) {
  if (CipherRefuses(decrypt)) return -1;
  u8 *at = static_cast<u8 *>(buffer);
  int received = 0;
  while (received < length) {
    int got = RecvSome(at + received, length - received);
    if (got < 0) return -1;
    if (got == 0) break;
    received += got;
  }
  // Deciphered in one go, since the blocks must start where the sender's did. If 37 bytes came as
  // 20 and 17, deciphering each piece would cut a block in two.
  if (encrypting && decrypt && received > 0) cipher->Decrypt(at, static_cast<u32>(received));
  return received;
}

int CipherSocket::WaitReadable(int waitMs) {
  int socket = fd;
  if (socket == -1) return -1;
  qor_select_set *set = qor_select_create();
  if (!set) return -1;
  qor_select_add(set, 0, socket);
  qor_select_add(set, 2, socket);
  int ready = qor_select_wait(set, waitMs, nullptr);
  // When both conditions are raised, readable wins.
  int result = ready < 0 ? -1 : ready == 0 ? 0 : qor_select_isset(set, 0, socket) ? 1 : -1;
  qor_select_destroy(set);
  return result;
}
