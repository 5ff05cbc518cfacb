// The platform's tables of installed system codecs, as the adapters rely on them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win_acm.h"
#include "platform/win_vfw.h"
#include "tests/decoder_framework/scripted_codecs.h"

namespace {

const uint32_t STRM = VFW_FOURCC('S', 'T', 'R', 'M');

// Holds each test to closing what it opened, then empties the tables so that one test's codecs
// can't answer in the next.
class CodecTableTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Removing a codec does not close its handles, so emptying the tables could not make up
        // for a handle that a test left open.
        EXPECT_EQ(win_vfw_open_handle_count(), 0u);
        EXPECT_EQ(win_acm_open_stream_count(), 0u);
        EXPECT_EQ(win_acm_open_driver_count(), 0u);
        win_vfw_remove_all_codecs();
        win_acm_remove_all_drivers();
    }
};

TEST_F(CodecTableTest, NothingIsInstalledOnThisMachine)
{
    ICINFO info;
    EXPECT_EQ(ICInfo(ICTYPE_VIDEO, 0, &info), 0);
    BITMAPINFOHEADER in{};
    in.biCompression = STRM;
    EXPECT_EQ(ICLocate(ICTYPE_VIDEO, 0, &in, nullptr, ICMODE_DECOMPRESS), 0u);
    int calls = 0;
    // Without captures the lambda converts to a plain function pointer, so the counter's address
    // travels in the integer argument. Returning 1 asks for the next driver.
    auto count = [](HACMDRIVERID, uintptr_t n, uint32_t) -> int {
        ++*reinterpret_cast<int*>(n);
        return 1;
    };
    // An empty table is a successful enumeration with no calls, not an error.
    EXPECT_EQ(acmDriverEnum(count, reinterpret_cast<uintptr_t>(&calls), 0), MMSYSERR_NOERROR);
    EXPECT_EQ(calls, 0);
}

TEST_F(CodecTableTest, LocateOpensTheFirstCodecThatAcceptsAndClosesTheOthers)
{
    ScriptedVfwCodec refuses, accepts, later, audio;
    refuses.handler = VFW_FOURCC('A', 'A', 'A', 'A');
    accepts.handler = VFW_FOURCC('B', 'B', 'B', 'B');
    later.handler = VFW_FOURCC('C', 'C', 'C', 'C');
    audio.handler = VFW_FOURCC('D', 'D', 'D', 'D');
    audio.type = VFW_FOURCC('a', 'u', 'd', 'c');
    // refuses is given no STRM here, and audio is given it so that only its type can keep it out
    // of the search.
    accepts.input_fourccs = later.input_fourccs = audio.input_fourccs = {STRM};
    // Install order is search order. Leaving audio out, the video indexes are refuses 0, accepts 1
    // and later 2, which makes 3 past the end.
    for (ScriptedVfwCodec* c : {&refuses, &audio, &accepts, &later}) ASSERT_GT(c->install(), 0);

    ICINFO info;
    ASSERT_EQ(ICInfo(ICTYPE_VIDEO, 1, &info), 1); // the audio codec is not counted
    EXPECT_EQ(info.fccHandler, accepts.handler);
    EXPECT_EQ(ICInfo(ICTYPE_VIDEO, 3, &info), 0);

    BITMAPINFOHEADER in{};
    in.biCompression = STRM;
    HIC hic = ICLocate(ICTYPE_VIDEO, 0, &in, nullptr, ICMODE_DECOMPRESS);
    ASSERT_NE(hic, 0u);
    EXPECT_EQ(win_vfw_open_handle_count(), 1u);
    // A codec has to be opened before it can be asked, so the one that refuses ends with a close.
    // The search stops at the first acceptance, which leaves later untouched.
    EXPECT_EQ(refuses.log.back().msg, (uint32_t)ICM_DRV_CLOSE);
    EXPECT_TRUE(later.log.empty());
    EXPECT_TRUE(audio.log.empty());
    // Removing the codec does not pull the open handle away.
    win_vfw_remove_all_codecs();
    EXPECT_EQ(ICSendMessage(hic, ICM_DECOMPRESS_END, 0, 0), ICERR_OK);
    EXPECT_EQ(ICClose(hic), ICERR_OK);
    EXPECT_EQ(accepts.log.back().msg, (uint32_t)ICM_DRV_CLOSE);
    // The closed value must stay dead: sending, closing again and decompressing each report a bad
    // parameter instead of reaching the codec.
    EXPECT_EQ(ICSendMessage(hic, ICM_DECOMPRESS_END, 0, 0), ICERR_BADPARAM);
    EXPECT_EQ(ICClose(hic), ICERR_BADPARAM);
    EXPECT_EQ(ICDecompress(hic, 0, &in, nullptr, &in, nullptr), ICERR_BADPARAM);

    // A handler code picks that codec only, letter case aside.
    ASSERT_GT(accepts.install(), 0);
    // Both installed codecs take STRM and accepts comes first, so only the handler code can lead
    // to later.
    ASSERT_GT(later.install(), 0);
    hic = ICLocate(ICTYPE_VIDEO, VFW_FOURCC('c', 'c', 'c', 'c'), &in, nullptr, ICMODE_DECOMPRESS);
    ASSERT_NE(hic, 0u);
    // The query being the last message shows that the chosen codec was left open after it agreed.
    EXPECT_EQ(later.log.back().msg, (uint32_t)ICM_DECOMPRESS_QUERY);
    ICClose(hic);
    EXPECT_EQ(ICLocate(ICTYPE_VIDEO, 0, &in, nullptr, 1), 0u); // only decompression is offered
}

TEST_F(CodecTableTest, StreamOpenFindsAnEnabledDriverThatTakesTheConversion)
{
    ScriptedAcmDriver disabled, other, takes;
    // disabled takes the same tag as takes and is installed ahead of it, so its empty log below
    // can only come from the disabled flag.
    disabled.support = ACMDRIVERDETAILS_SUPPORTF_CODEC | ACMDRIVERDETAILS_SUPPORTF_DISABLED;
    disabled.tags = {0x22};
    other.tags = {0x33};
    takes.tags = {0x22};
    for (ScriptedAcmDriver* d : {&disabled, &other, &takes}) ASSERT_GT(d->install(), 0);

    uint8_t bytes[sizeof(WAVEFORMATEX) + 2] = {};
    // The last field, cbSize, is 2: it announces the two bytes placed right behind the structure.
    WAVEFORMATEX src{0x22, 1, 8000, 1000, 10, 0, 2};
    std::memcpy(bytes, &src, sizeof(src));
    bytes[sizeof(WAVEFORMATEX)] = 0xAB;
    bytes[sizeof(WAVEFORMATEX) + 1] = 0xCD;
    // Mono 16-bit PCM has 2 bytes to a block, hence 8000 * 2 = 16000 bytes a second.
    WAVEFORMATEX dst{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    const WAVEFORMATEX* src_format = reinterpret_cast<const WAVEFORMATEX*>(bytes);

    // A query needs no place for a handle and must leave no stream open.
    EXPECT_EQ(acmStreamOpen(nullptr, 0, src_format, &dst, nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
              MMSYSERR_NOERROR);
    EXPECT_EQ(win_acm_open_stream_count(), 0u);
    HACMSTREAM has = 0;
    ASSERT_EQ(acmStreamOpen(&has, 0, src_format, &dst, nullptr, 0, 0, 0), MMSYSERR_NOERROR);
    EXPECT_TRUE(disabled.log.empty());
    EXPECT_EQ(other.of(ACMDM_STREAM_OPEN).size(), 2u); // asked each time, refused
    auto opens = takes.of(ACMDM_STREAM_OPEN);
    // One open message came from the query and one from the real open; index 1 is the real one.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].src_format,
              std::vector<uint8_t>(bytes, bytes + sizeof(bytes))); // extra bytes copied

    ACMSTREAMHEADER header{};
    header.cbStruct = sizeof(header);
    // The header has its size but was never prepared, so converting and unpreparing are both
    // turned down.
    EXPECT_EQ(acmStreamConvert(has, &header, 0), ACMERR_UNPREPARED);
    EXPECT_EQ(acmStreamUnprepareHeader(has, &header, 0), ACMERR_UNPREPARED);
    uint8_t in[4] = {}, out[8] = {};
    header.pbSrc = in;
    header.cbSrcLength = 4;
    header.pbDst = out;
    header.cbDstLength = 8;
    ASSERT_EQ(acmStreamPrepareHeader(has, &header, 0), MMSYSERR_NOERROR);
    // Counting starts here: the refused convert above does not use up a call, and the failure hits
    // once, leaving the third convert to succeed.
    win_acm_fail_call(WIN_ACM_STREAM_CONVERT, 2, MMSYSERR_NOMEM);
    EXPECT_EQ(acmStreamConvert(has, &header, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamConvert(has, &header, 0), MMSYSERR_NOMEM); // the second call
    EXPECT_EQ(acmStreamConvert(has, &header, 0), MMSYSERR_NOERROR);
    EXPECT_NE(header.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE, 0u);
    EXPECT_EQ(acmStreamUnprepareHeader(has, &header, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamClose(has, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(acmStreamClose(has, 0), MMSYSERR_INVALHANDLE);

    src.wFormatTag = 0x44; // nobody takes it
    // src is now passed on its own, without the byte array behind it, so it must no longer
    // announce extra bytes.
    src.cbSize = 0;
    EXPECT_EQ(acmStreamOpen(&has, 0, &src, &dst, nullptr, 0, 0, 0), ACMERR_NOTPOSSIBLE);
}

} // namespace
