// CRC-16 with polynomial 0x1021, most significant bit first.
#pragma once

#include <cstddef>

#include "platform/types.h"

// No reflection, no inversion, no final XOR: started from 0 it is
// CRC-16/XMODEM, from 0xFFFF CRC-16/IBM-3740.
u16 crc16_update(const void *data, size_t length, u16 crc);
