// The component-object layer's texts, GUIDs and ProgID lookup, and the mixer over the
// wave-out device: its volume control reaches the device's gain, failures come back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/win_com.h"
#include "platform/win_mixer.h"
#include "platform/win_registry.h"

namespace {

TEST(ComTest, GuidTextRoundTrip)
{
    // The text is 38 characters long (32 digits, 4 hyphens, 2 braces); the 39th is the terminator.
    char text[39];
    win_com_guid_to_text(IID_IDispatch, text);
    EXPECT_STREQ(text, "{00020400-0000-0000-C000-000000000046}");
    GUID back{};
    ASSERT_EQ(win_com_guid_from_text(text, &back), S_OK);
    EXPECT_TRUE(back == IID_IDispatch);
    // In turn: empty, one digit short, a character that is no hex digit, the full 38 characters
    // but without braces, and a wrong separator after the first group.
    const char* bad[] = {
        "", "{00020400-0000-0000-C000-00000000004}", "{00020400-0000-0000-C000-00000000004G}",
        "00020400-0000-0000-C000-000000000046xx", "{00020400+0000-0000-C000-000000000046}"};
    for (const char* b : bad) EXPECT_EQ(win_com_guid_from_text(b, &back), E_INVALIDARG) << b;
}

TEST(ComTest, BstrCarriesItsLengthAndConversionsAreBounded)
{
    // 11 UTF-8 bytes: six characters up to the space take 7, since the second needs two, and the
    // last character takes 4. In UTF-16 the same six take one unit each, so the length is 6 + 2 =
    // 8.
    BSTR s = win_com_bstr_from_utf8("h\xC3\xA9llo \xF0\x9F\x8E\xB5");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 8u); // the last character takes two UTF-16 units
    EXPECT_EQ(s[1], u'\u00e9');
    char back[32];
    // A length of -1 means up to and including the terminator, so the count is 11 bytes + 1 = 12.
    // That is also why a buffer of 11 is too small below.
    int n = WideCharToMultiByte(CP_ACP, 0, s, -1, back, sizeof(back), nullptr, nullptr);
    EXPECT_EQ(n, 12);
    EXPECT_STREQ(back, "h\xC3\xA9llo \xF0\x9F\x8E\xB5");
    // A buffer too small fails whole, never with a part.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, s, -1, back, 11, nullptr, nullptr), 0);
    SysFreeString(s);
    // The last byte opens a two-byte sequence that the text does not finish, so the whole
    // conversion fails and no shortened string comes back.
    EXPECT_EQ(win_com_bstr_from_utf8("bad \xC3"), nullptr);
    EXPECT_EQ(win_com_bstr_from_utf8("\xED\xA0\x80"), nullptr); // an encoded surrogate
    OLECHAR wide[4];
    // An explicit length of 4 converts just those characters and adds no terminator: three units
    // are too few, and a size of 0 asks for the count needed, 4.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", 4, wide, 3), 0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", 4, nullptr, 0), 4);
    // Half of a surrogate pair stands for no character and has no UTF-8 form, so the conversion
    // reports 0.
    const OLECHAR lone[] = {0xD800, 0};
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, back, sizeof(back), nullptr, nullptr), 0);
    // Empty text gives a real string of length 0, which keeps it apart from the null that a failed
    // conversion returns. A null string may still be freed and measured.
    BSTR empty = win_com_bstr_from_utf8("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
    SysFreeString(nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
}

TEST(ComTest, ProgIdFollowsCurVerToTheClass)
{
    // The registry is pointed at a fresh directory before the first key is made, so the lookups
    // below see just what this test writes.
    char tmpl[] = "/tmp/ov_com_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("OV_REGISTRY_DIR", tmpl, 1);
    // Writes the default value of a key, which is the one with a null name. The size handed over
    // counts the terminator. An ASSERT in here leaves the lambda, not the test.
    auto set_default = [](const char* subkey, const char* value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                       static_cast<DWORD>(std::strlen(value) + 1));
        RegCloseKey(key);
    };
    // The lookup takes two steps: app.thing has no CLSID of its own, its CurVer names app.thing.2,
    // and that key holds the CLSID. The id is asked for in another case than the keys were written
    // in.
    set_default("app.thing\\CurVer", "app.thing.2");
    set_default("app.thing.2\\CLSID", "{12345678-9ABC-DEF0-1234-56789ABCDEF0}");
    BSTR id = win_com_bstr_from_utf8("App.Thing");
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(id, &clsid), S_OK);
    // The first eight digits form Data1, the last two form the final byte of Data4, so both ends
    // of the text are checked.
    EXPECT_EQ(clsid.Data1, 0x12345678u);
    EXPECT_EQ(clsid.Data4[7], 0xF0);
    SysFreeString(id);
    id = win_com_bstr_from_utf8("app.missing");
    // The failed lookup has to leave clsid as it was: the CoCreateInstance calls below still use
    // the class found before it.
    EXPECT_EQ(CLSIDFromProgID(id, &clsid), CO_E_CLASSSTRING);
    SysFreeString(id);
    // Not initialised, or not registered.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
              CO_E_NOTINITIALIZED);
    // out began as a non-null marker, so null here shows that the failing call cleared it.
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
              REGDB_E_CLASSNOTREG);
    // Now the class is registered but its library does not exist. The same call has thus failed at
    // three successive stages: before CoInitialize, at the class lookup, and at loading the
    // library.
    set_default("CLSID\\{12345678-9ABC-DEF0-1234-56789ABCDEF0}\\InprocServer32",
                "/nonexistent/lib.so");
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
              CO_E_DLLNOTFOUND);
    CoUninitialize();
    unsetenv("OV_REGISTRY_DIR");
    std::filesystem::remove_all(tmpl);
}

TEST(ComTest, MemoryStreamReadsBackWhatWasWritten)
{
    // The read follows the write without a Seek and still starts at the first byte. Asking for 12
    // bytes when 8 are there gives those 8 and S_FALSE, not an error.
    IStream* s = win_com_create_memory_stream();
    ASSERT_NE(s, nullptr);
    uint32_t v[2] = {7, 9}, back[3] = {};
    ULONG n = 0;
    EXPECT_EQ(s->Write(v, 8, &n), S_OK);
    EXPECT_EQ(s->Read(back, 12, &n), S_FALSE);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(back[1], 9u);
    // Release returns the references left; 0 means that the creator's was the last one.
    EXPECT_EQ(s->Release(), 0u);
}

// Gives each test an open wave-out device on the headless backend. The gain and the hiding of
// controls are settings outside the fixture, so they would carry over into the next test if
// TearDown did not put them back.
class MixerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
        WAVEFORMATEX fmt{};
        fmt.wFormatTag = WAVE_FORMAT_PCM;
        fmt.nChannels = 1;
        fmt.nSamplesPerSec = 8000;
        fmt.wBitsPerSample = 8;
        // The derived fields must agree with the format: one channel of 8 bits is a block of 1
        // byte, and 8000 blocks a second are 8000 bytes a second.
        fmt.nBlockAlign = 1;
        fmt.nAvgBytesPerSec = 8000;
        ASSERT_EQ(waveOutOpen(&hwo_, WAVE_MAPPER, &fmt, 0, 0, 0), MMSYSERR_NOERROR);
    }
    void TearDown() override
    {
        waveOutClose(hwo_);
        win_waveout_set_device_gain(65535);
        win_mixer_hide_volume_controls(false);
        // A test that leaves a mixer open fails here, so each must close what it opened.
        EXPECT_EQ(win_mixer_open_count(), 0u);
    }
    // Finds the volume control in two steps: the component type gives the line, and the line's id
    // gives its one control of the volume type. A failure of either step returns false, which is
    // how a hidden control shows itself.
    bool volume_control(HMIXER m, DWORD component, MIXERCONTROLA* out)
    {
        MIXERLINEA line{};
        line.cbStruct = sizeof(line);
        line.dwComponentType = component;
        if (mixerGetLineInfoA(m, &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE) !=
            0)
            return false;
        MIXERLINECONTROLSA lc{};
        lc.cbStruct = sizeof(lc);
        lc.dwLineID = line.dwLineID;
        lc.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
        lc.cControls = 1;
        lc.cbmxctrl = sizeof(MIXERCONTROLA);
        lc.pamxctrl = out;
        return mixerGetLineControlsA(m, &lc,
                                     MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE) == 0;
    }
    // Sets one unsigned value for one channel and hands back the mixer's own result, so that
    // callers can test for refusals too.
    MMRESULT set_value(HMIXER m, DWORD control, DWORD value)
    {
        MIXERCONTROLDETAILS_UNSIGNED v{value};
        MIXERCONTROLDETAILS d{sizeof(d), control, 1, 0, sizeof(v), &v};
        return mixerSetControlDetails(m, &d, MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE);
    }
    HWAVEOUT hwo_ = 0;
};

TEST_F(MixerTest, TheWaveOutVolumeIsTheDeviceGain)
{
    HMIXER by_wave = 0;
    ASSERT_EQ(mixerOpen(&by_wave, hwo_, 0, 0, MIXER_OBJECTF_HWAVEOUT), MMSYSERR_NOERROR);
    // Starts at a value other than the expected 0, so a call that succeeds without writing the id
    // is noticed.
    UINT id = 9;
    ASSERT_EQ(mixerGetID(by_wave, &id, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(mixerClose(by_wave), MMSYSERR_NOERROR);
    HMIXER m = 0;
    ASSERT_EQ(mixerOpen(&m, id, 0, 0, MIXER_OBJECTF_MIXER), MMSYSERR_NOERROR);
    MIXERCONTROLA wave{}, speakers{};
    ASSERT_TRUE(volume_control(m, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, &wave));
    ASSERT_TRUE(volume_control(m, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &speakers));
    EXPECT_NE(wave.dwControlID, speakers.dwControlID);
    EXPECT_EQ(wave.dwMaximum, 65535u);
    ASSERT_EQ(set_value(m, wave.dwControlID, 32767), MMSYSERR_NOERROR);
    EXPECT_EQ(win_waveout_device_gain(), 32767u);
    // Reads the level back through the mixer as well: the control and the device gain must show
    // the same number.
    MIXERCONTROLDETAILS_UNSIGNED v{};
    MIXERCONTROLDETAILS d{sizeof(d), wave.dwControlID, 1, 0, sizeof(v), &v};
    ASSERT_EQ(mixerGetControlDetailsA(m, &d, MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE),
              0u);
    EXPECT_EQ(v.dwValue, 32767u);
    // One above the maximum is refused rather than clamped, so the gain stays at 32767.
    EXPECT_EQ(set_value(m, wave.dwControlID, 65536), MMSYSERR_INVALPARAM);
    EXPECT_EQ(win_waveout_device_gain(), 32767u);
    // The speakers' volume is not the gain.
    ASSERT_EQ(set_value(m, speakers.dwControlID, 100), MMSYSERR_NOERROR);
    EXPECT_EQ(win_waveout_device_gain(), 32767u);
    EXPECT_EQ(set_value(m, 99, 1), MMRESULT(MIXERR_INVALCONTROL));
    ASSERT_EQ(mixerClose(m), MMSYSERR_NOERROR);
    // After the close the handle is dead for a second close and for setting a value alike.
    EXPECT_EQ(mixerClose(m), MMRESULT(MMSYSERR_INVALHANDLE));
    EXPECT_EQ(set_value(m, wave.dwControlID, 1), MMRESULT(MMSYSERR_INVALHANDLE));
}

// The mixer's id from the wave-out device's id: no device is opened for it.
TEST_F(MixerTest, TheDeviceIdGivesTheMixerIdWithoutAnOpen)
{
    uint32_t opened = win_waveout_opened_total();
    // Device 0 and the wave mapper both lead to mixer 0, while device 1 is refused below. The
    // total of opens, taken before and compared at the end, shows that none of these calls opened
    // a device.
    for (UINT device : {0u, WAVE_MAPPER}) {
        UINT id = 9;
        EXPECT_EQ(mixerGetID(HMIXEROBJ(device), &id, MIXER_OBJECTF_WAVEOUT), MMSYSERR_NOERROR)
            << device;
        EXPECT_EQ(id, 0u) << device;
    }
    UINT id = 9;
    EXPECT_EQ(mixerGetID(HMIXEROBJ(1), &id, MIXER_OBJECTF_WAVEOUT), MMRESULT(MMSYSERR_INVALHANDLE));
    EXPECT_EQ(win_waveout_opened_total(), opened);
}

TEST_F(MixerTest, FailuresAndMissingControlsComeBack)
{
    HMIXER m = 0;
    EXPECT_EQ(mixerOpen(&m, 12345, 0, 0, MIXER_OBJECTF_HWAVEOUT), MMRESULT(MMSYSERR_INVALHANDLE));
    EXPECT_EQ(mixerOpen(&m, 3, 0, 0, MIXER_OBJECTF_MIXER), MMRESULT(MMSYSERR_BADDEVICEID));
    // Arms the next open to fail once: the first mixerOpen below gets the error, and the second
    // works without any reset.
    win_mixer_fail_call(WIN_MIXER_OPEN, 1, MMSYSERR_NODRIVER);
    EXPECT_EQ(mixerOpen(&m, 0, 0, 0, MIXER_OBJECTF_MIXER), MMRESULT(MMSYSERR_NODRIVER));
    ASSERT_EQ(mixerOpen(&m, 0, 0, 0, MIXER_OBJECTF_MIXER), MMSYSERR_NOERROR);
    // Hiding takes effect on a mixer that is already open, and showing the controls again makes
    // the same query succeed.
    win_mixer_hide_volume_controls(true);
    MIXERCONTROLA c{};
    EXPECT_FALSE(volume_control(m, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, &c));
    win_mixer_hide_volume_controls(false);
    ASSERT_TRUE(volume_control(m, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, &c));
    win_mixer_fail_call(WIN_MIXER_SET_DETAILS, 1, MMSYSERR_ERROR);
    EXPECT_EQ(set_value(m, c.dwControlID, 5), MMRESULT(MMSYSERR_ERROR));
    // The failed set must not have reached the device: the gain is still the full 65535, not 5.
    EXPECT_EQ(win_waveout_device_gain(), 65535u);
    mixerClose(m);
}

} // namespace
