/*
 * Checks the adapter that offers installed video codecs as decoders in the ZelDxv registry. A
 * typical test installs a scripted codec, opens a stream through the registry, decodes a small
 * frame into a screen over its own pixel buffer, then compares the codec's message log and the
 * pixels with expected values. The fixture keeps what the tests create and takes it down in
 * dependency order. Some tests go through the registry calls by hand, because they check a step
 * that the helpers expect to succeed.
 */
#include "decoder_framework/vfw_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/decoder_framework/scripted_codecs.h"
#include "zel_util/zel_mem.h"

namespace {

// SCR1 and scr1 are different numbers that differ only in letter case, for checking how handler
// codes are matched. STRM is a stream code that no handler uses, so a lookup by stream cannot be
// mistaken for one by handler.
const uint32_t SCR1 = VFW_FOURCC('S', 'C', 'R', '1');
const uint32_t scr1 = VFW_FOURCC('s', 'c', 'r', '1');
const uint32_t STRM = VFW_FOURCC('S', 'T', 'R', 'M');

// Owns the codecs, images and screens of a test. The codec objects are fixture members, so they
// still exist while TearDown closes handles and removes the installations that point to them.
class VfwTest : public ::testing::Test {
protected:
    // The order matters: images go first because destroying them closes their codec handles, and
    // the handle count is checked before the codecs are removed. Codes registered for a stream are
    // unregistered one by one, since vfwdxv_unregister_all leaves them in place.
    void TearDown() override
    {
        for (XImage* image : images_) ZelDxv_DestroyXImage(image);
        for (VScreen* screen : screens_) ZelDxv_DestroyVScreen(screen);
        vfwdxv_unregister_all();
        for (uint32_t f : extra_) ZelDxv_UnregisterDecoder(f, DXV_INTERFACE_VERSION);
        EXPECT_EQ(win_vfw_open_handle_count(), 0u); // every open was closed
        win_vfw_remove_all_codecs();
    }

    ScriptedVfwCodec* codec(uint32_t handler, std::vector<uint32_t> inputs)
    {
        // Each codec is allocated separately because its installation holds its address, which
        // must stay valid when the vector grows.
        codecs_.push_back(std::make_unique<ScriptedVfwCodec>());
        ScriptedVfwCodec* c = codecs_.back().get();
        c->handler = handler;
        c->input_fourccs = inputs;
        EXPECT_GT(c->install(), 0);
        return c;
    }

    // Registers the adapter, creates and starts an instance for the stream and selects the
    // output type.
    XImage* open_stream(uint32_t fourcc, int32_t w, int32_t h, DxvSurfaceType type)
    {
        DxvInputFormat format{fourcc, w, h, 24};
        int rc = vfwdxv_register_fourcc(&format);
        // A duplicate is fine here, as a test may open two streams with one code. Only the call
        // that really registered it adds to extra_, so TearDown unregisters it once.
        EXPECT_TRUE(rc == DXV_OK || rc == DXV_ERR_DUPLICATE) << rc;
        if (rc == DXV_OK) extra_.push_back(fourcc);
        XImage* image = nullptr;
        EXPECT_EQ(ZelDxv_CreateXImage(&image, fourcc, DXV_INTERFACE_VERSION), DXV_OK);
        if (image == nullptr) return nullptr;
        // Recorded before the start, so TearDown destroys the image even if a later step fails.
        images_.push_back(image);
        EXPECT_EQ(ZelDxv_StartXImage(image, nullptr, &format), DXV_OK);
        EXPECT_EQ(ZelDxv_SetXImageOutputFormat(image, type), DXV_OK);
        return image;
    }

    // The address is that of the first picture row, which is not the lowest address when the pitch
    // is negative. The pixel memory stays with the test.
    VScreen* screen(uint8_t* address, int32_t w, int32_t h, int32_t pitch)
    {
        VScreen* s = nullptr;
        EXPECT_EQ(ZelDxv_CreateVScreen(&s, address, w, h, pitch, DXV_INTERFACE_VERSION), DXV_OK);
        screens_.push_back(s);
        return s;
    }

    // For tests that look at the messages sent on closing. The image leaves images_ first, so
    // TearDown does not destroy it a second time.
    void destroy(XImage* image)
    {
        for (auto it = images_.begin(); it != images_.end(); ++it)
            if (*it == image) {
                images_.erase(it);
                break;
            }
        EXPECT_EQ(ZelDxv_DestroyXImage(image), DXV_OK);
    }

    // Returns the raw decode result: 0 for success, -1 for a failed frame or a DXV error code. The
    // codec may be handed the frame's own address, so the frame must live until the call returns.
    int decode(XImage* image, const std::vector<uint8_t>& frame, VScreen* output)
    {
        EXPECT_EQ(ZelDxv_AlterXImageData(image, frame.data(), (uint32_t)frame.size()), DXV_OK);
        return ZelDxv_dxImage(image, output);
    }

    std::vector<std::unique_ptr<ScriptedVfwCodec>> codecs_;
    std::vector<XImage*> images_;
    std::vector<VScreen*> screens_;
    std::vector<uint32_t> extra_;
};

TEST_F(VfwTest, RegistersOncePerHandlerCodeAndKeepsBuiltInDecoders)
{
    // Static, so the lambda can return its address without a capture; a capturing lambda would not
    // convert to a plain function pointer.
    static int builtin_private;
    DxvCreateFn builtin = [](XImage*) -> void* { return &builtin_private; };
    ASSERT_EQ(ZelDxv_RegisterDecoder(builtin, nullptr, DXV_FOURCC('M', 'Q', '6', '0'),
                                     DXV_INTERFACE_VERSION),
              DXV_OK);
    codec(SCR1, {STRM});
    codec(scr1, {STRM}); // the same code in other letters
    codec(DXV_FOURCC('m', 'q', '6', '0'), {STRM});
    // Has a handler code of its own, so only its codec type can keep it out of the registry.
    ScriptedVfwCodec other_type;
    other_type.type = VFW_FOURCC('a', 'u', 'd', 'c');
    other_type.handler = VFW_FOURCC('A', 'U', 'D', '1');
    ASSERT_GT(other_type.install(), 0);

    EXPECT_EQ(vfwdxv_register_all(), 0);
    DxvDecoderEntry* node = nullptr;
    ASSERT_EQ(ZelDxv_FindDecoder(DXV_FOURCC('M', 'Q', '6', '0'), &node), DXV_OK);
    EXPECT_EQ(node->create, builtin);
    // Three video codecs leave a single new entry: scr1 falls together with SCR1, and mq60 gives
    // way to the built-in MQ60.
    ASSERT_NE(node->next, nullptr);
    EXPECT_EQ(node->next->fourcc, SCR1);
    EXPECT_EQ(node->next->create, vfwdxv_create);
    EXPECT_EQ(node->next->next, nullptr); // once, and nothing for the other codec type

    // The built-in decoder leaves first, as the player unregisters in registration order.
    EXPECT_EQ(ZelDxv_UnregisterDecoder(DXV_FOURCC('M', 'Q', '6', '0'), DXV_INTERFACE_VERSION),
              DXV_OK);
    // The installed mq60 codec now has no registry entry under its code, and the walk must still
    // report success.
    EXPECT_EQ(vfwdxv_unregister_all(), 0);
    EXPECT_EQ(ZelDxv_FindDecoder(SCR1, nullptr), DXV_ERR_NOT_REGISTERED);
}

TEST_F(VfwTest, ListQueryNeedsExactlyCountPlusOneSlots)
{
    ScriptedVfwCodec* c = codec(SCR1, {STRM});
    // Listed in a different order from the one expected below, so that a copy of the codec's own
    // order would fail.
    c->outputs = {{ZELDXV_YUY2, 16}, {BI_RGB, 24}, {ZELDXV_YV12, 12}};
    DxvInputFormat format{STRM, 64, 48, 24};
    uint32_t size = 0;
    ASSERT_EQ(vfwdxv_query_outputs(&format, nullptr, &size), DXV_OK);
    // Sizes are in bytes: three formats and the terminator make 4 x 4 = 16.
    EXPECT_EQ(size, 16u);
    // Runs across the limit in single bytes: 12 to 15 have no room for the terminator, and 17 to
    // 19 are accepted although they are not whole entries.
    for (uint32_t s = 12; s <= 19; s++) {
        SCOPED_TRACE(s);
        // Five entries are 20 bytes, more than the largest size tried. The 7s make sure that a
        // terminator found later was written by the call.
        uint32_t list[5] = {7, 7, 7, 7, 7};
        uint32_t given = s;
        int rc = vfwdxv_query_outputs(&format, list, &given);
        if (s >= 16) {
            EXPECT_EQ(rc, DXV_OK);
            // In table order, not the codec's.
            EXPECT_EQ(list[0], ZELDXV_YV12);
            EXPECT_EQ(list[1], ZELDXV_YUY2);
            EXPECT_EQ(list[2], ZELDXV_RGB888);
            EXPECT_EQ(list[3], ZELDXV_NULL);
        } else {
            EXPECT_EQ(rc, DXV_ERR_UNSUPPORTED);
            // A refused caller still gets an empty, terminated list.
            EXPECT_EQ(list[0], ZELDXV_NULL);
        }
    }
    // Every query offered a top-down picture of the stream's size, as the begin will.
    auto queries = c->of(ICM_DECOMPRESS_QUERY);
    ASSERT_FALSE(queries.empty());
    for (const auto& q : queries) {
        // Queries without an output header ask about the input only and have no picture size to
        // check.
        if (!q.has_out) continue;
        EXPECT_EQ(q.out.biWidth, 64);
        EXPECT_EQ(q.out.biHeight, -48);
        EXPECT_EQ(q.in.biHeight, 48);
        EXPECT_EQ(q.in.biCompression, STRM);
        EXPECT_EQ(q.in.biBitCount, 24);
    }
    EXPECT_EQ(vfwdxv_query_outputs(nullptr, nullptr, &size), DXV_ERR_UNSUPPORTED);
    EXPECT_EQ(vfwdxv_query_outputs(&format, nullptr, nullptr), DXV_ERR_UNSUPPORTED);
    DxvInputFormat unknown{VFW_FOURCC('N', 'O', 'N', 'E'), 64, 48, 24};
    EXPECT_EQ(vfwdxv_query_outputs(&unknown, nullptr, &size), DXV_ERR_UNSUPPORTED);
    // A stream that no codec takes must not leave an entry in the registry.
    EXPECT_EQ(vfwdxv_register_fourcc(&unknown), DXV_ERR_UNSUPPORTED);
    EXPECT_EQ(ZelDxv_FindDecoder(unknown.fourcc, nullptr), DXV_ERR_NOT_REGISTERED);
}

TEST_F(VfwTest, OnDemandRegistrationServesTheStreamThroughTheRegistry)
{
    ScriptedVfwCodec* c = codec(SCR1, {STRM});
    c->outputs = {{BI_RGB, 32}};
    DxvInputFormat format{STRM, 8, 4, 24};
    ASSERT_EQ(vfwdxv_register_fourcc(&format), DXV_OK);
    // Registered without open_stream, so the test itself has to note the code for TearDown.
    extra_.push_back(STRM);
    uint32_t size = 0;
    ASSERT_EQ(ZelDxv_GetSupportedOutputListPtr(&format, nullptr, &size, DXV_INTERFACE_VERSION),
              DXV_OK);
    // One format and the terminator, 2 x 4 bytes, this time asked through the registry.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(vfwdxv_register_fourcc(&format), DXV_ERR_DUPLICATE);
    // The walk at player end leaves it registered; only handler codes are removed.
    EXPECT_EQ(vfwdxv_unregister_all(), 0);
    EXPECT_EQ(ZelDxv_FindDecoder(STRM, nullptr), DXV_OK);
}

TEST_F(VfwTest, ExtendedPathDecodesDirectlyIntoTheOutput)
{
    ScriptedVfwCodec* c = codec(SCR1, {STRM});
    XImage* image = open_stream(STRM, 8, 4, ZELDXV_RGB8888);
    ASSERT_NE(image, nullptr);
    const int32_t pitch = 40; // wider than the 32 bytes of a row
    // The picture takes 4 x 40 = 160 bytes; the 16 after it are a guard that must keep 0xEE.
    std::vector<uint8_t> pixels(pitch * 4 + 16, 0xEE);
    VScreen* out = screen(pixels.data(), 8, 4, pitch);
    std::vector<uint8_t> frame = {3, 1, 4, 1, 5};
    ASSERT_EQ(decode(image, frame, out), 0);

    // No end message yet: the session stays open between frames and is ended when the image is
    // destroyed.
    EXPECT_EQ(c->kinds(), (std::vector<uint32_t>{ICM_DECOMPRESSEX_BEGIN, ICM_DECOMPRESSEX}));
    auto begin = c->of(ICM_DECOMPRESSEX_BEGIN)[0];
    EXPECT_EQ(begin.record_size, sizeof(ICDECOMPRESSEX));
    EXPECT_EQ(begin.src, nullptr);
    EXPECT_EQ(begin.dst, nullptr);
    // Begin names the picture width of 8, while the decode below names the width of a whole row in
    // memory.
    EXPECT_EQ(begin.dx_dst, 8);
    EXPECT_EQ(begin.dy_dst, 4);
    EXPECT_EQ(begin.out.biHeight, -4);
    EXPECT_EQ(begin.out.biBitCount, 32);
    EXPECT_EQ(begin.out.biCompression, (uint32_t)BI_RGB);
    auto dec = c->of(ICM_DECOMPRESSEX)[0];
    EXPECT_EQ(dec.flags, 0u);
    EXPECT_EQ(dec.src, frame.data());
    EXPECT_EQ(dec.dst, pixels.data());
    EXPECT_EQ(dec.in.biSizeImage, 5u);
    // At 4 bytes a pixel, a pitch of 40 becomes a width of 10, so the codec's consecutive rows
    // land on the screen's rows without a copy.
    EXPECT_EQ(dec.out.biWidth, pitch / 4); // rows of exactly the pitch
    EXPECT_EQ(dec.out.biSizeImage, (uint32_t)(4 * pitch));
    EXPECT_EQ(dec.dx_dst, pitch / 4);
    EXPECT_EQ(dec.dy_dst, 4);
    EXPECT_EQ(dec.dx_src, 8);
    EXPECT_EQ(dec.dy_src, 4);
    // The 8 padding bytes of each row are written too, as they belong to the 10-pixel rows the
    // codec was given.
    for (size_t k = 0; k < pixels.size(); k++)
        EXPECT_EQ(pixels[k], k < 4u * pitch ? scripted_vfw_byte(3, (uint32_t)k) : 0xEE) << k;

    destroy(image);
    EXPECT_EQ(c->log.back().msg, (uint32_t)ICM_DRV_CLOSE);
    EXPECT_EQ(c->of(ICM_DECOMPRESSEX_END).size(), 1u);
}

TEST_F(VfwTest, CodecWithoutExtendedMessagesDecodesTheFirstFrameOnThePlainPath)
{
    ScriptedVfwCodec* c = codec(SCR1, {STRM});
    // The extended begin is now answered with ICERR_UNSUPPORTED, and the adapter has to switch
    // paths within the same decode call.
    c->knows_extended = false;
    XImage* image = open_stream(STRM, 4, 2, ZELDXV_YUY2);
    std::vector<uint8_t> pixels(16, 0);
    VScreen* out = screen(pixels.data(), 4, 2, 8);
    ASSERT_EQ(decode(image, {9}, out), 0);
    EXPECT_EQ(c->kinds(), (std::vector<uint32_t>{ICM_DECOMPRESSEX_BEGIN, ICM_DECOMPRESS_BEGIN,
                                                 ICM_DECOMPRESS}));
    // Byte 15 is the last of 2 rows x 8 bytes, so the plain path filled the whole picture.
    EXPECT_EQ(pixels[15], scripted_vfw_byte(9, 15));
    auto begin = c->of(ICM_DECOMPRESS_BEGIN)[0];
    EXPECT_EQ(begin.out.biCompression, ZELDXV_YUY2);
    EXPECT_EQ(begin.out.biHeight, -2);
    ASSERT_EQ(decode(image, {10}, out), 0);
    EXPECT_EQ(c->kinds().size(), 4u); // for good: one plain decode, no begin
    EXPECT_EQ(c->log.back().msg, (uint32_t)ICM_DECOMPRESS);
    destroy(image);
    auto kinds = c->kinds();
    // The end message has to match the begin that succeeded, here the plain one.
    EXPECT_EQ(kinds.back(), (uint32_t)ICM_DECOMPRESS_END);
}

// Only the all-lower and all-upper spellings take the detour through a buffer; mixed case decodes
// straight to the screen. The pixels must be the same both ways.
TEST_F(VfwTest, TemporaryBufferOnlyForTheTwoSpellingsOfOneFormat)
{
    const struct {
        uint32_t fourcc;
        bool temp;
    } cases[] = {
        {VFW_FOURCC('c', 'v', 'i', 'd'), true},
        {VFW_FOURCC('C', 'V', 'I', 'D'), true},
        {VFW_FOURCC('C', 'v', 'i', 'd'), false},
        {VFW_FOURCC('c', 'V', 'I', 'D'), false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << t.fourcc);
        ScriptedVfwCodec* c = codec(VFW_FOURCC('X', 'X', 'X', 'X'), {t.fourcc});
        XImage* image = open_stream(t.fourcc, 4, 4, ZELDXV_RGB565);
        std::vector<uint8_t> pixels(32, 0);
        VScreen* out = screen(pixels.data(), 4, 4, 8);
        ASSERT_EQ(decode(image, {0x40}, out), 0);
        auto dec = c->of(ICM_DECOMPRESSEX)[0];
        if (t.temp)
            EXPECT_NE(dec.dst, pixels.data());
        else
            EXPECT_EQ(dec.dst, pixels.data());
        for (uint32_t k = 0; k < 32; k++) EXPECT_EQ(pixels[k], scripted_vfw_byte(0x40, k));
        destroy(image);
        // Each round installs a codec with the same handler code, so the old one must go, or the
        // next round could open a codec that takes another FourCC. The image is destroyed first to
        // close its handle.
        win_vfw_remove_all_codecs();
    }
}

TEST_F(VfwTest, DecodingWithoutAScreenHurriesAndWritesNothing)
{
    ScriptedVfwCodec* c = codec(SCR1, {STRM});
    XImage* image = open_stream(STRM, 4, 2, ZELDXV_RGB888);
    ASSERT_EQ(decode(image, {1, 2}, nullptr), 0);
    auto dec = c->of(ICM_DECOMPRESSEX)[0];
    EXPECT_EQ(dec.flags, ICDECOMPRESS_HURRYUP);
    EXPECT_EQ(dec.dst, nullptr);
    EXPECT_EQ(c->of(ICM_DECOMPRESSEX_BEGIN)[0].flags, ICDECOMPRESS_HURRYUP);
    // Rows of packed pixels until a screen says otherwise.
    EXPECT_EQ(dec.out.biWidth, 4);
    // 4 pixels x 3 bytes make rows of 12, and 2 rows make 24.
    EXPECT_EQ(dec.out.biSizeImage, 24u);

    // A later screen with the same packed rows is written directly, another pitch by copy.
    std::vector<uint8_t> packed(24, 0);
    // A pitch of 12 equals the packed row, so no copy is needed.
    ASSERT_EQ(decode(image, {5}, screen(packed.data(), 4, 2, 12)), 0);
    EXPECT_EQ(c->of(ICM_DECOMPRESSEX).back().dst, packed.data());
    std::vector<uint8_t> wide(2 * 20, 0xEE);
    ASSERT_EQ(decode(image, {6}, screen(wide.data(), 4, 2, 20)), 0);
    // Row r starts at 20r on the screen but at 12r in the codec's output: byte 0 of row 1 is codec
    // byte 12, or 6 + 12 x 7 = 90. The last 8 bytes of each row stay 0xEE.
    for (int r = 0; r < 2; r++)
        for (int k = 0; k < 20; k++)
            EXPECT_EQ(wide[r * 20 + k], k < 12 ? scripted_vfw_byte(6, r * 12 + k) : 0xEE)
                << r << "," << k;
}

TEST_F(VfwTest, BottomUpScreenGetsAPositiveSizeAndRowsInItsOrder)
{
    ScriptedVfwCodec* c = codec(SCR1, {STRM, VFW_FOURCC('c', 'v', 'i', 'd')});
    for (uint32_t fourcc : {STRM, (uint32_t)VFW_FOURCC('c', 'v', 'i', 'd')}) {
        SCOPED_TRACE(fourcc == STRM ? "direct" : "temporary");
        // Both rounds share one codec, so without this the first logged decode would be the
        // earlier round's.
        c->log.clear();
        const int32_t rows = 3, row_bytes = 12;
        XImage* image = open_stream(fourcc, 4, rows, ZELDXV_RGB888);
        std::vector<uint8_t> pixels(rows * row_bytes, 0xEE);
        // Row r lives at address + r x pitch: the first row is the last in memory.
        uint8_t* top = pixels.data() + (rows - 1) * row_bytes;
        ASSERT_EQ(decode(image, {0x20}, screen(top, 4, rows, -row_bytes)), 0);
        auto dec = c->of(ICM_DECOMPRESSEX)[0];
        // The size uses the pitch without its sign: 3 x 12 = 36.
        EXPECT_EQ(dec.out.biSizeImage, (uint32_t)(rows * row_bytes));
        EXPECT_EQ(dec.out.biWidth, 4);
        EXPECT_EQ(dec.out.biHeight, -rows);
        // The scripted codec writes its rows forward in memory, so finding row 1 at 12 bytes below
        // the top row means the rows were placed one by one.
        for (int r = 0; r < rows; r++)
            for (int k = 0; k < row_bytes; k++)
                EXPECT_EQ(top[-r * row_bytes + k], scripted_vfw_byte(0x20, r * row_bytes + k))
                    << r << "," << k;
        destroy(image);
    }
}

TEST_F(VfwTest, PlanarOutputThroughTheTemporaryBufferKeepsItsChroma)
{
    ScriptedVfwCodec* c = codec(SCR1, {VFW_FOURCC('c', 'v', 'i', 'd')});
    XImage* image = open_stream(VFW_FOURCC('c', 'v', 'i', 'd'), 8, 4, ZELDXV_YV12);
    // 32 bytes of luma and two 4 x 2 chroma planes, 48 in all.
    const size_t size = 8 * 4 + 2 * (2 * 4);
    std::vector<uint8_t> pixels(size, 0xEE);
    ASSERT_EQ(decode(image, {0x11}, screen(pixels.data(), 8, 4, 8)), 0);
    auto dec = c->of(ICM_DECOMPRESSEX)[0];
    EXPECT_EQ(dec.out.biSizeImage, size);
    EXPECT_EQ(dec.out.biPlanes, 3);
    // A copy of just the 4 luma rows would leave the last 16 bytes at 0xEE.
    for (uint32_t k = 0; k < size; k++) EXPECT_EQ(pixels[k], scripted_vfw_byte(0x11, k)) << k;
}

TEST_F(VfwTest, FailuresGiveTheirCodesAndLeaveTheInstanceUsable)
{
    ScriptedVfwCodec* c = codec(SCR1, {STRM});
    DxvInputFormat format{STRM, 4, 2, 24};
    ASSERT_EQ(vfwdxv_register_fourcc(&format), DXV_OK);
    extra_.push_back(STRM);
    XImage* image = nullptr;
    ASSERT_EQ(ZelDxv_CreateXImage(&image, STRM, DXV_INTERFACE_VERSION), DXV_OK);
    images_.push_back(image);
    // Both output calls come before the start and are refused; they must not spoil the start that
    // follows.
    EXPECT_EQ(ZelDxv_SetXImageOutputFormat(image, ZELDXV_RGB555), DXV_ERR_UNSUPPORTED);
    EXPECT_EQ(ZelDxv_SetXImageOutputFormat(image, ZELDXV_NULL), DXV_ERR_UNSUPPORTED);
    DxvInputFormat other{VFW_FOURCC('O', 'T', 'H', 'R'), 4, 2, 24};
    // This failed start leaves the image in a state where a start with the right format still
    // works.
    EXPECT_EQ(ZelDxv_StartXImage(image, nullptr, &other), DXV_ERR_DECODER); // nobody takes it
    ASSERT_EQ(ZelDxv_StartXImage(image, nullptr, &format), DXV_OK);
    ASSERT_EQ(ZelDxv_SetXImageOutputFormat(image, ZELDXV_UYVY), DXV_OK);
    uint32_t type = 0;
    XImageState* state = image->state;
    ASSERT_EQ(state->get_output_format(image, &type), 0);
    EXPECT_EQ(type, ZELDXV_UYVY);

    std::vector<uint8_t> pixels(16, 0);
    VScreen* out = screen(pixels.data(), 4, 2, 8);
    // begin_answer covers the extended and the plain begin, so falling back to the other path
    // cannot rescue the frame.
    c->begin_answer = ICERR_BADFORMAT;
    EXPECT_EQ(decode(image, {1}, out), DXV_ERR_DECODER);
    c->begin_answer = ICERR_OK;
    c->decode_answer = ICERR_INTERNAL;
    EXPECT_EQ(decode(image, {1}, out), -1); // begin tried again, then the frame failed
    EXPECT_EQ(c->of(ICM_DECOMPRESSEX_BEGIN).size(), 2u);
    c->decode_answer = ICERR_OK;
    EXPECT_EQ(decode(image, {2}, out), 0);
    // Still two: a failed begin is tried again with the next frame, but a failed frame does not
    // cause another begin.
    EXPECT_EQ(c->of(ICM_DECOMPRESSEX_BEGIN).size(), 2u);
    EXPECT_EQ(pixels[0], scripted_vfw_byte(2, 0));
}

TEST_F(VfwTest, MissingTemporaryBufferFailsTheFrameNotTheProcess)
{
    codec(SCR1, {VFW_FOURCC('c', 'v', 'i', 'd')});
    XImage* image = open_stream(VFW_FOURCC('c', 'v', 'i', 'd'), 4, 2, ZELDXV_RGB565);
    std::vector<uint8_t> pixels(16, 0xEE);
    VScreen* out = screen(pixels.data(), 4, 2, 8);
    // Makes the next allocation fail, which is the one for the temporary buffer; passing 0 further
    // down turns this off again.
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    EXPECT_EQ(decode(image, {1}, out), DXV_ERR_NO_MEMORY);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    // The failure lasts: with memory available again the next frame still fails, now with -1, and
    // the screen stays untouched.
    EXPECT_EQ(decode(image, {1}, out), -1);
    for (uint8_t p : pixels) EXPECT_EQ(p, 0xEE);

    // A stream header whose picture no block can hold.
    XImage* huge = open_stream(VFW_FOURCC('c', 'v', 'i', 'd'), 100000, 100000, ZELDXV_RGB8888);
    EXPECT_EQ(decode(huge, {1}, nullptr), DXV_ERR_NO_MEMORY);

    DxvInputFormat format{VFW_FOURCC('c', 'v', 'i', 'd'), 4, 2, 24};
    XImage* other = nullptr;
    // The adapter's record, after the handle and its state.
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 3, nullptr);
    EXPECT_EQ(ZelDxv_CreateXImage(&other, format.fourcc, DXV_INTERFACE_VERSION), DXV_ERR_NO_MEMORY);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    // The handle stays null after the failure, so there is nothing to add to images_.
    EXPECT_EQ(other, nullptr);
}

TEST_F(VfwTest, HandlerOptionChoosesTheDecompressor)
{
    // Both codecs accept STRM, so the stream's FourCC alone does not decide between them.
    ScriptedVfwCodec* first = codec(SCR1, {STRM});
    ScriptedVfwCodec* second = codec(VFW_FOURCC('S', 'C', 'R', '2'), {STRM});
    DxvInputFormat format{STRM, 4, 2, 24};
    ASSERT_EQ(vfwdxv_register_fourcc(&format), DXV_OK);
    extra_.push_back(STRM);
    XImage* image = nullptr;
    ASSERT_EQ(ZelDxv_CreateXImage(&image, STRM, DXV_INTERFACE_VERSION), DXV_OK);
    images_.push_back(image);
    // Set before the start, where the decompressor is chosen. The lower-case code must find the
    // handler installed as SCR2.
    EXPECT_EQ(ZelDxv_SetXImageOption(image, DXV_OPT_VFW_HANDLER, VFW_FOURCC('s', 'c', 'r', '2')),
              DXV_OK);
    EXPECT_EQ(ZelDxv_SetXImageOption(image, DXV_OPT_PP_LEVEL, 5), DXV_OK); // ignored
    ASSERT_EQ(ZelDxv_StartXImage(image, nullptr, &format), DXV_OK);
    ASSERT_EQ(ZelDxv_SetXImageOutputFormat(image, ZELDXV_RGB565), DXV_OK);
    std::vector<uint8_t> pixels(16, 0);
    ASSERT_EQ(decode(image, {1}, screen(pixels.data(), 4, 2, 8)), 0);
    // Only decodes are counted, as the first codec may still have been asked about formats.
    EXPECT_TRUE(first->of(ICM_DECOMPRESSEX).empty());
    EXPECT_EQ(second->of(ICM_DECOMPRESSEX).size(), 1u);
}

} // namespace
