// The last step of drawing a decoded picture: a process-wide registry from output pixel
// format to a converter, the tables of the YUV-to-RGB arithmetic,
// and the plain and MMX converter sets. Source pictures are read bottom-up: output row r
// comes from the source rows at y - r x y_stride.
#pragma once

#include <cstdint>

#include "decoder_framework/dxv_interface.h"
#include "decoder_framework/yv12_buffer.h"

// Filled by the decoder's drawing stage, read (never written) by the converters. The first
// nine fields are those of a Yv12Buffer.
struct CcSourcePicture {
    int32_t y_width;       // pixels per row to convert
    int32_t y_height;      // rows to convert
    int32_t y_stride;      // bytes between luma rows of the source
    int32_t uv_width;      // chroma samples per row (planar outputs)
    int32_t uv_height;     // chroma rows (planar outputs)
    int32_t uv_stride;     // bytes between chroma rows of the source
    uint8_t* y;            // first luma byte of the first row to be written
    uint8_t* u;            // first U byte of the first chroma row
    uint8_t* v;            // first V byte of the first chroma row
    uint8_t* dst_plane2;   // planar outputs: first row of the second output plane
    int32_t plane3_offset; // planar outputs: bytes from dst_plane2 to the third plane
    int32_t uv_plane_size; // size of one output chroma plane (read by no converter)
};

// converter(dest, pitch, picture): writes y_height rows of y_width pixels, row r at
// dest + r x pitch (pitch may be negative). A converter never writes outside those rows and
// reads only the picture's y_width x y_height luma and (y_width + 1) / 2 x (y_height + 1) / 2
// chroma samples.
typedef void (*CcConvertFn)(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);

struct CcConverterEntry {
    DxvSurfaceType type;
    CcConvertFn converter;
};

enum { CC_MAX_CONVERTERS = 32 };

// The value of a free entry's converter and of a failed look-up: every bit set.
inline CcConvertFn cc_no_converter()
{
    return reinterpret_cast<CcConvertFn>(~static_cast<uintptr_t>(0));
}

extern CcConverterEntry cc_converter_table[CC_MAX_CONVERTERS];
extern int32_t cc_converter_count;
// 1 until the first cc_add_converter of the process has reset the registry.
extern int32_t cc_first_use;

// Builds the tables and adds the converter set of the processor's class: the MMX set for
// classes 1, 3, 5, 6, 7, 11 and 12 (with its SSE2 members when the processor runs SSE2), the
// plain set otherwise. The last add's result.
int cc_init();
// 0, or -1 (nothing changed) with all 32 entries in use. Resets the registry on first use.
int cc_add_converter(DxvSurfaceType type, CcConvertFn converter);
// Acts once per process: empties the registry.
void cc_reset();
// The converter of the first entry of the type, or cc_no_converter().
CcConvertFn cc_find_converter(DxvSurfaceType type);
// Bytes per pixel of the first output plane, -1 for an unknown type.
int cc_bytes_per_pixel(DxvSurfaceType type);
// The picture's first nine fields from a frame buffer: each codec's drawing stage starts
// from the frame it shows.
void cc_describe_picture(const Yv12Buffer* frame, CcSourcePicture* picture);
// For a planar destination of `rows` rows from `base`: the first row of its second plane
// and the bytes from there to the third. A bottom-up one (negative pitch) keeps its chroma
// planes after the luma plane in memory, written from their last rows.
void cc_planar_chroma_planes(uint8_t* base, int32_t pitch, int32_t rows, uint8_t** plane2,
                             int32_t* plane3_offset);

void cc_build_tables();
void cc_build_clamp_tables();

struct CcChromaBlue {
    int32_t ub;
    int32_t ug;
};
struct CcChromaRed {
    int32_t vr;
    int32_t vg;
};

extern int32_t cc_y_table[256];      // Y' = trunc(1.164 x (Y - 16))
extern CcChromaBlue cc_u_table[256]; // trunc(2.017 U'), trunc(0.392 U'), U' = U - 128
extern CcChromaRed cc_v_table[256];  // trunc(1.596 V'), trunc(0.813 V'), V' = V - 128
extern uint32_t cc_y_table16[256];   // Y' as a 16-bit word in both halves
extern uint32_t cc_u_table16[256];   // low: trunc(2.017 U'), high: trunc(-0.392 U')
extern uint32_t cc_v_table16[256];   // low: trunc(-0.813 V'), high: trunc(1.596 V')

// Clamp tables indexed by a component value from -280 to 542: 0 below 0, the component's
// field for 0..255, the field's maximum above.
enum { CC_CLAMP_MIN = -280, CC_CLAMP_MAX = 542, CC_CLAMP_SIZE = CC_CLAMP_MAX - CC_CLAMP_MIN + 1 };
struct CcClampTables {
    int32_t r32[CC_CLAMP_SIZE];
    int32_t g32[CC_CLAMP_SIZE];
    int32_t b32[CC_CLAMP_SIZE];
    int32_t r555[CC_CLAMP_SIZE];
    int32_t g555[CC_CLAMP_SIZE];
    int32_t b555[CC_CLAMP_SIZE];
    int32_t r565[CC_CLAMP_SIZE];
    int32_t g565[CC_CLAMP_SIZE];
    int32_t b565[CC_CLAMP_SIZE];
};
extern CcClampTables cc_clamp_tables;

// The ordered dither of the 16-bit RGB outputs, [row & 3][column & 3].
extern const uint8_t cc_dither_4x4[4][4];

// The source rows of output row r of the packed-YUV converters of the MMX set: the luma row,
// the near chroma row (the row's own) and the far one it is blended with, the neighbouring
// chroma row on the far side of the row (the first and the last row take their own alone).
struct CcPackedRows {
    const uint8_t *y, *u_near, *v_near, *u_far, *v_far;
};
CcPackedRows cc_packed_rows(const CcSourcePicture* picture, int32_t r);

// The plain set.
void cc_yv12_to_uyvy_c(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_yuy2_c(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_rgb555_c(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_rgb565_c(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_rgb24_c(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_rgb32_c(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);

// The MMX set; each leaves the MMX state clear.
void cc_yv12_to_yv12_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_i420_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_uyvy_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_yuy2_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_rgb555_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_rgb565_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_rgb24_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_rgb32_mmx(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);

// SSE2 members that stand in for their MMX twins on processors with SSE2, with the same output.
void cc_yv12_to_uyvy_sse2(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_yuy2_sse2(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_rgb555_sse2(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_rgb565_sse2(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
void cc_yv12_to_rgb32_sse2(uint8_t* dest, int32_t pitch, const CcSourcePicture* picture);
