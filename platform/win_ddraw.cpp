// DirectDraw in memory: the layer's displays (the window layer's monitors) and their driver
// profiles, the test hooks, and creating and enumerating DirectDraw objects. The objects'
// and surfaces' calls live in the other win_ddraw_*.cpp files.
#include "platform/win_ddraw.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/win_ddraw_internal.h"

using namespace win_ddraw_internal;

namespace win_ddraw_internal {

// One layer for the whole process, built on first use, so callers need no set-up call.
DdLayer& ddraw_layer()
{
    static DdLayer layer;
    return layer;
}

BOOL ddraw_collect_monitor(HMONITOR monitor, HDC, RECT* rect, LPARAM data)
{
    auto* out = reinterpret_cast<std::vector<DdMonitor>*>(data);
    out->push_back(DdMonitor{monitor, *rect});
    return TRUE;
}

std::vector<DdMonitor> ddraw_monitors()
{
    std::vector<DdMonitor> monitors;
    // A monitor's position in this list is its display index everywhere in the layer. The list is
    // asked for anew on each call, so it follows the monitors present now.
    EnumDisplayMonitors(0, nullptr, ddraw_collect_monitor, reinterpret_cast<LPARAM>(&monitors));
    return monitors;
}

GUID ddraw_display_guid(int display)
{
    // The index goes into both the first field and the last byte: display 1 gives 0x6F76D001 and a
    // final 1. DirectDrawCreate rebuilds these values to recognise a GUID, so the scheme must stay
    // the same for both.
    GUID g{0x6F76D000u + (uint32_t)display,
           0x0D0D,
           0x4F56,
           {0x8A, 0x11, 'o', 'v', 'd', 'd', 0, (uint8_t)display}};
    return g;
}

// Called with the layer lock held.
DdDisplay& ddraw_display(int index)
{
    DdLayer& layer = ddraw_layer();
    // Fills every gap up to the index: asking for 2 on an empty list adds displays 0, 1 and 2 with
    // the usual profile.
    while ((int)layer.displays.size() <= index) {
        DdDisplay d;
        win_ddraw_default_profile(&d.profile);
        layer.displays.push_back(d);
    }
    return layer.displays[index];
}

// Counts one surface call and returns true only on the call that triggers the loss. With
// lose_at_call 3, calls 1 and 2 return false, the third loses the surfaces, and the fourth returns
// false again. The caller holds the layer lock, as ddraw_display requires.
bool ddraw_count_call(int display)
{
    DdDisplay& d = ddraw_display(display);
    d.surface_calls++;
    if (d.profile.lose_at_call == 0 || d.surface_calls != d.profile.lose_at_call) return false;
    // Takes the layer lock a second time on this thread, which works because the mutex is
    // recursive.
    win_ddraw_lose_surfaces(display);
    return true;
}

} // namespace win_ddraw_internal

void win_ddraw_default_profile(WinDdrawProfile* profile)
{
    // Zeroing also switches the fault settings off and leaves desktop_bpp at 0, the window layer's
    // depth.
    std::memset(profile, 0, sizeof(*profile));
    const uint32_t formats[] = {kFourccYuy2, kFourccUyvy, 0x8888u, 0x888u, 0};
    std::memcpy(profile->overlay_formats, formats, sizeof(formats));
    std::memcpy(profile->offscreen_formats, formats, sizeof(formats));
    profile->flipping = true;
    profile->video_memory = 32u << 20;
    profile->pitch_align = 64;
}

BOOL win_ddraw_set_profile(int display, const WinDdrawProfile* profile)
{
    // The range is checked here because ddraw_display would simply grow the list for an index that
    // has no monitor.
    if (profile == nullptr || display < 0 || display >= (int)ddraw_monitors().size()) return FALSE;
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    DdDisplay& d = ddraw_display(display);
    d.driver = true;
    d.profile = *profile;
    if (d.profile.pitch_align == 0) d.profile.pitch_align = 1;
    // Restarts the count, so lose_at_call is measured from this profile.
    d.surface_calls = 0;
    return TRUE;
}

void win_ddraw_install_drivers(void)
{
    WinDdrawProfile profile;
    win_ddraw_default_profile(&profile);
    int displays = (int)ddraw_monitors().size();
    for (int i = 0; i < displays; i++) win_ddraw_set_profile(i, &profile);
}

void win_ddraw_reset(void)
{
    DdLayer& layer = ddraw_layer();
    std::lock_guard<std::recursive_mutex> guard(layer.lock);
    for (DdDisplay& d : layer.displays) {
        d.driver = false;
        win_ddraw_default_profile(&d.profile);
        d.surface_calls = 0;
    }
    // The live count is left alone, because objects still held by callers survive a reset.
    layer.created = 0;
    layer.enum_without_monitors = false;
}

void win_ddraw_lose_surfaces(int display)
{
    DdLayer& layer = ddraw_layer();
    std::lock_guard<std::recursive_mutex> guard(layer.lock);
    for (DdObject* o : layer.objects) {
        if (o->display_ != display) continue;
        // Follows back_ from each surface, so the back buffers of a flipping chain are lost with
        // their front.
        for (DdSurface* s : o->surfaces_)
            for (DdSurface* t = s; t != nullptr; t = t->back_) t->lost_ = true;
    }
}

void win_ddraw_enumerate_without_monitors(BOOL on)
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    ddraw_layer().enum_without_monitors = on != FALSE;
}

uint32_t win_ddraw_objects_created(void)
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    return ddraw_layer().created;
}

uint32_t win_ddraw_live_objects(void)
{
    std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
    return ddraw_layer().live;
}

HRESULT DirectDrawCreate(GUID* guid, IDirectDraw** dd, void* outer)
{
    // On this failure *dd is left untouched; the later ones leave it null.
    if (dd == nullptr || outer != nullptr) return DDERR_INVALIDPARAMS;
    *dd = nullptr;
    std::vector<DdMonitor> monitors = ddraw_monitors();
    if (monitors.empty()) return DDERR_GENERIC;
    int display = -1;
    static const GUID zero{};
    if (guid == nullptr || std::memcmp(guid, &zero, sizeof(GUID)) == 0) {
        display = 0;
    } else {
        for (int i = 0; i < (int)monitors.size(); i++) {
            GUID g = ddraw_display_guid(i);
            if (std::memcmp(guid, &g, sizeof(GUID)) == 0) display = i;
        }
    }
    // Still -1 when the GUID matched none of the current monitors.
    if (display < 0) return DDERR_INVALIDDIRECTDRAWGUID;
    DdLayer& layer = ddraw_layer();
    std::lock_guard<std::recursive_mutex> guard(layer.lock);
    if (!ddraw_display(display).driver) return DDERR_NODIRECTDRAWHW;
    auto* o = new (std::nothrow) DdObject(display);
    if (o == nullptr) return DDERR_OUTOFMEMORY;
    // Registration is what lets win_ddraw_lose_surfaces reach this object's surfaces.
    layer.objects.insert(o);
    layer.created++;
    layer.live++;
    *dd = o;
    return DD_OK;
}

HRESULT DirectDrawEnumerateExA(LPDDENUMCALLBACKEXA callback, void* context, uint32_t flags)
{
    if (callback == nullptr) return DDERR_INVALIDPARAMS;
    char description[] = "Primary Display Driver";
    char name[] = "display";
    if (!callback(nullptr, description, name, context, 0)) return DD_OK;
    std::vector<DdMonitor> monitors = ddraw_monitors();
    // The primary has already been reported, so two monitors with the flag give three callbacks in
    // all, and one monitor gives just one.
    if (!(flags & DDENUM_ATTACHEDSECONDARYDEVICES) || monitors.size() < 2) return DD_OK;
    for (int i = 0; i < (int)monitors.size(); i++) {
        // The GUID and both texts are locals of this round; a callback that wants to keep them
        // must copy them.
        GUID g = ddraw_display_guid(i);
        char desc[64];
        char driver[64];
        std::snprintf(desc, sizeof(desc), "Display adapter %d", i + 1);
        std::snprintf(driver, sizeof(driver), "\\\\.\\DISPLAY%d", i + 1);
        bool without;
        {
            // The lock is released before the callback runs, so foreign code is not called with
            // the layer locked by this function.
            std::lock_guard<std::recursive_mutex> guard(ddraw_layer().lock);
            without = ddraw_layer().enum_without_monitors;
        }
        if (!callback(&g, desc, driver, context, without ? 0 : monitors[i].handle)) break;
    }
    return DD_OK;
}
