/*
 * Keeps a table of installed video codecs and a map of open handles, and passes messages from
 * callers to the codec procedure behind a handle. ICLocate turns an installed codec into an open
 * handle, ICSendMessage and ICDecompress drive it, and ICClose ends it. One mutex guards the
 * table, ids and handles; every path copies the codec record out under it and calls the procedure
 * after letting go, so a procedure may call back into these functions.
 */
#include "platform/win_vfw.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct VfwCodecSlot {
    int id;
    VfwInstalledCodec codec;
    std::string name;
};

struct VfwTable {
    std::mutex lock;
    std::vector<VfwCodecSlot> codecs;                // installation order
    std::unordered_map<HIC, VfwInstalledCodec> open; // a copy, so removal cannot pull it away
    int next_codec_id = 1;
    HIC next_handle = 1;
};

VfwTable& vfw_table()
{
    static VfwTable table;
    return table;
}

// Lowers A to Z in each of the four bytes and leaves other bytes alone, so 'DX50' becomes 'dx50'
// and codes can be compared without regard to case.
uint32_t vfw_lower(uint32_t fourcc)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        uint32_t c = (fourcc >> shift) & 0xFFu;
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        out |= c << shift;
    }
    return out;
}

bool vfw_lookup(HIC hic, VfwInstalledCodec* codec)
{
    VfwTable& table = vfw_table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.open.find(hic);
    if (it == table.open.end()) return false;
    *codec = it->second;
    return true;
}

} // namespace

int ICInfo(uint32_t fcc_type, uint32_t index, ICINFO* info)
{
    VfwTable& table = vfw_table();
    std::lock_guard<std::mutex> guard(table.lock);
    uint32_t seen = 0;
    for (const VfwCodecSlot& slot : table.codecs) {
        if (slot.codec.fcc_type != fcc_type) continue;
        // Only codecs of the wanted type are counted: for index 1 the first match compares 0 and
        // is passed over, the second compares 1 and is described.
        if (seen++ != index) continue;
        if (info != nullptr) {
            std::memset(info, 0, sizeof(*info));
            info->dwSize = sizeof(*info);
            info->fccType = slot.codec.fcc_type;
            info->fccHandler = slot.codec.fcc_handler;
            // The copy stops one byte short of the field, and the memset above has already put the
            // terminating zero there; longer names are cut.
            std::strncpy(info->szName, slot.name.c_str(), sizeof(info->szName) - 1);
            std::strncpy(info->szDescription, slot.name.c_str(), sizeof(info->szDescription) - 1);
        }
        return 1;
    }
    return 0;
}

HIC ICLocate(uint32_t fcc_type, uint32_t fcc_handler, BITMAPINFOHEADER* in, BITMAPINFOHEADER* out,
             uint16_t mode)
{
    if (mode != ICMODE_DECOMPRESS) return 0;
    // Matching codecs are copied in installation order, so the table may change while their
    // procedures are being tried.
    std::vector<VfwInstalledCodec> candidates;
    {
        VfwTable& table = vfw_table();
        std::lock_guard<std::mutex> guard(table.lock);
        for (const VfwCodecSlot& slot : table.codecs) {
            if (slot.codec.fcc_type != fcc_type) continue;
            if (fcc_handler != 0 && vfw_lower(slot.codec.fcc_handler) != vfw_lower(fcc_handler))
                continue;
            candidates.push_back(slot.codec);
        }
    }
    for (const VfwInstalledCodec& codec : candidates) {
        HIC hic;
        {
            VfwTable& table = vfw_table();
            std::lock_guard<std::mutex> guard(table.lock);
            hic = table.next_handle++;
            // 0 means no handle, so the counter goes from 4294967295 to 1.
            if (table.next_handle == 0) table.next_handle = 1;
            // The handle is entered before ICM_DRV_OPEN is sent, so the procedure can already use
            // it in calls of its own.
            table.open[hic] = codec;
        }
        if (codec.proc(codec.context, hic, ICM_DRV_OPEN, mode, 0) == 0 &&
            codec.proc(codec.context, hic, ICM_DECOMPRESS_QUERY, (uintptr_t)in, (uintptr_t)out) ==
                ICERR_OK)
            return hic;
        // Takes the entry out of the map again, so a candidate that is turned down leaves no open
        // handle behind.
        ICClose(hic);
    }
    return 0;
}

intptr_t ICSendMessage(HIC hic, uint32_t msg, uintptr_t param1, uintptr_t param2)
{
    VfwInstalledCodec codec;
    if (!vfw_lookup(hic, &codec)) return ICERR_BADPARAM;
    return codec.proc(codec.context, hic, msg, param1, param2);
}

intptr_t ICDecompress(HIC hic, uint32_t flags, BITMAPINFOHEADER* in, const void* data,
                      BITMAPINFOHEADER* out, void* bits)
{
    ICDECOMPRESS record;
    std::memset(&record, 0, sizeof(record));
    record.dwFlags = flags;
    record.lpbiInput = in;
    record.lpInput = data;
    record.lpbiOutput = out;
    record.lpOutput = bits;
    // The record lives on this stack frame, so a codec must not keep its address after answering.
    return ICSendMessage(hic, ICM_DECOMPRESS, (uintptr_t)&record, sizeof(record));
}

intptr_t ICClose(HIC hic)
{
    VfwInstalledCodec codec;
    if (!vfw_lookup(hic, &codec)) return ICERR_BADPARAM;
    // The handle stays in the map until the procedure has answered, so it is still valid during
    // the close message.
    codec.proc(codec.context, hic, ICM_DRV_CLOSE, 0, 0);
    VfwTable& table = vfw_table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.open.erase(hic);
    return ICERR_OK;
}

int win_vfw_install_codec(const VfwInstalledCodec* codec)
{
    if (codec == nullptr || codec->proc == nullptr) return -1;
    VfwTable& table = vfw_table();
    std::lock_guard<std::mutex> guard(table.lock);
    VfwCodecSlot slot;
    slot.id = table.next_codec_id++;
    slot.codec = *codec;
    slot.name = codec->name != nullptr ? codec->name : "";
    // The text now lives in slot.name; clearing the pointer keeps the caller's string from being
    // referenced after this call.
    slot.codec.name = nullptr;
    table.codecs.push_back(slot);
    return slot.id;
}

int win_vfw_remove_codec(int id)
{
    VfwTable& table = vfw_table();
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto it = table.codecs.begin(); it != table.codecs.end(); ++it) {
        if (it->id == id) {
            table.codecs.erase(it);
            return 0;
        }
    }
    return -1;
}

void win_vfw_remove_all_codecs()
{
    VfwTable& table = vfw_table();
    std::lock_guard<std::mutex> guard(table.lock);
    // Open handles hold their own copies and are left alone, and the id counter goes on, so old
    // ids are not given out again.
    table.codecs.clear();
}

size_t win_vfw_open_handle_count()
{
    VfwTable& table = vfw_table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.open.size();
}
