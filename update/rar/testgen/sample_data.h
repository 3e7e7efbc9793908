// Sample contents for test archives: text-like, binary with repeats, and
// 16-bit stereo audio.
#pragma once

#include <vector>

#include "platform/types.h"

std::vector<u8> sample_text(size_t size, u32 seed);
std::vector<u8> sample_binary(size_t size, u32 seed);
std::vector<u8> sample_audio(size_t size);
