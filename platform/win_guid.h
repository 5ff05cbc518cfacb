// The 128-bit identifier and the result type that the DirectDraw and component-object
// layers share.
#pragma once

#include <cstdint>

typedef int32_t HRESULT;
typedef uint32_t ULONG;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
