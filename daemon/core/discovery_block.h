// The scanner's discovery block: the 512-byte System V segment through which
// local clients find the scanner's socket (ipc/daemon_discovery.h reads it),
// and which keeps a second scanner from starting while one lives.
#pragma once

#include <sys/types.h>

#include "ipc/daemon_discovery.h"
#include "platform/types.h"

// Layout of the block, little-endian; DAEMON_BLOCK_SIZE bytes in all.
enum : u32 {
  DAEMON_BLOCK_NAME_SIZE = 256,  // socket name at 0, NUL-padded
  DAEMON_BLOCK_LANGUAGE_AT = 268,
  DAEMON_BLOCK_LANGUAGE_SIZE = 64,
  DAEMON_BLOCK_PID_AT = 332,  // i64
  DAEMON_BLOCK_POOL_AT = 340,
  DAEMON_BLOCK_POOL_SIZE = 64,
};

// The socket name of path in out (size bytes): a NUL and then path cut to
// size - 1 bytes, a name in the abstract namespace. Returns its length
// (including the leading NUL); 0 and nothing written when size < 2.
int build_socket_name(char *out, unsigned size, const char *path);

// Fills image (DAEMON_BLOCK_SIZE bytes): the abstract socket name of
// sock_path, the protocol version, language (at most 63 characters) and pid.
void discovery_block_image(char *image, const char *sock_path, const char *language, pid_t pid);

// Publishes image as the block: 0; 1 when a live process of root owns the
// block already. A block whose creator is gone, or was not root, is removed
// first (warning 0x15100030). Ends the process with 1 or 71 when the block
// can be neither inspected, removed, created nor attached.
int shm_block_publish(const char *image);
// The published block, attached read-write; aborts before publishing.
char *shm_block_address();
// Copies DAEMON_BLOCK_NAME_SIZE bytes of name over the block's socket name.
void shm_block_set_socket_name(const char *name);
// Stores text (at most 63 characters) as the block's pool name.
void shm_block_set_pool_name(const char *text);
// Removes segment id: 0; 1 after event 0x151000DA.
int shm_remove(int id);
