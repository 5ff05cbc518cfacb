// The control through IDispatch by name over a fake engine: the option string Play builds,
// SetParameter and URL options, state names and composite strings, texts and numbers,
// argument kinds, the volume through the mixer and release while a player runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ov8app/ov8_control.h"
#include "ov8app/ov8_control_internal.h"
#include "ov8app/ov8_typelib.h"
#include "platform/win_gdi.h"
#include "platform/win_mixer.h"
#include "platform/win_waveout.h"
#include "tests/ov8app/dispatch_helper.h"
#include "tests/ov8app/player_fixture.h"

namespace {

using A = disp_arg;

// Fixture that owns one control and drives it over the fake engine of PlayerTest. Play and Stop
// return before the player has reached its new state, so the tests wait with wait_state, wait_idle
// or the fake's wait_call before they check results. A test that releases the control itself must
// set c_ to nullptr.
class ControlTest : public PlayerTest {
protected:
    void SetUp() override
    {
        PlayerTest::SetUp();
        win_waveout_select_backend(WIN_WAVEOUT_HEADLESS);
        c_ = new Cov8_control();
        // The same object seen as IDispatch, without a reference of its own: only c_ is released,
        // and d_ is dead from then on.
        d_ = c_;
    }
    void TearDown() override
    {
        if (c_) c_->Release();
        // The open mixer and the device gain outlive a control, so both are put back here;
        // otherwise one test's volume would show in the next. The control is released first
        // because it may still have a player running.
        ov8_close_mixer();
        win_waveout_set_device_gain(65535);
        PlayerTest::TearDown();
    }
    // Waits until pred holds for the control (10 s at most).
    template <class Pred>
    bool wait_for(Pred pred)
    {
        // A steady clock, so a change of the system time can neither cut the wait short nor extend
        // it. The predicate is tested before the deadline, so a condition that already holds
        // returns without sleeping.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool wait_state(int state)
    {
        return wait_for([&] {
            int32_t s = 0;
            c_->GetPlayerState(&s);
            // Compares only the start of the status text, up to the colon, since what follows is a
            // detail that changes. State 1 stands for Play and 3 for Fast Forward; any other
            // number is taken as Rewind, so this cannot wait for idle or buffering.
            std::string name = text_of(d_, "GetStatusString");
            return name.rfind(state == 1   ? "Play :"
                              : state == 3 ? "Fast Forward :"
                                           : "Rewind :",
                              0) == 0;
        });
    }
    bool wait_idle()
    {
        return wait_for([&] { return long_of(d_, "IsPlayerActive") == 0; });
    }
    std::string opened_options()
    {
        // Takes the options out of the fake's first recorded open call, the text between "
        // options=" and " level=". The 9 is the length of " options=". Later opens are not looked
        // at, and the result is empty when nothing was opened, which is also what an open with no
        // options would give.
        for (const auto& l : fake.calls())
            if (l.rfind("open url=", 0) == 0) {
                size_t at = l.find(" options=") + 9;
                return l.substr(at, l.find(" level=") - at);
            }
        return "";
    }
    Cov8_control* c_ = nullptr;
    IDispatch* d_ = nullptr;
};

TEST_F(ControlTest, PlayBuildsTheOptionStringAndOpensOnce)
{
    // Options given here come first in the final string, with the comma turned into an ampersand.
    EXPECT_EQ(call_by_name(d_, "SetParameter",
                           {A::s("options"), A::s("ov_max_buffer=5000,ov_empty_behavior=1")})
                  .hr,
              S_OK);
    EXPECT_EQ(call_by_name(d_, "SetTransport", {A::l(1)}).hr, S_OK);
    // A refused transport leaves the accepted one in place: the string below still has
    // default_trans=udp from the call with 1.
    EXPECT_EQ(call_by_name(d_, "SetTransport", {A::l(2)}).hr, E_FAIL);
    // The four values appear below as 1, 0, -1 and 0. The 256 comes out as 0, the value of its low
    // byte, while -1 keeps its sign.
    EXPECT_EQ(
        call_by_name(d_, "SetAllowedSurfaceTypes", {A::l(1), A::l(0), A::l(-1), A::l(256)}).hr,
        S_OK);
    EXPECT_EQ(call_by_name(d_, "Set_EOF_Behavior", {A::l(1)}).hr, S_OK);
    EXPECT_EQ(call_by_name(d_, "SetMimetype", {A::s("video/x-test")}).hr, S_OK);
    EXPECT_EQ(call_by_name(d_, "SetAuthenticationFileName", {A::s("/tmp/a.ov8")}).hr, S_OK);
    EXPECT_EQ(call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/clip")}).hr, S_OK);
    EXPECT_EQ(call_by_name(d_, "Play").hr, S_OK);
    EXPECT_EQ(long_of(d_, "IsPlayerActive"), 1);
    ASSERT_TRUE(wait_state(1));
    // The whole string is compared, so order counts: the host's own options, the buffer sizes, the
    // transport, the end of file mode, the surface types, then the authentication file and the
    // mimetype.
    EXPECT_EQ(
        opened_options(),
        "ov_max_buffer=5000&ov_empty_behavior=1&video_buf_size=18388608&audio_buf_size=8388608"
        "&default_trans=udp&obey_pbm=0&ov_eof_behavior=1&vr_yuv_over=1&vr_yuv_off=0"
        "&vr_rgb_over=-1&vr_rgb_off=0&authFile=/tmp/a.ov8&mimeType=video/x-test");
    EXPECT_EQ(call_by_name(d_, "SetTransport", {A::l(0)}).hr, E_FAIL); // a player exists
    // Play used the collected options up; the next Play starts from an empty list.
    EXPECT_EQ(c_->options_text(), "");
    EXPECT_EQ(text_of(d_, "GetPlayerStateString"), "Play");
    EXPECT_EQ(long_of(d_, "GetPlayerState"), 1);
    EXPECT_EQ(long_of(d_, "GetVideoWidth"), 320);
    EXPECT_EQ(long_of(d_, "GetVideoHeight"), 240);
    EXPECT_EQ(long_of(d_, "GetFullPlayTime"), 10000);
    disp_result fps = call_by_name(d_, "GetEncodedFrameRate");
    EXPECT_EQ(fps.hr, S_OK);
    EXPECT_DOUBLE_EQ(fps.d(), 25.0);
    // The transport name is polled for because it may arrive after the state has already turned to
    // Play.
    ASSERT_TRUE(wait_for([&] { return text_of(d_, "GetTransportString") == "UDP unicast"; }));
    EXPECT_EQ(long_of(d_, "GetCurrentPlayTime"), 1234);
    // 5000.5 * 8 / 1024 = 39.07, cut to 39; a kilobit is 1024 bits here, as dividing by 1000 would
    // give 40.
    EXPECT_EQ(long_of(d_, "GetCurrentBandwidth"), 39); // 5000.5 bytes/s as kilobits
    EXPECT_EQ(long_of(d_, "GetBufferPercentFullVideo"), 40);
    EXPECT_EQ(long_of(d_, "GetBufferPercentFullAudio"), 60);
    EXPECT_EQ(call_by_name(d_, "Stop").hr, S_OK);
    // Stop only asks the player to end, so the idle state and the values without a player are
    // checked after this wait.
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(text_of(d_, "GetPlayerStateString"), "Idle");
    EXPECT_EQ(fake.count_prefix("open"), 1);
    // Without a player: -1 and 0.
    EXPECT_EQ(long_of(d_, "GetCurrentPlayTime"), -1);
    EXPECT_EQ(long_of(d_, "GetCurrentBandwidth"), 0);
    EXPECT_EQ(text_of(d_, "GetTransportString"), "unknown");
}

TEST_F(ControlTest, AnEmptyUrlEndsWithTheUnknownSchemeError)
{
    // Play succeeds although there is no URL: the scheme is judged later, by the player, and the
    // failure shows in the error string once the control is idle again.
    EXPECT_EQ(call_by_name(d_, "Play").hr, S_OK);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(text_of(d_, "GetErrorString"), "ERROR : Unknown scheme");
    EXPECT_EQ(text_of(d_, "GetStatusString"), "Idle : ");
    // 2 is the number for idle, and a buffering player reports it as well; only the state string
    // tells the two apart.
    EXPECT_EQ(long_of(d_, "GetPlayerState"), 2);
    EXPECT_EQ(opened_options(), "");
}

TEST_F(ControlTest, AnEmptyUrlPlaysFromTheAuthenticationFileInTheRegistrysFolder)
{
    std::string auth = dir_ + "/auth";
    std::filesystem::create_directories(auth);
    // The URL ends at the first blank, so " words" must not turn up in the opened address.
    std::ofstream(auth + "/a.ov8") << "rtsp://127.0.0.1/from-file words\n";
    std::ofstream(dir_ + "/b.ov8") << "rtsp://127.0.0.1/outside\n";
    // The folder comes from the registry value authDir. The first file lies inside it and the
    // second one level above, which is the only difference that matters between the two plays.
    set_registry_value("authDir", auth);
    EXPECT_EQ(call_by_name(d_, "SetAuthenticationFileName", {A::s(auth + "/a.ov8")}).hr, S_OK);
    EXPECT_EQ(call_by_name(d_, "SetMimetype", {A::s("video/x-test")}).hr, S_OK);
    EXPECT_EQ(call_by_name(d_, "Play").hr, S_OK);
    ASSERT_TRUE(wait_state(1));
    EXPECT_TRUE(fake.wait_call("open url=rtsp://127.0.0.1/from-file type=rtsp "));
    EXPECT_EQ(call_by_name(d_, "Stop").hr, S_OK);
    ASSERT_TRUE(wait_idle());
    // A file outside that folder is not read.
    EXPECT_EQ(call_by_name(d_, "SetAuthenticationFileName", {A::s(dir_ + "/b.ov8")}).hr, S_OK);
    EXPECT_EQ(call_by_name(d_, "SetMimetype", {A::s("video/x-test")}).hr, S_OK);
    EXPECT_EQ(call_by_name(d_, "Play").hr, S_OK);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(text_of(d_, "GetErrorString"), "ERROR : Unknown scheme");
    // Still the one open of the first play: the second ended before it reached the engine.
    EXPECT_EQ(fake.count_prefix("open"), 1);
}

// The control's records of error texts, by level.
struct status_records {
    // Guards lines, because the hook runs on whichever thread writes the log record while the test
    // thread reads.
    std::mutex mu;
    std::vector<std::pair<int, std::string>> lines;
    // A static function, as the log takes a plain function pointer; ctx carries the status_records
    // object. Records that don't start with "player_status_cb" are dropped, so the test sees only
    // those about player status. A record longer than 511 bytes is cut by vsnprintf.
    static int hook(void* ctx, int level, const char* format, va_list args)
    {
        char line[512];
        vsnprintf(line, sizeof(line), format, args);
        if (std::strncmp(line, "player_status_cb", 16) != 0) return 0;
        status_records* r = static_cast<status_records*>(ctx);
        std::lock_guard<std::mutex> lock(r->mu);
        r->lines.emplace_back(level, line);
        return 0;
    }
    std::vector<std::pair<int, std::string>> taken()
    {
        // Returns a copy made under the lock, so the caller can go through it while new records
        // arrive.
        std::lock_guard<std::mutex> lock(mu);
        return lines;
    }
};

TEST_F(ControlTest, AWarningOfAPlayThatGoesOnIsNoErrorRecord)
{
    status_records records;
    // The hook keeps a pointer to this local object, so it is taken off at the end, after the
    // player has gone idle and before records is destroyed.
    zel_log_set_hook(status_records::hook, &records);
    call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/clip")});
    call_by_name(d_, "Play");
    ASSERT_TRUE(wait_state(1));
    // The first two texts describe a play that goes on with something missing and are expected at
    // info level. The third means nothing can play and is an error. "Not all streams" and "No
    // streams" differ by little, so a loose match on the wording would mix them up.
    const struct {
        const char* text;
        int level;
    } cases[] = {
        {"Not all streams could be setup: video QQ99 has no decoder", ZELLOG_INFO},
        {"WARNING : the file ends early", ZELLOG_INFO},
        {"No streams could be setup (OV_NO_PLUGIN)", ZELLOG_ERROR},
    };
    size_t seen = 0;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.text);
        fake.inject(INFO_CB, 0, CB_ERROR, t.text);
        // Injected messages are handled asynchronously. Waiting until the list is longer than
        // before makes sure that lines.back() belongs to this case and not to the previous one.
        ASSERT_TRUE(wait_for([&] { return records.taken().size() > seen; }));
        auto lines = records.taken();
        seen = lines.size();
        EXPECT_EQ(lines.back().first, t.level) << lines.back().second;
        // The text itself reaches the host as the design gives it.
        EXPECT_EQ(text_of(d_, "GetErrorString"), t.text);
    }
    call_by_name(d_, "Stop");
    ASSERT_TRUE(wait_idle());
    zel_log_set_hook(nullptr, nullptr);
}

TEST_F(ControlTest, TrickPlayAndBufferingShowInTheStateString)
{
    call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/clip")});
    call_by_name(d_, "Play");
    ASSERT_TRUE(wait_state(1));
    EXPECT_EQ(call_by_name(d_, "FastForward", {A::l(3)}).hr, S_OK);
    // The argument is a speed step and not a factor: 3 becomes scale 16. scale_set=1 with
    // range_set=0 means that the speed changes and the position stays.
    ASSERT_TRUE(fake.wait_call("state 3 range_set=0 scale_set=1 scale=16"));
    ASSERT_TRUE(wait_state(3));
    EXPECT_EQ(text_of(d_, "GetPlayerStateString"), "Fast Forward (16x)");
    EXPECT_EQ(call_by_name(d_, "Rewind", {A::l(9)}).hr, S_OK);
    // A step of 9 gives 8x, and rewinding is sent as a negative scale. The state string shows the
    // factor without its sign.
    ASSERT_TRUE(fake.wait_call("state 4 range_set=0 scale_set=1 scale=-8"));
    ASSERT_TRUE(wait_state(4));
    EXPECT_EQ(text_of(d_, "GetPlayerStateString"), "Rewind (8x)");
    EXPECT_EQ(long_of(d_, "GetPlayerState"), 4);
    fake.inject(INFO_CB, 0, CB_PROGRESS, "(45%)");
    // Progress text puts the control into buffering. GetStatusString can be polled like this
    // because reading it leaves the detail in place.
    ASSERT_TRUE(wait_for([&] { return text_of(d_, "GetStatusString") == "Buffering... : (45%)"; }));
    EXPECT_EQ(long_of(d_, "GetPlayerState"), 2);
    EXPECT_EQ(text_of(d_, "GetPlayerStateString"), "Buffering... (45%)");
    // The detail is gone because GetPlayerStateString, called just before, hands it out and clears
    // it. The order of these checks therefore matters: asking for the state string first would
    // make the wait above run out.
    EXPECT_EQ(text_of(d_, "GetStatusString"), "Buffering... : ");
    // A long progress text is cut to the status's size, not lost.
    fake.inject(INFO_CB, 0, CB_PROGRESS, std::string(100, 'p').c_str());
    // "Buffering... : " takes 15 characters and 47 of the 100 remain, 62 in all.
    ASSERT_TRUE(wait_for([&] { return text_of(d_, "GetStatusString").size() == 62; }));
    EXPECT_EQ(text_of(d_, "GetStatusString"), "Buffering... : " + std::string(47, 'p'));
    // A seek goes with the next Play; the one after it resumes.
    call_by_name(d_, "SetNextPlayStartTime", {A::l(5000)});
    call_by_name(d_, "Play");
    ASSERT_TRUE(fake.wait_call("state 1 range_set=1 scale_set=0 scale=0 start=5.000"));
    // Calls of this form may already be recorded from the first Play, so the test counts them and
    // waits for one more instead of for any.
    int plain = fake.count_prefix("state 1 range_set=0");
    call_by_name(d_, "Play");
    ASSERT_TRUE(wait_for([&] { return fake.count_prefix("state 1 range_set=0") > plain; }));
    call_by_name(d_, "Pause");
    ASSERT_TRUE(fake.wait_call("state 2"));
    call_by_name(d_, "Stop");
    ASSERT_TRUE(wait_idle());
}

// SetParameter calls made in order on one control, and the option text they must leave behind.
struct set_parameter_case {
    std::vector<std::pair<const char*, const char*>> calls;
    const char* text;
};

TEST_F(ControlTest, SetParameterAppendsPlainAndTaggedOptions)
{
    // A tag in brackets after "options" is put behind each key and before its "=", so "a=1,b=2&c"
    // with [live] gives "a[live]=1&b[live]=2&c[live]". Both comma and ampersand separate options,
    // and empty pieces are dropped. Text after the closing bracket is ignored, and without that
    // bracket the tag is used as it stands.
    const set_parameter_case cases[] = {
        {{{"options", "ov_max_buffer=5000,ov_empty_behavior=1"}},
         "ov_max_buffer=5000&ov_empty_behavior=1"},
        {{{"options[live]", "a=1,b=2&c"}}, "a[live]=1&b[live]=2&c[live]"},
        {{{"options[vod]x", ",,k=v,,"}}, "k[vod]=v"},
        {{{"options[local", "k=v"}}, "k[local=v"},
        {{{"options", "a=1"}, {"options", "b=2"}}, "a=1&b=2"},
        {{{"Options", "a=1"}, {"option", "b=2"}, {"options_x", "c=3"}, {"", "d=4"}}, ""},
        {{{"options", ""}}, ""},
    };
    for (const set_parameter_case& c : cases) {
        // A control of its own for each case, because options add up over calls and would run into
        // the next case.
        Cov8_control* fresh = new Cov8_control();
        for (const auto& call : c.calls)
            EXPECT_EQ(call_by_name(fresh, "SetParameter", {A::s(call.first), A::s(call.second)}).hr,
                      S_OK);
        EXPECT_EQ(fresh->options_text(), c.text) << c.calls[0].first << " " << c.calls[0].second;
        fresh->Release();
    }
    // A name longer than 79 bytes matches nothing; a missing value ends the call.
    EXPECT_EQ(call_by_name(d_, "SetParameter",
                           {A::s("options[" + std::string(80, 'x') + "]"), A::s("a=1")})
                  .hr,
              S_OK);
    BSTR name = win_com_bstr_from_utf8("options");
    EXPECT_EQ(c_->SetParameter(name, nullptr), S_OK);
    // The caller keeps ownership of an [in] BSTR and frees it after the call.
    SysFreeString(name);
    EXPECT_EQ(c_->options_text(), "");
}

TEST_F(ControlTest, TextsConvertWithinTheirLimits)
{
    EXPECT_EQ(text_of(d_, "GetVersionString"), "8.0.0.15");
    EXPECT_EQ(call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/first")}).hr, S_OK);
    // Refused, so a URL can be replaced but not cleared with an empty text.
    EXPECT_EQ(call_by_name(d_, "SetRtspUrl", {A::s("")}).hr, E_FAIL);
    EXPECT_EQ(
        call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/" + std::string(500, 'x'))}).hr,
        E_FAIL);
    // The prefix has 17 characters, so this URL is 511 long and accepted, while the one before,
    // with 517, is refused and not cut.
    EXPECT_EQ(
        call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/" + std::string(494, 'x'))}).hr,
        S_OK);
    // Set once more because the accepted long URL has replaced the first; the open below must show
    // the last URL that was taken.
    EXPECT_EQ(call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/first")}).hr, S_OK);
    call_by_name(d_, "Play");
    ASSERT_TRUE(fake.wait_call("open url=rtsp://127.0.0.1/first "));
    call_by_name(d_, "Stop");
    ASSERT_TRUE(wait_idle());
    // The answer to a null out pointer differs from method to method: E_INVALIDARG, E_FAIL and
    // S_OK. Hosts may depend on each, so they are pinned one by one.
    EXPECT_EQ(c_->GetErrorString(nullptr), E_INVALIDARG);
    EXPECT_EQ(c_->GetCurrentBandwidth(nullptr), E_FAIL);
    EXPECT_EQ(c_->GetBufferPercentFullAudio(nullptr), S_OK);
    EXPECT_EQ(call_by_name(d_, "SetWindowHandle", {A::l(424242)}).hr, E_INVALIDARG);
}

TEST_F(ControlTest, OptionValuesCannotAddKeysOfTheirOwn)
{
    // The option string joins keys and values with "&" and "=", so a value holding either could
    // set an option of its own, here ov_eof_behavior. Such a value is refused as a whole.
    EXPECT_EQ(call_by_name(d_, "SetMimetype", {A::s("video/x&ov_eof_behavior=0")}).hr,
              E_INVALIDARG);
    EXPECT_EQ(call_by_name(d_, "SetAuthenticationFileName", {A::s("/tmp/a=b.ov8")}).hr,
              E_INVALIDARG);
    EXPECT_EQ(call_by_name(d_, "SetAuthenticationFileName", {A::s("/tmp/a.ov8")}).hr, S_OK);
    call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/clip")});
    call_by_name(d_, "Play");
    ASSERT_TRUE(fake.wait_call("open"));
    // The refused mimetype leaves no key behind, not even an empty one, while the good file name
    // goes through.
    EXPECT_EQ(opened_options().find("mimeType"), std::string::npos);
    EXPECT_NE(opened_options().find("&authFile=/tmp/a.ov8"), std::string::npos);
    call_by_name(d_, "Stop");
    ASSERT_TRUE(wait_idle());
}

TEST_F(ControlTest, AHostWindowGoesToThePlayer)
{
    win_gdi_select_backend(WIN_GDI_BACKEND_HEADLESS);
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "ov8_control_test";
    RegisterClassA(&wc);
    HWND w = CreateWindowExA(0, "ov8_control_test", "", WS_POPUP, 0, 0, 320, 240, 0, 0, 0, nullptr);
    ASSERT_NE(w, 0u);
    // The handle travels as a 32-bit long, the only integer type in the method table, and reaches
    // the renderer as 4 bytes.
    EXPECT_EQ(call_by_name(d_, "SetWindowHandle", {A::l(static_cast<int32_t>(w))}).hr, S_OK);
    call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/clip")});
    call_by_name(d_, "Play");
    ASSERT_TRUE(
        fake.wait_call("setpp av_render[0x2] disp_handle " + std::to_string(w) + " size=4"));
    call_by_name(d_, "Stop");
    ASSERT_TRUE(wait_idle());
    // Only after the player is idle, since the renderer was given this window to draw in.
    DestroyWindow(w);
    UnregisterClassA("ov8_control_test", 0);
    EXPECT_GT(long_of(d_, "GetScreenWidth"), 0);
    EXPECT_GT(long_of(d_, "GetScreenHeight"), 0);
}

// Guards g_asserts: a failed check is reported on the thread where it happens, which may be the
// player's.
std::mutex g_asserts_mu;
std::vector<std::string> g_asserts;

int record_assert(void*, const char* expression, const char*, int)
{
    std::lock_guard<std::mutex> lock(g_asserts_mu);
    g_asserts.push_back(expression);
    return 0;
}

// A host that gives no window: the renderer is left its own window and nothing is reported;
// a handle that is no window is still a fault.
TEST_F(ControlTest, WithoutAWindowTheRendererKeepsItsOwn)
{
    // Whether the host hands over a window that is then destroyed, and the failed checks expected
    // during the play.
    struct window_case {
        bool set_a_handle;
        std::vector<std::string> asserts;
    };
    // The case without a handle has to run first: both use the same control, and the second leaves
    // its handle set.
    for (const window_case& wc :
         {window_case{false, {}}, window_case{true, {"::IsWindow(m_hWnd)"}}}) {
        if (wc.set_a_handle) {
            // A window that went away after the host handed it over.
            WNDCLASSA cls{};
            cls.lpfnWndProc = DefWindowProcA;
            cls.lpszClassName = "ov8_control_gone";
            RegisterClassA(&cls);
            HWND w = CreateWindowExA(0, "ov8_control_gone", "", WS_POPUP, 0, 0, 32, 32, 0, 0, 0,
                                     nullptr);
            ASSERT_NE(w, 0u);
            // Accepted because the window still exists at this moment. The control keeps the
            // number, and the check at Play finds that it no longer names a window.
            ASSERT_EQ(call_by_name(d_, "SetWindowHandle", {A::l(static_cast<int32_t>(w))}).hr,
                      S_OK);
            DestroyWindow(w);
            UnregisterClassA("ov8_control_gone", 0);
        }
        {
            std::lock_guard<std::mutex> lock(g_asserts_mu);
            g_asserts.clear();
        }
        zel_util_set_assert_callback(record_assert, nullptr);
        // Clears the recorded calls, so that the waits and counts below see this case's play only.
        fake.reset();
        call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/clip")});
        call_by_name(d_, "Play");
        ASSERT_TRUE(wait_state(1));
        call_by_name(d_, "Stop");
        ASSERT_TRUE(wait_idle());
        zel_util_set_assert_callback(nullptr, nullptr);
        // Held to the end of the round, as the comparison reads the shared list.
        std::lock_guard<std::mutex> lock(g_asserts_mu);
        EXPECT_EQ(g_asserts, wc.asserts) << wc.set_a_handle;
        if (!wc.set_a_handle) {
            // Without a handle the renderer must not be told anything about a window, not even 0;
            // it then keeps the one it has.
            EXPECT_EQ(fake.count_prefix("setpp av_render[0x2] disp_handle"), 0);
        }
    }
}

TEST_F(ControlTest, ArgumentsOfTheWrongKindOrCountAreRefused)
{
    disp_result r = call_by_name(d_, "SetTransport", {A::s("1")});
    EXPECT_EQ(r.hr, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(r.arg_err, 0u);
    r = call_by_name(d_, "SetRtspUrl", {A::l(1)});
    EXPECT_EQ(r.hr, DISP_E_TYPEMISMATCH);
    r = call_by_name(d_, "SetParameter", {A::s("options"), A::l(3)});
    EXPECT_EQ(r.hr, DISP_E_TYPEMISMATCH);
    // DISPPARAMS holds the arguments in reverse, so index 0 is the value 3 and "options" would be
    // index 1.
    EXPECT_EQ(r.arg_err, 0u); // the last argument comes first
    EXPECT_EQ(call_by_name(d_, "SetTransport").hr, DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(call_by_name(d_, "Play", {A::l(1)}).hr, DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(call_by_name(d_, "NoSuchMethod").hr, DISP_E_UNKNOWNNAME);
    // Names ignore case; the kinds a script may pass for a long are taken.
    EXPECT_EQ(call_by_name(d_, "settransport", {A::l(1)}).hr, S_OK);
    VARIANT v;
    VariantInit(&v);
    // A 16-bit integer is converted to the long that the method takes, unlike the text "1" above,
    // which is a type mismatch.
    v.vt = VT_I2;
    v.iVal = 0;
    DISPID named = 0;
    DISPPARAMS dp{&v, nullptr, 1, 0};
    // 22 is the DISPID of SetTransport. Calling Invoke directly lets the test pass argument kinds
    // and named arguments the helper has no form for.
    EXPECT_EQ(d_->Invoke(22, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
    dp.rgdispidNamedArgs = &named;
    // The same call with its argument named is refused: the methods take arguments by position
    // only.
    dp.cNamedArgs = 1;
    EXPECT_EQ(d_->Invoke(22, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr),
              DISP_E_NONAMEDARGS);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // The table ends at 66, so 67 is the first number without a method.
    EXPECT_EQ(d_->Invoke(67, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // The riid argument of Invoke is reserved and must be IID_NULL, whatever the method.
    EXPECT_EQ(d_->Invoke(1, IID_IDispatch, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
}

TEST_F(ControlTest, EveryMethodOfTheTableIsCallableWithItsKinds)
{
    for (int i = 0; i < ov8_method_count; i++) {
        const ov8_method& m = ov8_methods[i];
        // Play would start a player, and the methods after it would then run against that player;
        // SetTransport, for one, fails while a player exists.
        if (std::string(m.name) == "Play") continue;
        std::vector<disp_arg> args;
        VARTYPE out = VT_EMPTY;
        for (int k = 0; k < m.n_params; k++) {
            // An out parameter is not passed by the caller: its value comes back as the result, so
            // its type is kept to check the returned VARIANT. Input parameters get "x" for a text
            // and 0 for a number.
            if (m.params[k].flags & PARAMFLAG_FOUT)
                out = m.params[k].vt;
            else
                args.push_back(m.params[k].vt == VT_BSTR ? A::s("x") : A::l(0));
        }
        disp_result r = call_by_name(d_, m.name, std::move(args));
        SCOPED_TRACE(m.name);
        // Only the volume (no player, mixer fine) and a window id of 0 are refused here.
        if (std::string(m.name) == "SetWindowHandle") {
            EXPECT_EQ(r.hr, E_INVALIDARG);
        } else {
            EXPECT_EQ(r.hr, S_OK);
        }
        if (out != VT_EMPTY && SUCCEEDED(r.hr)) {
            EXPECT_EQ(r.v.vt, out);
        }
        // The result may hold a BSTR, which belongs to the caller.
        VariantClear(&r.v);
    }
}

TEST_F(ControlTest, VolumeReachesTheDeviceGainWithinItsRange)
{
    // The volume range 0 to 10000 is scaled to a gain of 0 to 65535 and rounded to the nearest:
    // 5000 gives 32767.5 and so 32768, 1 gives 6.55 and so 7, and 9999 gives 65528.4 and so 65528.
    // Values outside the range are clamped, so 20000 reads back as 10000 and -5 as 0.
    struct {
        int32_t set;
        uint32_t gain;
        int32_t read;
    } cases[] = {
        {10000, 65535, 10000}, {5000, 32768, 5000}, {1, 7, 1}, {9999, 65528, 9999}, {0, 0, 0},
        {20000, 65535, 10000}, {-5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        EXPECT_EQ(call_by_name(d_, "SetCurrentVolume", {A::l(c.set)}).hr, S_OK);
        EXPECT_EQ(win_waveout_device_gain(), c.gain);
        EXPECT_EQ(long_of(d_, "GetCurrentVolume"), c.read);
    }
    // A mixer that cannot be opened is a failure.
    ov8_close_mixer();
    win_mixer_fail_call(WIN_MIXER_OPEN, 1, MMSYSERR_NODRIVER);
    EXPECT_EQ(call_by_name(d_, "SetCurrentVolume", {A::l(100)}).hr, E_INVALIDARG);
    // Set up again because the first failure was used by SetCurrentVolume; the read needs one of
    // its own.
    win_mixer_fail_call(WIN_MIXER_OPEN, 1, MMSYSERR_NODRIVER);
    int32_t v = 7;
    EXPECT_EQ(c_->GetCurrentVolume(&v), E_INVALIDARG);
    // The out value is cleared on failure too, so a host that ignores the result reads 0 and not
    // what was there before.
    EXPECT_EQ(v, 0);
    // A mixer without a volume control too.
    win_mixer_hide_volume_controls(true);
    EXPECT_EQ(call_by_name(d_, "SetCurrentVolume", {A::l(100)}).hr, E_INVALIDARG);
    win_mixer_hide_volume_controls(false);
    // Closes the mixer used while the controls were hidden, so the next call opens it anew and
    // looks for the volume control again.
    ov8_close_mixer();
    EXPECT_EQ(call_by_name(d_, "SetCurrentVolume", {A::l(100)}).hr, S_OK);
    // 100 * 65535 / 10000 = 655.35, rounded to 655.
    EXPECT_EQ(win_waveout_device_gain(), 655u);
}

TEST_F(ControlTest, TheUrlCanSwitchTheVolumeOffForOnePlay)
{
    // Only the first URL switches the volume off. The option counts after "?ovopts=" but not as an
    // ordinary "&" parameter, and its name is case sensitive.
    struct {
        const char* url;
        bool ignored;
    } cases[] = {
        {"rtsp://127.0.0.1/clip?ovopts=axopt_ignore_volume=1", true},
        {"rtsp://127.0.0.1/clip&axopt_ignore_volume=1", false},
        {"rtsp://127.0.0.1/clip?ovopts=AXOPT_IGNORE_VOLUME=1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        fake.reset();
        // A gain that no call here would set: if it is still 1000 after SetCurrentVolume, the call
        // was ignored.
        win_waveout_set_device_gain(1000);
        call_by_name(d_, "SetRtspUrl", {A::s(c.url)});
        call_by_name(d_, "Play");
        ASSERT_TRUE(wait_state(1));
        // An ignored volume still reports S_OK, so the device gain is the only place where the
        // difference shows.
        EXPECT_EQ(call_by_name(d_, "SetCurrentVolume", {A::l(10000)}).hr, S_OK);
        EXPECT_EQ(win_waveout_device_gain(), c.ignored ? 1000u : 65535u);
        call_by_name(d_, "Stop");
        // After Stop the volume works again.
        EXPECT_EQ(call_by_name(d_, "SetCurrentVolume", {A::l(10000)}).hr, S_OK);
        // Checked before the wait for idle: the volume is given back by Stop itself, while the
        // player may still be ending.
        EXPECT_EQ(win_waveout_device_gain(), 65535u);
        ASSERT_TRUE(wait_idle());
    }
}

TEST_F(ControlTest, ReleasingWhilePlayingStopsAndWaitsForThePlayer)
{
    call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/clip")});
    call_by_name(d_, "Play");
    ASSERT_TRUE(wait_state(1));
    // Leaves a callback under way or just handled when Release starts, the moment at which a
    // callback could meet a control being taken down.
    fake.inject(INFO_CB, 0, CB_PROGRESS, "(10%)");
    // The last Release stops the player and waits for it to end, so the close and the unregister
    // call are already recorded when it returns.
    EXPECT_EQ(c_->Release(), 0u);
    c_ = nullptr;
    EXPECT_EQ(fake.count_prefix("close"), 1);
    EXPECT_TRUE(fake.has_call("unregister vfw"));
}

// Runs a control's last Release on a thread of its own; false when it has not returned
// within 10 s (the test then lets the player end so that nothing is left hanging).
bool release_returns(Cov8_control* c)
{
    // These locals are shared with the thread by reference. That holds because the thread is
    // joined before the function returns, on both paths.
    std::mutex mu;
    std::condition_variable cv;
    bool returned = false;
    std::thread t([&] {
        c->Release();
        std::lock_guard<std::mutex> lock(mu);
        returned = true;
        cv.notify_all();
    });
    bool ok;
    {
        std::unique_lock<std::mutex> lock(mu);
        ok = cv.wait_for(lock, std::chrono::seconds(10), [&] { return returned; });
    }
    // When Release is stuck on a held close, letting the close go allows the thread to end;
    // without this the join below would hang the whole run.
    if (!ok) fake.release_close();
    t.join();
    return ok;
}

// Counts failed checks; the control without a window of its own reports one at each Play,
// which is not what these tests look at.
int count_assertions(void* ctx, const char* expression, const char*, int)
{
    if (std::strcmp(expression, "::IsWindow(m_hWnd)") != 0)
        static_cast<std::atomic<int>*>(ctx)->fetch_add(1);
    return 0;
}

TEST_F(ControlTest, ASecondControlsPlayFailsAtOnceAndLeavesTheFirstPlayerAlone)
{
    std::atomic<int> assertions{0};
    zel_util_set_assert_callback(count_assertions, &assertions);
    call_by_name(d_, "Set_EOF_Behavior", {A::l(2)});
    call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/first")});
    ASSERT_EQ(call_by_name(d_, "Play").hr, S_OK);
    ASSERT_TRUE(wait_state(1));

    Cov8_control* second = new Cov8_control();
    IDispatch* d2 = second;
    call_by_name(d2, "SetRtspUrl", {A::s("rtsp://127.0.0.1/second")});
    // One player at a time in a process. Unlike a bad URL, which shows later, this is refused by
    // Play itself, and the reason can be read at once from the second control.
    EXPECT_EQ(call_by_name(d2, "Play").hr, E_FAIL);
    EXPECT_EQ(text_of(d2, "GetErrorString"), "ERROR : Another player is running in this process");
    EXPECT_EQ(text_of(d2, "GetPlayerStateString"), "Idle");
    EXPECT_EQ(long_of(d2, "IsPlayerActive"), 0);
    // The second control has no player of its own, so its release must not wait for the one that
    // belongs to the first.
    EXPECT_TRUE(release_returns(second));

    // The first player is untouched: it still plays, answers and stops cleanly.
    EXPECT_EQ(fake.count_prefix("open"), 1);
    EXPECT_EQ(text_of(d_, "GetPlayerStateString"), "Play");
    EXPECT_EQ(long_of(d_, "GetCurrentPlayTime"), 1234);
    // The error text belongs to each control: the refusal of the second must not show in the
    // first.
    EXPECT_EQ(text_of(d_, "GetErrorString"), "");
    EXPECT_EQ(call_by_name(d_, "Stop").hr, S_OK);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(assertions.load(), 0);
    EXPECT_TRUE(release_returns(c_));
    c_ = nullptr;
    // Exactly one close, for the one player that was opened; releasing the second control closed
    // nothing.
    EXPECT_EQ(fake.count_prefix("close"), 1);
}

TEST_F(ControlTest, ReleaseReturnsWhileThePlayerCannotEndAndTheControlGoesWithIt)
{
    // The longest time Release waits for a player is a process-wide setting. It is shortened to
    // 100 ms so that the wait runs out quickly, and put back below for the other tests.
    unsigned bound = ov8_release_wait_ms.load();
    ov8_release_wait_ms.store(100);
    // Makes the engine's close block until release_close is called, which stands for a player that
    // cannot end. It must be set before Play.
    fake.s.hold_close = true;
    call_by_name(d_, "SetRtspUrl", {A::s("rtsp://127.0.0.1/clip")});
    call_by_name(d_, "Play");
    ASSERT_TRUE(wait_state(1));
    // Taken while the control is alive, so an unchanged number after Release means that it still
    // exists.
    long objects = ov8_module_objects.load();
    EXPECT_TRUE(release_returns(c_));
    c_ = nullptr;
    ov8_release_wait_ms.store(bound);
    // The player still calls back into the control: it stays until the player ends.
    ASSERT_TRUE(fake.wait_call("close held"));
    // Release has returned to the host, but the object is still counted. Destroying it here would
    // leave the player calling into freed memory.
    EXPECT_EQ(ov8_module_objects.load(), objects);
    fake.release_close();
    // Once the close is let go the player ends and the control goes with it, one object fewer.
    ASSERT_TRUE(wait_for([&] { return ov8_module_objects.load() == objects - 1; }));
    // Waits for the player's thread as well, so that it does not run on into the next test; 0
    // means that it has ended.
    EXPECT_EQ(ov8p_wait_player_thread(10000), 0);
}

TEST_F(ControlTest, InterfacesAndPersistence)
{
    void* p = nullptr;
    const IID* real[] = {&IID_IUnknown,          &IID_IDispatch,         &IID_Iov8_control,
                         &IID_ISupportErrorInfo, &IID_IProvideClassInfo, &IID_IProvideClassInfo2,
                         &IID_IPersist,          &IID_IPersistStreamInit};
    for (const IID* iid : real) {
        ASSERT_EQ(c_->QueryInterface(*iid, &p), S_OK);
        // A successful QueryInterface adds a reference. If it were not given back, the Release in
        // TearDown would not be the last one and the control would stay alive.
        static_cast<IUnknown*>(p)->Release();
    }
    // Interfaces not offered, the embedding ones of a full control included.
    const IID* absent[] = {&IID_IObjectSafety,     &IID_IOleObject,    &IID_IViewObjectEx,
                           &IID_IOleInPlaceObject, &IID_IDataObject,   &IID_IOleControl,
                           &IID_IPersistStorage,   &IID_IQuickActivate};
    for (const IID* iid : absent) {
        // A value other than null, so the check below proves that QueryInterface clears the
        // pointer when it refuses, as COM requires.
        p = reinterpret_cast<void*>(1);
        EXPECT_EQ(c_->QueryInterface(*iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(c_->InterfaceSupportsErrorInfo(IID_Iov8_control), S_OK);
    // Error information is offered for the control's own interface only; S_FALSE is the answer no,
    // not a failure.
    EXPECT_EQ(c_->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    IStream* s = win_com_create_memory_stream();
    EXPECT_EQ(c_->Save(s, TRUE), S_OK);
    Cov8_control* other = new Cov8_control();
    // The state saved by one control is loaded into another. The first Load uses up everything in
    // the stream, so the second has to fail and not succeed with nothing read.
    EXPECT_EQ(other->Load(s), S_OK);
    EXPECT_EQ(other->Load(s), E_FAIL); // nothing more to read
    other->Release();
    s->Release();
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(c_->GetClassInfo(&ti), S_OK);
    BSTR name = nullptr, doc = nullptr;
    // The member id -1 asks for the name and description of the type itself instead of one of its
    // methods.
    ASSERT_EQ(ti->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(utf8_of_bstr(name), "ov8_control");
    EXPECT_EQ(utf8_of_bstr(doc), "ov8_control Class");
    SysFreeString(name);
    SysFreeString(doc);
    ti->Release();
}

// The Part's method list as "DISPID|name|parameters", against the IDL text of the table.
TEST(TypeLibraryTest, IdlListsEveryMethodWithItsSignature)
{
    // Written out by hand and not taken from the method table, so a change there shows up here.
    // Hosts may call by number as well as by name, so a method must keep its DISPID, and a new one
    // belongs at the end.
    const char* const rows[] = {
        "1|Play|",
        "2|Pause|",
        "3|Rewind|[in] long speed",
        "4|FastForward|[in] long speed",
        "5|Stop|",
        "6|GetErrorString|[out, retval] BSTR* p_error",
        "7|GetPlayerStateString|[out, retval] BSTR* p_state",
        "8|SetRtspUrl|[in] BSTR url",
        "9|GetVersionString|[out, retval] BSTR* p_version",
        "10|GetStatusString|[out, retval] BSTR* p_status",
        "11|GetVideoHeight|[out, retval] long* p_h",
        "12|GetVideoWidth|[out, retval] long* p_w",
        "13|GetFullPlayTime|[out, retval] long* p_time",
        "14|GetCurrentPlayTime|[out, retval] long* p_time",
        "15|SetNextPlayStartTime|[in] long time",
        "16|DisableLoggers|",
        "17|EnableErrorLogger|",
        "18|EnableInfoLogger|",
        "19|EnableDebugLogger|",
        "20|EnableTempDebugLogger|",
        "21|EnableAudioLogger|",
        "22|SetTransport|[in] long type",
        "23|AreStreamsDone|",
        "24|GetBufferPercentFullAudio|[out, retval] long* p_percent",
        "25|GetBufferPercentFullVideo|[out, retval] long* p_percent",
        "26|GetTransportString|[out, retval] BSTR* p_transport",
        "27|GetCurrentBandwidth|[out, retval] long* p_bw",
        "28|GetPlayerState|[out, retval] long* p_state",
        "29|SetFullScreenRect|[in] long xLeft, [in] long yTop, [in] long xRight, [in] long yBottom",
        "30|SetFullScreenMode|[in] long on",
        "31|GetCurrentVolume|[out, retval] long* p_v",
        "32|SetCurrentVolume|[in] long v",
        "33|SetDecryptorObject|[in] long obj",
        "34|SetOverlayColorGreen|",
        "35|SetOverlayColorBlack|",
        "36|SetOverlayColorWhite|",
        "37|SetAuthenticationFileName|[in] BSTR name",
        "38|SetDecryptorRTSPParameter|[in] BSTR param",
        "39|EnableWrapperLogger|",
        "40|EnableControlDebugLogger|",
        "41|SetMimetype|[in] BSTR mimetype",
        "42|SetSocketTimeout|[in] long milliseconds",
        "43|SetClientPortRange|[in] long min, [in] long max",
        "44|SetAllowedSurfaceTypes|[in] long b_yuv_overlay, [in] long b_yuv_offscreen, [in] long "
        "b_rgb_overlay, [in] long b_rgb_offscreen",
        "45|GetScreenWidth|[out, retval] long* p_w",
        "46|GetScreenHeight|[out, retval] long* p_h",
        "47|GetPreBufferMilliTime|[out, retval] long* p_time",
        "48|SetPreBufferMilliTime|[in] long time",
        "49|EnableSocksProxy|[in] long on, [in] BSTR host, [in] long port, [in] BSTR username, "
        "[in] BSTR password",
        "50|GetNumAudioChannels|[out, retval] long* p_nc",
        "51|GetVideoSurfaceType|[out, retval] long* p_st",
        "52|StartRecording|[in] BSTR filename",
        "53|StopRecording|",
        "54|SetTarnelData|[in] BSTR data",
        "55|GetCurrentFrameRate|[out, retval] double* p_fps",
        "56|DebugMethod|[in] long action",
        "57|SetTarnelTimeout|[in] long milliseconds",
        "58|GetEncodedFrameRate|[out, retval] double* p_fps",
        "59|SetAvgFrameRateDenom|[in] long interval_milliseconds",
        "60|SetPostProcessingLevelMqx|[in] long level",
        "61|SetCpuFreeMqx|[in] long cpufree",
        "62|SetWindowHandle|[in] long hwnd",
        "63|IsPlayerActive|[out, retval] long* p_active",
        "64|RecordStart|[in] BSTR recDir, [in] long recDiskMaxSpaceLow, [in] long "
        "recDiskMaxSpaceHigh, [in] BSTR recName, [in] long maxFileSize",
        "65|Set_EOF_Behavior|[in] long mode",
        "66|SetParameter|[in] BSTR name, [in] BSTR value",
    };
    std::string idl = ov8_typelib_idl();
    std::string expected;
    for (const char* row : rows) {
        std::string r = row;
        // Cuts a row at its first two bars; the rest is the parameter list and may be empty.
        // "2|Pause|" becomes [id(2), helpstring("method Pause")] HRESULT Pause(); with eight
        // blanks in front.
        size_t a = r.find('|'), b = r.find('|', a + 1);
        std::string id = r.substr(0, a), name = r.substr(a + 1, b - a - 1),
                    params = r.substr(b + 1);
        expected += "        [id(" + id + "), helpstring(\"method " + name + "\")] HRESULT " +
                    name + "(" + params + ");\n";
    }
    size_t begin = idl.find("        [id(1)");
    // The first line closing a block at this depth ends the interface. Everything from method 1 up
    // to it is compared, so a missing, extra, moved or differently spaced method fails.
    size_t end = idl.find("    };");
    ASSERT_NE(begin, std::string::npos);
    EXPECT_EQ(idl.substr(begin, end - begin), expected);
    EXPECT_NE(idl.find("library ov8atlLib"), std::string::npos);
    EXPECT_NE(idl.find("helpstring(\"ov8atl 1.0 Type Library\")"), std::string::npos);
    EXPECT_NE(idl.find("importlib(\"stdole2.tlb\");"), std::string::npos);
    EXPECT_NE(idl.find("interface Iov8_control : IDispatch"), std::string::npos);
    EXPECT_NE(idl.find("coclass ov8_control\n    {\n        [default] interface Iov8_control;"),
              std::string::npos);
    // The same number as the rows above; a new method needs both a row and this count changed.
    EXPECT_EQ(ov8_method_count, 66);
}

} // namespace
