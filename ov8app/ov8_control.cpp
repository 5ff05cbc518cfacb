// The control's playback, state and query methods and the wrapper's two callbacks; see
// ov8_control.h.
#include "ov8app/ov8_control.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ov8app/ov8_control_internal.h"
#include "ov8app/ov8_typelib.h"
#include "platform/win_gdi.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_string.h"

// Raised by the constructor and lowered by the destructor, so a control that outlives its last
// Release while its player ends is still counted.
std::atomic<long> ov8_module_objects{0};
// How long the last Release waits for the player's done callback before it hands the deletion over
// to that callback.
std::atomic<unsigned> ov8_release_wait_ms{5000};

namespace {

// States 1 to 4 have the values of the OVIS_ constants, and numbers not listed read as "Inactive".
const char* player_state_string(int state)
{
    switch (state) {
    case -1: return "Error";
    case 0: return "Idle";
    case 1: return "Play";
    case 2: return "Pause";
    case 3: return "Fast Forward";
    case 4: return "Rewind";
    case 5: return "Opening";
    case 6: return "Connecting...";
    case 7: return "Loading file...";
    case 8: return "Buffering...";
    case 9: return "Stopping";
    default: return "Inactive";
    }
}

// field must have room for 512 bytes. A text of 600 bytes keeps its first 511, and the terminator
// goes to field[511].
void copy_cut(char* field, const char* text)
{
    size_t n = strnlen(text, 511);
    std::memcpy(field, text, n);
    field[n] = 0;
}

// Maps speed steps 1 to 5 to scales 4, 8, 16, 32 and 64, and any other step to 8: speed 3 gives
// 16, speed 0 or 9 gives 8. The result is positive; Rewind negates it.
int32_t trick_scale(int32_t speed)
{
    static const int32_t scales[] = {4, 8, 16, 32, 64};
    return speed >= 1 && speed <= 5 ? scales[speed - 1] : 8;
}

// The longest start of text whose UTF-16 form has at most units units, cut between
// characters.
std::string cut_to_units(const std::string& text, int units)
{
    int used = 0;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of a UTF-8 character: 0xC3 >> 5 is 6, so two bytes; 0xE2
        // >> 4 is 14, so three.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        // A four-byte character lies beyond the 16-bit range and takes a surrogate pair in UTF-16.
        int need = len == 4 ? 2 : 1;
        // Stops before a character that would not fit whole. With units 62 and 61 used, a
        // four-byte character needs 2 and is left out. One whose bytes run past the end of text is
        // dropped too.
        if (used + need > units || i + len > text.size()) break;
        used += need;
        i += len;
    }
    return text.substr(0, i);
}

} // namespace

// Hosts and type libraries find the control, its interface and its library by these values, so
// changing one breaks existing clients.
const CLSID CLSID_ov8_control = {
    0x5C1B7A2E, 0x3D44, 0x4F1A, {0x9B, 0x6E, 0x21, 0x7C, 0x0D, 0x58, 0xA3, 0x91}};
const IID IID_Iov8_control = {
    0x8E2F4C19, 0x6A07, 0x4B3D, {0xA5, 0x12, 0x9C, 0x3E, 0x77, 0x40, 0x1B, 0x6D}};
const GUID LIBID_ov8atlLib = {
    0x2A9D51F3, 0xC8B6, 0x47E2, {0x8D, 0x0F, 0x53, 0x6B, 0xE1, 0x24, 0x9A, 0x07}};

Cov8_control::Cov8_control()
{
    ov8_module_objects.fetch_add(1);
}

Cov8_control::~Cov8_control()
{
    ov8_module_objects.fetch_sub(1);
}

// Returns true when the control may be deleted at once, and false when player_done_cb has taken
// that over. It locks mu_ itself, so the caller must not hold it.
bool Cov8_control::release_player()
{
    // A running player still calls back into the control: stop it and wait for its end.
    ov8p* p;
    {
        std::lock_guard<std::mutex> lock(mu_);
        p = m_player;
    }
    if (p) {
        // A record already gone (-2) still has its done callback to come.
        ov8p_stop(p);
        std::unique_lock<std::mutex> lock(mu_);
        // The wait gives mu_ up while it sleeps, which lets player_done_cb take it and clear
        // m_player. The condition is tested under the lock, so a callback that came before the
        // wait is not missed.
        if (!done_cv_.wait_for(lock, std::chrono::milliseconds(ov8_release_wait_ms),
                               [this] { return m_player == nullptr; })) {
            // The host gets its Release back; the done callback frees the control later.
            m_released = true;
            // m_released was set under the same lock as the last test of m_player, so the callback
            // either came before and ended the wait, or comes later and sees the flag.
            OV8C_LOG(
                ZELLOG_ERROR, zel_log_error,
                "Cov8_control::Release: the player has not ended; the control goes when it does\n");
            return false;
        }
    }
    // player_done_cb clears m_player before it has finished its own work, so a NULL m_player does
    // not yet mean that the player's thread is over.
    ov8p_wait_player_thread(10000);
    return true;
}

// --- IUnknown and the small interfaces ---

HRESULT Cov8_control::QueryInterface(REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // COM compares objects by their IUnknown pointer, so that interface has to come from the same
    // base in every query.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_Iov8_control)
        *out = static_cast<Iov8_control*>(this);
    else if (iid == IID_ISupportErrorInfo)
        *out = static_cast<ISupportErrorInfo*>(this);
    else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2)
        *out = static_cast<IProvideClassInfo2*>(this);
    else if (iid == IID_IPersistStreamInit || iid == IID_IPersist)
        *out = static_cast<IPersistStreamInit*>(this);
    if (*out) {
        AddRef();
        return S_OK;
    }
    // The embedding interfaces of a full control need a container this platform lacks, so
    // they are not offered.
    return E_NOINTERFACE;
}

ULONG Cov8_control::AddRef()
{
    return ++refs_;
}

// The last call can block, first for up to ov8_release_wait_ms and then in the wait for the
// player's thread.
ULONG Cov8_control::Release()
{
    // The count is kept in a local because the object may be gone by the time it is returned.
    ULONG n = --refs_;
    if (n == 0 && release_player()) delete this;
    return n;
}

HRESULT Cov8_control::GetTypeInfoCount(UINT* count)
{
    if (!count) return E_INVALIDARG;
    *count = 1;
    return S_OK;
}

// The true asks for the interface's description, while GetClassInfo passes false for the class's.
// Index 0 is the only one, in line with the count of 1 above.
HRESULT Cov8_control::GetTypeInfo(UINT index, LCID, ITypeInfo** out)
{
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    *out = ov8_create_type_info(true);
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT Cov8_control::GetIDsOfNames(REFIID, OLECHAR** names, UINT count, LCID, DISPID* ids)
{
    return ov8_get_ids_of_names(names, count, ids);
}

HRESULT Cov8_control::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO*, UINT* arg_err)
{
    // Automation reserves this argument and requires IID_NULL.
    if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    // The exception record is not passed on, so a caller learns of a failure from the HRESULT and
    // arg_err alone.
    return ov8_invoke(this, id, flags, params, result, arg_err);
}

HRESULT Cov8_control::InterfaceSupportsErrorInfo(REFIID iid)
{
    return iid == IID_Iov8_control ? S_OK : S_FALSE;
}

HRESULT Cov8_control::GetClassInfo(ITypeInfo** out)
{
    if (!out) return E_POINTER;
    *out = ov8_create_type_info(false);
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT Cov8_control::GetGUID(DWORD kind, GUID* out)
{
    if (!out) return E_POINTER;
    // The control fires no events, so it has no source interface to name.
    *out = IID_NULL;
    return kind == GUIDKIND_DEFAULT_SOURCE_DISP_IID ? E_NOTIMPL : E_INVALIDARG;
}

HRESULT Cov8_control::GetClassID(CLSID* out)
{
    if (!out) return E_POINTER;
    *out = CLSID_ov8_control;
    return S_OK;
}

// S_FALSE is a success code too, so a caller has to compare with S_OK and not use SUCCEEDED.
HRESULT Cov8_control::IsDirty()
{
    return m_dirty ? S_OK : S_FALSE;
}

HRESULT Cov8_control::Load(IStream* stream)
{
    if (!stream) return E_POINTER;
    uint8_t bytes[8];
    ULONG got = 0;
    // A short read fails before m_extent is touched, so the old values stay.
    if (stream->Read(bytes, 8, &got) != S_OK || got != 8) return E_FAIL;
    // Two 32-bit numbers, low byte first, whatever the machine's byte order: the bytes 10 27 00 00
    // (hex) give 0x2710, which is 10000. Save writes the same layout.
    for (int i = 0; i < 2; i++)
        m_extent[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 |
                      uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24;
    m_dirty = false;
    return S_OK;
}

HRESULT Cov8_control::Save(IStream* stream, BOOL clear_dirty)
{
    if (!stream) return E_POINTER;
    uint8_t bytes[8];
    for (int i = 0; i < 2; i++)
        for (int k = 0; k < 4; k++) bytes[4 * i + k] = static_cast<uint8_t>(m_extent[i] >> (8 * k));
    ULONG written = 0;
    if (stream->Write(bytes, 8, &written) != S_OK || written != 8) return E_FAIL;
    // Reached only after all 8 bytes were written, so a failed save leaves the control dirty.
    if (clear_dirty) m_dirty = false;
    return S_OK;
}

// Must stay equal to the number of bytes Save writes and Load reads.
HRESULT Cov8_control::GetSizeMax(uint64_t* size)
{
    if (!size) return E_POINTER;
    *size = 8;
    return S_OK;
}

HRESULT Cov8_control::InitNew()
{
    m_extent[0] = m_extent[1] = 0;
    m_dirty = false;
    return S_OK;
}

// --- callbacks of the wrapper ---

void Cov8_control::player_status_cb(void* ctx, int status, const char* text)
{
    Cov8_control* c = static_cast<Cov8_control*>(ctx);
    std::lock_guard<std::mutex> lock(c->mu_);
    // Status -1 carries a message and is no playback state: m_state and m_status keep their
    // values.
    if (status == -1) {
        // Warnings land in m_error as well, so GetErrorString returns whichever message came last.
        // Only the log level tells them apart.
        if (text) copy_cut(c->m_error, text);
        // A warning comes the same way while the play goes on: it is no error record.
        const bool warning = text && (std::strncmp(text, "WARNING : ", 10) == 0 ||
                                      std::strncmp(text, OV_TEXT_NOT_ALL_STREAMS,
                                                   std::strlen(OV_TEXT_NOT_ALL_STREAMS)) == 0);
        if (warning)
            OV8C_LOG(ZELLOG_INFO, zel_log_info, "player_status_cb: state=%d (%s) status=%s\n", -1,
                     "Warning", text);
        else
            OV8C_LOG(ZELLOG_ERROR, zel_log_error, "player_status_cb: state=%d (%s) status=%s\n", -1,
                     "Error", text ? text : "");
        return;
    }
    // A state without a text leaves the previous text in m_status.
    c->m_state = status;
    if (text) copy_cut(c->m_status, text);
}

// The end of a player: puts the control back to idle so that the next Play creates a new one. The
// numeric result is not used; only the text is kept, as the status.
void Cov8_control::player_done_cb(void* ctx, int, const char* text)
{
    Cov8_control* c = static_cast<Cov8_control*>(ctx);
    bool released = false;
    if (!c) {
        OV8C_ASSERT_FAILED("ctx");
    } else {
        std::lock_guard<std::mutex> lock(c->mu_);
        c->m_player = nullptr;
        c->m_media_info = ov8p_media_info{};
        if (text) copy_cut(c->m_status, text);
        c->m_ignore_volume = 0;
        c->m_state = 0;
        // Copied while the lock is held because the control may no longer be read once it is given
        // up.
        released = c->m_released;
        // Wakes release_player, which may return and let the control be deleted as soon as the
        // lock is free. Nothing after this block may therefore touch c, unless released says that
        // the deletion falls to this callback. That deletion waits for the end of the block, since
        // the guard still has to unlock a mutex inside the control.
        c->done_cv_.notify_all();
    }
    ov8_close_mixer();
    // The host released the control before its player ended: nothing else refers to it.
    if (released) delete c;
}

// --- helpers ---

HWND Cov8_control::video_window()
{
    // A window set with SetWindowHandle goes before the control's own, and the result is 0 when
    // neither is there.
    return m_video_window ? m_video_window : m_hWnd;
}

// Fetches the media data only while the field asked for is still zero, so a known value costs no
// call into the player. It takes mu_ twice, so callers must have released it.
void Cov8_control::refresh_media_info(bool field_is_zero)
{
    ov8p* p;
    {
        std::lock_guard<std::mutex> lock(mu_);
        p = m_player;
    }
    if (!p || !field_is_zero) return;
    // The wrapper may read the stream's end through the core, whose handle lock the
    // callbacks hold while they take ours: call it without holding ours.
    ov8p_media_info mi{};
    int rv = ov8p_get_media_info(p, &mi);
    std::lock_guard<std::mutex> lock(mu_);
    if (rv != 0) {
        OV8C_ASSERT_FAILED("!rv");
        return;
    }
    // The player may have ended while the lock was free. Storing its data then would undo the
    // reset made by player_done_cb.
    if (m_player == p) m_media_info = mi;
}

// field must hold 512 bytes. It is written only on success: an empty or NULL string, or one that
// needs more than 511 bytes, returns E_FAIL and keeps the old text, so a field cannot be emptied
// this way.
HRESULT Cov8_control::set_text(BSTR in, char* field)
{
    UINT n = SysStringLen(in);
    char buf[512];
    int got =
        n ? WideCharToMultiByte(CP_ACP, 0, in, static_cast<int>(n), buf, 511, nullptr, nullptr) : 0;
    if (got <= 0) return E_FAIL;
    std::memcpy(field, buf, static_cast<size_t>(got));
    // With an explicit length the conversion writes no terminator.
    field[got] = 0;
    return S_OK;
}

// wide_units counts the terminator, so 63 leaves room for 62 units of text. A longer text fails as
// a whole instead of being cut, and out is then left as it was.
HRESULT Cov8_control::return_text(const std::string& text, int wide_units, BSTR* out)
{
    OLECHAR buf[512];
    if (wide_units > 512) wide_units = 512;
    if (MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, buf, wide_units) == 0) return E_FAIL;
    *out = SysAllocString(buf);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// --- playback ---

HRESULT Cov8_control::Play()
{
    std::lock_guard<std::mutex> lock(mu_);
    // Without a player this call creates one from the stored URL and settings. With one it only
    // asks for the play state, so changed settings wait for the next player.
    if (!m_player) {
        HWND window = video_window();
        // No window at all is a host that gives none: the renderer makes its own.
        if (window && !IsWindow(window)) OV8C_ASSERT_FAILED("::IsWindow(m_hWnd)");
        // Set before the player exists. Its callbacks need mu_, which is held here, so the states
        // they report come later and are not overwritten by this one.
        m_state = 5;
        m_error[0] = 0;
        m_ignore_volume = 0;
        parse_url_options_locked(m_url);
        char part[64];
        // Bytes, both within the 1024 to 67108864 that ov_buf_size_option accepts. Each piece
        // starts with '&' because it is appended to what m_options already holds.
        m_options += "&video_buf_size=18388608&audio_buf_size=8388608";
        m_options += std::string("&default_trans=") + (m_transport ? "udp" : "interleaved");
        m_options += "&obey_pbm=0";
        m_options += "&ov_eof_behavior=" + std::to_string(m_eof_behavior);
        static const char* const keys[] = {
            "&vr_yuv_over=", "&vr_yuv_off=", "&vr_rgb_over=", "&vr_rgb_off="};
        // The keys pair with m_allowed_surfaces by index, so their order must stay that of the
        // array in SetAllowedSurfaceTypes.
        for (int i = 0; i < 4; i++) {
            util_snprintf(part, sizeof(part), "%s%d", keys[i], m_allowed_surfaces[i]);
            m_options += part;
        }
        // Good for one player only: the name is cleared once it is in the options, even if the
        // creation then fails, and has to be set again for the next one. The MIME type below works
        // the same way.
        if (m_auth_file[0]) {
            m_options += std::string("&authFile=") + m_auth_file;
            m_auth_file[0] = 0;
        }
        if (m_mime_type[0]) {
            m_options += std::string("&mimeType=") + m_mime_type;
            m_mime_type[0] = 0;
        }
        // The lock stays held: a player that ends at once must not clear m_player before
        // it was set.
        ov8p* p = nullptr;
        // The player gets this as a plain pointer with no AddRef, which is why release_player has
        // to see it end before the control can go.
        int ret = ov8p_create(m_url, m_options.c_str(), player_done_cb, this, player_status_cb,
                              this, window, &p);
        HRESULT hr = S_OK;
        if (ret == OV_RESOURCE_LOCKED) {
            // One player per process: another control's player runs and stays untouched.
            copy_cut(m_error, "ERROR : Another player is running in this process");
            // No callback of this control will follow to end the "Opening" state set above, so it
            // is reset here.
            m_state = 0;
            OV8C_LOG(ZELLOG_ERROR, zel_log_error,
                     "Cov8_control::Play: another player runs in this process\n");
            hr = E_FAIL;
        } else if (ret != 0) {
            OV8C_ASSERT_FAILED("!ret");
        } else {
            m_player = p;
        }
        // The next creation starts from an empty option string and does not repeat these keys.
        m_options.clear();
        OV8C_LOG(ZELLOG_INFO, zel_log_info, "ov8_control version: %s\n", OV8_CONTROL_VERSION);
        return hr;
    }
    int rv;
    // -1 means that no start time is waiting. A time set before the player exists is not used by
    // the Play that creates it, but by the next one.
    if (m_seek_time == -1) {
        rv = ov8p_set_state(m_player, OVIS_PLAY, nullptr);
    } else {
        ov_state_data data{};
        data.range_set = 1;
        // Milliseconds to seconds: 90500 becomes 90.5.
        data.start = m_seek_time * 0.001;
        data.end = 0.0;
        OV8C_LOG(ZELLOG_DEBUG, zel_log_debug, "Cov8_control::Play:m_seek_time=%d\n", m_seek_time);
        // A start time serves one Play; later ones resume without positioning.
        m_seek_time = -1;
        rv = ov8p_set_state(m_player, OVIS_PLAY, &data);
    }
    if (rv != 0) OV8C_ASSERT_FAILED("!rv");
    return S_OK;
}

// Without a player this does nothing and still returns S_OK, as do FastForward, Rewind and Stop.
HRESULT Cov8_control::Pause()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (m_player) {
        if (ov8p_set_state(m_player, OVIS_PAUSE, nullptr) != 0) OV8C_ASSERT_FAILED("!rv");
        OV8C_LOG(ZELLOG_DEBUG, zel_log_debug, "Cov8_control::Pause()\n");
    }
    return S_OK;
}

HRESULT Cov8_control::FastForward(int32_t speed)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (m_player) {
        ov_state_data data{};
        data.scale_set = 1;
        data.scale = trick_scale(speed);
        if (ov8p_set_state(m_player, OVIS_FF, &data) != 0) OV8C_ASSERT_FAILED("!rv");
        // Kept for GetPlayerStateString: speed 4 gives scale 32, shown as "Fast Forward (32x)"
        // once the player reports state 3.
        m_trick_scale = data.scale;
    }
    return S_OK;
}

HRESULT Cov8_control::Rewind(int32_t speed)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (m_player) {
        ov_state_data data{};
        data.scale_set = 1;
        // The sign marks the direction: speed 1 becomes -4.
        data.scale = -trick_scale(speed);
        if (ov8p_set_state(m_player, OVIS_RW, &data) != 0) OV8C_ASSERT_FAILED("!rv");
        m_trick_scale = data.scale;
    }
    return S_OK;
}

// Only asks the player to stop. m_player stays set, and IsPlayerActive answers 1, until
// player_done_cb has run.
HRESULT Cov8_control::Stop()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (m_player && ov8p_stop(m_player) != 0) OV8C_ASSERT_FAILED("!rv");
    m_ignore_volume = 0;
    return S_OK;
}

// time is in milliseconds; -1 withdraws a time set earlier.
HRESULT Cov8_control::SetNextPlayStartTime(int32_t time)
{
    std::lock_guard<std::mutex> lock(mu_);
    m_seek_time = time;
    return S_OK;
}

// --- settings ---

HRESULT Cov8_control::SetRtspUrl(BSTR url)
{
    // Takes effect when Play next creates a player; a running one keeps its URL.
    std::lock_guard<std::mutex> lock(mu_);
    return set_text(url, m_url);
}

// A value that goes into the option string: '&' or '=' in it would add keys of its own.
static HRESULT set_option_value(BSTR in, char* field, HRESULT (*convert)(BSTR, char*))
{
    // Converted into a local buffer first, so a refused value leaves the stored one alone.
    char value[512];
    HRESULT hr = convert(in, value);
    if (FAILED(hr)) return hr;
    // For example, the MIME type "a&obey_pbm=1" would otherwise bring in a second obey_pbm key.
    if (std::strpbrk(value, "&=")) {
        OV8C_LOG(ZELLOG_ERROR, zel_log_error,
                 "ov8_control: option value refused: it holds '&' or '='\n");
        return E_INVALIDARG;
    }
    std::memcpy(field, value, std::strlen(value) + 1);
    return S_OK;
}

HRESULT Cov8_control::SetMimetype(BSTR mimetype)
{
    std::lock_guard<std::mutex> lock(mu_);
    return set_option_value(mimetype, m_mime_type, set_text);
}

HRESULT Cov8_control::SetAuthenticationFileName(BSTR name)
{
    std::lock_guard<std::mutex> lock(mu_);
    return set_option_value(name, m_auth_file, set_text);
}

HRESULT Cov8_control::SetTransport(int32_t type)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The transport is read only when a player is created, so a change during play is refused
    // instead of silently having no effect.
    if (m_player || (type != 0 && type != 1)) return E_FAIL;
    m_transport = static_cast<uint8_t>(type);
    return S_OK;
}

HRESULT Cov8_control::Set_EOF_Behavior(int32_t mode)
{
    std::lock_guard<std::mutex> lock(mu_);
    m_eof_behavior = mode;
    return S_OK;
}

HRESULT Cov8_control::SetAllowedSurfaceTypes(int32_t b_yuv_overlay, int32_t b_yuv_offscreen,
                                             int32_t b_rgb_overlay, int32_t b_rgb_offscreen)
{
    std::lock_guard<std::mutex> lock(mu_);
    const int32_t v[4] = {b_yuv_overlay, b_yuv_offscreen, b_rgb_overlay, b_rgb_offscreen};
    // Keeps the low byte of each value as a signed number: 1 stays 1, 255 becomes -1 and 256
    // becomes 0.
    for (int i = 0; i < 4; i++)
        m_allowed_surfaces[i] = static_cast<int8_t>(static_cast<uint8_t>(v[i] & 0xFF));
    return S_OK;
}

HRESULT Cov8_control::SetWindowHandle(int32_t hwnd)
{
    HWND w = static_cast<HWND>(hwnd);
    // A handle of 0 is no window either, so a window once set can be replaced but not taken back.
    if (!IsWindow(w)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    m_video_window = w;
    return S_OK;
}

// --- texts ---

HRESULT Cov8_control::GetErrorString(BSTR* p_error)
{
    if (!p_error) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    return return_text(m_error, 511, p_error);
}

HRESULT Cov8_control::GetStatusString(BSTR* p_status)
{
    if (!p_status) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    std::string text = std::string(player_state_string(m_state)) + " : " + m_status;
    // A long progress text is cut rather than losing the whole status.
    return return_text(cut_to_units(text, 62), 63, p_status);
}

HRESULT Cov8_control::GetPlayerStateString(BSTR* p_state)
{
    if (!p_state) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    std::string text = player_state_string(m_state);
    if (m_player) {
        // The scale belongs to fast forward and rewind only. It is negative for rewind, hence the
        // absolute value: -16 is shown as " (16x)".
        if (m_state == 3 || m_state == 4) {
            char part[32];
            util_snprintf(part, sizeof(part), " (%dx)", std::abs(static_cast<int>(m_trick_scale)));
            text += part;
        } else if (m_state == 8) {
            text += std::string(" ") + m_status;
        }
    }
    // Reading the state uses up the status text: GetStatusString then shows only the state name
    // and " : " until a new text arrives.
    m_status[0] = 0;
    return return_text(text, 63, p_state);
}

HRESULT Cov8_control::GetVersionString(BSTR* p_version)
{
    if (!p_version) return E_INVALIDARG;
    return return_text(OV8_CONTROL_VERSION, 127, p_version);
}

HRESULT Cov8_control::GetTransportString(BSTR* p_transport)
{
    if (!p_transport) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    const char* t = nullptr;
    // Stays the answer when the player gives no transport or an empty one.
    std::string text = "unknown";
    if (ov8p_get_transport(m_player, &t) == 0 && t && t[0]) text = t;
    // The caller's pointer is written only once the string exists, while the call returns S_OK
    // either way.
    BSTR out = nullptr;
    if (return_text(text, 63, &out) == S_OK) *p_transport = out;
    return S_OK;
}

// --- numbers ---

HRESULT Cov8_control::GetPlayerState(int32_t* p_state)
{
    if (!p_state) return E_INVALIDARG;
    // States outside 1 to 4 are reported as 2, the pause value: idle (0), opening (5) and
    // buffering (8) all look paused here. IsPlayerActive tells whether there is a player at all.
    std::lock_guard<std::mutex> lock(mu_);
    *p_state = m_state >= 1 && m_state <= 4 ? m_state : 2;
    return S_OK;
}

HRESULT Cov8_control::IsPlayerActive(int32_t* p_active)
{
    if (!p_active) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    *p_active = m_player ? 1 : 0;
    return S_OK;
}

HRESULT Cov8_control::GetCurrentPlayTime(int32_t* p_time)
{
    if (!p_time) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    int64_t t = 0;
    // Only the low 32 bits of the 64-bit time are handed out, so a time of 4294967301 comes back
    // as 5.
    if (ov8p_get_time(m_player, &t) != 0) return E_FAIL;
    *p_time = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(t) & 0xFFFFFFFFu));
    return S_OK;
}

HRESULT Cov8_control::GetFullPlayTime(int32_t* p_time)
{
    if (!p_time) return E_INVALIDARG;
    // The lock is taken in two separate scopes because refresh_media_info locks mu_ itself, and a
    // std::mutex must not be locked twice by one thread.
    bool zero;
    {
        std::lock_guard<std::mutex> lock(mu_);
        zero = m_media_info.duration == 0.0;
    }
    refresh_media_info(zero);
    std::lock_guard<std::mutex> lock(mu_);
    // Seconds to milliseconds, limited below because converting a double outside the int32_t range
    // is undefined: 3000000 seconds would be 3000000000 ms and yields INT32_MAX.
    double ms = m_media_info.duration * 1000.0;
    *p_time = ms >= 2147483647.0    ? INT32_MAX
              : ms <= -2147483648.0 ? INT32_MIN
                                    : static_cast<int32_t>(ms);
    return S_OK;
}

// Makes a getter that follows the same steps as GetFullPlayTime: test under the lock, refresh
// without it, read under it again. A field whose true value is zero is asked for anew on every
// call.
#define OV8C_MEDIA_GETTER(method, type, field)                                                     \
    HRESULT Cov8_control::method(type* out)                                                        \
    {                                                                                              \
        if (!out) return E_INVALIDARG;                                                             \
        bool zero;                                                                                 \
        {                                                                                          \
            std::lock_guard<std::mutex> lock(mu_);                                                 \
            zero = m_media_info.field == 0;                                                        \
        }                                                                                          \
        refresh_media_info(zero);                                                                  \
        std::lock_guard<std::mutex> lock(mu_);                                                     \
        *out = m_media_info.field;                                                                 \
        return S_OK;                                                                               \
    }

OV8C_MEDIA_GETTER(GetVideoWidth, int32_t, vi.width)
OV8C_MEDIA_GETTER(GetVideoHeight, int32_t, vi.height)
OV8C_MEDIA_GETTER(GetNumAudioChannels, int32_t, channels)
OV8C_MEDIA_GETTER(GetEncodedFrameRate, double, vi.fps)

HRESULT Cov8_control::GetCurrentFrameRate(double* p_fps)
{
    if (!p_fps) return E_INVALIDARG;
    *p_fps = 0.0;
    return S_OK;
}

HRESULT Cov8_control::GetCurrentBandwidth(int32_t* p_bw)
{
    if (!p_bw) return E_FAIL;
    std::lock_guard<std::mutex> lock(mu_);
    double bw = 0.0;
    if (ov8p_get_bandwidth(m_player, &bw) != 0) return E_FAIL;
    // Bytes to kilobits of 1024 bits: 131072 * 8 / 1024 is 1024.
    double kbps = bw * 8.0 * (1.0 / 1024.0);
    *p_bw = kbps >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(kbps);
    return S_OK;
}

HRESULT Cov8_control::GetBufferPercentFullVideo(int32_t* p_percent)
{
    // Unlike in most getters here, a NULL pointer is accepted and simply ignored.
    if (!p_percent) return S_OK;
    std::lock_guard<std::mutex> lock(mu_);
    // Reads as 0 when no level is available. The NULL in the call below stands for the audio
    // level, which is not wanted here; GetBufferPercentFullAudio does the reverse.
    int32_t v = 0;
    *p_percent = ov8p_get_buffer_levels(m_player, &v, nullptr) == 0 ? v : 0;
    return S_OK;
}

HRESULT Cov8_control::GetBufferPercentFullAudio(int32_t* p_percent)
{
    if (!p_percent) return S_OK;
    std::lock_guard<std::mutex> lock(mu_);
    int32_t a = 0;
    *p_percent = ov8p_get_buffer_levels(m_player, nullptr, &a) == 0 ? a : 0;
    return S_OK;
}

static int32_t screen_size(HWND window, bool width)
{
    // With several monitors the size is that of the one showing the window, since the plain screen
    // metrics describe only the primary one.
    if (GetSystemMetrics(SM_CMONITORS) > 1) {
        MONITORINFO info{};
        // GetMonitorInfo requires the size to be filled in before the call.
        info.cbSize = sizeof(info);
        // Without a usable window the primary monitor is taken. Its edges are subtracted below
        // because a second monitor need not start at 0: from 1920 to 3840 is a width of 1920.
        HMONITOR m = MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY);
        if (m && GetMonitorInfo(m, &info))
            return width ? info.rcMonitor.right - info.rcMonitor.left
                         : info.rcMonitor.bottom - info.rcMonitor.top;
    }
    return GetSystemMetrics(width ? SM_CXSCREEN : SM_CYSCREEN);
}

HRESULT Cov8_control::GetScreenWidth(int32_t* p_w)
{
    if (!p_w) return E_INVALIDARG;
    *p_w = screen_size(video_window(), true);
    return S_OK;
}

HRESULT Cov8_control::GetScreenHeight(int32_t* p_h)
{
    if (!p_h) return E_INVALIDARG;
    *p_h = screen_size(video_window(), false);
    return S_OK;
}

HRESULT Cov8_control::GetPreBufferMilliTime(int32_t* p_time)
{
    if (!p_time) return E_INVALIDARG;
    *p_time = 0;
    return S_OK;
}

HRESULT Cov8_control::GetVideoSurfaceType(int32_t* p_st)
{
    if (!p_st) return E_INVALIDARG;
    *p_st = 0;
    return S_OK;
}

// --- recording ---

HRESULT Cov8_control::RecordStart(BSTR recDir, int32_t recDiskMaxSpaceLow,
                                  int32_t recDiskMaxSpaceHigh, BSTR recName, int32_t maxFileSize)
{
    std::lock_guard<std::mutex> lock(mu_);
    // An empty directory or name leaves the field as it is, so the one given last is used again.
    set_text(recDir, m_rec_dir);
    set_text(recName, m_rec_name);
    if (ov8p_recording(m_player, m_rec_dir, recDiskMaxSpaceLow, recDiskMaxSpaceHigh, m_rec_name,
                       maxFileSize) != 0)
        OV8C_ASSERT_FAILED("!rv");
    return S_OK;
}

HRESULT Cov8_control::StopRecording()
{
    std::lock_guard<std::mutex> lock(mu_);
    // NULL texts and zero limits are the request to end a recording; RecordStart uses the same
    // call to begin one.
    if (ov8p_recording(m_player, nullptr, 0, 0, nullptr, 0) != 0) OV8C_ASSERT_FAILED("!rv");
    return S_OK;
}

// --- methods that accept their arguments and do nothing ---

HRESULT Cov8_control::DisableLoggers()
{
    // These methods answer S_OK and not E_NOTIMPL, so a host or script that calls them carries on
    // as if they had worked.
    return S_OK;
}
HRESULT Cov8_control::EnableErrorLogger()
{
    return S_OK;
}
HRESULT Cov8_control::EnableInfoLogger()
{
    return S_OK;
}
HRESULT Cov8_control::EnableDebugLogger()
{
    return S_OK;
}
HRESULT Cov8_control::EnableTempDebugLogger()
{
    return S_OK;
}
HRESULT Cov8_control::EnableAudioLogger()
{
    return S_OK;
}
HRESULT Cov8_control::AreStreamsDone()
{
    // Says nothing about the streams: the answer is the same during play and after it.
    // IsPlayerActive shows whether a player still exists.
    return S_OK;
}
HRESULT Cov8_control::SetOverlayColorGreen()
{
    return S_OK;
}
HRESULT Cov8_control::SetOverlayColorBlack()
{
    return S_OK;
}
HRESULT Cov8_control::SetOverlayColorWhite()
{
    return S_OK;
}
HRESULT Cov8_control::EnableWrapperLogger()
{
    return S_OK;
}
HRESULT Cov8_control::EnableControlDebugLogger()
{
    return S_OK;
}
HRESULT Cov8_control::SetFullScreenMode(int32_t)
{
    return S_OK;
}
HRESULT Cov8_control::SetDecryptorObject(int32_t)
{
    return S_OK;
}
HRESULT Cov8_control::SetDecryptorRTSPParameter(BSTR)
{
    return S_OK;
}
HRESULT Cov8_control::SetSocketTimeout(int32_t)
{
    return S_OK;
}
HRESULT Cov8_control::SetPreBufferMilliTime(int32_t)
{
    // The value is not kept; GetPreBufferMilliTime answers 0 whatever is passed here.
    return S_OK;
}
HRESULT Cov8_control::StartRecording(BSTR)
{
    // Starts nothing: RecordStart is the method that reaches the player.
    return S_OK;
}
HRESULT Cov8_control::SetTarnelData(BSTR)
{
    return S_OK;
}
HRESULT Cov8_control::DebugMethod(int32_t)
{
    return S_OK;
}
HRESULT Cov8_control::SetTarnelTimeout(int32_t)
{
    return S_OK;
}
HRESULT Cov8_control::SetAvgFrameRateDenom(int32_t)
{
    return S_OK;
}
HRESULT Cov8_control::SetPostProcessingLevelMqx(int32_t)
{
    return S_OK;
}
HRESULT Cov8_control::SetCpuFreeMqx(int32_t)
{
    return S_OK;
}
HRESULT Cov8_control::SetClientPortRange(int32_t, int32_t)
{
    return S_OK;
}
HRESULT Cov8_control::SetFullScreenRect(int32_t, int32_t, int32_t, int32_t)
{
    return S_OK;
}
HRESULT Cov8_control::EnableSocksProxy(int32_t, BSTR, int32_t, BSTR, BSTR)
{
    // The strings are not freed here, because under COM rules an input BSTR remains the caller's.
    return S_OK;
}
