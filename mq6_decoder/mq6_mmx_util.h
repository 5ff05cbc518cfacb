// Small MMX helpers shared by the decoder's MMX files (which are built without SSE2, so
// the intrinsics stay on the MMX unit): four bytes widened to 16-bit lanes and back, and a
// 4 x 4 transpose of 16-bit lanes.
#pragma once

#include <cstdint>
#include <cstring>
#include <mmintrin.h>

namespace mq6_mmx {

inline __m64 load4(const uint8_t* p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return _mm_unpacklo_pi8(_mm_cvtsi32_si64((int)w), _mm_setzero_si64());
}

inline void store4(uint8_t* p, __m64 words)
{
    uint32_t w = (uint32_t)_mm_cvtsi64_si32(_mm_packs_pu16(words, words));
    std::memcpy(p, &w, 4);
}

// Row i of the input becomes lane i of every output.
inline void transpose4(__m64& a, __m64& b, __m64& c, __m64& d)
{
    __m64 ab_lo = _mm_unpacklo_pi16(a, b), ab_hi = _mm_unpackhi_pi16(a, b);
    __m64 cd_lo = _mm_unpacklo_pi16(c, d), cd_hi = _mm_unpackhi_pi16(c, d);
    a = _mm_unpacklo_pi32(ab_lo, cd_lo);
    b = _mm_unpackhi_pi32(ab_lo, cd_lo);
    c = _mm_unpacklo_pi32(ab_hi, cd_hi);
    d = _mm_unpackhi_pi32(ab_hi, cd_hi);
}

} // namespace mq6_mmx
