/*
 * Runs whole frames through the decoder and checks the state and output they leave behind. The
 * frames come from the test encoder: plain_frame describes one, write turns it into bytes and
 * Decoder::decode feeds them in. Encoder and decoder both carry state between frames, so a key
 * frame has to come before the inter frames that build on it. The near-vector tests skip all this
 * and search small hand-made grids.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mq7_decoder/mq7_decoder.h"
#include "mq7_decoder/mq7_inspect.h"
#include "mq7_decoder/mq7_tables.h"
#include "tools/mq7_enc/mq7_enc.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"

namespace {

// Counts the error lines the decoder prints while it is installed.
struct LogCapture {
    // The hook holds the address of this object, so it must stay in place while installed; the
    // destructor clears the hook before that address goes stale.
    LogCapture() { zel_log_set_hook(hook, this); }
    ~LogCapture() { zel_log_set_hook(nullptr, nullptr); }
    static int hook(void* ctx, int level, const char* format, va_list args)
    {
        if (level == ZELLOG_ERROR) static_cast<LogCapture*>(ctx)->errors++;
        return 0;
    }
    int errors = 0;
};

// The grid is counted in 16x16 macroblocks, rounded up: a key frame 180 pixels wide needs (180 +
// 15) / 16 = 12 columns. An inter frame takes its grid from the encoder instead, which is why
// callers pass 0, 0 after writing a key frame.
Mq7EncFrame plain_frame(const Mq7Encoder& enc, bool key, int width, int height)
{
    Mq7EncFrame f{};
    f.key = key;
    f.width = width;
    f.height = height;
    f.q_index = 40;
    f.prob_intra = 128;
    f.prob_last = 128;
    int rows = key ? (height + 15) / 16 : enc.mb_rows;
    int cols = key ? (width + 15) / 16 : enc.mb_cols;
    f.mbs.assign((size_t)rows * cols, Mq7EncMb{});
    for (auto& mb : f.mbs) {
        mb.ref_frame = key ? 0 : 1;
        mb.y_mode = key ? (int)MQ7_MB_DC : (int)MQ7_MB_ZERO;
    }
    return f;
}

std::vector<uint8_t> write(Mq7Encoder& enc, const Mq7EncFrame& f)
{
    std::vector<uint8_t> out;
    // EXPECT, since a fatal assertion cannot be used in a function that returns a value. On
    // failure the caller still gets whatever is in out.
    EXPECT_EQ(mq7e_write_frame(&enc, &f, &out), MQ7E_OK) << (enc.error ? enc.error : "");
    return out;
}

struct Decoder {
    Decoder() { dec = mq7d_create(); }
    ~Decoder() { mq7d_destroy(dec); }
    int decode(const std::vector<uint8_t>& frame)
    {
        return mq7d_decode_frame(dec, (unsigned)frame.size(), frame.data(), &out);
    }
    Mq7Decoder* dec;
    Yv12Buffer out{};
};

TEST(Mq7Frame, TagGivesTheTokenPartitionOffset)
{
    Mq7Encoder enc;
    mq7e_init(&enc);
    std::vector<uint8_t> frame = write(enc, plain_frame(enc, true, 32, 32));
    // The first three bytes form a little-endian tag whose bits from 4 up hold the size of the
    // first partition.
    uint32_t size = (frame[0] | frame[1] << 8 | frame[2] << 16) >> 4;
    ASSERT_LT(size, 0x123u);
    // Pad the first partition to 0x123 bytes: past what the encoder wrote it reads as zeros.
    std::vector<uint8_t> padded = {0x30, 0x12, 0x00, 0x00};
    // The new tag reads 0x001230, and 0x1230 >> 4 is the size 0x123. The old partition starts
    // after 4 header bytes and is filled up with zeros before the tokens are appended.
    padded.insert(padded.end(), frame.begin() + 4, frame.begin() + 4 + size);
    padded.resize(4 + 0x123, 0);
    padded.insert(padded.end(), frame.begin() + 4 + size, frame.end());
    Decoder d;
    ASSERT_EQ(d.decode(padded), MQ7D_OK);
    EXPECT_EQ(d.dec->fs.frame_type, 0u);
    // 4 header bytes and 0x123 partition bytes put the tokens at 0x127. The pointer leads into
    // padded itself, so the decoder reads the caller's bytes in place.
    EXPECT_EQ(d.dec->bool_tokens.buffer - padded.data(), 0x127);
    EXPECT_EQ(d.dec->fs.width, 32u);
}

TEST(Mq7Frame, SizeChangesReallocateAndSameSizeKeepsTheGrid)
{
    Mq7Encoder enc;
    mq7e_init(&enc);
    Decoder d;
    ASSERT_EQ(d.decode(write(enc, plain_frame(enc, true, 176, 144))), MQ7D_OK);
    EXPECT_EQ(d.out.y_width, 176);
    EXPECT_EQ(d.out.y_height, 144);
    EXPECT_EQ(d.out.border, 36);
    EXPECT_EQ(d.dec->fs.mb_rows, 9);
    EXPECT_EQ(d.dec->fs.mb_cols, 11);
    // One more than the 11 columns, for a border record in each row.
    EXPECT_EQ(d.dec->fs.mb_info_stride, 12);
    const Mq7MbInfo* grid = d.dec->fs.mb_info_alloc;

    // Same size: no reallocation, but the per-stream state is reset.
    std::vector<uint8_t> inter_frame;
    {
        Mq7EncFrame f = plain_frame(enc, false, 0, 0);
        f.custom_scan = 1;
        for (int p = 1; p < 16; p++) f.scan_values[p] = (uint8_t)(15 - p);
        f.mv_update[0][0] = 1;
        f.mv_values[0][0] = 0;
        inter_frame = write(enc, f);
    }
    ASSERT_EQ(d.decode(inter_frame), MQ7D_OK);
    // The value 0 that was sent is stored as probability 1.
    EXPECT_EQ(d.dec->fs.mv_probs[0][0], 1);
    EXPECT_NE(d.dec->scan[1], mq7_zigzag[1]);
    // Planted by hand so that the reset by the next key frame shows.
    d.dec->y2_dc_pred[0] = 77;
    ASSERT_EQ(d.decode(write(enc, plain_frame(enc, true, 176, 144))), MQ7D_OK);
    EXPECT_EQ(d.dec->fs.mb_info_alloc, grid);
    EXPECT_EQ(d.dec->fs.mv_probs[0][0], mq7_default_mv_probs[0][0]);
    EXPECT_EQ(std::memcmp(d.dec->scan, mq7_zigzag, sizeof d.dec->scan), 0);
    EXPECT_EQ(d.dec->y2_dc_pred[0], 0);

    ASSERT_EQ(d.decode(write(enc, plain_frame(enc, true, 180, 144))), MQ7D_OK);
    // 180 pixels round up to 12 macroblocks, so the buffer is 12 * 16 = 192 wide while fs.width
    // keeps the coded 180.
    EXPECT_EQ(d.out.y_width, 192);
    EXPECT_EQ(d.dec->fs.mb_cols, 12);
    EXPECT_EQ(d.dec->fs.width, 180u);
}

TEST(Mq7Frame, OutputDescribesLastAfterTheSwap)
{
    Mq7Encoder enc;
    mq7e_init(&enc);
    Decoder d;
    ASSERT_EQ(d.decode(write(enc, plain_frame(enc, true, 48, 32))), MQ7D_OK);
    uint8_t* first = d.out.y;
    EXPECT_EQ(first, d.dec->fs.last.y);
    ASSERT_EQ(d.decode(write(enc, plain_frame(enc, false, 0, 0))), MQ7D_OK);
    EXPECT_NE(d.out.y, first);
    // The buffers trade places after a frame: the finished one becomes last and the former
    // reference becomes new_frame. An earlier output pointer therefore does not keep describing
    // the latest picture.
    EXPECT_EQ(d.dec->fs.new_frame.y, first);
}

TEST(Mq7Frame, FirstInterMacroblockHasNoCandidates)
{
    Mq7Mv nearest, nearby, best;
    int counts[4];
    std::vector<Mq7MbInfo> grid(3 * 4);
    int offsets[12];
    mq7_near_mv_offsets(4, offsets);
    mq7_find_near_mvs(&grid[4], &grid[4], offsets, &nearest, &nearby, &best, counts);
    // No neighbour holds a vector, so the whole weight of 30 stays in counts[0] and the other
    // counts are 0.
    EXPECT_EQ(counts[0], 30);
    EXPECT_EQ(mq7_mode_contexts[counts[0]][0], 233);
    EXPECT_EQ(mq7_mode_contexts[counts[1]][1], 3);
    EXPECT_EQ(mq7_mode_contexts[counts[2]][2], 1);
    EXPECT_EQ(mq7_mode_contexts[counts[2]][3], 246);
    EXPECT_EQ(best.row | best.col | nearest.row | nearby.col, 0);
}

TEST(Mq7Frame, NearSearchCases)
{
    // Grid of 3 columns (stride 4): border row 0-3, macroblock rows at 4, 8 and 12.
    struct Case {
        const char* name;
        int current;
        std::vector<std::pair<int, Mq7Mv>> set; // record, vector of all its sub-blocks
        int c0, c1, c2, c3;
        Mq7Mv nearest, nearby, best;
    } cases[] = {
        {"above and left agree",
         9,
         {{5, {4, -6}}, {8, {4, -6}}},
         14,
         16,
         0,
         0,
         {4, -6},
         {0, 0},
         {4, -6}},
        {"above and left differ",
         9,
         {{5, {4, -6}}, {8, {2, 2}}},
         14,
         8,
         8,
         0,
         {4, -6},
         {2, 2},
         {0, 0}},
        {"three vectors",
         9,
         {{5, {4, 0}}, {8, {2, 2}}, {6, {8, 8}}},
         12,
         8,
         8,
         2,
         {4, 0},
         {2, 2},
         {0, 0}},
        {"first macroblock is no candidate",
         9,
         {{5, {4, 0}}, {8, {2, 2}}, {4, {2, 2}}},
         14,
         8,
         8,
         0,
         {4, 0},
         {2, 2},
         {0, 0}},
        {"weights favour near",
         13,
         {{9, {4, 0}}, {12, {2, 2}}, {8, {2, 2}}, {10, {2, 2}}, {5, {2, 2}}, {6, {2, 2}}},
         7,
         8,
         15,
         0,
         {4, 0},
         {2, 2},
         {2, 2}},
    };
    // The counts of each case add up to 30. In the first, above and left weigh 8 each, so
    // counts[1] is 16 and 14 remains for no vector. best goes with the largest count: 16 beats 14
    // there, but in the second case 14 beats 8 and 8, so best is zero. In the last case nearest
    // stays the vector found first, with 8, though near has 15 and becomes best.
    for (const Case& c : cases) {
        std::vector<Mq7MbInfo> grid(4 * 4);
        for (auto& s : c.set)
            for (auto& b : grid[s.first].blocks) b.mv = s.second;
        int offsets[12];
        mq7_near_mv_offsets(4, offsets);
        Mq7Mv nearest, nearby, best;
        int counts[4];
        mq7_find_near_mvs(&grid[c.current], &grid[4], offsets, &nearest, &nearby, &best, counts);
        EXPECT_EQ(counts[0], c.c0) << c.name;
        EXPECT_EQ(counts[1], c.c1) << c.name;
        EXPECT_EQ(counts[2], c.c2) << c.name;
        EXPECT_EQ(counts[3], c.c3) << c.name;
        EXPECT_TRUE(nearest.row == c.nearest.row && nearest.col == c.nearest.col) << c.name;
        EXPECT_TRUE(nearby.row == c.nearby.row && nearby.col == c.nearby.col) << c.name;
        EXPECT_TRUE(best.row == c.best.row && best.col == c.best.col) << c.name;
    }
}

TEST(Mq7Frame, AllZeroTokenPartitionDecodesToZeros)
{
    Mq7Encoder enc;
    mq7e_init(&enc);
    std::vector<uint8_t> frame = write(enc, plain_frame(enc, true, 32, 16));
    uint32_t size = (frame[0] | frame[1] << 8 | frame[2] << 16) >> 4;
    // The first resize cuts off the real tokens and the second appends 64 zero bytes; a single
    // resize would keep the old tokens.
    frame.resize(4 + size);
    frame.resize(4 + size + 64, 0);
    Decoder d;
    std::vector<Mq7MbCoeffs> mbs(2);
    Mq7Inspection insp{mbs.data(), 2};
    // Attached before decoding, which fills the records, so mbs has to outlive the call. 32x16
    // pixels make 2 macroblocks, hence 2 records.
    mq7_inspect_attach(d.dec, &insp);
    ASSERT_EQ(d.decode(frame), MQ7D_OK);
    // Zero bits make the token tree's first branch, end of block, every time.
    for (const auto& mb : mbs)
        for (int b = 0; b < 25; b++) {
            // Blocks 0 to 15 start at position 1, so an immediate end of block leaves their eob at
            // 1; the others start at 0.
            EXPECT_EQ(mb.eob[b], b < 16 ? 1 : 0) << b;
            for (int k = 0; k < 16; k++) EXPECT_EQ(mb.qcoeff[b][k], 0);
        }
}

TEST(Mq7Frame, BadInputIsRefused)
{
    Mq7Encoder enc;
    mq7e_init(&enc);
    std::vector<uint8_t> key = write(enc, plain_frame(enc, true, 64, 48));
    std::vector<uint8_t> inter = write(enc, plain_frame(enc, false, 0, 0));
    auto key_of_size = [](int w, int h) {
        // A first partition whose header starts with the given 12-bit width and height.
        Mq7BoolEncoder be;
        mq7e_bool_start(&be);
        mq7e_bool_write_literal(&be, (uint32_t)w, 12);
        mq7e_bool_write_literal(&be, (uint32_t)h, 12);
        mq7e_bool_finish(&be);
        // The size goes in from bit 4 up; the zeros below mark a key frame. A partition of 5 bytes
        // gives 0x50.
        uint32_t tag = (uint32_t)be.out.size() << 4;
        std::vector<uint8_t> f = {(uint8_t)tag, (uint8_t)(tag >> 8), (uint8_t)(tag >> 16), 0};
        f.insert(f.end(), be.out.begin(), be.out.end());
        return f;
    };
    std::vector<uint8_t> long_partition = key;
    // The size becomes at least 0xFF0000 >> 4 = 0xFF000 bytes.
    long_partition[2] = 0xFF; // first partition far beyond the data

    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        bool after_key;
        int result;
    } cases[] = {
        {"empty", {}, false, MQ7D_ERR_FORMAT},
        {"shorter than the tag", {0x10, 0x00, 0x00}, false, MQ7D_ERR_FORMAT},
        {"partition beyond the data", long_partition, false, MQ7D_ERR_FORMAT},
        {"inter before any key frame", inter, false, MQ7D_ERR_NO_KEY_FRAME},
        {"width 0", key_of_size(0, 48), false, MQ7D_ERR_FORMAT},
        {"height 0", key_of_size(64, 0), false, MQ7D_ERR_FORMAT},
        {"width 0 after a key frame", key_of_size(0, 48), true, MQ7D_ERR_FORMAT},
    };
    for (const Case& c : cases) {
        Decoder d;
        if (c.after_key) {
            ASSERT_EQ(d.decode(key), MQ7D_OK);
        }
        EXPECT_EQ(d.decode(c.frame), c.result) << c.name;
        if (c.after_key) {
            // A refused key frame leaves the stream as it was: the next inter frame decodes.
            EXPECT_EQ(d.dec->fs.width, 64u) << c.name;
            EXPECT_EQ(d.decode(inter), MQ7D_OK) << c.name;
        }
    }
    Decoder d;
    // A null pointer has its own result, unlike the empty frame above, whose size of 0 is a format
    // error.
    EXPECT_EQ(mq7d_decode_frame(d.dec, 10, nullptr, &d.out), MQ7D_ERR_NULL);
    EXPECT_EQ(mq7d_decode_frame(nullptr, (unsigned)key.size(), key.data(), &d.out), MQ7D_ERR_NULL);
}

// The expected values fit v + v * beta / 256 + alpha, with the division cut towards zero and the
// sum held to 0 to 255. For alpha 5 and beta 64, 10 gives 10 + 2 + 5 = 17 and 200 gives 200 + 50 +
// 5 = 255. For beta -3, 10 stays 10 because -30 / 256 is cut to 0.
TEST(Mq7Frame, FadeChangesTheLumaOfTheReferenceOnly)
{
    struct Case {
        int alpha, beta;
        uint8_t dark, bright; // what 10 and 200 become
    } cases[] = {
        {0, 0, 10, 200}, {-20, 0, 0, 180}, {5, 64, 17, 255}, {0, -3, 10, 198}, {-128, -128, 0, 0}};
    for (const Case& c : cases) {
        Mq7Encoder enc;
        mq7e_init(&enc);
        Decoder d;
        ASSERT_EQ(d.decode(write(enc, plain_frame(enc, true, 32, 32))), MQ7D_OK);
        Yv12Buffer& last = d.dec->fs.last;
        // Counts the border rows above and below too, and the stride takes in the side borders:
        // the fade has to reach all of these.
        size_t luma = (size_t)(2 * last.border + last.y_height) * last.y_stride;
        for (size_t i = 0; i < luma; i++) last.allocation[i] = i % 2 ? 200 : 10;
        // A marker in the chroma plane, which the fade must leave alone.
        last.u[0] = 77;
        // Kept because the swap after the frame moves this buffer from last to new_frame.
        uint8_t* faded = last.allocation;
        Mq7EncFrame f = plain_frame(enc, false, 0, 0);
        f.fade = 1;
        f.fade_alpha = c.alpha;
        f.fade_beta = c.beta;
        ASSERT_EQ(d.decode(write(enc, f)), MQ7D_OK);
        ASSERT_EQ(d.dec->fs.new_frame.allocation, faded); // swapped out after the frame
        EXPECT_EQ(d.dec->fs.fade_alpha, c.alpha);
        size_t wrong = 0;
        for (size_t i = 0; i < luma; i++) wrong += faded[i] != (i % 2 ? c.bright : c.dark);
        EXPECT_EQ(wrong, 0u) << c.alpha << " " << c.beta;
        EXPECT_EQ(d.dec->fs.new_frame.u[0], 77);
    }
}

TEST(Mq7Frame, CustomScanPersistsUntilAKeyFrame)
{
    Mq7Encoder enc;
    mq7e_init(&enc);
    Decoder d;
    ASSERT_EQ(d.decode(write(enc, plain_frame(enc, true, 16, 16))), MQ7D_OK);
    Mq7EncFrame f = plain_frame(enc, false, 0, 0);
    f.custom_scan = 1; // all sixteen values 0: every position refers to coefficient 0
    ASSERT_EQ(d.decode(write(enc, f)), MQ7D_OK);
    for (int p = 0; p < 16; p++) EXPECT_EQ(d.dec->scan[p], 0) << p;
    // Block 3 follows the custom order while block 24 stays on the fixed zigzag, so a custom scan
    // does not reach it.
    EXPECT_EQ(d.dec->blocks[3].scan, d.dec->scan);
    EXPECT_EQ(d.dec->blocks[24].scan, mq7_zigzag);
    // A frame that sends no scan keeps the one from before.
    ASSERT_EQ(d.decode(write(enc, plain_frame(enc, false, 0, 0))), MQ7D_OK);
    EXPECT_EQ(d.dec->scan[5], 0);
    ASSERT_EQ(d.decode(write(enc, plain_frame(enc, true, 16, 16))), MQ7D_OK);
    EXPECT_EQ(std::memcmp(d.dec->scan, mq7_zigzag, sizeof d.dec->scan), 0);
}

TEST(Mq7Frame, AllocationFailuresAreReported)
{
    // Makes the first allocation from here on fail; a count of 0 switches the failing off again.
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    EXPECT_EQ(mq7d_create(), nullptr);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);

    Mq7Encoder enc;
    mq7e_init(&enc);
    std::vector<uint8_t> key = write(enc, plain_frame(enc, true, 64, 48));
    std::vector<uint8_t> inter = write(enc, plain_frame(enc, false, 0, 0));
    // Four frame buffers, the grid and four context rows: fail each in turn.
    for (uint32_t nth = 1; nth <= 9; nth++) {
        // Created before the failure is armed, so nth counts only the allocations made by decode.
        Decoder d;
        LogCapture log;
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, nth, nullptr);
        int rc = d.decode(key);
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        EXPECT_EQ(rc, MQ7D_ERR_NO_MEMORY) << nth;
        EXPECT_GE(log.errors, 1) << nth;
        // Whichever of the nine fails, the grid and the reference end up null. The inter frame is
        // then refused for want of a key frame, and the same decoder can start over with one.
        EXPECT_EQ(d.dec->fs.mb_info_alloc, nullptr) << nth;
        EXPECT_EQ(d.dec->fs.last.allocation, nullptr) << nth;
        EXPECT_EQ(d.decode(inter), MQ7D_ERR_NO_KEY_FRAME) << nth;
        EXPECT_EQ(d.decode(key), MQ7D_OK) << nth;
        EXPECT_EQ(d.decode(inter), MQ7D_OK) << nth;
    }
}

} // namespace
