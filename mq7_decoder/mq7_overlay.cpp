// The statistics text: a 5x5 font drawn white on black into the luma plane.
#include <cstddef>

#include "mq7_decoder/mq7_postproc.h"

// Codes 32 to 90; bit 5 x column + row is the pixel at that column and row.
const uint32_t mq7_font[59] = {
    0x00000000u, // 32 space
    0x00005C00u, // 33 exclamation mark
    0x00008020u, // 34 double quote
    0x00AFABEAu, // 35 number sign
    0x000D7EC0u, // 36 dollar sign
    0x01111111u, // 37 percent sign
    0x01855740u, // 38 ampersand
    0x00018000u, // 39 apostrophe
    0x000045C0u, // 40 left parenthesis
    0x00074400u, // 41 right parenthesis
    0x00051140u, // 42 asterisk
    0x00023880u, // 43 plus sign
    0x000C4000u, // 44 comma
    0x00021080u, // 45 hyphen-minus
    0x00080000u, // 46 full stop
    0x00111110u, // 47 slash
    0x00E9D72Eu, // 48 0
    0x00087E40u, // 49 1
    0x012AD732u, // 50 2
    0x00AAD62Au, // 51 3
    0x004F94C4u, // 52 4
    0x0004D6B7u, // 53 5
    0x000456AAu, // 54 6
    0x003E8423u, // 55 7
    0x00AAD6AAu, // 56 8
    0x00AAD6A2u, // 57 9
    0x00002800u, // 58 colon
    0x00002A00u, // 59 semicolon
    0x0008A880u, // 60 less-than sign
    0x00052940u, // 61 equals sign
    0x00022A20u, // 62 greater-than sign
    0x00015422u, // 63 question mark
    0x006AD62Eu, // 64 commercial at
    0x01E4A53Eu, // 65 A
    0x00AAD6BFu, // 66 B
    0x0008C62Eu, // 67 C
    0x00E8C63Fu, // 68 D
    0x0118D6BFu, // 69 E
    0x001094BFu, // 70 F
    0x00CAC62Eu, // 71 G
    0x01F2109Fu, // 72 H
    0x0118FE31u, // 73 I
    0x00F8C628u, // 74 J
    0x0008A89Fu, // 75 K
    0x0108421Fu, // 76 L
    0x01F1105Fu, // 77 M
    0x01F4105Fu, // 78 N
    0x00E8C62Eu, // 79 O
    0x002294BFu, // 80 P
    0x0164C62Eu, // 81 Q
    0x012694BFu, // 82 R
    0x008AD6A2u, // 83 S
    0x0010FC21u, // 84 T
    0x01F8421Fu, // 85 U
    0x00744107u, // 86 V
    0x00F8220Fu, // 87 W
    0x01151151u, // 88 X
    0x00117041u, // 89 Y
    0x0119D731u, // 90 Z
};

void mq7_draw_text(const char* text, uint8_t* plane, int stride, int width, int height)
{
    int rows = height < 5 ? height : 5;
    for (int x0 = 0; *text; text++, x0 += 7) {
        int c = (signed char)*text;
        if (c >= 97 && c <= 122) c -= 32;
        uint32_t glyph = c >= 32 && c <= 90 ? mq7_font[c - 32] : 0;
        for (int j = 7; j >= 0; j--) {
            if (x0 + j >= width) continue;
            for (int r = 0; r < rows; r++) {
                bool set = j <= 4 && (glyph >> (5 * j + r)) & 1;
                plane[(ptrdiff_t)r * stride + x0 + j] = set ? 255 : 0;
            }
        }
    }
}
