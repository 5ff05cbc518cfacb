// The 16-byte routines of the SSE2 column give the C column's bytes: each slot is taken
// from the column that a forced processor selects, and run on the same random and edge-case
// inputs (binary sources, full-range coefficients, every filter strength).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_dsp.h"
#include "mq7_decoder/mq7_loopfilter.h"
#include "mq7_decoder/mq7_recon.h"
#include "tools/mq7_enc/mq7e_picture.h"
#include "tests/mq7/mq7_dsp_columns.h"

namespace {

// Pixel sources: uniform bytes, only 0 and 255, or a flat area with small steps, which the
// loop filter's masks let through.
enum Source { kUniform, kBinary, kGentle, kSources };

// One generator value is drawn per pixel whichever source is asked for, so a fixed seed repeats
// the same planes on each run. The gentle source stays within 120 to 131, so neighbouring pixels
// differ by at most 11.
uint8_t pixel(std::mt19937& rng, Source s)
{
    switch (s) {
    case kBinary: return rng() & 1 ? 255 : 0;
    case kGentle: return (uint8_t)(120 + rng() % 12);
    default: return (uint8_t)rng();
    }
}

// A 64 by 48 test picture that owns its bytes. Copying a Plane copies the vector, so the copy
// starts out equal and can then be changed independently; the tests use this to hand two routines
// the same input.
struct Plane {
    int stride = 64;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(64 * 48);
    // There is no bounds check: callers pick a start such as (16, 16) that leaves enough pixels on
    // every side for what the routine reads and writes.
    uint8_t* at(int x, int y) { return bytes.data() + y * stride + x; }
    void fill(std::mt19937& rng, Source s)
    {
        for (auto& b : bytes) b = pixel(rng, s);
    }
};

// The slots a column selects, read once with the column in place.
template <typename T>
T slot_of(uint32_t cpu, T* slot, uint32_t ecx = 0)
{
    // The column object lives until the function returns, and the return value is copied out of
    // the slot before its destructor runs. The caller therefore keeps the routine this processor
    // selects and can call it later beside one from another column.
    Mq7Column column(cpu, ecx);
    return *slot;
}

struct EdgeSlot {
    const char* name;
    Mq7LoopFilterEdgeFn* slot;
    // Passed on as the routine's last argument, 2 for luma and 1 for chroma; the test also uses it
    // to choose the limit array.
    int count;
};

TEST(Mq7Sse2Column, LoopFilterEdgesMatchC)
{
    const EdgeSlot slots[] = {
        {"mb vertical, luma", &mq7_lf_mb_vert_edge, 2},
        {"mb vertical, chroma", &mq7_lf_mb_vert_edge, 1},
        {"mb horizontal, luma", &mq7_lf_mb_horiz_edge, 2},
        {"mb horizontal, chroma", &mq7_lf_mb_horiz_edge, 1},
        {"inner vertical, luma", &mq7_lf_inner_vert_edges_y, 2},
        {"inner horizontal, luma", &mq7_lf_inner_horiz_edges_y, 2},
        {"inner vertical, chroma", &mq7_lf_inner_vert_edges_uv, 1},
        {"inner horizontal, chroma", &mq7_lf_inner_horiz_edges_uv, 1},
    };
    std::mt19937 rng(5);
    for (const EdgeSlot& e : slots) {
        Mq7LoopFilterEdgeFn c = slot_of(kMq7CpuNone, e.slot), simd = slot_of(kMq7CpuSse2, e.slot);
        // If both processors gave the same routine, the comparison below would pass without
        // testing anything.
        ASSERT_NE(c, simd) << e.name;
        for (int level : {1, 8, 20, 40, 63})
            for (int sharpness : {0, 3, 7})
                for (int key : {0, 1})
                    for (int s = 0; s < kSources; s++) {
                        Mq7LoopFilterParams p;
                        mq7_lf_build_params(&p, level, sharpness, key, 0);
                        // Both routines get the same array, so the comparison holds whatever kind
                        // of edge the slot filters.
                        const int8_t* limit = e.count == 2 ? p.y_mb_limit : p.uv_inner_limit;
                        Plane a;
                        a.fill(rng, (Source)s);
                        // The copy must be made before either routine runs, because both filter in
                        // place.
                        Plane b = a;
                        // Starting at (16, 16) leaves 16 pixels above and to the left, since an
                        // edge filter works on the pixels on both sides of the edge.
                        c(a.at(16, 16), a.stride, limit, p.y_interior, p.y_mb_threshold, e.count);
                        simd(b.at(16, 16), b.stride, limit, p.y_interior, p.y_mb_threshold,
                             e.count);
                        // The whole plane is compared, not just the pixels near the edge, so a
                        // write that strays elsewhere within it is caught too.
                        ASSERT_EQ(a.bytes, b.bytes) << e.name << " level " << level << " sharpness "
                                                    << sharpness << " source " << s;
                    }
    }
}

// The whole-macroblock edge drivers that the SSE2 column's parameters name, against the C
// column's, on a luma and two chroma planes with a macroblock above and to the left.
TEST(Mq7Sse2Column, MacroblockEdgeDriversMatchC)
{
    std::mt19937 rng(17);
    for (int level : {1, 6, 20, 40, 63})
        for (int sharpness : {0, 5})
            for (int s = 0; s < kSources; s++)
                for (int driver = 0; driver < 3; driver++) {
                    // Each set is built inside its own braces so that the first column object is
                    // destroyed before the second is made. The two sets then carry the edge
                    // drivers of their own columns.
                    Mq7LoopFilterParams pc, ps;
                    {
                        Mq7Column column(kMq7CpuNone);
                        mq7_lf_build_params(&pc, level, sharpness, 0, 0);
                    }
                    {
                        Mq7Column column(kMq7CpuSse2);
                        mq7_lf_build_params(&ps, level, sharpness, 0, 0);
                    }
                    Plane y[2], u[2], v[2];
                    y[0].fill(rng, (Source)s);
                    u[0].fill(rng, (Source)s);
                    v[0].fill(rng, (Source)s);
                    y[1] = y[0], u[1] = u[0], v[1] = v[0];
                    // Pass 0 runs the C driver on the planes with index 0, and pass 1 runs the
                    // SSE2 driver on their copies with index 1.
                    for (int k = 0; k < 2; k++) {
                        const Mq7LoopFilterParams& p = k ? ps : pc;
                        Mq7LfMbFn fn = driver == 0   ? p.left_edge
                                       : driver == 1 ? p.top_edge
                                                     : p.inner_edges;
                        // Chroma has half the luma resolution, so the macroblock at luma (16, 16)
                        // starts at (8, 8) in both chroma planes.
                        fn(y[k].at(16, 16), u[k].at(8, 8), v[k].at(8, 8), y[k].stride, u[k].stride,
                           &p);
                    }
                    ASSERT_NE(pc.inner_edges, ps.inner_edges);
                    ASSERT_EQ(y[0].bytes, y[1].bytes)
                        << "driver " << driver << " level " << level << " source " << s;
                    ASSERT_EQ(u[0].bytes, u[1].bytes)
                        << "driver " << driver << " level " << level << " source " << s;
                    ASSERT_EQ(v[0].bytes, v[1].bytes)
                        << "driver " << driver << " level " << level << " source " << s;
                }
}

// Coefficient blocks: full-range values, the extremes, a single coefficient, small values.
std::vector<std::vector<int16_t>> coefficient_blocks(std::mt19937& rng)
{
    std::vector<std::vector<int16_t>> blocks;
    for (int n = 0; n < 400; n++) {
        std::vector<int16_t> b(16);
        for (int k = 0; k < 16; k++) {
            // The four kinds take turns, which gives 100 blocks of each among the 400.
            switch (n % 4) {
            case 0: b[k] = (int16_t)rng(); break;
            case 1: b[k] = rng() & 1 ? 32767 : -32768; break;
            // The position of the lone coefficient moves on by one every four blocks: n = 2 puts
            // it at 0, n = 6 at 1, n = 62 at 15, and n = 66 is back at 0. Each of the 16 positions
            // is therefore reached at least six times.
            case 2: b[k] = k == n / 4 % 16 ? (int16_t)rng() : 0; break;
            // The remainder is made signed before 1024 is taken away, so small draws turn negative
            // instead of wrapping: 0 gives -1024 and 2047 gives 1023.
            default: b[k] = (int16_t)((int)(rng() % 2048) - 1024); break;
            }
        }
        blocks.push_back(b);
    }
    return blocks;
}

TEST(Mq7Sse2Column, InverseTransformsMatchC)
{
    std::mt19937 rng(3);
    Mq7IdctFn c4 = slot_of(kMq7CpuNone, &mq7_idct4x4), s4 = slot_of(kMq7CpuSse2, &mq7_idct4x4);
    ASSERT_NE(c4, s4);
    for (const auto& in : coefficient_blocks(rng))
        for (int pitch : {8, 16, 32}) {
            // The pitch counts bytes, so 32 means 16 values a row. The fourth row then starts at
            // element 48 and ends at 51, within the 64.
            int16_t a[64], b[64];
            // Both outputs start with the same filler because the comparison spans the whole
            // arrays. The gaps between rows and the tail must still match afterwards, which shows
            // a write outside the 4x4 block by one routine and not the other.
            std::memset(a, 0x5A, sizeof a);
            std::memset(b, 0x5A, sizeof b);
            c4(in.data(), a, pitch);
            s4(in.data(), b, pitch);
            ASSERT_EQ(0, std::memcmp(a, b, sizeof a))
                << "pitch " << pitch << " first " << in[0] << "," << in[1];
        }
    // The DC-only form at every DC, with something else in the second coefficient.
    Mq7IdctFn cd = slot_of(kMq7CpuNone, &mq7_idct_dc), sd = slot_of(kMq7CpuSse2, &mq7_idct_dc);
    ASSERT_NE(cd, sd);
    // The counter is an int because an int16_t could never exceed 32767, and the loop would not
    // end.
    for (int dc = -32768; dc <= 32767; dc++) {
        int16_t in[16] = {(int16_t)dc, (int16_t)rng()};
        int16_t a[64], b[64];
        std::memset(a, 0x5A, sizeof a);
        std::memset(b, 0x5A, sizeof b);
        cd(in, a, 32);
        sd(in, b, 32);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "dc " << dc;
    }
}

TEST(Mq7Sse2Column, DequantisationMatchesC)
{
    std::mt19937 rng(4);
    Mq7DequantFn c = slot_of(kMq7CpuNone, &mq7_dequant_block),
                 s = slot_of(kMq7CpuSse2, &mq7_dequant_block);
    ASSERT_NE(c, s);
    for (const auto& q : coefficient_blocks(rng)) {
        int16_t qcoeff[16], dq_c[16], dq_s[16];
        uint16_t factors[16];
        // The block is copied because the descriptor points at the coefficients, while the vector
        // it comes from is const here.
        std::memcpy(qcoeff, q.data(), sizeof qcoeff);
        // About half the factors fall in 0 to 1719, and the others take any 16-bit value, so
        // products too large for 16 bits are compared as well.
        for (auto& f : factors) f = (uint16_t)(rng() & 1 ? rng() % 1720 : rng());
        Mq7BlockDesc b{};
        b.qcoeff = qcoeff;
        b.dequant = factors;
        b.dqcoeff = dq_c;
        c(&b);
        // Only the output pointer changes between the calls. Neither output is filled beforehand,
        // so the comparison relies on each routine writing all 16 values.
        b.dqcoeff = dq_s;
        s(&b);
        ASSERT_EQ(0, std::memcmp(dq_c, dq_s, sizeof dq_c));
    }
}

// The SSE2 column's whole-macroblock reconstruction against the C block routine on every
// block, with full-range residuals and binary predictions.
TEST(Mq7Sse2Column, MacroblockReconstructionMatchesTheCBlocks)
{
    std::mt19937 rng(6);
    Mq7ReconMbFn mb = slot_of(kMq7CpuSse2, &mq7_recon_mb);
    ASSERT_NE(mb, nullptr);
    // The C column leaves this slot null, so there is no whole-macroblock C routine to compare
    // with, and the expected picture is built block by block below.
    EXPECT_EQ(slot_of(kMq7CpuNone, &mq7_recon_mb), nullptr);
    Mq7Decoder* dec = mq7d_create();
    for (int round = 0; round < 50; round++) {
        // Predictions alternate every round and residuals follow a cycle of three, so all four
        // pairings occur: round 0 is uniform with full-range residuals, round 1 binary with small
        // ones, round 2 uniform with small ones and round 3 binary with full-range ones.
        for (auto& p : dec->predictor) p = round % 2 ? (rng() & 1 ? 255 : 0) : (uint8_t)rng();
        for (auto& r : dec->residual)
            r = round % 3 == 0 ? (int16_t)rng() : (int16_t)((int)(rng() % 600) - 300);
        Plane y[2], u[2], v[2];
        y[0].fill(rng, kUniform), u[0].fill(rng, kUniform), v[0].fill(rng, kUniform);
        y[1] = y[0], u[1] = u[0], v[1] = v[0];
        // The routine under test takes its planes as arguments and writes the copies with index 1;
        // the C blocks write index 0 from the same predictor and residual.
        mb(dec->predictor, dec->residual, y[1].at(16, 16), u[1].at(8, 8), v[1].at(8, 8),
           y[1].stride, u[1].stride);
        // The C block routines receive nothing but a descriptor, so the descriptors, the
        // destination frame and the layout all have to be in place before the two loops run.
        mq7_init_block_descs(dec);
        dec->dst_frame_rec.y = y[0].at(16, 16), dec->dst_frame_rec.u = u[0].at(8, 8),
        dec->dst_frame_rec.v = v[0].at(8, 8);
        dec->dst_frame_rec.y_stride = y[0].stride, dec->dst_frame_rec.uv_stride = u[0].stride;
        mq7_block_layout(dec, MQ7_LAYOUT_RASTER, 1);
        for (int i = 0; i < 16; i++) mq7_recon_block_y_c(&dec->blocks[i]);
        for (int i = 16; i < 24; i++) mq7_recon_block_uv_c(&dec->blocks[i]);
        ASSERT_EQ(y[0].bytes, y[1].bytes) << "round " << round;
        ASSERT_EQ(u[0].bytes, u[1].bytes) << "round " << round;
        ASSERT_EQ(v[0].bytes, v[1].bytes) << "round " << round;
    }
    mq7d_destroy(dec);
}

// A whole-block routine and the side of its square in pixels, which sets both how many 4x4 tiles
// make up the expected block and how much of each row is compared.
struct SquareSlot {
    const char* name;
    Mq7SixtapFn* slot;
    int n;
};

// The whole-block six-tap routines of every column (and of the SSE2 column with SSSE3)
// against the C 4x4 routine tiled over the block, for every pair of offsets.
TEST(Mq7Columns, WholeBlockSixtapEqualsTheTiledCRoutine)
{
    const SquareSlot slots[] = {{"16x16", &mq7_sixtap_predict16x16, 16},
                                {"8x8", &mq7_sixtap_predict8x8, 8}};
    struct Cpu {
        uint32_t edx, ecx;
    } cpus[] = {
        {kMq7CpuNone, 0}, {kMq7CpuMmx, 0}, {kMq7CpuSse2, 0}, {kMq7CpuSse2, kMq7CpuEcxSsse3}};
    std::mt19937 rng(9);
    for (const SquareSlot& sq : slots) {
        // Routines already met for this block size. Each new one must differ from all of them, so
        // no processor's entry merely repeats an earlier test.
        std::vector<Mq7SixtapFn> seen;
        for (const Cpu& cpu : cpus) {
            Mq7SixtapFn fn = slot_of(cpu.edx, sq.slot, cpu.ecx);
            for (Mq7SixtapFn other : seen)
                ASSERT_NE(fn, other) << sq.name << ": two processors gave one routine";
            seen.push_back(fn);
            for (int s = 0; s < kSources; s++) {
                // Blocks start at (8, 8) in this plane, which leaves room for the neighbouring
                // pixels that a six-tap filter reads before and after the block.
                Plane src;
                src.fill(rng, (Source)s);
                for (int x = 0; x < 8; x++)
                    for (int y = 0; y < 8; y++) {
                        uint8_t want[16 * 16], got[16 * 16];
                        std::memset(got, 7, sizeof got);
                        // Each tile reads the source and writes the result at the same
                        // displacement. For r = 4 and c = 4 the source is (12, 12) and the output
                        // starts at 4 * 16 + 4 = 68.
                        for (int r = 0; r < sq.n; r += 4)
                            for (int c = 0; c < sq.n; c += 4)
                                mq7_sixtap_predict_c(src.at(8 + c, 8 + r), src.stride, x, y,
                                                     want + r * 16 + c, 16);
                        fn(src.at(8, 8), src.stride, x, y, got, 16);
                        for (int r = 0; r < sq.n; r++)
                            ASSERT_EQ(0, std::memcmp(want + 16 * r, got + 16 * r, (size_t)sq.n))
                                << sq.name << " cpu " << cpu.edx << "/" << cpu.ecx << " offsets "
                                << x << "," << y << " row " << r;
                    }
            }
        }
    }
}

// A decoded key frame as the reference, for predicting macroblocks from it.
struct Reference {
    // The decoder is created before the constructor body runs and belongs to this object. Do not
    // copy a Reference, since both copies would destroy the same decoder.
    Mq7Decoder* dec = mq7d_create();
    Reference()
    {
        Mq7PictureOptions o;
        o.q_index = 4;
        Mq7PictureEncoder pe;
        mq7e_picture_init(&pe, &o);
        Mq7Picture pic;
        mq7e_scene_picture(MQ7_SCENE_MOVING, 64, 48, 0, &pic);
        std::vector<uint8_t> key;
        mq7e_encode_picture(&pe, &pic, &key);
        mq7e_picture_release(&pe);
        Yv12Buffer out;
        // The test does not use the returned picture; it reads the reference from the decoder's
        // own last frame.
        mq7d_decode_frame(dec, (unsigned)key.size(), key.data(), &out);
    }
    ~Reference() { mq7d_destroy(dec); }
};

// Predicting a macroblock whose blocks share one vector gives what block-by-block
// prediction gives, near the frame's corners and with vectors that reach past its border.
TEST(Mq7Inter, MacroblockPredictionEqualsBlockByBlock)
{
    Reference ref;
    Mq7Decoder* dec = ref.dec;
    // A height of 48 gives 3 macroblock rows, and a width of 64 gives the 4 columns looped over
    // below. The constructor cannot report a failure, so a frame of the wrong height stops the
    // test here.
    ASSERT_EQ(dec->fs.mb_rows, 3);
    const Yv12Buffer& last = dec->fs.last;
    const uint8_t* y_lo = last.allocation;
    // The range covers the border rows above and below the picture as well, since vectors may
    // point into them.
    const uint8_t* y_hi = y_lo + (size_t)(2 * last.border + last.y_height) * last.y_stride;
    int cb = last.border / 2;
    size_t uv_size = (size_t)(2 * cb + last.uv_height) * last.uv_stride;
    // The plane pointer marks the first picture pixel, so going back by the border's rows and then
    // its columns gives the start of the bordered plane.
    const uint8_t* u_lo = last.u - (ptrdiff_t)cb * last.uv_stride - cb;
    const uint8_t* v_lo = last.v - (ptrdiff_t)cb * last.uv_stride - cb;
    // Used for both rows and columns, these make 225 vectors. With 12 macroblocks and 4 processor
    // settings that is 10800 comparisons.
    const int components[] = {0, 2, 6, -2, -6, 8, -8, 42, -42, 200, -200, 330, -330, 1000, -1000};
    const uint32_t ecx_of[4] = {0, 0, 0, kMq7CpuEcxSsse3};
    const uint32_t edx_of[4] = {kMq7CpuNone, kMq7CpuMmx, kMq7CpuSse2, kMq7CpuSse2};
    for (int k = 0; k < 4; k++) {
        uint32_t cpu = edx_of[k];
        // This column stays in place for the whole pass, so both ways of predicting run on the
        // same processor setting.
        Mq7Column column(cpu, ecx_of[k]);
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 4; c++)
                for (int row : components)
                    for (int col : components) {
                        mq7d_prepare_mb(dec, r, c);
                        dec->mb.ref_frame = 1;
                        // Only the 16 luma blocks are given the vector. The chroma blocks get
                        // theirs from the call that follows, which must come before either
                        // prediction.
                        for (int i = 0; i < 16; i++)
                            dec->blocks[i].mv = {(int16_t)row, (int16_t)col};
                        mq7_build_uv_mvs(dec);
                        std::memset(dec->predictor, 0, sizeof dec->predictor);
                        mq7_build_inter_predictors(dec);
                        // Both ways write to the decoder's one predictor buffer, so the first
                        // result is copied out before the buffer is reused.
                        std::vector<uint8_t> whole(dec->predictor,
                                                   dec->predictor + sizeof dec->predictor);
                        // Without this clearing, a block that the second way failed to write would
                        // still hold the first way's pixels and compare as equal.
                        std::memset(dec->predictor, 0, sizeof dec->predictor);
                        for (int i = 0; i < 16; i++)
                            mq7_build_inter_predictor_b(&dec->blocks[i], 16, y_lo, y_hi);
                        // Blocks 16 to 19 belong to U and 20 to 23 to V, so the plane's bounds
                        // switch at 20. Chroma rows in the predictor are 8 bytes apart, against 16
                        // for luma.
                        for (int i = 16; i < 24; i++)
                            mq7_build_inter_predictor_b(&dec->blocks[i], 8, i < 20 ? u_lo : v_lo,
                                                        (i < 20 ? u_lo : v_lo) + uv_size);
                        std::vector<uint8_t> blocks(dec->predictor,
                                                    dec->predictor + sizeof dec->predictor);
                        ASSERT_EQ(whole, blocks) << "cpu " << cpu << " macroblock " << r << "," << c
                                                 << " vector " << row << "," << col;
                    }
    }
}

} // namespace
