// A CBuffer whose data begin with a fixed header record of type T, followed
// by variable parts that the header addresses by offset.
#pragma once

#include "platform/cbuffer.h"

#include <cstring>

template <class T>
class CParamStructHelper : public CBuffer {
 public:
  CParamStructHelper() {
    if (char *room = Reserve(sizeof(T))) {
      memset(room, 0, sizeof(T));
      Commit(sizeof(T));
    }
  }

  // The header; NULL when construction could not allocate it.
  T *Header() { return Length() ? reinterpret_cast<T *>(Data()) : nullptr; }
};
