// The loop socket driven by the process's run loop through an I/O watch.
#include <cstdlib>

#include "ipc/io_watch.h"
#include "ipc/loop_socket.h"

// Passes events from an I/O watch to the socket, and the socket's read, write and edge-trigger
// requests back to the watch. Attach creates and starts the watch with the socket as callback
// argument; Detach stops and releases it. After Detach the requests do nothing, because each
// checks for a null watch.
void eloop_socket_watch_callback(int kind, void *socket) {
  auto *self = static_cast<LoopSocket *>(socket);
  switch (kind) {
    case 0:
      self->OnReadable();
      break;
    case 1:
      self->OnWritable();
      break;
    case 2:
      self->Close();
      break;
    default:
      abort();
  }
}

ELoopSocket::ELoopSocket(long fd, u32 flags) : LoopSocket(fd, flags) {}

ELoopSocket::~ELoopSocket() { Detach(); }

void ELoopSocket::Detach() {
  if (!watch_) return;
  watch_->Stop();
  // Comes after Stop because it may free the watch. Clearing the pointer then lets a second
  // Detach, such as the destructor's, return at once.
  watch_->Unref();
  watch_ = nullptr;
}

void ELoopSocket::Attach() {
  if (Fd() == -1) return;
  // The socket keeps the descriptor; its watch only looks at it.
  watch_ = eio_watch_create_borrowed(Fd(), eloop_socket_watch_callback, this);
  watch_->Start();
}

void ELoopSocket::WantWrite() {
  if (watch_) watch_->WantWrite();
}

LoopSocket *ELoopSocket::NewSocket(long fd, u32 flags) { return new ELoopSocket(fd, flags); }

void ELoopSocket::StopRead() {
  if (watch_) watch_->StopRead();
}

void ELoopSocket::WantRead() {
  if (watch_) watch_->WantRead();
}

void ELoopSocket::SetEdgeTriggered() {
  if (watch_) watch_->SetEdgeTriggered();
}

void ELoopSocket::ClearEdgeTriggered() {
  if (watch_) watch_->ClearEdgeTriggered();
}
