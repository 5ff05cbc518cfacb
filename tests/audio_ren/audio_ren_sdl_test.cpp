// The renderer on the real backend under SDL's "disk" driver: what it plays is read back
// from the driver's file and must be the entries and the inserted silence, in order.
#include "player_plugin/av_render/audio_ren.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "orvana/plugin_common.h"
#include "platform/win_waveout.h"
#include "zel_util/zel_mem.h"

namespace {

// Makes 16-bit little-endian samples from 0x0101 to 0x6100, so the high byte is never 0 and no
// sample can pass for silence. With seed 0, sample 1 is 0x0101 + 37 = 0x0126, stored as 0x26,
// 0x01.
std::vector<uint8_t> pattern(size_t samples, int seed)
{
    std::vector<uint8_t> out;
    for (size_t k = 0; k < samples; k++) {
        int v = 0x0101 + (static_cast<int>(k) * 37 + seed) % 0x6000;
        out.push_back(static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    return out;
}

// Repeats the call from where the last one stopped, as one call may take only part of an entry. It
// returns void because the ASSERT macros need that.
void write_entry(AudioRen* ar, const std::vector<uint8_t>& data)
{
    uint32_t at = 0;
    while (at < data.size()) {
        uint32_t taken = 0;
        ASSERT_EQ(
            audio_ren_render(ar, data.data() + at, static_cast<uint32_t>(data.size()) - at, &taken),
            OV_OK);
        at += taken;
    }
}

TEST(AudioRenSdl, EntriesAndSilenceComeOutInOrder)
{
    // The process id keeps test runs going on at the same time from writing to one file.
    std::string file = "audio_ren_disk_" + std::to_string(getpid()) + ".raw";
    // Both variables must be set before the device is opened, since SDL reads them when its audio
    // starts.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    win_waveout_select_backend(WIN_WAVEOUT_REAL);

    AudioRen ar{};
    int complete = 0;
    char* answer = audio_ren_query(&ar, "media=audio,type=pcm,sr=8000,nc=1", &complete);
    ASSERT_NE(answer, nullptr);
    zel_free(answer);
    ASSERT_EQ(complete, 1);
    // Set before the open so that the device starts paused and all three pieces are queued before
    // any is played.
    ar.paused = 1;
    ASSERT_EQ(audio_ren_open(&ar), OV_OK);
    ASSERT_EQ(audio_ren_set_prefill(&ar, 250), OV_OK);
    // 16000 bytes a second for 250 ms is 4000 bytes.
    EXPECT_EQ(ar.prefill_bytes, 4000);

    // 16000 bytes a second: 6000 bytes, silence up to 0.5 s (2000 bytes), 4000 bytes.
    std::vector<uint8_t> a = pattern(3000, 0), b = pattern(2000, 11);
    write_entry(&ar, a);
    // The time is in ticks of 1/90000 s: 45000 is 0.5 s, or byte 8000, and 6000 bytes are already
    // written.
    ASSERT_EQ(audio_ren_render_silence(&ar, 45000), OV_OK);
    write_entry(&ar, b);
    ASSERT_EQ(ar.bytes_written, 12000);
    ASSERT_EQ(audio_ren_restart(&ar), OV_OK);

    // OV_BUFFER_FULL means that audio is still queued, so the end is asked for again until it is
    // accepted. The deadline keeps a stuck device from hanging the test.
    int rv = OV_BUFFER_FULL;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rv == OV_BUFFER_FULL && std::chrono::steady_clock::now() < deadline) {
        rv = audio_ren_eof(&ar);
        if (rv == OV_BUFFER_FULL) std::this_thread::yield();
    }
    ASSERT_EQ(rv, OV_OK);
    int64_t ms = 0;
    uint8_t paused = 1;
    ASSERT_EQ(audio_ren_time_played(&ar, 1000.0, &ms, &paused), OV_OK);
    EXPECT_GT(ms, 0);
    // 12000 bytes last 750 ms; the extra 50 allow for the clock, which runs on after the end of
    // audio.
    EXPECT_LE(ms, 750 + 50);
    EXPECT_EQ(paused, 0);
    // Closed before the file is read, so that the driver has finished writing it.
    audio_ren_close(&ar);

    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> played((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    // The driver's file may hold silence before and after the entries, so zeros are trimmed at
    // both ends. The first entry starts with byte 0x01 and the last ends with a nonzero high byte,
    // so nothing of theirs is cut.
    size_t first = 0;
    while (first < played.size() && played[first] == 0) first++;
    size_t end = played.size();
    while (end > first && played[end - 1] == 0) end--;
    std::vector<uint8_t> want = a;
    want.insert(want.end(), 2000, 0);
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(std::vector<uint8_t>(played.begin() + first, played.begin() + end), want);
    win_waveout_select_backend(WIN_WAVEOUT_AUTO);
}

} // namespace
