// The real backend under SDL's "disk" driver, which writes what the device plays to a file
// at the real rate, and the fall-back when SDL has no driver to offer.
#include "platform/win_waveout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Plays known PCM through the real waveOut backend into a file and compares that file with what
// was queued, then checks which backend opens when SDL is given an unknown driver name. The
// backend choice and the SDL environment variables are process-wide, so each test sets them before
// waveOutOpen and puts the choice back to AUTO before it ends.
WAVEFORMATEX pcm(uint32_t rate, uint16_t channels, uint16_t bits)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    // Bytes per frame: 16-bit stereo gives 2 * 16 / 8 = 4, and at 44100 Hz the next line gives
    // 176400 bytes a second.
    f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
    f.nAvgBytesPerSec = f.nBlockAlign * rate;
    return f;
}

uint64_t position(HWAVEOUT h)
{
    MMTIME t{};
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    return t.u.cb;
}

TEST(WaveOutSdl, DiskDriverPlaysEveryByteInOrder)
{
    // The process id keeps test runs in parallel from writing to the same file.
    std::string file = "waveout_disk_" + std::to_string(getpid()) + ".raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    win_waveout_select_backend(WIN_WAVEOUT_REAL);

    // 8000 Hz 16-bit mono: 16000 bytes a second; three blocks of unequal size.
    WAVEFORMATEX f = pcm(8000, 1, 16);
    HWAVEOUT h = 0;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, WAVE_ALLOWSYNC), MMSYSERR_NOERROR);
    ASSERT_STREQ(win_waveout_backend_name(h), "sdl");
    // Paused before the writes, so all three blocks are queued and the position is still 0 when it
    // is checked below.
    ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);

    // Every sample has a non-zero high byte and the first a non-zero low byte, so the
    // played bytes stand out from the device's silence around them.
    std::vector<char> pcm_bytes;
    for (int k = 0; k < 6000; k++) {
        // The values run from 0x0101 to 0x6100, so the high byte is never zero.
        int v = 0x0101 + (k * 37) % 0x6000;
        pcm_bytes.push_back(static_cast<char>(v & 0xFF));
        pcm_bytes.push_back(static_cast<char>(v >> 8));
    }
    // The sizes add up to 12000 bytes, exactly the 6000 samples of two bytes.
    const uint32_t sizes[] = {5000, 3000, 4000};
    WAVEHDR hdr[3]{};
    uint32_t at = 0;
    for (int i = 0; i < 3; i++) {
        hdr[i].lpData = pcm_bytes.data() + at;
        hdr[i].dwBufferLength = sizes[i];
        at += sizes[i];
        ASSERT_EQ(waveOutPrepareHeader(h, &hdr[i], sizeof hdr[i]), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &hdr[i], sizeof hdr[i]), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(position(h), 0u);
    ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint64_t last = 0;
    // Playing takes about 0.75 s (12000 / 16000); the deadline only stops a stuck device from
    // hanging the test.
    while (std::chrono::steady_clock::now() < deadline) {
        uint64_t p = position(h);
        ASSERT_GE(p, last) << "the position never goes back";
        last = p;
        if (p == at && (win_waveout_header_flags(&hdr[2]) & WHDR_DONE)) break;
        std::this_thread::yield();
    }
    EXPECT_EQ(last, at);
    for (WAVEHDR& w : hdr) {
        EXPECT_TRUE(win_waveout_header_flags(&w) & WHDR_DONE);
        EXPECT_EQ(waveOutUnprepareHeader(h, &w, sizeof w), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);

    std::ifstream in(file, std::ios::binary);
    std::vector<char> played((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    size_t first = 0;
    while (first < played.size() && played[first] == 0) first++;
    size_t end = played.size();
    while (end > first && played[end - 1] == 0) end--;
    // The length is compared first, so lost or repeated bytes and silence between blocks fail
    // here.
    ASSERT_EQ(end - first, static_cast<size_t>(at));
    EXPECT_TRUE(std::equal(pcm_bytes.begin(), pcm_bytes.begin() + at, played.begin() + first));
    win_waveout_select_backend(WIN_WAVEOUT_AUTO);
}

TEST(WaveOutSdl, WithoutADriverAutoFallsBackToHeadless)
{
    setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
    WAVEFORMATEX f = pcm(44100, 2, 16);
    HWAVEOUT h = 0;
    win_waveout_select_backend(WIN_WAVEOUT_REAL);
    // REAL must report the missing driver, while AUTO below opens under the same setting.
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NODRIVER);
    win_waveout_select_backend(WIN_WAVEOUT_AUTO);
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NOERROR);
    EXPECT_STREQ(win_waveout_backend_name(h), "headless");
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    unsetenv("SDL_AUDIODRIVER");
}

} // namespace
