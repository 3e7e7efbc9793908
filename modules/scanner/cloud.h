// The cloud operations without a cloud: a fixed answer to the cloud
// information query and the reputation switch, kept for the host to read.
#pragma once

#include <cstdint>

enum : uint32_t {
  SCANNER_OP_CLOUD_INFO = 4071,    // (u16 *list, u32 bytes, answer, u32 size, u32 *size)
  SCANNER_OP_CLOUD_SWITCH = 4077,  // (u32 on)
};

// Without an answer buffer *size_out becomes the answer's size; a smaller
// buffer gets 7009 and the size; otherwise the answer is copied.
uint32_t cloud_info_answer(const uint16_t *list, uint32_t bytes, void *answer, uint32_t size,
                           uint32_t *size_out);
uint32_t cloud_switch_set(uint32_t on);
bool cloud_switch_on();
