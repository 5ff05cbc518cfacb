#include "decoder_framework/dxv_interface.h"

#include <gtest/gtest.h>

#include "zel_util/zel_mem.h"

#include <string>
#include <vector>

namespace {

// MQ60, mq60 and Mq60 differ in case alone and must reach the same registry entry; MQ61 is a
// separate one.
const uint32_t MQ60 = DXV_FOURCC('M', 'Q', '6', '0');
const uint32_t MQ61 = DXV_FOURCC('M', 'Q', '6', '1');
const uint32_t mq60 = DXV_FOURCC('m', 'q', '6', '0');
const uint32_t Mq60 = DXV_FOURCC('M', 'q', '6', '0');

// What the test decoders were asked, shared by all of them.
struct DecoderLog {
    // Filled by the create functions and by start, decompress and free; the option and
    // output-format callbacks do not add to it.
    std::vector<std::string> calls;
    // The answers are read at the moment a callback runs, so a test may change them on a live
    // image.
    int start_answer = DXV_OK;
    int option_answer = DXV_OK;
    int format_answer = DXV_OK;
    // These flags are read by create_a and so take effect when an image is created, not when the
    // decoder is registered.
    bool create_fails = false;
    bool install_start = true;
    bool install_decompress = true;
    bool install_option = true;
    bool install_format = true;
    uint32_t last_option = 0, last_value = 0;
    VScreen* last_output = nullptr;
};
DecoderLog g_log;
int g_private; // the test decoders' private record

int test_start(XImage*)
{
    g_log.calls.push_back("start");
    return g_log.start_answer;
}
// "free?" in the log means the image no longer held the private pointer that create_a returned.
// The -77 must not reach the caller, since destroy is expected to answer DXV_OK.
int test_free(XImage* image)
{
    g_log.calls.push_back(ZelDxv_GetXImagePrivate(image) == &g_private ? "free" : "free?");
    return -77;
}
int test_decompress(XImage*, VScreen* output)
{
    g_log.calls.push_back("decompress");
    g_log.last_output = output;
    return DXV_OK;
}
// Keeps the arguments in place of a log entry, so call lists compared elsewhere are not affected
// by options.
int test_option(XImage*, uint32_t option, uint32_t value)
{
    g_log.last_option = option;
    g_log.last_value = value;
    return g_log.option_answer;
}
int test_set_format(XImage*, DxvSurfaceType)
{
    return g_log.format_answer;
}

// When told to fail it returns null before attaching anything. The free callback is the one
// attached without a flag.
void* create_a(XImage* image)
{
    g_log.calls.push_back("create_a");
    if (g_log.create_fails) return nullptr;
    if (g_log.install_start) ZelDxv_SetStartCallback(image, test_start);
    ZelDxv_SetFreeCallback(image, test_free);
    if (g_log.install_decompress) ZelDxv_SetDecompressCallback(image, test_decompress);
    if (g_log.install_option) ZelDxv_SetOptionCallback(image, test_option);
    // The first of the two output-format callbacks stays null; the tests exercise the second
    // alone.
    if (g_log.install_format) ZelDxv_SetOutputFormatCallbacks(image, nullptr, test_set_format);
    return &g_private;
}
// Leaves the image without callbacks; tests use it as the second, distinguishable decoder.
void* create_b(XImage*)
{
    g_log.calls.push_back("create_b");
    return &g_private;
}

// Follows the two-step query: a null list asks for the size in bytes, a real list gets filled. It
// announces 12 bytes, three entries of 4, but writes two, so the third keeps whatever the caller
// put there.
int query_two(const DxvInputFormat*, uint32_t* list, uint32_t* size)
{
    if (list == nullptr) {
        *size = 12;
        return DXV_OK;
    }
    list[0] = ZELDXV_YV12;
    list[1] = ZELDXV_RGB565;
    return DXV_OK;
}

// Renews the log before each test and clears the registry after it, working from the list of
// FourCCs that reg accepted.
class DxvTest : public ::testing::Test {
protected:
    void SetUp() override { g_log = DecoderLog(); }
    // Answers to the unregister calls are ignored, because a test may have removed an entry itself
    // or listed one twice by registering it again. The second loop is the real check.
    void TearDown() override
    {
        for (uint32_t f : registered_) ZelDxv_UnregisterDecoder(f, DXV_INTERFACE_VERSION);
        DxvDecoderEntry* head = nullptr;
        // Every test leaves the registry empty for the next.
        for (uint32_t f : registered_) EXPECT_NE(ZelDxv_FindDecoder(f, &head), DXV_OK);
    }
    // Refused registrations are not noted, so a duplicate leaves the clean-up list as it was.
    int reg(DxvCreateFn create, uint32_t fourcc, DxvQueryOutputsFn query = nullptr)
    {
        int rc = ZelDxv_RegisterDecoder(create, query, fourcc, DXV_INTERFACE_VERSION);
        if (rc == DXV_OK) registered_.push_back(fourcc);
        return rc;
    }
    // MQ60 must be registered and the start callback installed beforehand. The image belongs to
    // the caller, who destroys it.
    XImage* started_image()
    {
        XImage* image = nullptr;
        EXPECT_EQ(ZelDxv_CreateXImage(&image, MQ60, DXV_INTERFACE_VERSION), DXV_OK);
        DxvInputFormat format{MQ60, 176, 144, 24};
        EXPECT_EQ(ZelDxv_StartXImage(image, nullptr, &format), DXV_OK);
        return image;
    }
    std::vector<uint32_t> registered_;
};

// The chosen bytes sit at the edges of the range: 0x60 and 0x7B lie just outside 'a' (0x61) and
// 'z' (0x7A), and '@' and '[' just outside 'A' and 'Z'. A limit wrong by one would change one of
// them.
TEST(DxvFourcc, UpperCasesOnlyLettersByteByByte)
{
    EXPECT_EQ(ZelDxv_UpperFourcc(mq60), MQ60);
    EXPECT_EQ(ZelDxv_UpperFourcc(DXV_FOURCC('c', 'v', 'i', 'd')), DXV_FOURCC('C', 'V', 'I', 'D'));
    // Bytes outside a-z, the high ones included, stay as they are.
    EXPECT_EQ(ZelDxv_UpperFourcc(0xE0FF7B60u), 0xE0FF7B60u);
    EXPECT_EQ(ZelDxv_UpperFourcc(DXV_FOURCC('z', '@', '[', 'a')), DXV_FOURCC('Z', '@', '[', 'A'));
}

TEST_F(DxvTest, RegistrationOrderIsSearchOrderAndDuplicatesAreRefusedInAnyCase)
{
    ASSERT_EQ(reg(create_a, MQ60), DXV_OK);
    ASSERT_EQ(reg(create_b, MQ61), DXV_OK);
    EXPECT_EQ(reg(create_b, mq60), DXV_ERR_DUPLICATE);                           // the head
    EXPECT_EQ(reg(create_a, DXV_FOURCC('m', 'Q', '6', '1')), DXV_ERR_DUPLICATE); // a later node

    DxvDecoderEntry* node = nullptr;
    ASSERT_EQ(ZelDxv_FindDecoder(Mq60, &node), DXV_OK);
    // Finding create_a here also shows that the refused registrations did not replace the first
    // one.
    EXPECT_EQ(node->create, create_a);
    EXPECT_EQ(node->fourcc, MQ60);
    ASSERT_NE(node->next, nullptr);
    EXPECT_EQ(node->next->fourcc, MQ61);

    XImage* image = nullptr;
    ASSERT_EQ(ZelDxv_CreateXImage(&image, Mq60, DXV_INTERFACE_VERSION), DXV_OK);
    // No "start" appears, since creating an image does not start its decoder.
    EXPECT_EQ(g_log.calls, std::vector<std::string>{"create_a"});
    EXPECT_EQ(image->state->fourcc, MQ60);
    EXPECT_EQ(ZelDxv_DestroyXImage(image), DXV_OK);

    // Removing the head makes its successor the head; a later registration goes to the tail.
    EXPECT_EQ(ZelDxv_UnregisterDecoder(mq60, DXV_INTERFACE_VERSION), DXV_OK);
    // The entry was removed under the spelling mq60, and asking for MQ60 finds nothing: both name
    // the same entry.
    EXPECT_EQ(ZelDxv_UnregisterDecoder(MQ60, DXV_INTERFACE_VERSION), DXV_ERR_NOT_REGISTERED);
    // The list is now MQ61 followed by MQ60, so the entry that was once first is found behind its
    // former successor.
    ASSERT_EQ(reg(create_a, MQ60), DXV_OK);
    ASSERT_EQ(ZelDxv_FindDecoder(MQ61, &node), DXV_OK);
    ASSERT_NE(node->next, nullptr);
    EXPECT_EQ(node->next->fourcc, MQ60);
    // The out pointer may be null when the answer alone is wanted.
    EXPECT_EQ(ZelDxv_FindDecoder(DXV_FOURCC('X', 'X', 'X', 'X'), nullptr), DXV_ERR_NOT_REGISTERED);
}

// Runs each operation with good and bad interface words. Accepted rounds clean up after
// themselves, so every round begins with an empty registry.
TEST_F(DxvTest, InterfaceWordIsCheckedFirstByEveryOperationThatTakesIt)
{
    struct Case {
        uint32_t word;
        bool accepted;
    };
    // The low byte is free and the upper three must match exactly: 0x060000FF shifted right by 8
    // is 0x060000 and passes, while 0x06000104 gives 0x060001 and fails. The last row differs from
    // an accepted word in its top bit alone.
    const Case cases[] = {
        {0x06000004u, true},  {0x06000000u, true},  {0x060000FFu, true},  {0x06000104u, false},
        {0x06010004u, false}, {0x07000004u, false}, {0x05000004u, false}, {0x86000004u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        int expected = c.accepted ? DXV_OK : DXV_ERR_VERSION;
        EXPECT_EQ(ZelDxv_RegisterDecoder(create_a, query_two, MQ60, c.word), expected);

        XImage* image = reinterpret_cast<XImage*>(0x1);
        // In a refused round nothing is registered, so getting DXV_ERR_VERSION instead of
        // DXV_ERR_NOT_REGISTERED proves that the word is checked before the lookup.
        int rc = ZelDxv_CreateXImage(&image, MQ60, c.word);
        EXPECT_EQ(rc, expected);
        if (c.accepted) {
            // The handle keeps the caller's exact word, low byte included, not the framework's own
            // constant.
            EXPECT_EQ(image->version, c.word);
            ZelDxv_DestroyXImage(image);
        } else {
            EXPECT_EQ(image, reinterpret_cast<XImage*>(0x1));
        }

        VScreen* screen = reinterpret_cast<VScreen*>(0x1);
        EXPECT_EQ(ZelDxv_CreateVScreen(&screen, nullptr, 16, 16, 32, c.word), expected);
        if (c.accepted) {
            EXPECT_EQ(screen->version, c.word);
            ZelDxv_DestroyVScreen(screen);
        }

        DxvInputFormat format{MQ60, 16, 16, 24};
        uint32_t size = 0;
        EXPECT_EQ(ZelDxv_GetSupportedOutputListPtr(&format, nullptr, &size, c.word), expected);
        // Removing the entry each round is needed, or the next accepted word would run into a
        // duplicate.
        EXPECT_EQ(ZelDxv_UnregisterDecoder(MQ60, c.word), c.accepted ? DXV_OK : DXV_ERR_VERSION);
    }
    EXPECT_EQ(ZelDxv_FindDecoder(MQ60, nullptr), DXV_ERR_NOT_REGISTERED);
}

// An unknown FourCC leaves the out pointer alone whether or not the registry is empty. It becomes
// null when the decoder's create function fails. The audio interface differs here: it also writes
// null for an unknown tag in a filled registry.
TEST_F(DxvTest, FailedCreationLeavesOutAsTheCaseSays)
{
    XImage* sentinel = reinterpret_cast<XImage*>(0x1234);
    XImage* image = sentinel;
    EXPECT_EQ(ZelDxv_CreateXImage(&image, MQ60, DXV_INTERFACE_VERSION), DXV_ERR_NOT_REGISTERED);
    EXPECT_EQ(image, sentinel); // empty registry

    ASSERT_EQ(reg(create_a, MQ60), DXV_OK);
    EXPECT_EQ(ZelDxv_CreateXImage(&image, MQ61, DXV_INTERFACE_VERSION), DXV_ERR_NOT_REGISTERED);
    EXPECT_EQ(image, sentinel); // unknown FourCC: nothing made

    g_log.create_fails = true;
    EXPECT_EQ(ZelDxv_CreateXImage(&image, MQ60, DXV_INTERFACE_VERSION), DXV_ERR_NO_MEMORY);
    EXPECT_EQ(image, nullptr);
}

// Makes one chosen allocation fail at a time, then switches the failure off with 0 and checks that
// no entry or handle remains.
TEST_F(DxvTest, AllocationFailuresLeaveNothingBehind)
{
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    EXPECT_EQ(reg(create_a, MQ60), DXV_ERR_NO_MEMORY);
    EXPECT_EQ(ZelDxv_FindDecoder(MQ60, nullptr), DXV_ERR_NOT_REGISTERED);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    ASSERT_EQ(reg(create_a, MQ60), DXV_OK);
    // Now the registry already has an entry, so the failure strikes while a node is being added
    // behind another.
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    EXPECT_EQ(reg(create_b, MQ61), DXV_ERR_NO_MEMORY); // appending fails alike
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    EXPECT_EQ(ZelDxv_FindDecoder(MQ61, nullptr), DXV_ERR_NOT_REGISTERED);

    for (uint32_t nth : {1u, 2u}) { // the handle, then the state record
        SCOPED_TRACE(nth);
        XImage* image = reinterpret_cast<XImage*>(0x1);
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, nth, nullptr);
        EXPECT_EQ(ZelDxv_CreateXImage(&image, MQ60, DXV_INTERFACE_VERSION), DXV_ERR_NO_MEMORY);
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        EXPECT_EQ(image, nullptr);
    }
    // create_a logs itself first thing, so an empty log means both allocations come before the
    // decoder's create function is called.
    EXPECT_TRUE(g_log.calls.empty()); // the decoder was never asked

    VScreen* screen = reinterpret_cast<VScreen*>(0x1);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    EXPECT_EQ(ZelDxv_CreateVScreen(&screen, nullptr, 4, 4, 4, DXV_INTERFACE_VERSION),
              DXV_ERR_NO_MEMORY);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    // A failed screen leaves the out pointer untouched, unlike a failed image, which sets it to
    // null.
    EXPECT_EQ(screen, reinterpret_cast<VScreen*>(0x1));
}

// One image goes through never started, failed start and good start, with a decode tried at each
// stage; the call list at the end confirms which attempts reached the decoder.
TEST_F(DxvTest, DecodingNeedsASuccessfulStart)
{
    ASSERT_EQ(reg(create_a, MQ60), DXV_OK);
    XImage* image = nullptr;
    ASSERT_EQ(ZelDxv_CreateXImage(&image, MQ60, DXV_INTERFACE_VERSION), DXV_OK);
    // Starting at -1 shows that the zeros are really written for an image without a format.
    int32_t w = -1, h = -1, x = -1, y = -1;
    EXPECT_EQ(ZelDxv_GetXImageInfo(image, &x, &y, &w, &h), DXV_OK);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(ZelDxv_dxImage(image, nullptr), DXV_ERR_NOT_READY);

    g_log.start_answer = DXV_ERR_DECODER;
    DxvInputFormat format{MQ60, 320, 240, 12};
    static const uint8_t frame[] = {1, 2, 3};
    // The decoder's code is passed on and the image stays unstarted, so the next decode is refused
    // as before.
    EXPECT_EQ(ZelDxv_StartXImage(image, frame, &format), DXV_ERR_DECODER);
    EXPECT_EQ(ZelDxv_dxImage(image, nullptr), DXV_ERR_NOT_READY);
    // The format and data were stored before the callback ran.
    EXPECT_EQ(ZelDxv_GetXImageFormat(image)->width, 320);
    EXPECT_EQ(ZelDxv_GetXImageData(image), frame);

    g_log.start_answer = DXV_OK;
    // A null format keeps the stored one, so a restart needs no second description of the stream.
    EXPECT_EQ(ZelDxv_StartXImage(image, nullptr, nullptr), DXV_OK);
    EXPECT_EQ(ZelDxv_GetXImageFormat(image)->height, 240); // kept without a new format
    // New data can be supplied without another start. The image keeps the pointer itself, so the
    // bytes must stay in place until they are decoded.
    EXPECT_EQ(ZelDxv_AlterXImageData(image, frame, 3), DXV_OK);
    EXPECT_EQ(ZelDxv_GetXImageData(image), frame);
    EXPECT_EQ(ZelDxv_GetXImageDataLength(image), 3u);
    VScreen* screen = nullptr;
    ASSERT_EQ(ZelDxv_CreateVScreen(&screen, nullptr, 320, 240, 640, DXV_INTERFACE_VERSION), DXV_OK);
    EXPECT_EQ(ZelDxv_dxImage(image, screen), DXV_OK);
    EXPECT_EQ(g_log.last_output, screen);
    EXPECT_EQ(ZelDxv_DestroyXImage(image), DXV_OK);
    // One "decompress" for three decode attempts: the two refused ones never reached the decoder.
    // Nor did replacing the data call it.
    EXPECT_EQ(g_log.calls,
              (std::vector<std::string>{"create_a", "start", "start", "decompress", "free"}));
    // The image does not own the screen it decoded into; the screen is still valid after the image
    // is gone and needs its own destroy.
    EXPECT_EQ(ZelDxv_DestroyVScreen(screen), DXV_OK);
}

TEST_F(DxvTest, MissingCallbacksGiveTheirOwnCodes)
{
    ASSERT_EQ(reg(create_a, MQ60), DXV_OK);
    // Set after registration but ahead of ZelDxv_CreateXImage, which is when create_a looks at
    // them.
    g_log.install_start = false;
    g_log.install_decompress = false;
    g_log.install_option = false;
    g_log.install_format = false;
    XImage* image = nullptr;
    ASSERT_EQ(ZelDxv_CreateXImage(&image, MQ60, DXV_INTERFACE_VERSION), DXV_OK);
    static const uint8_t frame[] = {9};
    DxvInputFormat format{MQ60, 8, 8, 24};
    EXPECT_EQ(ZelDxv_StartXImage(image, frame, &format), DXV_ERR_UNSUPPORTED);
    // Contrast with a start callback that fails, where format and data are stored: with no
    // callback the refusal comes before anything is kept.
    EXPECT_EQ(ZelDxv_GetXImageData(image), nullptr); // nothing stored
    EXPECT_EQ(ZelDxv_GetXImageFormat(image)->width, 0);
    // A missing option callback shares its code with a null handle, while the other two missing
    // callbacks report unsupported.
    EXPECT_EQ(ZelDxv_SetXImageOption(image, DXV_OPT_PP_LEVEL, 3), DXV_ERR_NULL);
    EXPECT_EQ(ZelDxv_SetXImageOutputFormat(image, ZELDXV_YV12), DXV_ERR_UNSUPPORTED);
    EXPECT_EQ(ZelDxv_DestroyXImage(image), DXV_OK);
}

TEST_F(DxvTest, OptionResultIsIgnoredAndOutputFormatResultPassedOn)
{
    ASSERT_EQ(reg(create_a, MQ60), DXV_OK);
    XImage* image = started_image();
    // The decoder answers -55, yet the caller gets DXV_OK; the recorded arguments are the proof
    // that the callback ran.
    g_log.option_answer = -55;
    EXPECT_EQ(ZelDxv_SetXImageOption(image, DXV_OPT_ADD_NOISE, 1), DXV_OK);
    EXPECT_EQ(g_log.last_option, (uint32_t)DXV_OPT_ADD_NOISE);
    EXPECT_EQ(g_log.last_value, 1u);
    g_log.format_answer = DXV_ERR_FORMAT;
    EXPECT_EQ(ZelDxv_SetXImageOutputFormat(image, ZELDXV_RGB555), DXV_ERR_FORMAT);
    ZelDxv_DestroyXImage(image);
}

// Each of the three defects has its own code, and the handles are built so that just one defect
// applies to each.
TEST_F(DxvTest, InstanceChecksRunHandleThenStateThenValidBit)
{
    XImageState invalid_state{};
    XImage no_state{DXV_INTERFACE_VERSION, nullptr, nullptr};
    XImage not_valid{DXV_INTERFACE_VERSION, &invalid_state, nullptr};
    // not_valid points at this record, so it now has callbacks and the started flag. The valid bit
    // is all it lacks, which leaves that as the sole reason for a refusal.
    invalid_state.start = test_start;
    invalid_state.decompress = test_decompress;
    invalid_state.run_flags = DXV_XIMAGE_STARTED;

    struct Op {
        const char* name;
        int (*call)(XImage*);
    };
    // Lambdas without captures convert to function pointers, giving calls with different arguments
    // one shape for the loop.
    const Op ops[] = {
        {"start", [](XImage* i) { return ZelDxv_StartXImage(i, nullptr, nullptr); }},
        {"alter", [](XImage* i) { return ZelDxv_AlterXImageData(i, nullptr, 0); }},
        {"option", [](XImage* i) { return ZelDxv_SetXImageOption(i, 0, 0); }},
        {"format", [](XImage* i) { return ZelDxv_SetXImageOutputFormat(i, ZELDXV_YV12); }},
        {"info",
         [](XImage* i) { return ZelDxv_GetXImageInfo(i, nullptr, nullptr, nullptr, nullptr); }},
        {"destroy", [](XImage* i) { return ZelDxv_DestroyXImage(i); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(nullptr), DXV_ERR_NULL);
        EXPECT_EQ(op.call(&no_state), DXV_ERR_NO_STATE);
        EXPECT_EQ(op.call(&not_valid), DXV_ERR_NOT_READY);
    }
    EXPECT_EQ(ZelDxv_dxImage(nullptr, nullptr), DXV_ERR_NULL);
    EXPECT_EQ(ZelDxv_dxImage(&no_state, nullptr), DXV_ERR_NO_STATE);
    EXPECT_EQ(ZelDxv_dxImage(&not_valid, nullptr), DXV_ERR_NOT_READY);
    // The callbacks in invalid_state would have logged themselves, so none of the refused calls
    // ran them.
    EXPECT_TRUE(g_log.calls.empty());
    // The accessors answer quietly for a NULL handle.
    EXPECT_EQ(ZelDxv_GetXImageData(nullptr), nullptr);
    EXPECT_EQ(ZelDxv_GetXImageDataLength(nullptr), 0u);
    EXPECT_EQ(ZelDxv_GetXImageFormat(nullptr), nullptr);
    EXPECT_EQ(ZelDxv_GetXImagePrivate(nullptr), nullptr);
}

// Tells the refusals apart: no matching decoder gives DXV_ERR_NOT_REGISTERED, while a null format
// or a decoder without a query function gives DXV_ERR_UNSUPPORTED.
TEST_F(DxvTest, SupportedOutputQueryChecksInOrderThenAsksTheDecoder)
{
    DxvInputFormat format{MQ60, 16, 16, 24};
    uint32_t size = 0;
    EXPECT_EQ(ZelDxv_GetSupportedOutputListPtr(&format, nullptr, &size, DXV_INTERFACE_VERSION),
              DXV_ERR_NOT_REGISTERED); // empty registry
    ASSERT_EQ(reg(create_a, MQ60, query_two), DXV_OK);
    ASSERT_EQ(reg(create_b, MQ61, nullptr), DXV_OK);
    EXPECT_EQ(ZelDxv_GetSupportedOutputListPtr(nullptr, nullptr, &size, DXV_INTERFACE_VERSION),
              DXV_ERR_UNSUPPORTED);
    DxvInputFormat unknown{DXV_FOURCC('Q', 'Q', 'Q', 'Q'), 16, 16, 24};
    EXPECT_EQ(ZelDxv_GetSupportedOutputListPtr(&unknown, nullptr, &size, DXV_INTERFACE_VERSION),
              DXV_ERR_NOT_REGISTERED);
    DxvInputFormat no_query{MQ61, 16, 16, 24};
    EXPECT_EQ(ZelDxv_GetSupportedOutputListPtr(&no_query, nullptr, &size, DXV_INTERFACE_VERSION),
              DXV_ERR_UNSUPPORTED);

    // The FourCC inside a format is matched in any case too, not just the one passed when creating
    // an image.
    format.fourcc = mq60;
    ASSERT_EQ(ZelDxv_GetSupportedOutputListPtr(&format, nullptr, &size, DXV_INTERFACE_VERSION),
              DXV_OK);
    EXPECT_EQ(size, 12u);
    // Zeroed by the caller, because query_two leaves the third entry alone and the last check
    // expects ZELDXV_NULL there.
    uint32_t list[3] = {0, 0, 0};
    ASSERT_EQ(ZelDxv_GetSupportedOutputListPtr(&format, list, &size, DXV_INTERFACE_VERSION),
              DXV_OK);
    EXPECT_EQ(list[0], ZELDXV_YV12);
    EXPECT_EQ(list[1], ZELDXV_RGB565);
    EXPECT_EQ(list[2], ZELDXV_NULL);
}

// The negative pitch has to come back with its sign, and the clip starts as the whole 320 by 240
// picture.
TEST(DxvScreen, CreatedWithFullClipAndFieldsStored)
{
    uint8_t pixels[4];
    VScreen* screen = nullptr;
    ASSERT_EQ(ZelDxv_CreateVScreen(&screen, pixels, 320, 240, -1280, DXV_INTERFACE_VERSION),
              DXV_OK);
    uint8_t* address = nullptr;
    // The clip origin starts at -1 because its expected value is 0; the sizes start at 0 for the
    // same reason.
    int32_t w = 0, h = 0, pitch = 0, x = -1, y = -1, cw = 0, ch = 0;
    EXPECT_EQ(ZelDxv_GetVScreenInfo(screen, &address, &w, &h, &pitch), DXV_OK);
    EXPECT_EQ(address, pixels);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_EQ(pitch, -1280);
    EXPECT_EQ(ZelDxv_GetVScreenClip(screen, &x, &y, &cw, &ch), DXV_OK);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(cw, 320);
    EXPECT_EQ(ch, 240);
    EXPECT_EQ(ZelDxv_AlterVScreenAddr(screen, nullptr), DXV_OK);
    // Null is allowed for each output not wanted, and a null address is a legal value for a
    // screen.
    EXPECT_EQ(ZelDxv_GetVScreenInfo(screen, &address, nullptr, nullptr, nullptr), DXV_OK);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(ZelDxv_DestroyVScreen(screen), DXV_OK);
}

// -1 means "leave this field", and any other value is cut to its low 16 bits and read as signed.
TEST(DxvScreen, ClipChangesOnlyTheFieldsGivenAsSigned16BitValues)
{
    struct Case {
        int32_t x, y, w, h;
        int32_t ex, ey, ew, eh;
    };
    // 40000 is stored as -25536, and 0x12345 loses its top digit. 65535 is not the keep mark, so
    // it is stored and reads back as -1: the comparison with -1 comes before the cut. Zeros are
    // ordinary values and do replace the clip.
    const Case cases[] = {
        {-1, -1, 100, -1, 0, 0, 100, 240},
        {5, -1, -1, -1, 5, 0, 320, 240},
        {-1, 7, -1, 9, 0, 7, 320, 9},
        {-1, -1, 40000, -1, 0, 0, 40000 - 65536, 240},
        {65535, -1, -1, 0x12345, -1, 0, 320, 0x2345},
        {0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.w << "," << c.h);
        // A new screen for each row, since fields left unchanged would otherwise carry over from
        // the row before.
        VScreen* screen = nullptr;
        ASSERT_EQ(ZelDxv_CreateVScreen(&screen, nullptr, 320, 240, 640, DXV_INTERFACE_VERSION),
                  DXV_OK);
        EXPECT_EQ(ZelDxv_SetVScreenClip(screen, c.x, c.y, c.w, c.h), DXV_OK);
        int32_t x, y, w, h;
        EXPECT_EQ(ZelDxv_GetVScreenClip(screen, &x, &y, &w, &h), DXV_OK);
        EXPECT_EQ(x, c.ex);
        EXPECT_EQ(y, c.ey);
        EXPECT_EQ(w, c.ew);
        EXPECT_EQ(h, c.eh);
        ZelDxv_DestroyVScreen(screen);
    }
}

TEST(DxvScreen, DestroyedOrNullScreenIsRefused)
{
    // A record the framework did not allocate is cleared but not freed.
    uint8_t pixels[4];
    // In order: version, address, width, height, pitch, the four clip values and the flags. Only
    // the valid bit is set, with nothing to mark the record as allocated.
    VScreen own{DXV_INTERFACE_VERSION, pixels, 2, 2, 2, 0, 0, 2, 2, DXV_VSCREEN_VALID};
    EXPECT_EQ(ZelDxv_DestroyVScreen(&own), DXV_OK);
    EXPECT_EQ(own.address, nullptr);
    EXPECT_EQ(own.flags & DXV_VSCREEN_VALID, 0);
    // The record is on the stack and can still be read after the destroy, so these calls find the
    // valid bit cleared and refuse. A null screen gets a different code below.
    EXPECT_EQ(ZelDxv_AlterVScreenAddr(&own, pixels), DXV_ERR_NOT_READY);
    EXPECT_EQ(ZelDxv_SetVScreenClip(&own, 1, 1, 1, 1), DXV_ERR_NOT_READY);
    EXPECT_EQ(ZelDxv_GetVScreenClip(&own, nullptr, nullptr, nullptr, nullptr), DXV_ERR_NOT_READY);
    EXPECT_EQ(ZelDxv_GetVScreenInfo(&own, nullptr, nullptr, nullptr, nullptr), DXV_ERR_NOT_READY);
    EXPECT_EQ(ZelDxv_AlterVScreenAddr(nullptr, pixels), DXV_ERR_NULL);
    EXPECT_EQ(ZelDxv_SetVScreenClip(nullptr, 1, 1, 1, 1), DXV_ERR_NULL);
    EXPECT_EQ(ZelDxv_GetVScreenClip(nullptr, nullptr, nullptr, nullptr, nullptr), DXV_ERR_NULL);
    EXPECT_EQ(ZelDxv_GetVScreenInfo(nullptr, nullptr, nullptr, nullptr, nullptr), DXV_ERR_NULL);
    EXPECT_EQ(ZelDxv_DestroyVScreen(nullptr), DXV_ERR_NULL);
}

} // namespace
