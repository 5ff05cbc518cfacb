// The control a host embeds: the dispatch interface Iov8_control (its methods follow
// IDispatch in the order of their DISPIDs) and the class Cov8_control that implements it
// over the player wrapper. A host creates it through the component-object layer (by ProgID
// "ov8atl.ov8_control"), sets the URL and options, calls Play and then polls the getters;
// the control fires no events. Methods run on the host's thread; the wrapper's callbacks
// arrive on the player and handle threads and are guarded by the control's lock.
//
// Releasing the control while a player runs stops the player and waits for its end first,
// for a bounded time: a player that has not ended by then frees the control at its end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "ov8app/ov8_player.h"
#include "platform/win_com.h"
#include "platform/win_gdi.h"

#define OV8_CONTROL_VERSION "8.0.0.15"

extern const CLSID CLSID_ov8_control;
extern const IID IID_Iov8_control;
extern const GUID LIBID_ov8atlLib;

struct Iov8_control : IDispatch {
    virtual HRESULT Play() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Rewind(int32_t speed) = 0;
    virtual HRESULT FastForward(int32_t speed) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetErrorString(BSTR* p_error) = 0;
    virtual HRESULT GetPlayerStateString(BSTR* p_state) = 0;
    virtual HRESULT SetRtspUrl(BSTR url) = 0;
    virtual HRESULT GetVersionString(BSTR* p_version) = 0;
    virtual HRESULT GetStatusString(BSTR* p_status) = 0;
    virtual HRESULT GetVideoHeight(int32_t* p_h) = 0;
    virtual HRESULT GetVideoWidth(int32_t* p_w) = 0;
    virtual HRESULT GetFullPlayTime(int32_t* p_time) = 0;
    virtual HRESULT GetCurrentPlayTime(int32_t* p_time) = 0;
    virtual HRESULT SetNextPlayStartTime(int32_t time) = 0;
    virtual HRESULT DisableLoggers() = 0;
    virtual HRESULT EnableErrorLogger() = 0;
    virtual HRESULT EnableInfoLogger() = 0;
    virtual HRESULT EnableDebugLogger() = 0;
    virtual HRESULT EnableTempDebugLogger() = 0;
    virtual HRESULT EnableAudioLogger() = 0;
    virtual HRESULT SetTransport(int32_t type) = 0;
    virtual HRESULT AreStreamsDone() = 0;
    virtual HRESULT GetBufferPercentFullAudio(int32_t* p_percent) = 0;
    virtual HRESULT GetBufferPercentFullVideo(int32_t* p_percent) = 0;
    virtual HRESULT GetTransportString(BSTR* p_transport) = 0;
    virtual HRESULT GetCurrentBandwidth(int32_t* p_bw) = 0;
    virtual HRESULT GetPlayerState(int32_t* p_state) = 0;
    virtual HRESULT SetFullScreenRect(int32_t xLeft, int32_t yTop, int32_t xRight,
                                      int32_t yBottom) = 0;
    virtual HRESULT SetFullScreenMode(int32_t on) = 0;
    virtual HRESULT GetCurrentVolume(int32_t* p_v) = 0;
    virtual HRESULT SetCurrentVolume(int32_t v) = 0;
    virtual HRESULT SetDecryptorObject(int32_t obj) = 0;
    virtual HRESULT SetOverlayColorGreen() = 0;
    virtual HRESULT SetOverlayColorBlack() = 0;
    virtual HRESULT SetOverlayColorWhite() = 0;
    virtual HRESULT SetAuthenticationFileName(BSTR name) = 0;
    virtual HRESULT SetDecryptorRTSPParameter(BSTR param) = 0;
    virtual HRESULT EnableWrapperLogger() = 0;
    virtual HRESULT EnableControlDebugLogger() = 0;
    virtual HRESULT SetMimetype(BSTR mimetype) = 0;
    virtual HRESULT SetSocketTimeout(int32_t milliseconds) = 0;
    virtual HRESULT SetClientPortRange(int32_t min, int32_t max) = 0;
    virtual HRESULT SetAllowedSurfaceTypes(int32_t b_yuv_overlay, int32_t b_yuv_offscreen,
                                           int32_t b_rgb_overlay, int32_t b_rgb_offscreen) = 0;
    virtual HRESULT GetScreenWidth(int32_t* p_w) = 0;
    virtual HRESULT GetScreenHeight(int32_t* p_h) = 0;
    virtual HRESULT GetPreBufferMilliTime(int32_t* p_time) = 0;
    virtual HRESULT SetPreBufferMilliTime(int32_t time) = 0;
    virtual HRESULT EnableSocksProxy(int32_t on, BSTR host, int32_t port, BSTR username,
                                     BSTR password) = 0;
    virtual HRESULT GetNumAudioChannels(int32_t* p_nc) = 0;
    virtual HRESULT GetVideoSurfaceType(int32_t* p_st) = 0;
    virtual HRESULT StartRecording(BSTR filename) = 0;
    virtual HRESULT StopRecording() = 0;
    virtual HRESULT SetTarnelData(BSTR data) = 0;
    virtual HRESULT GetCurrentFrameRate(double* p_fps) = 0;
    virtual HRESULT DebugMethod(int32_t action) = 0;
    virtual HRESULT SetTarnelTimeout(int32_t milliseconds) = 0;
    virtual HRESULT GetEncodedFrameRate(double* p_fps) = 0;
    virtual HRESULT SetAvgFrameRateDenom(int32_t interval_milliseconds) = 0;
    virtual HRESULT SetPostProcessingLevelMqx(int32_t level) = 0;
    virtual HRESULT SetCpuFreeMqx(int32_t cpufree) = 0;
    virtual HRESULT SetWindowHandle(int32_t hwnd) = 0;
    virtual HRESULT IsPlayerActive(int32_t* p_active) = 0;
    virtual HRESULT RecordStart(BSTR recDir, int32_t recDiskMaxSpaceLow,
                                int32_t recDiskMaxSpaceHigh, BSTR recName, int32_t maxFileSize) = 0;
    virtual HRESULT Set_EOF_Behavior(int32_t mode) = 0;
    virtual HRESULT SetParameter(BSTR name, BSTR value) = 0;
};

class Cov8_control final : public Iov8_control,
                           public ISupportErrorInfo,
                           public IProvideClassInfo2,
                           public IPersistStreamInit {
public:
    Cov8_control();
    ~Cov8_control();

    // IUnknown
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // IDispatch, driven by the type table (ov8_typelib.h)
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) override;
    HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, UINT count, LCID lcid, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override;
    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;
    // IProvideClassInfo2
    HRESULT GetClassInfo(ITypeInfo** out) override;
    HRESULT GetGUID(DWORD kind, GUID* out) override;
    // IPersistStreamInit: the control's extent is all it keeps.
    HRESULT GetClassID(CLSID* out) override;
    HRESULT IsDirty() override;
    HRESULT Load(IStream* stream) override;
    HRESULT Save(IStream* stream, BOOL clear_dirty) override;
    HRESULT GetSizeMax(uint64_t* size) override;
    HRESULT InitNew() override;

    // Iov8_control
    virtual HRESULT Play() override;
    virtual HRESULT Pause() override;
    virtual HRESULT Rewind(int32_t speed) override;
    virtual HRESULT FastForward(int32_t speed) override;
    virtual HRESULT Stop() override;
    virtual HRESULT GetErrorString(BSTR* p_error) override;
    virtual HRESULT GetPlayerStateString(BSTR* p_state) override;
    virtual HRESULT SetRtspUrl(BSTR url) override;
    virtual HRESULT GetVersionString(BSTR* p_version) override;
    virtual HRESULT GetStatusString(BSTR* p_status) override;
    virtual HRESULT GetVideoHeight(int32_t* p_h) override;
    virtual HRESULT GetVideoWidth(int32_t* p_w) override;
    virtual HRESULT GetFullPlayTime(int32_t* p_time) override;
    virtual HRESULT GetCurrentPlayTime(int32_t* p_time) override;
    virtual HRESULT SetNextPlayStartTime(int32_t time) override;
    virtual HRESULT DisableLoggers() override;
    virtual HRESULT EnableErrorLogger() override;
    virtual HRESULT EnableInfoLogger() override;
    virtual HRESULT EnableDebugLogger() override;
    virtual HRESULT EnableTempDebugLogger() override;
    virtual HRESULT EnableAudioLogger() override;
    virtual HRESULT SetTransport(int32_t type) override;
    virtual HRESULT AreStreamsDone() override;
    virtual HRESULT GetBufferPercentFullAudio(int32_t* p_percent) override;
    virtual HRESULT GetBufferPercentFullVideo(int32_t* p_percent) override;
    virtual HRESULT GetTransportString(BSTR* p_transport) override;
    virtual HRESULT GetCurrentBandwidth(int32_t* p_bw) override;
    virtual HRESULT GetPlayerState(int32_t* p_state) override;
    virtual HRESULT SetFullScreenRect(int32_t xLeft, int32_t yTop, int32_t xRight,
                                      int32_t yBottom) override;
    virtual HRESULT SetFullScreenMode(int32_t on) override;
    virtual HRESULT GetCurrentVolume(int32_t* p_v) override;
    virtual HRESULT SetCurrentVolume(int32_t v) override;
    virtual HRESULT SetDecryptorObject(int32_t obj) override;
    virtual HRESULT SetOverlayColorGreen() override;
    virtual HRESULT SetOverlayColorBlack() override;
    virtual HRESULT SetOverlayColorWhite() override;
    virtual HRESULT SetAuthenticationFileName(BSTR name) override;
    virtual HRESULT SetDecryptorRTSPParameter(BSTR param) override;
    virtual HRESULT EnableWrapperLogger() override;
    virtual HRESULT EnableControlDebugLogger() override;
    virtual HRESULT SetMimetype(BSTR mimetype) override;
    virtual HRESULT SetSocketTimeout(int32_t milliseconds) override;
    virtual HRESULT SetClientPortRange(int32_t min, int32_t max) override;
    virtual HRESULT SetAllowedSurfaceTypes(int32_t b_yuv_overlay, int32_t b_yuv_offscreen,
                                           int32_t b_rgb_overlay, int32_t b_rgb_offscreen) override;
    virtual HRESULT GetScreenWidth(int32_t* p_w) override;
    virtual HRESULT GetScreenHeight(int32_t* p_h) override;
    virtual HRESULT GetPreBufferMilliTime(int32_t* p_time) override;
    virtual HRESULT SetPreBufferMilliTime(int32_t time) override;
    virtual HRESULT EnableSocksProxy(int32_t on, BSTR host, int32_t port, BSTR username,
                                     BSTR password) override;
    virtual HRESULT GetNumAudioChannels(int32_t* p_nc) override;
    virtual HRESULT GetVideoSurfaceType(int32_t* p_st) override;
    virtual HRESULT StartRecording(BSTR filename) override;
    virtual HRESULT StopRecording() override;
    virtual HRESULT SetTarnelData(BSTR data) override;
    virtual HRESULT GetCurrentFrameRate(double* p_fps) override;
    virtual HRESULT DebugMethod(int32_t action) override;
    virtual HRESULT SetTarnelTimeout(int32_t milliseconds) override;
    virtual HRESULT GetEncodedFrameRate(double* p_fps) override;
    virtual HRESULT SetAvgFrameRateDenom(int32_t interval_milliseconds) override;
    virtual HRESULT SetPostProcessingLevelMqx(int32_t level) override;
    virtual HRESULT SetCpuFreeMqx(int32_t cpufree) override;
    virtual HRESULT SetWindowHandle(int32_t hwnd) override;
    virtual HRESULT IsPlayerActive(int32_t* p_active) override;
    virtual HRESULT RecordStart(BSTR recDir, int32_t recDiskMaxSpaceLow,
                                int32_t recDiskMaxSpaceHigh, BSTR recName,
                                int32_t maxFileSize) override;
    virtual HRESULT Set_EOF_Behavior(int32_t mode) override;
    virtual HRESULT SetParameter(BSTR name, BSTR value) override;

    // The framework's draw call: the context and the bounds to draw in, in its coordinates.
    HRESULT OnDraw(HDC hdc, const RECT* bounds);
    // The control's message map: WM_PAINT draws through OnDraw; reflected notifications
    // that nothing handles go to the default procedure as their plain messages. TRUE when
    // the message was handled, with *result its answer.
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                              LRESULT* result);

    // The URL's own options ("?ovopts=" with axopt_ignore_volume).
    void ParseUrlOptions(const char* url);
    void clear_ignore_volume();
    // The option text collected so far (for tests).
    std::string options_text();

private:
    static void player_status_cb(void* ctx, int status, const char* text);
    static void player_done_cb(void* ctx, int rv, const char* text);
    // At the last Release: stops the player and waits for its end. False when it has not
    // ended within ov8_release_wait_ms; its done callback then deletes the control.
    bool release_player();
    // Refreshes the media information when the field read is still 0.
    void refresh_media_info(bool field_is_zero);
    HWND video_window();
    void parse_url_options_locked(const char* url);
    HRESULT return_text(const std::string& text, int wide_units, BSTR* out);
    static HRESULT set_text(BSTR in, char* field);

    ULONG refs_ = 1;
    std::mutex mu_; // the fields the callbacks write, and m_player
    std::condition_variable done_cv_;
    bool m_released = false; // the host let go while the player still ran

    ov8p* m_player = nullptr;
    int32_t m_seek_time = -1;
    double m_trick_scale = 0.0;
    int32_t m_state = 0;
    char m_status[512] = {};
    char m_error[512] = {};
    char m_url[512] = {};
    char m_rec_dir[512] = {};
    char m_rec_name[512] = {};
    char m_mime_type[512] = {};
    char m_auth_file[512] = {};
    std::string m_options;
    ov8p_media_info m_media_info = {};
    uint8_t m_ignore_volume = 0;
    int8_t m_allowed_surfaces[4] = {1, 1, 1, 1};
    uint8_t m_transport = 0;    // TCP interleaved until the host says otherwise
    int32_t m_eof_behavior = 1; // the handle stops and closes at the end of the stream
    HWND m_video_window = 0;
    HWND m_hWnd = 0; // the control's own window: none without an in-place container
    uint32_t m_extent[2] = {0, 0};
    bool m_dirty = false;
};

// The procedure of a window that shows the control: its user data (GWLP_USERDATA) holds the
// Cov8_control; messages the control's map leaves go to DefWindowProc.
LRESULT ov8_control_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Objects and locks alive in the module, for DllCanUnloadNow.
extern std::atomic<long> ov8_module_objects;
// How long the last Release waits for a running player to end (5 s; tests shorten it).
extern std::atomic<unsigned> ov8_release_wait_ms;
