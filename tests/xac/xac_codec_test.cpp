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

// Runs the codec from creation to PCM, with hand-made frames, with synthesis state set directly
// and with frames from the encoder in tools. The fixture initialises the library for each test,
// and make hands out decoders that it keeps and destroys before the matching xacDXterm. A decoder
// carries its overlap from one frame to the next, so the order of frames matters and a test that
// needs a clean start makes a new decoder. The results are judged by energy, by exact or near
// table values, and by signal-to-noise ratio.
class XacCodec : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(xacDXinit(&err), 0); }
    void TearDown() override
    {
        // The decoders go first, while the library they were created under still has its user.
        for (XacDXDecoder* d : decoders) xacDXdestroy(d);
        xacDXterm();
    }
    // Creates a decoder that the fixture owns, so a test must not destroy it. A failed creation
    // returns null, leaves its reason in err and is not kept.
    XacDXDecoder* make(uint32_t rate, uint32_t channels, uint32_t flags = 0)
    {
        XacDXParams p = {0, flags, 0, rate, channels};
        XacDXDecoder* d = xacDXcreate(&err, &p);
        if (d) decoders.push_back(d);
        return d;
    }
    // Shared by all calls of a test, so it shows the result of the latest one.
    XacDXError err = {};
    std::vector<XacDXDecoder*> decoders;
};

const std::vector<uint8_t> kGolden = {0x00, 0x80, 0x3F, 0x07, 0x90, 0x00};
// A complete long frame that adds no signal of its own, used to bring out the overlap a frame
// before it has left behind.
const std::vector<uint8_t> kZeroLong = {0x00, 0x7E, 0x20};

TEST_F(XacCodec, EnergyGoldenHolds)
{
    XacDXDecoder* d = make(44100, 1);
    ASSERT_NE(d, nullptr);
    // Two frames of 1024 samples, written one after the other.
    std::vector<float> y(2048);
    ASSERT_EQ(xacDXdecodeFrameFloat(d, &err, y.data(), nullptr, kGolden.data(), 6, 1), 6);
    // The second frame is needed for the total: part of the first one's energy is still in the
    // overlap and only comes out here.
    ASSERT_EQ(xacDXdecodeFrameFloat(d, &err, y.data() + 1024, nullptr, kZeroLong.data(), 3, 1), 3);
    double energy = 0;
    for (float v : y) energy += (double)v * v;
    // The tolerance is a thousandth, about 488282, which leaves room for rounding in single
    // precision.
    EXPECT_NEAR(energy, 488281686.0, 488281686.0 * 1e-3);
}

TEST_F(XacCodec, CreationChecksVersionFirstThenChannels)
{
    struct Case {
        uint32_t version, channels;
        int32_t code;
        const char* text;
    };
    // Version 1 with 3 channels breaks both rules and must report the version, which fixes the
    // order of the checks.
    for (Case c :
         {Case{1, 2, 1, "Unsupported version of bitstream"},
          Case{1, 3, 1, "Unsupported version of bitstream"},
          Case{0, 0, 4, "Must be 1 or 2 channels"}, Case{0, 3, 4, "Must be 1 or 2 channels"}}) {
        XacDXParams p = {c.version, 0, 0, 44100, c.channels};
        EXPECT_EQ(xacDXcreate(&err, &p), nullptr);
        EXPECT_EQ(err.code, c.code);
        EXPECT_STREQ(err.message, c.text);
    }
    ASSERT_NE(make(44100, 2), nullptr);
    // The cases above left an error in the record, so this shows that a successful creation clears
    // it.
    EXPECT_EQ(err.code, 0);
    // Made a std::string so that the text is compared and not the pointers.
    EXPECT_EQ(xacDXerrorText(XACDX_ERR_NO_MEMORY), std::string("Unable to allocate memory\n"));
}

// Runs without the fixture, whose own xacDXinit would make the user count start at 1.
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
    // One decoder and one user go, and the other decoder must still decode with the tables it
    // shares.
    xacDXdestroy(a);
    xacDXterm();
    EXPECT_EQ(xacDXusers(), 1);
    std::vector<int16_t> pcm(1024);
    // The input pointer and the length are passed by address because a successful call moves both
    // past the frame.
    const uint8_t* in = kGolden.data();
    uint32_t len = 6;
    EXPECT_EQ(xacDXdecompressFrame(&err, b, pcm.data(), &in, &len, 1), 0);
    xacDXdestroy(b);
    // Destroying a null decoder is allowed and does nothing.
    xacDXdestroy(nullptr);
    xacDXterm();
    EXPECT_EQ(xacDXusers(), 0);
    xacDXterm(); // unmatched: nothing happens
    EXPECT_EQ(xacDXusers(), 0);
}

TEST_F(XacCodec, RejectedFrameLeavesInputAndOverlapAsTheyWere)
{
    XacDXDecoder* a = make(44100, 1);
    XacDXDecoder* b = make(44100, 1);
    // The buffers start out different, so that they can only match in the end if both were written
    // by the decoder.
    std::vector<int16_t> pa(1024), pb(1024, 7);
    const std::vector<uint8_t> bad = {0x80, 0x7E, 0x20}; // enhancement bit set
    const uint8_t* in = kGolden.data();
    uint32_t len = 6;
    ASSERT_EQ(xacDXdecompressFrame(&err, a, pa.data(), &in, &len, 0), 0);
    EXPECT_EQ(in, kGolden.data() + 6);
    EXPECT_EQ(len, 0u);
    in = kGolden.data();
    // Set again because decoding the frame for the first decoder used the length up.
    len = 6;
    ASSERT_EQ(xacDXdecompressFrame(&err, b, pb.data(), &in, &len, 0), 0);
    const uint8_t* badIn = bad.data();
    uint32_t badLen = 3;
    // A filling no frame has written, to show that a rejected frame leaves the output alone too.
    std::vector<int16_t> untouched(1024, 99);
    EXPECT_EQ(xacDXdecompressFrame(&err, b, untouched.data(), &badIn, &badLen, 0),
              XACDX_ERR_BAD_BLOCK);
    EXPECT_EQ(err.code, XACDX_ERR_BAD_BLOCK);
    EXPECT_STREQ(err.message, "Invalid compressed data block");
    // The caller still holds the start and length of the bad frame and can decide itself how to go
    // on.
    EXPECT_EQ(badIn, bad.data());
    EXPECT_EQ(badLen, 3u);
    EXPECT_EQ(untouched, std::vector<int16_t>(1024, 99));
    // The next good frame continues from the last good one on both decoders alike.
    for (XacDXDecoder* d : {a, b}) {
        in = kZeroLong.data();
        len = 3;
        // Only b has seen the bad frame. Had it disturbed the overlap, the two outputs would
        // differ here.
        ASSERT_EQ(xacDXdecompressFrame(&err, d, d == a ? pa.data() : pb.data(), &in, &len, 0), 0);
        EXPECT_EQ(err.code, 0);
    }
    EXPECT_EQ(pa, pb);
    // Makes the equality count: the frame is silent itself, so non-zero samples must come from the
    // overlap that was kept.
    EXPECT_NE(pa, std::vector<int16_t>(1024, 0));
}

TEST(XacSynth, PcmConversionRoundsAndSaturatesSymmetrically)
{
    struct C {
        float v;
        int16_t want;
    };
    // Halves round away from zero, 2.5 to 3 and -0.5 to -1. The lower limit is -32767 and not
    // -32768, so both ends lie equally far from zero.
    for (C c :
         {C{32767.4f, 32767}, C{40000.0f, 32767}, C{2.5f, 3}, C{-0.5f, -1}, C{-32767.6f, -32767},
          C{-1.0e10f, -32767}, C{1.0e30f, 32767}, C{0.49f, 0}, C{-2.5f, -3}, C{-40000.0f, -32767}})
        EXPECT_EQ(xacPcmConvert(c.v), c.want) << c.v;
    // A NaN fails every ordered comparison, so clamping alone would not settle its result; it has
    // to come out as 0.
    EXPECT_EQ(xacPcmConvert(std::nanf("")), 0);
}

TEST(XacSynth, WindowTablesAndTheirChoice)
{
    XacDXError err;
    ASSERT_EQ(xacDXinit(&err), 0); // builds the sine slope
    const float* sine = longWindowTable(44100, 0);
    // The slope is sin(pi * (i + 0.5) / 2048): half a step gives 0.00076699, and entry 511 ends
    // just below sin(pi / 4).
    EXPECT_NEAR(sine[0], 0.00076699, 1e-7);
    EXPECT_NEAR(sine[511], 0.70656, 1e-5);
    const float* flat = longWindowTable(8000, 2);
    // Compares pointers: the function hands out the shared table and not a copy.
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
    // The flat slope is used up to and including 24000 Hz for monomode 0 and 32000 Hz for monomode
    // 2. The cases stand on both sides of each limit.
    for (Choice c : {Choice{24000, 0, false}, Choice{24001, 0, true}, Choice{32000, 0, true},
                     Choice{32000, 2, false}, Choice{32001, 2, true}, Choice{44100, 2, true},
                     Choice{8000, 0, false}})
        EXPECT_EQ(longWindowTable(c.rate, c.monomode) == sine, c.sine)
            << c.rate << " " << c.monomode;
    xacDXterm();
}

// The two constant slopes as the format defines them (seven significant digits).
const float kFlatSlope[512] = {
    1.27548e-08f,  1.996035e-07f, 7.416701e-07f, 1.814895e-06f, 3.596092e-06f, 6.261996e-06f,
    9.989195e-06f, 1.49541e-05f,  2.133288e-05f, 2.93015e-05f,  3.90356e-05f,  5.071054e-05f,
    6.450132e-05f, 8.058258e-05f, 9.912853e-05f, 0.000120313f,  0.0001443092f, 0.0001712902f,
    0.000201428f,  0.0002348946f, 0.0002718611f, 0.000312498f,  0.0003569752f, 0.000405462f,
    0.0004581268f, 0.0005151374f, 0.000576661f,  0.0006428636f, 0.0007139106f, 0.0007899667f,
    0.0008711955f, 0.0009577597f, 0.001049821f,  0.001147541f,  0.001251078f,  0.001360592f,
    0.001476241f,  0.001598181f,  0.001726568f,  0.001861557f,  0.0020033f,    0.002151949f,
    0.002307656f,  0.002470571f,  0.002640841f,  0.002818615f,  0.003004036f,  0.003197251f,
    0.003398403f,  0.003607632f,  0.003825079f,  0.004050883f,  0.004285182f,  0.004528112f,
    0.004779806f,  0.005040397f,  0.005310018f,  0.005588798f,  0.005876864f,  0.006174344f,
    0.006481362f,  0.006798042f,  0.007124504f,  0.007460869f,  0.007807256f,  0.00816378f,
    0.008530556f,  0.008907696f,  0.009295314f,  0.009693515f,  0.01010241f,   0.0105221f,
    0.0109527f,    0.01139429f,   0.01184699f,   0.0123109f,    0.0127861f,    0.01327269f,
    0.01377076f,   0.01428041f,   0.01480172f,   0.01533478f,   0.01587967f,   0.01643647f,
    0.01700527f,   0.01758614f,   0.01817915f,   0.01878439f,   0.01940193f,   0.02003182f,
    0.02067415f,   0.02132897f,   0.02199636f,   0.02267636f,   0.02336904f,   0.02407446f,
    0.02479267f,   0.02552372f,   0.02626767f,   0.02702455f,   0.02779443f,   0.02857734f,
    0.02937332f,   0.03018241f,   0.03100465f,   0.03184008f,   0.03268872f,   0.03355061f,
    0.03442578f,   0.03531425f,   0.03621604f,   0.03713118f,   0.03805969f,   0.03900158f,
    0.03995687f,   0.04092557f,   0.0419077f,    0.04290325f,   0.04391224f,   0.04493467f,
    0.04597054f,   0.04701986f,   0.04808261f,   0.04915879f,   0.0502484f,    0.05135143f,
    0.05246786f,   0.05359768f,   0.05474088f,   0.05589743f,   0.05706733f,   0.05825054f,
    0.05944703f,   0.06065679f,   0.06187979f,   0.06311598f,   0.06436536f,   0.06562786f,
    0.06690346f,   0.06819212f,   0.06949381f,   0.07080846f,   0.07213604f,   0.07347651f,
    0.0748298f,    0.07619588f,   0.07757469f,   0.07896616f,   0.08037026f,   0.08178691f,
    0.08321605f,   0.08465762f,   0.08611156f,   0.0875778f,    0.08905627f,   0.0905469f,
    0.09204961f,   0.09356435f,   0.09509102f,   0.09662954f,   0.09817985f,   0.09974185f,
    0.1013155f,    0.1029006f,    0.1044972f,    0.1061052f,    0.1077244f,    0.1093548f,
    0.1109963f,    0.1126488f,    0.1143122f,    0.1159864f,    0.1176712f,    0.1193667f,
    0.1210727f,    0.122789f,     0.1245157f,    0.1262525f,    0.1279995f,    0.1297563f,
    0.1315231f,    0.1332996f,    0.1350857f,    0.1368814f,    0.1386864f,    0.1405008f,
    0.1423243f,    0.1441569f,    0.1459984f,    0.1478488f,    0.1497078f,    0.1515754f,
    0.1534515f,    0.1553359f,    0.1572285f,    0.1591292f,    0.1610378f,    0.1629543f,
    0.1648784f,    0.1668101f,    0.1687493f,    0.1706958f,    0.1726494f,    0.1746101f,
    0.1765777f,    0.1785521f,    0.1805331f,    0.1825206f,    0.1845146f,    0.1865147f,
    0.188521f,     0.1905333f,    0.1925513f,    0.1945751f,    0.1966045f,    0.1986392f,
    0.2006793f,    0.2027245f,    0.2047748f,    0.2068299f,    0.2088898f,    0.2109542f,
    0.2130231f,    0.2150964f,    0.2171738f,    0.2192553f,    0.2213407f,    0.2234299f,
    0.2255227f,    0.2276191f,    0.2297187f,    0.2318217f,    0.2339277f,    0.2360366f,
    0.2381484f,    0.2402629f,    0.2423799f,    0.2444993f,    0.246621f,     0.2487449f,
    0.2508707f,    0.2529985f,    0.255128f,     0.2572591f,    0.2593917f,    0.2615256f,
    0.2636608f,    0.265797f,     0.2679342f,    0.2700723f,    0.272211f,     0.2743504f,
    0.2764902f,    0.2786303f,    0.2807707f,    0.2829111f,    0.2850515f,    0.2871918f,
    0.2893318f,    0.2914714f,    0.2936104f,    0.2957489f,    0.2978866f,    0.3000234f,
    0.3021593f,    0.3042941f,    0.3064277f,    0.30856f,      0.3106909f,    0.3128203f,
    0.314948f,     0.317074f,     0.3191982f,    0.3213204f,    0.3234406f,    0.3255586f,
    0.3276744f,    0.3297879f,    0.331899f,     0.3340075f,    0.3361135f,    0.3382167f,
    0.3403171f,    0.3424146f,    0.3445092f,    0.3466007f,    0.348689f,     0.3507741f,
    0.352856f,     0.3549344f,    0.3570094f,    0.3590808f,    0.3611486f,    0.3632127f,
    0.3652731f,    0.3673297f,    0.3693823f,    0.371431f,     0.3734756f,    0.3755162f,
    0.3775526f,    0.3795848f,    0.3816127f,    0.3836363f,    0.3856555f,    0.3876702f,
    0.3896804f,    0.3916861f,    0.3936873f,    0.3956837f,    0.3976755f,    0.3996626f,
    0.4016448f,    0.4036223f,    0.4055949f,    0.4075626f,    0.4095253f,    0.4114831f,
    0.4134359f,    0.4153837f,    0.4173264f,    0.419264f,     0.4211964f,    0.4231238f,
    0.4250459f,    0.4269629f,    0.4288746f,    0.4307812f,    0.4326824f,    0.4345784f,
    0.4364691f,    0.4383545f,    0.4402346f,    0.4421093f,    0.4439787f,    0.4458428f,
    0.4477015f,    0.4495549f,    0.4514028f,    0.4532454f,    0.4550827f,    0.4569145f,
    0.458741f,     0.4605621f,    0.4623778f,    0.4641881f,    0.4659931f,    0.4677927f,
    0.469587f,     0.4713759f,    0.4731594f,    0.4749376f,    0.4767106f,    0.4784781f,
    0.4802404f,    0.4819974f,    0.4837491f,    0.4854956f,    0.4872368f,    0.4889728f,
    0.4907035f,    0.4924291f,    0.4941494f,    0.4958647f,    0.4975747f,    0.4992797f,
    0.5009795f,    0.5026743f,    0.5043641f,    0.5060487f,    0.5077284f,    0.509403f,
    0.5110728f,    0.5127375f,    0.5143974f,    0.5160523f,    0.5177024f,    0.5193477f,
    0.520988f,     0.5226237f,    0.5242546f,    0.5258807f,    0.5275021f,    0.5291189f,
    0.530731f,     0.5323384f,    0.5339413f,    0.5355396f,    0.5371333f,    0.5387225f,
    0.5403073f,    0.5418876f,    0.5434634f,    0.5450349f,    0.546602f,     0.5481647f,
    0.5497231f,    0.5512772f,    0.5528271f,    0.5543728f,    0.5559142f,    0.5574515f,
    0.5589846f,    0.5605137f,    0.5620386f,    0.5635595f,    0.5650763f,    0.5665891f,
    0.568098f,     0.5696029f,    0.5711039f,    0.572601f,     0.5740942f,    0.5755836f,
    0.5770692f,    0.5785511f,    0.5800291f,    0.5815034f,    0.582974f,     0.5844409f,
    0.5859042f,    0.5873639f,    0.58882f,      0.5902724f,    0.5917214f,    0.5931668f,
    0.5946087f,    0.596047f,     0.597482f,     0.5989136f,    0.6003417f,    0.6017664f,
    0.6031878f,    0.6046059f,    0.6060206f,    0.6074321f,    0.6088402f,    0.6102452f,
    0.6116469f,    0.6130454f,    0.6144407f,    0.6158329f,    0.6172219f,    0.6186078f,
    0.6199906f,    0.6213704f,    0.6227471f,    0.6241207f,    0.6254913f,    0.6268589f,
    0.6282237f,    0.6295853f,    0.6309441f,    0.6323f,       0.6336529f,    0.635003f,
    0.6363502f,    0.6376945f,    0.639036f,     0.6403747f,    0.6417106f,    0.6430438f,
    0.6443742f,    0.6457018f,    0.6470268f,    0.648349f,     0.6496685f,    0.6509854f,
    0.6522995f,    0.6536111f,    0.65492f,      0.6562263f,    0.6575301f,    0.6588312f,
    0.6601297f,    0.6614258f,    0.6627192f,    0.6640102f,    0.6652987f,    0.6665847f,
    0.6678681f,    0.6691492f,    0.6704278f,    0.6717039f,    0.6729777f,    0.674249f,
    0.6755179f,    0.6767845f,    0.6780487f,    0.6793105f,    0.68057f,      0.6818272f,
    0.683082f,     0.6843346f,    0.6855848f,    0.6868328f,    0.6880786f,    0.6893221f,
    0.6905633f,    0.6918023f,    0.6930391f,    0.6942737f,    0.6955061f,    0.6967363f,
    0.6979644f,    0.6991903f,    0.700414f,     0.7016356f,    0.7028551f,    0.7040725f,
    0.7052878f,    0.7065009f,
};
// The first entries stay near 1.3e-12 and even fall slightly after the seventh, so the slope does
// not rise throughout and must not be smoothed or replaced by a formula.
const float kShortSlope[64] = {
    1.320684e-12f, 1.321886e-12f, 1.324119e-12f, 1.326917e-12f, 1.329791e-12f, 1.331699e-12f,
    1.332162e-12f, 1.330341e-12f, 1.329716e-12f, 1.359805e-12f, 1.622449e-12f, 3.238457e-12f,
    1.137687e-11f, 4.643445e-11f, 1.80557e-10f,  6.448976e-10f, 2.117957e-09f, 6.442963e-09f,
    1.829289e-08f, 4.880043e-08f, 1.230347e-07f, 2.946195e-07f, 6.729764e-07f, 1.471879e-06f,
    3.092457e-06f, 6.259611e-06f, 1.223801e-05f, 2.316209e-05f, 4.252309e-05f, 7.586433e-05f,
    0.0001317413f, 0.0002230051f, 0.0003684612f, 0.0005949441f, 0.0009398183f, 0.001453883f,
    0.002204604f,  0.003279533f,  0.004789711f,  0.006872773f,  0.009695404f,  0.01345476f,
    0.01837842f,   0.02472244f,   0.03276722f,   0.04281076f,   0.05515938f,   0.07011587f,
    0.08796529f,   0.1089592f,    0.1332987f,    0.1611179f,    0.192468f,     0.2273042f,
    0.265476f,     0.3067219f,    0.3506697f,    0.3968433f,    0.4446744f,    0.4935209f,
    0.54269f,      0.5914654f,    0.6391356f,    0.6850244f,
};

// Every value of the slopes and of the decoder's window tables: the sine slope from its
// formula, the constant slopes as the format gives them, and the pairs and transition quads
// computed here in double precision from the slopes and the scale constants.
TEST_F(XacCodec, WindowTablesHoldEveryValueOfTheirDefinitions)
{
    // Scale factors for the long and the short transform. The lengths differ by eight, and so do
    // the factors, which is where the 8.0 in the overlap test comes from.
    const double cL = -std::sqrt(2.0) / 1024.0, cS = -std::sqrt(2.0) / 128.0, pi = std::acos(-1.0);
    // The tolerance is relative because the values range from about 1e-12 to nearly 1; a fixed one
    // would let the smallest entries be anything. The tiny constant only matters for a wanted
    // value near zero.
    auto close = [](double got, double want) {
        return std::fabs(got - want) <= 2e-7 * std::fabs(want) + 1e-30;
    };
    const float* sine = longWindowTable(44100, 0);
    for (int i = 0; i < 512; i++) {
        ASSERT_TRUE(close(sine[i], std::sin(pi * (i + 0.5) / 2048.0))) << i << ": " << sine[i];
        ASSERT_TRUE(close(xacLongWindowFlat[i], kFlatSlope[i])) << i;
    }
    for (int i = 0; i < 64; i++) ASSERT_TRUE(close(shortWindowTable()[i], kShortSlope[i])) << i;
    struct Stream {
        uint32_t rate, channels;
        // Null means that the sine formula is used in place of a table.
        const float* slope;
    };
    // One stream for each long slope: 44100 Hz stereo takes the sine and 8000 Hz mono the flat
    // one.
    for (Stream st : {Stream{44100, 2, nullptr}, Stream{8000, 1, kFlatSlope}}) {
        SCOPED_TRACE(st.rate);
        XacDXSynth* s = xacSynthState(make(st.rate, st.channels));
        for (int i = 0; i < 512; i++) {
            const double w = st.slope ? (double)st.slope[i] : std::sin(pi * (i + 0.5) / 2048.0);
            ASSERT_TRUE(close(s->longPairs[i][0], w * cL)) << i;
            // The second entry of a pair is the falling side of the window. The squares of both
            // sides add up to 1 before scaling, which lets overlapping halves restore the signal.
            ASSERT_TRUE(close(s->longPairs[i][1], std::sqrt(1.0 - w * w) * cL)) << i;
        }
        for (int i = 0; i < 64; i++) {
            const double w = kShortSlope[i], c = std::sqrt(1.0 - w * w);
            // The first two are the scaled short pair, the next four the transition quad and the
            // last two the plain pair without scale. Within the quad, entries 3 and 4 use the long
            // factor, and the w there is negated.
            const double want[8] = {w * cS, c * cS, w * cS, c * cL, -w * cL, c * cS, w, c};
            const float got[8] = {s->shortPairs[i][0],      s->shortPairs[i][1],
                                  s->transitionQuads[i][0], s->transitionQuads[i][1],
                                  s->transitionQuads[i][2], s->transitionQuads[i][3],
                                  s->plainShortPairs[i][0], s->plainShortPairs[i][1]};
            for (int k = 0; k < 8; k++)
                ASSERT_TRUE(close(got[k], want[k]))
                    << i << " entry " << k << ": " << got[k] << " " << want[k];
        }
    }
}

TEST_F(XacCodec, OverlapIsRescaledBetweenLongAndShortKinds)
{
    XacDXDecoder* d = make(44100, 1);
    XacDXSynth* s = xacSynthState(d);
    std::vector<float> X(1024, 0.0f), Y(1024);
    // A ramp gives every place a value of its own, so a sample taken from the wrong place shows
    // up.
    for (int i = 0; i < 512; i++) s->overlap[0][i] = (float)(i + 1);
    int32_t kind = XAC_OVERLAP_LONG;
    // The spectrum is zero, so the output comes from the overlap alone. The call also moves kind
    // from long to short.
    synthChannel(d, XAC_WIN_SHORT, &kind, X.data(), s->overlap[0], Y.data());
    // The first 448 samples, (1024 - 128) / 2, lie before the short window's slope and are only
    // scaled. The factor is the long scale, -sqrt(2) / 1024.
    for (int i = 0; i < 448; i++) ASSERT_EQ(Y[(size_t)i], (float)(i + 1) * -0.0013810679f) << i;
    EXPECT_EQ(kind, XAC_OVERLAP_SHORT);

    // A Long frame after a short-kind overlap scales it back first.
    for (int i = 0; i < 512; i++) s->overlap[0][i] = (float)(i + 1);
    std::fill(X.begin(), X.end(), 0.0f);
    synthChannel(d, XAC_WIN_LONG, &kind, X.data(), s->overlap[0], Y.data());
    for (int j = 0; j < 512; j++) {
        // The overlap is read backwards, and each entry feeds two outputs that mirror each other:
        // j = 0 takes entry 511 for Y[0] and Y[1023].
        const int i = 511 - j;
        // -724.07733 is one over the long scale, so the first 448 entries lose the factor that the
        // short kind had applied. The other 64 go from short to long scale with 8: entry 511
        // becomes 512 * 8 = 4096.
        const float a = (float)(i + 1) * (i < 448 ? -724.07733f : 8.0f);
        // An exact comparison: the rescaled value has to be rounded to float before it is
        // multiplied by the window, as in a here.
        ASSERT_EQ(Y[(size_t)j], a * s->longPairs[j][1]) << j;
        ASSERT_EQ(Y[(size_t)(1023 - j)], a * s->longPairs[j][0]) << j;
    }
    EXPECT_EQ(kind, XAC_OVERLAP_LONG);
}

TEST_F(XacCodec, SilenceAfterCreationIsSilent)
{
    XacDXDecoder* d = make(44100, 1);
    // Filled with 5, so the zeros must have been written by the decoder.
    std::vector<int16_t> pcm(1024, 5);
    const uint8_t* in = kZeroLong.data();
    uint32_t len = 3;
    ASSERT_EQ(xacDXdecompressFrame(&err, d, pcm.data(), &in, &len, 1), 0);
    EXPECT_EQ(pcm, std::vector<int16_t>(1024, 0));
}

// --- round trips through our encoder ---

struct Config {
    // One stream set-up for the round trips; ms asks the encoder for mid/side stereo and is only
    // set for two channels.
    uint32_t rate;
    int channels;
    bool ms;
};

// Builds n samples for each channel, interleaved, so the result has n * channels values. A kind
// that is not listed, such as "silence", gives zeros.
std::vector<double> makeSignal(const std::string& kind, uint32_t rate, int channels, size_t n)
{
    // Seeded from the rate and the length, so the noise is the same on every run yet differs
    // between set-ups.
    std::mt19937 rng(rate + (uint32_t)n);
    std::normal_distribution<double> noise(0.0, 3000.0);
    std::vector<double> v(n * (size_t)channels);
    for (size_t i = 0; i < n; i++)
        for (int c = 0; c < channels; c++) {
            const double t = (double)i / rate;
            double x = 0;
            // The tone is 440 Hz on channel 0 and 550 Hz on channel 1. The chirp starts at 100 Hz
            // and rises by half the sample rate over the signal. The step jumps from -6000 to 6000
            // on channel 0 only, as channel 1 stays at -6000, so the channels become unlike each
            // other halfway through.
            if (kind == "tone")
                x = 8000.0 * std::sin(2 * M_PI * (440.0 + 110.0 * c) * t);
            else if (kind == "chirp")
                x = 8000.0 *
                    std::sin(2 * M_PI * (100.0 * t + 0.25 * rate * t * t / ((double)n / rate)));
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
double roundTripSnr(XacDXDecoder* d, XacDXError* err,
                    const std::vector<std::vector<uint8_t>>& frames,
                    const std::vector<double>& input, int channels)
{
    // Collected interleaved like the input, so one index serves both.
    std::vector<double> out;
    std::vector<float> y0(1024), y1(1024);
    for (const auto& f : frames) {
        // A frame must be used up to its last byte. Anything else returns -1000, far below the
        // limits the callers set for a good result.
        if (xacDXdecodeFrameFloat(d, err, y0.data(), y1.data(), f.data(), (uint32_t)f.size(), 1) !=
            (int32_t)f.size())
            return -1000;
        for (int i = 0; i < 1024; i++) {
            out.push_back(y0[(size_t)i]);
            if (channels == 2) out.push_back(y1[(size_t)i]);
        }
    }
    double sig = 0, noise = 0;
    for (size_t i = 0; i < input.size(); i++) {
        // The decoded signal lags by the encoder's delay, counted per channel and so multiplied by
        // the channel count. The frames must cover the input and this delay, since the index is
        // not checked.
        const double e = out[i + (size_t)XAC_ENC_DELAY * (size_t)channels] - input[i];
        sig += input[i] * input[i];
        noise += e * e;
    }
    // Silence has no ratio: exact zeros count as perfect and any noise at all as failure.
    if (sig == 0) return noise == 0 ? INFINITY : -1000;
    // The floor keeps a perfect result from dividing by zero. 40 dB means that the error has a
    // ten-thousandth of the signal's energy.
    return 10 * std::log10(sig / std::max(noise, 1e-30));
}

TEST_F(XacCodec, RoundTripsKeepTheSignalForEveryWindowTypeRateAndChannelCount)
{
    // 40000 and 40001 Hz lie on the two sides of the rate class limit, and the list mixes mono,
    // plain stereo and mid/side stereo.
    const Config configs[] = {{8000, 1, false},  {32000, 1, false}, {32000, 2, true},
                              {44100, 2, false}, {44100, 2, true},  {48000, 1, false},
                              {40000, 2, true},  {40001, 2, true}};
    const XacEncPattern patterns[] = {XAC_PATTERN_LONG, XAC_PATTERN_SHORT_SWITCH,
                                      XAC_PATTERN_WAVELET_SWITCH};
    const char* signals[] = {"tone", "chirp", "noise", "silence", "step"};
    // 9516 samples, not a multiple of 1024, so the signal ends inside a block.
    const size_t samples = 9 * 1024 + 300;
    // Lowest result for each pattern. The pattern value itself is the index, so the three must be
    // numbered 0 to 2.
    double worst[3] = {INFINITY, INFINITY, INFINITY};
    for (const Config& c : configs)
        for (XacEncPattern pattern : patterns)
            for (const char* kind : signals) {
                SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) +
                             " ch, pattern " + std::to_string(pattern) + ", " + kind);
                std::vector<double> pcm = makeSignal(kind, c.rate, c.channels, samples);
                XacEncSignalParams p;
                p.sampleRate = c.rate;
                p.channels = c.channels;
                p.msStereo = c.ms;
                std::vector<std::vector<uint8_t>> frames;
                // The block count comes from the samples per channel, not from the size of pcm,
                // which is twice that for stereo.
                ASSERT_EQ(xacEncEncodeSignal(p, pcm,
                                             xacEncPatternTypes(pattern, xacEncBlockCount(samples)),
                                             &frames),
                          0);
                // A new decoder for each combination, so that no overlap of the previous signal
                // gets into the first frame. The fixture keeps all 8 * 3 * 5 = 120 until the test
                // ends.
                XacDXDecoder* d = make(c.rate, (uint32_t)c.channels);
                ASSERT_NE(d, nullptr);
                // Quantised to about 300 steps per band peak: well above 40 dB for every path.
                const double snr = roundTripSnr(d, &err, frames, pcm, c.channels);
                EXPECT_GT(snr, 40.0);
                worst[pattern] = std::min(worst[pattern], snr);
            }
    std::printf("lowest SNR: long %.1f dB, short switch %.1f dB, wavelet switch %.1f dB\n",
                worst[0], worst[1], worst[2]);
}

// The rate class picks the wavelet tree and band layout: a stream of 40000 Hz decoded as
// 40001 Hz (or the other way) goes wrong on wavelet frames only.
TEST_F(XacCodec, RateClassBoundaryMattersForWaveletFrames)
{
    const size_t samples = 7 * 1024;
    std::vector<double> pcm = makeSignal("chirp", 40000, 1, samples);
    // The long pattern is the control: both rate classes use the same layout for long frames, so
    // the wrong class must change nothing there. With wavelet frames it must bring the ratio below
    // 20 dB.
    for (XacEncPattern pattern : {XAC_PATTERN_LONG, XAC_PATTERN_WAVELET_SWITCH}) {
        XacEncSignalParams p;
        // Only the rate is set; the signal is mono and the other parameters keep their defaults.
        p.sampleRate = 40000;
        std::vector<std::vector<uint8_t>> frames;
        ASSERT_EQ(xacEncEncodeSignal(p, pcm, xacEncPatternTypes(pattern, xacEncBlockCount(samples)),
                                     &frames),
                  0);
        // Each decode gets its own decoder, so the two results differ only through the rate given
        // at creation.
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
    // One flag for each of the 49 bands of the long layout, so no band is left out.
    for (int j = 0; j < 49; j++) f.msFlags[j] = 1;
    // A single non-zero coefficient in the first band, with a scale for that band, is enough to
    // make the output audible.
    f.ch[0].q[3] = 5;
    f.ch[0].scale[0][0] = 30;
    std::vector<uint8_t> withFlags, without;
    ASSERT_EQ(xacEncWriteFrame(f, &withFlags), 0);
    // The same frame once more without the flags, so they are the only difference between the two
    // byte strings.
    f.msPresent = false;
    ASSERT_EQ(xacEncWriteFrame(f, &without), 0);
    std::vector<float> a(1024), b(1024);
    // The result is the number of bytes used, so any positive value means that the frame was
    // accepted.
    ASSERT_GT(xacDXdecodeFrameFloat(make(44100, 1), &err, a.data(), nullptr, withFlags.data(),
                                    (uint32_t)withFlags.size(), 1),
              0);
    ASSERT_GT(xacDXdecodeFrameFloat(make(44100, 1), &err, b.data(), nullptr, without.data(),
                                    (uint32_t)without.size(), 1),
              0);
    // Both decoders are new and have no overlap, so the outputs must agree in every bit.
    EXPECT_EQ(a, b);

    XacEncFrame s;
    s.channels = 2;
    s.msPresent = true; // present, every flag 0
    s.ch[0].q[3] = 5;
    s.ch[0].scale[0][0] = 30;
    std::vector<uint8_t> stereo;
    ASSERT_EQ(xacEncWriteFrame(s, &stereo), 0);
    std::vector<float> l(1024), r(1024);
    ASSERT_GT(xacDXdecodeFrameFloat(make(44100, 2), &err, l.data(), r.data(), stereo.data(),
                                    (uint32_t)stereo.size(), 1),
              0);
    // Channel 1 carries nothing, and without a flag none of channel 0 may leak into it.
    EXPECT_EQ(r, std::vector<float>(1024, 0.0f));
    // Rules out that both channels are silent, which would make the check before it empty.
    EXPECT_NE(l, std::vector<float>(1024, 0.0f));
    // With the band's flag set, channel 1 carries c0 + c1 and channel 0 c1 - c0.
    s.msFlags[0] = 1;
    ASSERT_EQ(xacEncWriteFrame(s, &stereo), 0);
    std::vector<float> l2(1024), r2(1024);
    ASSERT_GT(xacDXdecodeFrameFloat(make(44100, 2), &err, l2.data(), r2.data(), stereo.data(),
                                    (uint32_t)stereo.size(), 1),
              0);
    // Here c1 is 0, so channel 0 becomes 0 - c0, the earlier left output negated, and channel 1
    // becomes c0 + 0, that output unchanged. New decoders on both sides make the comparison exact.
    for (int i = 0; i < 1024; i++) {
        ASSERT_EQ(l2[(size_t)i], -l[(size_t)i]);
        ASSERT_EQ(r2[(size_t)i], l[(size_t)i]);
    }
}

} // namespace
