// The control's type table and what is driven by it; see ov8_typelib.h.
#include "ov8app/ov8_typelib.h"

#include <strings.h>

#include <cstring>
#include <new>

// One row per method: DISPID, name, parameter count, parameters, and a captureless lambda that
// unpacks the values for the control. The count must equal the parameters listed, because the
// readers loop up to it and see zeroed entries beyond the list. Inputs come first and at most one
// out parameter last, as ov8_invoke matches input i with params[i]. Ids and names must be unique,
// since lookups stop at the first match and names compare without case. Position counts too:
// GetFuncDesc indexes rows directly, so inserting one shifts those after it.
const ov8_method ov8_methods[] = {
    {1,
     "Play",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->Play(); }},
    {2,
     "Pause",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->Pause(); }},
    {3,
     "Rewind",
     1,
     {{"speed", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->Rewind(in[0].l); }},
    {4,
     "FastForward",
     1,
     {{"speed", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->FastForward(in[0].l); }},
    {5,
     "Stop",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->Stop(); }},
    {6,
     "GetErrorString",
     1,
     {{"p_error", VT_BSTR, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // The string the method stores here changes hands: ov8_invoke moves it into the caller's
         // result, or frees it when the caller passed none. It must therefore be a BSTR that the
         // caller may free.
         return c->GetErrorString(&out->b);
     }},
    {7,
     "GetPlayerStateString",
     1,
     {{"p_state", VT_BSTR, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Shares the parameter name p_state with row 28, which returns a long. That is no clash,
         // since parameter names are looked up within one method.
         return c->GetPlayerStateString(&out->b);
     }},
    {8,
     "SetRtspUrl",
     1,
     {{"url", VT_BSTR, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->SetRtspUrl(in[0].b); }},
    {9,
     "GetVersionString",
     1,
     {{"p_version", VT_BSTR, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // An out parameter counts in the row's 1, yet the caller passes no arguments: ov8_invoke
         // subtracts it before checking cArgs.
         return c->GetVersionString(&out->b);
     }},
    {10,
     "GetStatusString",
     1,
     {{"p_status", VT_BSTR, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // When the method succeeds but leaves this null, the caller receives VT_EMPTY instead of
         // a string.
         return c->GetStatusString(&out->b);
     }},
    {11,
     "GetVideoHeight",
     1,
     {{"p_h", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // The member written must fit the row's type: ov8_invoke reads l for VT_I4, d for VT_R8
         // and b for VT_BSTR. Writing another one would hand the caller a zero.
         return c->GetVideoHeight(&out->l);
     }},
    {12,
     "GetVideoWidth",
     1,
     {{"p_w", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->GetVideoWidth(&out->l);
     }},
    {13,
     "GetFullPlayTime",
     1,
     {{"p_time", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // The result is a signed 32-bit long, so the largest time that can be reported is
         // 2147483647.
         return c->GetFullPlayTime(&out->l);
     }},
    {14,
     "GetCurrentPlayTime",
     1,
     {{"p_time", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->GetCurrentPlayTime(&out->l);
     }},
    {15,
     "SetNextPlayStartTime",
     1,
     {{"time", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Inputs are read from the member that matches their type, l for VT_I4 and b for VT_BSTR;
         // the other members of in[0] stay zero.
         return c->SetNextPlayStartTime(in[0].l);
     }},
    {16,
     "DisableLoggers",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->DisableLoggers(); }},
    {17,
     "EnableErrorLogger",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->EnableErrorLogger(); }},
    {18,
     "EnableInfoLogger",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->EnableInfoLogger(); }},
    {19,
     "EnableDebugLogger",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->EnableDebugLogger(); }},
    {20,
     "EnableTempDebugLogger",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Rows without parameters use neither in nor out, so the HRESULT is all the caller gets
         // back.
         return c->EnableTempDebugLogger();
     }},
    {21,
     "EnableAudioLogger",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->EnableAudioLogger(); }},
    {22,
     "SetTransport",
     1,
     {{"type", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->SetTransport(in[0].l); }},
    {23,
     "AreStreamsDone",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->AreStreamsDone(); }},
    {24,
     "GetBufferPercentFullAudio",
     1,
     {{"p_percent", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->GetBufferPercentFullAudio(&out->l);
     }},
    {25,
     "GetBufferPercentFullVideo",
     1,
     {{"p_percent", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Differs from row 24 in the method called alone; the shared parameter name p_percent
         // does not tell audio from video.
         return c->GetBufferPercentFullVideo(&out->l);
     }},
    {26,
     "GetTransportString",
     1,
     {{"p_transport", VT_BSTR, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->GetTransportString(&out->b);
     }},
    {27,
     "GetCurrentBandwidth",
     1,
     {{"p_bw", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->GetCurrentBandwidth(&out->l);
     }},
    {28,
     "GetPlayerState",
     1,
     {{"p_state", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // The numeric counterpart of row 7, which returns the state as text.
         return c->GetPlayerState(&out->l);
     }},
    {29,
     "SetFullScreenRect",
     4,
     {{"xLeft", VT_I4, OV8_IN},
      {"yTop", VT_I4, OV8_IN},
      {"xRight", VT_I4, OV8_IN},
      {"yBottom", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // The order of in is the order of the parameter list. The caller's array runs the other
         // way, so xLeft comes from rgvarg[3] and yBottom from rgvarg[0].
         return c->SetFullScreenRect(in[0].l, in[1].l, in[2].l, in[3].l);
     }},
    {30,
     "SetFullScreenMode",
     1,
     {{"on", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // The switch is a long, not a boolean: a script's True arrives as -1, a plain 1 as 1.
         return c->SetFullScreenMode(in[0].l);
     }},
    {31,
     "GetCurrentVolume",
     1,
     {{"p_v", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->GetCurrentVolume(&out->l);
     }},
    {32,
     "SetCurrentVolume",
     1,
     {{"v", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Reading and setting the volume are two methods with ids of their own, not a get and put
         // pair under one DISPID, so a caller cannot assign to it as a property.
         return c->SetCurrentVolume(in[0].l);
     }},
    {33,
     "SetDecryptorObject",
     1,
     {{"obj", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // The object travels as a 32-bit number. A VT_DISPATCH or VT_UNKNOWN argument is not
         // accepted by take_long and fails with a type mismatch.
         return c->SetDecryptorObject(in[0].l);
     }},
    {34,
     "SetOverlayColorGreen",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Each overlay color has a method of its own, rows 34 to 36, so the choice lies in the
         // DISPID and not in an argument.
         return c->SetOverlayColorGreen();
     }},
    {35,
     "SetOverlayColorBlack",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->SetOverlayColorBlack();
     }},
    {36,
     "SetOverlayColorWhite",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->SetOverlayColorWhite();
     }},
    {37,
     "SetAuthenticationFileName",
     1,
     {{"name", VT_BSTR, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // The string is still the caller's: it is lent for the length of the call and may be
         // null. An implementation that needs it later has to take a copy.
         return c->SetAuthenticationFileName(in[0].b);
     }},
    {38,
     "SetDecryptorRTSPParameter",
     1,
     {{"param", VT_BSTR, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->SetDecryptorRTSPParameter(in[0].b);
     }},
    {39,
     "EnableWrapperLogger",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->EnableWrapperLogger(); }},
    {40,
     "EnableControlDebugLogger",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->EnableControlDebugLogger();
     }},
    {41,
     "SetMimetype",
     1,
     {{"mimetype", VT_BSTR, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->SetMimetype(in[0].b); }},
    {42,
     "SetSocketTimeout",
     1,
     {{"milliseconds", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->SetSocketTimeout(in[0].l);
     }},
    {43,
     "SetClientPortRange",
     2,
     {{"min", VT_I4, OV8_IN}, {"max", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Both bounds are handed on as given; neither the table nor ov8_invoke checks that min is
         // below max or that they are valid ports.
         return c->SetClientPortRange(in[0].l, in[1].l);
     }},
    {44,
     "SetAllowedSurfaceTypes",
     4,
     {{"b_yuv_overlay", VT_I4, OV8_IN},
      {"b_yuv_offscreen", VT_I4, OV8_IN},
      {"b_rgb_overlay", VT_I4, OV8_IN},
      {"b_rgb_offscreen", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Four flags of the same type, so swapping two would go unnoticed by the compiler; keep
         // this order equal to the parameter list above.
         return c->SetAllowedSurfaceTypes(in[0].l, in[1].l, in[2].l, in[3].l);
     }},
    {45,
     "GetScreenWidth",
     1,
     {{"p_w", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->GetScreenWidth(&out->l);
     }},
    {46,
     "GetScreenHeight",
     1,
     {{"p_h", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->GetScreenHeight(&out->l);
     }},
    {47,
     "GetPreBufferMilliTime",
     1,
     {{"p_time", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->GetPreBufferMilliTime(&out->l);
     }},
    {48,
     "SetPreBufferMilliTime",
     1,
     {{"time", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Row 47 reads the same setting's counterpart and names its parameter p_time; here the
         // parameter is an input called time.
         return c->SetPreBufferMilliTime(in[0].l);
     }},
    {49,
     "EnableSocksProxy",
     5,
     {{"on", VT_I4, OV8_IN},
      {"host", VT_BSTR, OV8_IN},
      {"port", VT_I4, OV8_IN},
      {"username", VT_BSTR, OV8_IN},
      {"password", VT_BSTR, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Fills all five places of ov8_method::params. A sixth parameter would also need larger
         // arrays in func_holder and in ov8_invoke. Numbers and strings mix here, so each position
         // must use the member its type calls for: l, b, l, b, b.
         return c->EnableSocksProxy(in[0].l, in[1].b, in[2].l, in[3].b, in[4].b);
     }},
    {50,
     "GetNumAudioChannels",
     1,
     {{"p_nc", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->GetNumAudioChannels(&out->l);
     }},
    {51,
     "GetVideoSurfaceType",
     1,
     {{"p_st", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->GetVideoSurfaceType(&out->l);
     }},
    {52,
     "StartRecording",
     1,
     {{"filename", VT_BSTR, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->StartRecording(in[0].b);
     }},
    {53,
     "StopRecording",
     0,
     {},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->StopRecording(); }},
    {54,
     "SetTarnelData",
     1,
     {{"data", VT_BSTR, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->SetTarnelData(in[0].b);
     }},
    {55,
     "GetCurrentFrameRate",
     1,
     {{"p_fps", VT_R8, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Doubles occur just as results, here and in row 58. An input of type VT_R8 would not
         // work, because ov8_invoke reads inputs that are not strings with take_long.
         return c->GetCurrentFrameRate(&out->d);
     }},
    {56,
     "DebugMethod",
     1,
     {{"action", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) { return c->DebugMethod(in[0].l); }},
    {57,
     "SetTarnelTimeout",
     1,
     {{"milliseconds", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->SetTarnelTimeout(in[0].l);
     }},
    {58,
     "GetEncodedFrameRate",
     1,
     {{"p_fps", VT_R8, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->GetEncodedFrameRate(&out->d);
     }},
    {59,
     "SetAvgFrameRateDenom",
     1,
     {{"interval_milliseconds", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Callers that name the argument through GetIDsOfNames must spell interval_milliseconds
         // with its underscore; just the case is ignored.
         return c->SetAvgFrameRateDenom(in[0].l);
     }},
    {60,
     "SetPostProcessingLevelMqx",
     1,
     {{"level", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->SetPostProcessingLevelMqx(in[0].l);
     }},
    {61,
     "SetCpuFreeMqx",
     1,
     {{"cpufree", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         return c->SetCpuFreeMqx(in[0].l);
     }},
    {62,
     "SetWindowHandle",
     1,
     {{"hwnd", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // The window handle is passed as a 32-bit long, which is enough because Windows keeps
         // handles within 32 significant bits. A caller that wraps it in a VT_I8 gets a type
         // mismatch.
         return c->SetWindowHandle(in[0].l);
     }},
    {63,
     "IsPlayerActive",
     1,
     {{"p_active", VT_I4, OV8_OUT_RETVAL}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // The answer comes back as a long in the result, unlike row 23, AreStreamsDone, which has
         // no out parameter and can answer through its HRESULT alone.
         return c->IsPlayerActive(&out->l);
     }},
    {64,
     "RecordStart",
     5,
     {{"recDir", VT_BSTR, OV8_IN},
      {"recDiskMaxSpaceLow", VT_I4, OV8_IN},
      {"recDiskMaxSpaceHigh", VT_I4, OV8_IN},
      {"recName", VT_BSTR, OV8_IN},
      {"maxFileSize", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // The two parts of the disk space limit stay separate longs and are passed on uncombined,
         // low part first. Like row 49, this row uses all five parameter places.
         return c->RecordStart(in[0].b, in[1].l, in[2].l, in[3].b, in[4].l);
     }},
    {65,
     "Set_EOF_Behavior",
     1,
     {{"mode", VT_I4, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // The underscores belong to the published name, so a script has to write them.
         return c->Set_EOF_Behavior(in[0].l);
     }},
    {66,
     "SetParameter",
     2,
     {{"name", VT_BSTR, OV8_IN}, {"value", VT_BSTR, OV8_IN}},
     [](Iov8_control* c, const ov8_value* in, ov8_value* out) {
         // Name and value are both strings; a numeric value given as a number is not converted but
         // refused as a type mismatch.
         return c->SetParameter(in[0].b, in[1].b);
     }},
};
// Follows from the rows, now 66, so a new row needs no change here. The header's extern
// declaration makes this constant and the table visible to other source files.
const int ov8_method_count = sizeof(ov8_methods) / sizeof(ov8_methods[0]);
