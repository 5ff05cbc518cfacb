// Capability logs: the DirectDraw driver's and a surface's capability flags in words, for
// the log when a surface is made.
#include "player_plugin/av_render/video_surface.h"

#include <cstring>
#include <string>

#include "player_plugin/av_render/video_surface_internal.h"

using namespace video_surface_internal;

namespace {

// Pairs a capability bit with its finished log line; the text carries its own tab and newline, so
// entries are joined without separators.
struct VsFlagName {
    uint32_t bit;
    const char* text;
};

// Tested against DDCAPS::dwCaps. The order here is the order of the lines in the log, and a bit
// with no entry leaves no trace there.
const VsFlagName kDriverFlags[] = {
    {DDCAPS_3D, "\tDDCAPS_3D set\n"},
    {DDCAPS_ALIGNBOUNDARYDEST, "\tDDCAPS_ALIGNBOUNDARYDEST set\n"},
    {DDCAPS_ALIGNBOUNDARYSRC, "\tDDCAPS_ALIGNBOUNDARYSRC set\n"},
    {DDCAPS_ALIGNSIZEDEST, "\tDDCAPS_ALIGNSIZEDEST set\n"},
    {DDCAPS_ALIGNSIZESRC, "\tDDCAPS_ALIGNSIZESRC set\n"},
    {DDCAPS_ALIGNSTRIDE, "\tDDCAPS_ALIGNSTRIDE set\n"},
    {DDCAPS_ALPHA, "\tDDCAPS_ALPHA set\n"},
    {DDCAPS_BANKSWITCHED, "\tDDCAPS_BANKSWITCHED set\n"},
    {DDCAPS_BLT, "\tDDCAPS_BLT set\n"},
    {DDCAPS_BLTCOLORFILL, "\tDDCAPS_BLTCOLORFILL set\n"},
    {DDCAPS_BLTDEPTHFILL, "\tDDCAPS_BLTDEPTHFILL set\n"},
    {DDCAPS_BLTFOURCC, "\tDDCAPS_BLTFOURCC set\n"},
    {DDCAPS_BLTQUEUE, "\tDDCAPS_BLTQUEUE set\n"},
    {DDCAPS_BLTSTRETCH, "\tDDCAPS_BLTSTRETCH set\n"},
    {DDCAPS_CANBLTSYSMEM, "\tDDCAPS_CANBLTSYSMEM set\n"},
    {DDCAPS_CANCLIP, "\tDDCAPS_CANCLIP set\n"},
    {DDCAPS_CANCLIPSTRETCHED, "\tDDCAPS_CANCLIPSTRETCHED set\n"},
    {DDCAPS_COLORKEY, "\tDDCAPS_COLORKEY set\n"},
    {DDCAPS_COLORKEYHWASSIST, "\tDDCAPS_COLORKEYHWASSIST set\n"},
    {DDCAPS_GDI, "\tDDCAPS_GDI set\n"},
    {DDCAPS_NOHARDWARE, "\tDDCAPS_NOHARDWARE set\n"},
    {DDCAPS_OVERLAY, "\tDDCAPS_OVERLAY set\n"},
    {DDCAPS_OVERLAYCANTCLIP, "\tDDCAPS_OVERLAYCANTCLIP set\n"},
    {DDCAPS_OVERLAYFOURCC, "\tDDCAPS_OVERLAYFOURCC set\n"},
    {DDCAPS_OVERLAYSTRETCH, "\tDDCAPS_OVERLAYSTRETCH set\n"},
    {DDCAPS_PALETTE, "\tDDCAPS_PALETTE set\n"},
    {DDCAPS_PALETTEVSYNC, "\tDDCAPS_PALETTEVSYNC set\n"},
    {DDCAPS_READSCANLINE, "\tDDCAPS_READSCANLINE set\n"},
    {DDCAPS_VBI, "\tDDCAPS_VBI set\n"},
    {DDCAPS_ZBLTS, "\tDDCAPS_ZBLTS set\n"},
    {DDCAPS_ZOVERLAYS, "\tDDCAPS_ZOVERLAYS set\n"},
};

// Kept apart from kDriverFlags because these bits belong to dwCaps2, where the same values mean
// other things: 0x1 is DDCAPS2_CERTIFIED here but DDCAPS_3D in dwCaps.
const VsFlagName kDriverFlags2[] = {
    {DDCAPS2_CERTIFIED, "\tDDCAPS2_CERTIFIED set\n"},
    {DDCAPS2_NO2DDURING3DSCENE, "\tDDCAPS2_NO2DDURING3DSCENE set\n"},
};

// Matched against DDSCAPS::dwCaps, a third numbering of the bits. A surface word of 0x4080 gives
// the DDSCAPS_OVERLAY line (0x80), then the DDSCAPS_VIDEOMEMORY line (0x4000).
const VsFlagName kSurfaceFlags[] = {
    {DDSCAPS_ALLOCONLOAD, "\tDDSCAPS_ALLOCONLOAD set\n"},
    {DDSCAPS_ALPHA, "\tDDSCAPS_ALPHA set\n"},
    {DDSCAPS_BACKBUFFER, "\tDDSCAPS_BACKBUFFER set\n"},
    {DDSCAPS_COMPLEX, "\tDDSCAPS_COMPLEX set\n"},
    {DDSCAPS_FLIP, "\tDDSCAPS_FLIP set\n"},
    {DDSCAPS_FRONTBUFFER, "\tDDSCAPS_FRONTBUFFER set\n"},
    {DDSCAPS_HWCODEC, "\tDDSCAPS_HWCODEC set\n"},
    {DDSCAPS_LIVEVIDEO, "\tDDSCAPS_LIVEVIDEO set\n"},
    {DDSCAPS_MIPMAP, "\tDDSCAPS_MIPMAP set\n"},
    {DDSCAPS_MODEX, "\tDDSCAPS_MODEX set\n"},
    {DDSCAPS_OFFSCREENPLAIN, "\tDDSCAPS_OFFSCREENPLAIN set\n"},
    {DDSCAPS_OVERLAY, "\tDDSCAPS_OVERLAY set\n"},
    {DDSCAPS_OWNDC, "\tDDSCAPS_OWNDC set\n"},
    {DDSCAPS_PALETTE, "\tDDSCAPS_PALETTE set\n"},
    {DDSCAPS_PRIMARYSURFACE, "\tDDSCAPS_PRIMARYSURFACE set\n"},
    {DDSCAPS_SYSTEMMEMORY, "\tDDSCAPS_SYSTEMMEMORY set\n"},
    {DDSCAPS_TEXTURE, "\tDDSCAPS_TEXTURE set\n"},
    {DDSCAPS_VIDEOMEMORY, "\tDDSCAPS_VIDEOMEMORY set\n"},
    {DDSCAPS_VISIBLE, "\tDDSCAPS_VISIBLE set\n"},
    {DDSCAPS_WRITEONLY, "\tDDSCAPS_WRITEONLY set\n"},
    {DDSCAPS_ZBUFFER, "\tDDSCAPS_ZBUFFER set\n"},
};

// Walks the table rather than the word, so count must be the table's element count, and a word of
// 0 appends nothing. Text already gathered is kept, which lets DumpDDCaps run two tables into one
// message.
void vs_append_flags(std::string& text, uint32_t word, const VsFlagName* flags, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (word & flags[i].bit) text += flags[i].text;
}

} // namespace

int CVideoSurface::DumpDDCaps(IDirectDraw* pdd)
{
    if (pdd == nullptr) return VS_ERR;
    DDCAPS caps;
    std::memset(&caps, 0, sizeof(caps));
    // DirectDraw reads dwSize to learn which version of the structure it was given and rejects a
    // size it doesn't know, so it is set before GetCaps.
    caps.dwSize = sizeof(caps);
    // The null second argument leaves out the capabilities of the software emulation layer; only
    // the hardware driver's are asked for.
    HRESULT hr = pdd->GetCaps(&caps, nullptr);
    // The result's name goes in the heading, so a failed GetCaps still leaves a log entry, only
    // without flag lines.
    std::string text = "Direct Draw Driver Caps (ddret: " + vs_name(hr) + "):\n";
    if (hr == DD_OK) {
        vs_append_flags(text, caps.dwCaps, kDriverFlags,
                        sizeof(kDriverFlags) / sizeof(kDriverFlags[0]));
        vs_append_flags(text, caps.dwCaps2, kDriverFlags2,
                        sizeof(kDriverFlags2) / sizeof(kDriverFlags2[0]));
    }
    VS_LOG_INFO("%s\n", text.c_str());
    return VS_OK;
}

int CVideoSurface::DumpDDSCaps(IDirectDrawSurface* surface)
{
    if (surface == nullptr) return VS_ERR;
    // Unlike DDCAPS, this structure has no dwSize to fill in; zeroing it is enough.
    DDSCAPS caps{0};
    HRESULT hr = surface->GetCaps(&caps);
    std::string text = "Direct Draw Surface Caps (ddret: " + vs_name(hr) + "):\n";
    if (hr == DD_OK)
        vs_append_flags(text, caps.dwCaps, kSurfaceFlags,
                        sizeof(kSurfaceFlags) / sizeof(kSurfaceFlags[0]));
    VS_LOG_INFO("%s\n", text.c_str());
    // Also the answer when GetCaps failed: the dump is only diagnostic, and VS_ERR is kept for a
    // null surface.
    return VS_OK;
}
