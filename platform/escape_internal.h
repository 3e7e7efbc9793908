// Pieces shared by the escape routines.
#pragma once

// Lower-case digits in the first half, upper-case digits in the second.
inline constexpr char kEscapeHexDigits[] = "0123456789abcdef0123456789ABCDEF";
inline constexpr int kEscapeUpper = 16;
