// The codec interface and the spectral synthesis: the energy golden, window tables,
// overlap rescaling, PCM conversion, and round trips of our encoder's frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tools/xac_enc/xac_enc.h"
#include "tools/xac_enc/xac_enc_signal.h"
#include "xacDXcommon/xac_codec.h"
#include "xacDXcommon/xac_synth.h"

namespace {

class XacCodec : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(xacDXinit(&err), 0); }
    void TearDown() override
    {
        for (XacDXDecoder* d : decoders)
            xacDXdestroy(d);
        xacDXterm();
    }
    XacDXDecoder* make(uint32_t rate, uint32_t channels, uint32_t flags = 0)
    {
        XacDXParams p = {0, flags, 0, rate, channels};
        XacDXDecoder* d = xacDXcreate(&err, &p);
        if (d)
            decoders.push_back(d);
        return d;
    }
    XacDXError err = {};
    std::vector<XacDXDecoder*> decoders;
};

const std::vector<uint8_t> kGolden = {0x00, 0x80, 0x3F, 0x07, 0x90, 0x00};
const std::vector<uint8_t> kZeroLong = {0x00, 0x7E, 0x20};

TEST_F(XacCodec, EnergyGoldenHolds)
{
    XacDXDecoder* d = make(44100, 1);
    ASSERT_NE(d, nullptr);
    std::vector<float> y(2048);
    ASSERT_EQ(xacDXdecodeFrameFloat(d, &err, y.data(), nullptr, kGolden.data(), 6, 1), 6);
    ASSERT_EQ(xacDXdecodeFrameFloat(d, &err, y.data() + 1024, nullptr, kZeroLong.data(), 3, 1), 3);
    double energy = 0;
    for (float v : y)
        energy += (double)v * v;
    EXPECT_NEAR(energy, 488281686.0, 488281686.0 * 1e-3);
}

TEST_F(XacCodec, CreationChecksVersionFirstThenChannels)
{
    struct Case {
        uint32_t version, channels;
        int32_t code;
        const char* text;
    };
    for (Case c : {Case{1, 2, 1, "Unsupported version of bitstream"}, Case{1, 3, 1, "Unsupported version of bitstream"},
                   Case{0, 0, 4, "Must be 1 or 2 channels"}, Case{0, 3, 4, "Must be 1 or 2 channels"}}) {
        XacDXParams p = {c.version, 0, 0, 44100, c.channels};
        EXPECT_EQ(xacDXcreate(&err, &p), nullptr);
        EXPECT_EQ(err.code, c.code);
        EXPECT_STREQ(err.message, c.text);
    }
    ASSERT_NE(make(44100, 2), nullptr);
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(xacDXerrorText(XACDX_ERR_NO_MEMORY), std::string("Unable to allocate memory\n"));
}

TEST(XacCodecLibrary, SharedTablesLiveUntilTheLastTerm)
{
    XacDXError err;
    ASSERT_EQ(xacDXusers(), 0);
    ASSERT_EQ(xacDXinit(&err), 0);
    ASSERT_EQ(xacDXinit(&err), 0);
    XacDXParams p = {0, 0, 0, 44100, 1};
    XacDXDecoder* a = xacDXcreate(&err, &p);
    XacDXDecoder* b = xacDXcreate(&err, &p);
    ASSERT_TRUE(a && b);
    xacDXdestroy(a);
    xacDXterm();
    EXPECT_EQ(xacDXusers(), 1);
    std::vector<int16_t> pcm(1024);
    const uint8_t* in = kGolden.data();
    uint32_t len = 6;
    EXPECT_EQ(xacDXdecompressFrame(&err, b, pcm.data(), &in, &len, 1), 0);
    xacDXdestroy(b);
    xacDXdestroy(nullptr);
    xacDXterm();
    EXPECT_EQ(xacDXusers(), 0);
    xacDXterm();  // unmatched: nothing happens
    EXPECT_EQ(xacDXusers(), 0);
}

TEST_F(XacCodec, RejectedFrameLeavesInputAndOverlapAsTheyWere)
{
    XacDXDecoder* a = make(44100, 1);
    XacDXDecoder* b = make(44100, 1);
    std::vector<int16_t> pa(1024), pb(1024, 7);
    const std::vector<uint8_t> bad = {0x80, 0x7E, 0x20};  // enhancement bit set
    const uint8_t* in = kGolden.data();
    uint32_t len = 6;
    ASSERT_EQ(xacDXdecompressFrame(&err, a, pa.data(), &in, &len, 0), 0);
    EXPECT_EQ(in, kGolden.data() + 6);
    EXPECT_EQ(len, 0u);
    in = kGolden.data();
    len = 6;
    ASSERT_EQ(xacDXdecompressFrame(&err, b, pb.data(), &in, &len, 0), 0);
    const uint8_t* badIn = bad.data();
    uint32_t badLen = 3;
    std::vector<int16_t> untouched(1024, 99);
    EXPECT_EQ(xacDXdecompressFrame(&err, b, untouched.data(), &badIn, &badLen, 0), XACDX_ERR_BAD_BLOCK);
    EXPECT_EQ(err.code, XACDX_ERR_BAD_BLOCK);
    EXPECT_STREQ(err.message, "Invalid compressed data block");
    EXPECT_EQ(badIn, bad.data());
    EXPECT_EQ(badLen, 3u);
    EXPECT_EQ(untouched, std::vector<int16_t>(1024, 99));
    // The next good frame continues from the last good one on both decoders alike.
    for (XacDXDecoder* d : {a, b}) {
        in = kZeroLong.data();
        len = 3;
        ASSERT_EQ(xacDXdecompressFrame(&err, d, d == a ? pa.data() : pb.data(), &in, &len, 0), 0);
        EXPECT_EQ(err.code, 0);
    }
    EXPECT_EQ(pa, pb);
    EXPECT_NE(pa, std::vector<int16_t>(1024, 0));
}

TEST(XacSynth, PcmConversionRoundsAndSaturatesSymmetrically)
{
    struct C {
        float v;
        int16_t want;
    };
    for (C c : {C{32767.4f, 32767}, C{40000.0f, 32767}, C{2.5f, 3}, C{-0.5f, -1}, C{-32767.6f, -32767},
                C{-1.0e10f, -32767}, C{1.0e30f, 32767}, C{0.49f, 0}, C{-2.5f, -3}, C{-40000.0f, -32767}})
        EXPECT_EQ(xacPcmConvert(c.v), c.want) << c.v;
    EXPECT_EQ(xacPcmConvert(std::nanf("")), 0);
}

TEST(XacSynth, WindowTablesAndTheirChoice)
{
    XacDXError err;
    ASSERT_EQ(xacDXinit(&err), 0);  // builds the sine slope
    const float* sine = longWindowTable(44100, 0);
    EXPECT_NEAR(sine[0], 0.00076699, 1e-7);
    EXPECT_NEAR(sine[511], 0.70656, 1e-5);
    const float* flat = longWindowTable(8000, 2);
    EXPECT_EQ(flat, xacLongWindowFlat);
    EXPECT_FLOAT_EQ(flat[0], 1.27548e-8f);
    EXPECT_NEAR(flat[64], 0.00780726f, 1e-8);
    EXPECT_NEAR(flat[256], 0.285052f, 1e-6);
    EXPECT_FLOAT_EQ(flat[511], 0.706501f);
    EXPECT_FLOAT_EQ(shortWindowTable()[0], 1.320684e-12f);
    EXPECT_FLOAT_EQ(shortWindowTable()[63], 0.6850244f);
    struct Choice {
        uint32_t rate;
        int32_t monomode;
        bool sine;
    };
    for (Choice c : {Choice{24000, 0, false}, Choice{24001, 0, true}, Choice{32000, 0, true}, Choice{32000, 2, false},
                     Choice{32001, 2, true}, Choice{44100, 2, true}, Choice{8000, 0, false}})
        EXPECT_EQ(longWindowTable(c.rate, c.monomode) == sine, c.sine) << c.rate << " " << c.monomode;
    xacDXterm();
}

TEST_F(XacCodec, OverlapIsRescaledBetweenLongAndShortKinds)
{
    XacDXDecoder* d = make(44100, 1);
    XacDXSynth* s = xacSynthState(d);
    std::vector<float> X(1024, 0.0f), Y(1024);
    for (int i = 0; i < 512; i++)
        s->overlap[0][i] = (float)(i + 1);
    int32_t kind = XAC_OVERLAP_LONG;
    synthChannel(d, XAC_WIN_SHORT, &kind, X.data(), s->overlap[0], Y.data());
    for (int i = 0; i < 448; i++)
        ASSERT_EQ(Y[(size_t)i], (float)(i + 1) * -0.0013810679f) << i;
    EXPECT_EQ(kind, XAC_OVERLAP_SHORT);

    // A Long frame after a short-kind overlap scales it back first.
    for (int i = 0; i < 512; i++)
        s->overlap[0][i] = (float)(i + 1);
    std::fill(X.begin(), X.end(), 0.0f);
    synthChannel(d, XAC_WIN_LONG, &kind, X.data(), s->overlap[0], Y.data());
    for (int j = 0; j < 512; j++) {
        const int i = 511 - j;
        const float a = (float)(i + 1) * (i < 448 ? -724.07733f : 8.0f);
        ASSERT_EQ(Y[(size_t)j], a * s->longPairs[j][1]) << j;
        ASSERT_EQ(Y[(size_t)(1023 - j)], a * s->longPairs[j][0]) << j;
    }
    EXPECT_EQ(kind, XAC_OVERLAP_LONG);
}

TEST_F(XacCodec, SilenceAfterCreationIsSilent)
{
    XacDXDecoder* d = make(44100, 1);
    std::vector<int16_t> pcm(1024, 5);
    const uint8_t* in = kZeroLong.data();
    uint32_t len = 3;
    ASSERT_EQ(xacDXdecompressFrame(&err, d, pcm.data(), &in, &len, 1), 0);
    EXPECT_EQ(pcm, std::vector<int16_t>(1024, 0));
}

// ---- round trips through our encoder

struct Config {
    uint32_t rate;
    int channels;
    bool ms;
};

std::vector<double> makeSignal(const std::string& kind, uint32_t rate, int channels, size_t n)
{
    std::mt19937 rng(rate + (uint32_t)n);
    std::normal_distribution<double> noise(0.0, 3000.0);
    std::vector<double> v(n * (size_t)channels);
    for (size_t i = 0; i < n; i++)
        for (int c = 0; c < channels; c++) {
            const double t = (double)i / rate;
            double x = 0;
            if (kind == "tone")
                x = 8000.0 * std::sin(2 * M_PI * (440.0 + 110.0 * c) * t);
            else if (kind == "chirp")
                x = 8000.0 * std::sin(2 * M_PI * (100.0 * t + 0.25 * rate * t * t / ((double)n / rate)));
            else if (kind == "noise")
                x = noise(rng);
            else if (kind == "step")
                x = i < n / 2 ? -6000.0 : 6000.0 * (c ? -1 : 1);
            v[i * (size_t)channels + (size_t)c] = x;
        }
    return v;
}

// Decodes the frames in floating point; returns the SNR in dB against the input, or +inf
// for a silent input decoded as silence.
double roundTripSnr(XacDXDecoder* d, XacDXError* err, const std::vector<std::vector<uint8_t>>& frames,
                    const std::vector<double>& input, int channels)
{
    std::vector<double> out;
    std::vector<float> y0(1024), y1(1024);
    for (const auto& f : frames) {
        if (xacDXdecodeFrameFloat(d, err, y0.data(), y1.data(), f.data(), (uint32_t)f.size(), 1) != (int32_t)f.size())
            return -1000;
        for (int i = 0; i < 1024; i++) {
            out.push_back(y0[(size_t)i]);
            if (channels == 2)
                out.push_back(y1[(size_t)i]);
        }
    }
    double sig = 0, noise = 0;
    for (size_t i = 0; i < input.size(); i++) {
        const double e = out[i + (size_t)XAC_ENC_DELAY * (size_t)channels] - input[i];
        sig += input[i] * input[i];
        noise += e * e;
    }
    if (sig == 0)
        return noise == 0 ? INFINITY : -1000;
    return 10 * std::log10(sig / std::max(noise, 1e-30));
}

TEST_F(XacCodec, RoundTripsKeepTheSignalForEveryWindowTypeRateAndChannelCount)
{
    const Config configs[] = {{8000, 1, false},  {32000, 1, false}, {32000, 2, true},  {44100, 2, false},
                              {44100, 2, true},  {48000, 1, false}, {40000, 2, true},  {40001, 2, true}};
    const XacEncPattern patterns[] = {XAC_PATTERN_LONG, XAC_PATTERN_SHORT_SWITCH, XAC_PATTERN_WAVELET_SWITCH};
    const char* signals[] = {"tone", "chirp", "noise", "silence", "step"};
    const size_t samples = 9 * 1024 + 300;
    double worst[3] = {INFINITY, INFINITY, INFINITY};
    for (const Config& c : configs)
        for (XacEncPattern pattern : patterns)
            for (const char* kind : signals) {
                SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, pattern " +
                             std::to_string(pattern) + ", " + kind);
                std::vector<double> pcm = makeSignal(kind, c.rate, c.channels, samples);
                XacEncSignalParams p;
                p.sampleRate = c.rate;
                p.channels = c.channels;
                p.msStereo = c.ms;
                std::vector<std::vector<uint8_t>> frames;
                ASSERT_EQ(xacEncEncodeSignal(p, pcm, xacEncPatternTypes(pattern, xacEncBlockCount(samples)), &frames),
                          0);
                XacDXDecoder* d = make(c.rate, (uint32_t)c.channels);
                ASSERT_NE(d, nullptr);
                // Quantised to about 300 steps per band peak: well above 40 dB for every path.
                const double snr = roundTripSnr(d, &err, frames, pcm, c.channels);
                EXPECT_GT(snr, 40.0);
                worst[pattern] = std::min(worst[pattern], snr);
            }
    std::printf("lowest SNR: long %.1f dB, short switch %.1f dB, wavelet switch %.1f dB\n", worst[0], worst[1],
                worst[2]);
}

// The rate class picks the wavelet tree and band layout: a stream of 40000 Hz decoded as
// 40001 Hz (or the other way) goes wrong on wavelet frames only.
TEST_F(XacCodec, RateClassBoundaryMattersForWaveletFrames)
{
    const size_t samples = 7 * 1024;
    std::vector<double> pcm = makeSignal("chirp", 40000, 1, samples);
    for (XacEncPattern pattern : {XAC_PATTERN_LONG, XAC_PATTERN_WAVELET_SWITCH}) {
        XacEncSignalParams p;
        p.sampleRate = 40000;
        std::vector<std::vector<uint8_t>> frames;
        ASSERT_EQ(xacEncEncodeSignal(p, pcm, xacEncPatternTypes(pattern, xacEncBlockCount(samples)), &frames), 0);
        const double same = roundTripSnr(make(40000, 1), &err, frames, pcm, 1);
        const double other = roundTripSnr(make(40001, 1), &err, frames, pcm, 1);
        EXPECT_GT(same, 40.0);
        if (pattern == XAC_PATTERN_LONG)
            EXPECT_NEAR(other, same, 1e-9);
        else
            EXPECT_LT(other, 20.0);
    }
}

TEST_F(XacCodec, MonoIgnoresItsMsFlagsAndStereoWithoutFlagsDecodesChannelsApart)
{
    XacEncFrame f;
    f.channels = 1;
    f.msPresent = true;
    for (int j = 0; j < 49; j++)
        f.msFlags[j] = 1;
    f.ch[0].q[3] = 5;
    f.ch[0].scale[0][0] = 30;
    std::vector<uint8_t> withFlags, without;
    ASSERT_EQ(xacEncWriteFrame(f, &withFlags), 0);
    f.msPresent = false;
    ASSERT_EQ(xacEncWriteFrame(f, &without), 0);
    std::vector<float> a(1024), b(1024);
    ASSERT_GT(xacDXdecodeFrameFloat(make(44100, 1), &err, a.data(), nullptr, withFlags.data(),
                                    (uint32_t)withFlags.size(), 1), 0);
    ASSERT_GT(xacDXdecodeFrameFloat(make(44100, 1), &err, b.data(), nullptr, without.data(), (uint32_t)without.size(), 1),
              0);
    EXPECT_EQ(a, b);

    XacEncFrame s;
    s.channels = 2;
    s.msPresent = true;  // present, every flag 0
    s.ch[0].q[3] = 5;
    s.ch[0].scale[0][0] = 30;
    std::vector<uint8_t> stereo;
    ASSERT_EQ(xacEncWriteFrame(s, &stereo), 0);
    std::vector<float> l(1024), r(1024);
    ASSERT_GT(xacDXdecodeFrameFloat(make(44100, 2), &err, l.data(), r.data(), stereo.data(), (uint32_t)stereo.size(), 1),
              0);
    EXPECT_EQ(r, std::vector<float>(1024, 0.0f));
    EXPECT_NE(l, std::vector<float>(1024, 0.0f));
    // With the band's flag set, channel 1 carries c0 + c1 and channel 0 c1 - c0.
    s.msFlags[0] = 1;
    ASSERT_EQ(xacEncWriteFrame(s, &stereo), 0);
    std::vector<float> l2(1024), r2(1024);
    ASSERT_GT(xacDXdecodeFrameFloat(make(44100, 2), &err, l2.data(), r2.data(), stereo.data(), (uint32_t)stereo.size(), 1),
              0);
    for (int i = 0; i < 1024; i++) {
        ASSERT_EQ(l2[(size_t)i], -l[(size_t)i]);
        ASSERT_EQ(r2[(size_t)i], l[(size_t)i]);
    }
}

}  // namespace
