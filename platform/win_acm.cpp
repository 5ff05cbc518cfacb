/*
 * Provides the Audio Compression Manager calls on top of one process-wide table of installed
 * drivers. A driver is a callback with a context; the acm functions check their arguments, look up
 * the handle and forward the work to it as ACMDM messages. A stream goes through open, prepare,
 * convert, unprepare and close, and its record keeps copies of both formats for the driver. One
 * mutex guards the table but is released before a driver or an enumeration callback runs, so these
 * may call back in. Tests can make a chosen call fail through win_acm_fail_call.
 */
#include "platform/win_acm.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// An installed driver with the id that serves as its HACMDRIVERID. Ids count up from 1 and are not
// reused after a removal.
struct AcmDriverSlot {
    int id;
    AcmInstalledDriver driver;
};

// Holds a copy of the driver, so an open handle goes on working after win_acm_remove_driver takes
// the driver out of the list.
struct AcmOpenDriver {
    HACMDRIVERID driver_id;
    AcmInstalledDriver driver;
};

// Owns both format blocks that view points into, so src and dst must not be resized once the
// driver has seen the view.
struct AcmOpenStream {
    AcmInstalledDriver driver;
    std::vector<uint8_t> src; // WAVEFORMATEX and its extra bytes
    std::vector<uint8_t> dst;
    AcmDriverStream view;
};

// A countdown of 0 means that no failure is set up for the call.
struct AcmFailure {
    uint32_t countdown = 0;
    MMRESULT result = MMSYSERR_NOERROR;
};

// The lock covers the containers and counters. A stream record is used after the lock is released,
// so the caller must not close a stream while another call on it is running.
struct AcmTable {
    std::mutex lock;
    std::vector<AcmDriverSlot> drivers; // installation order
    std::unordered_map<HACMDRIVER, AcmOpenDriver> open_drivers;
    // Stream records stay where they are while open: drivers keep pointers to their view.
    std::unordered_map<HACMSTREAM, std::unique_ptr<AcmOpenStream>> open_streams;
    AcmFailure failures[WIN_ACM_CALL_COUNT];
    int next_driver_id = 1;
    // Drivers and streams draw from this one counter, so a driver handle passed as a stream is not
    // found.
    uint32_t next_handle = 1;
};

AcmTable& acm_table()
{
    // Built at the first call, which the language makes thread-safe, so other static initializers
    // can use it as well.
    static AcmTable table;
    return table;
}

// The caller must hold the table's lock. After 0xFFFFFFFF the counter goes on at 1, because
// acmStreamOpen takes handle 0 to mean no particular driver.
uint32_t acm_new_handle(AcmTable& table)
{
    uint32_t handle = table.next_handle++;
    if (table.next_handle == 0) table.next_handle = 1;
    return handle;
}

// True (and the result in *result) when the test hook makes this call fail.
bool acm_injected_failure(WinAcmCall call, MMRESULT* result)
{
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    AcmFailure& failure = table.failures[call];
    // With a countdown of 3 two calls pass, the third fails, and the hook is off again. The
    // callers ask before they check their arguments, so invalid calls count too.
    if (failure.countdown == 0) return false;
    if (--failure.countdown != 0) return false;
    *result = failure.result;
    return true;
}

// Copies the driver out so that the caller can run its callback without holding the lock.
bool acm_find_driver(HACMDRIVERID id, AcmInstalledDriver* driver)
{
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    for (const AcmDriverSlot& slot : table.drivers) {
        if ((HACMDRIVERID)slot.id == id) {
            *driver = slot.driver;
            return true;
        }
    }
    return false;
}

bool acm_find_open_driver(HACMDRIVER had, AcmOpenDriver* open)
{
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.open_drivers.find(had);
    if (it == table.open_drivers.end()) return false;
    *open = it->second;
    return true;
}

// The pointer remains good after the lock is released, since the map owns the record through a
// unique_ptr, but just until acmStreamClose erases it.
AcmOpenStream* acm_find_stream(HACMSTREAM has)
{
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.open_streams.find(has);
    return it == table.open_streams.end() ? nullptr : it->second.get();
}

std::vector<uint8_t> acm_copy_format(const WAVEFORMATEX* format)
{
    // Reads cbSize bytes beyond the structure, so the caller must set cbSize, even to 0, and
    // provide that much memory.
    size_t size = sizeof(WAVEFORMATEX) + format->cbSize;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(format);
    return std::vector<uint8_t>(bytes, bytes + size);
}

} // namespace

MMRESULT acmDriverEnum(ACMDRIVERENUMCB fn, uintptr_t instance, uint32_t flags)
{
    MMRESULT failed;
    if (acm_injected_failure(WIN_ACM_DRIVER_ENUM, &failed)) return failed;
    if (fn == nullptr) return MMSYSERR_INVALPARAM;
    // Works on a snapshot, so the callback may open, install or remove drivers without a deadlock.
    // A driver removed meanwhile is still reported.
    std::vector<AcmDriverSlot> drivers;
    {
        AcmTable& table = acm_table();
        std::lock_guard<std::mutex> guard(table.lock);
        drivers = table.drivers;
    }
    for (const AcmDriverSlot& slot : drivers)
        if (!fn((HACMDRIVERID)slot.id, instance, slot.driver.support)) break;
    return MMSYSERR_NOERROR;
}

MMRESULT acmDriverDetailsA(HACMDRIVERID id, ACMDRIVERDETAILSA* details, uint32_t flags)
{
    MMRESULT failed;
    if (acm_injected_failure(WIN_ACM_DRIVER_DETAILS, &failed)) return failed;
    if (details == nullptr || details->cbStruct < sizeof(ACMDRIVERDETAILSA))
        return MMSYSERR_INVALPARAM;
    AcmInstalledDriver driver;
    if (!acm_find_driver(id, &driver)) return MMSYSERR_INVALHANDLE;
    // The memset would wipe the caller's size, so it is kept and put back. The driver then finds a
    // zeroed structure with size and support flags filled in.
    uint32_t size = details->cbStruct;
    std::memset(details, 0, sizeof(*details));
    details->cbStruct = size;
    details->fdwSupport = driver.support;
    return driver.proc(driver.context, ACMDM_DRIVER_DETAILS, (uintptr_t)details, 0);
}

MMRESULT acmDriverOpen(HACMDRIVER* out, HACMDRIVERID id, uint32_t open_flags)
{
    MMRESULT failed;
    if (acm_injected_failure(WIN_ACM_DRIVER_OPEN, &failed)) return failed;
    if (out == nullptr) return MMSYSERR_INVALPARAM;
    AcmInstalledDriver driver;
    if (!acm_find_driver(id, &driver)) return MMSYSERR_INVALHANDLE;
    // The driver is asked first; when it refuses, no handle is created and *out stays untouched.
    MMRESULT rc = driver.proc(driver.context, ACMDM_DRIVER_OPEN, 0, 0);
    if (rc != MMSYSERR_NOERROR) return rc;
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    HACMDRIVER had = acm_new_handle(table);
    table.open_drivers[had] = AcmOpenDriver{id, driver};
    *out = had;
    return MMSYSERR_NOERROR;
}

MMRESULT acmDriverClose(HACMDRIVER had, uint32_t flags)
{
    AcmOpenDriver open;
    if (!acm_find_open_driver(had, &open)) return MMSYSERR_INVALHANDLE;
    // The driver's answer is ignored and the handle goes away regardless. Streams opened through
    // it carry their own driver copy and stay open.
    open.driver.proc(open.driver.context, ACMDM_DRIVER_CLOSE, 0, 0);
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.open_drivers.erase(had);
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatTagDetailsA(HACMDRIVER had, ACMFORMATTAGDETAILSA* details, uint32_t flags)
{
    MMRESULT failed;
    if (acm_injected_failure(WIN_ACM_FORMAT_TAG_DETAILS, &failed)) return failed;
    if (details == nullptr || details->cbStruct < sizeof(ACMFORMATTAGDETAILSA))
        return MMSYSERR_INVALPARAM;
    AcmOpenDriver open;
    if (!acm_find_open_driver(had, &open)) return MMSYSERR_INVALHANDLE;
    return open.driver.proc(open.driver.context, ACMDM_FORMATTAG_DETAILS, (uintptr_t)details,
                            flags);
}

MMRESULT acmStreamOpen(HACMSTREAM* out, HACMDRIVER had, const WAVEFORMATEX* src,
                       const WAVEFORMATEX* dst, const void* filter, uintptr_t callback,
                       uintptr_t instance, uint32_t flags)
{
    MMRESULT failed;
    if (acm_injected_failure(WIN_ACM_STREAM_OPEN, &failed)) return failed;
    // Filters and completion callbacks are not supported; conversions finish within the call.
    if (src == nullptr || dst == nullptr || filter != nullptr || callback != 0 || instance != 0)
        return MMSYSERR_INVALPARAM;
    bool query = (flags & ACM_STREAMOPENF_QUERY) != 0;
    if (!query && out == nullptr) return MMSYSERR_INVALPARAM;

    // A given handle limits the attempt to its driver. With handle 0 the enabled codecs are tried
    // in installation order and the first that accepts wins.
    std::vector<AcmInstalledDriver> candidates;
    if (had != 0) {
        AcmOpenDriver open;
        if (!acm_find_open_driver(had, &open)) return MMSYSERR_INVALHANDLE;
        candidates.push_back(open.driver);
    } else {
        AcmTable& table = acm_table();
        std::lock_guard<std::mutex> guard(table.lock);
        for (const AcmDriverSlot& slot : table.drivers) {
            uint32_t support = slot.driver.support;
            if ((support & ACMDRIVERDETAILS_SUPPORTF_CODEC) &&
                !(support & ACMDRIVERDETAILS_SUPPORTF_DISABLED))
                candidates.push_back(slot.driver);
        }
    }

    // Returned as it is when there is no candidate at all; otherwise the last driver's refusal
    // replaces it.
    MMRESULT last = ACMERR_NOTPOSSIBLE;
    for (const AcmInstalledDriver& driver : candidates) {
        // Each candidate gets a fresh record, so nothing a refusing driver wrote into the view
        // reaches the next one.
        auto stream = std::make_unique<AcmOpenStream>();
        stream->driver = driver;
        stream->src = acm_copy_format(src);
        stream->dst = acm_copy_format(dst);
        std::memset(&stream->view, 0, sizeof(stream->view));
        stream->view.src = reinterpret_cast<const WAVEFORMATEX*>(stream->src.data());
        stream->view.dst = reinterpret_cast<const WAVEFORMATEX*>(stream->dst.data());
        stream->view.open_flags = flags;
        MMRESULT rc = driver.proc(driver.context, ACMDM_STREAM_OPEN, (uintptr_t)&stream->view, 0);
        if (rc != MMSYSERR_NOERROR) {
            last = rc;
            continue;
        }
        // A query asks just whether the conversion is possible: the trial stream is closed at once
        // and no handle is made, which is why out may be null here.
        if (query) {
            driver.proc(driver.context, ACMDM_STREAM_CLOSE, (uintptr_t)&stream->view, 0);
            return MMSYSERR_NOERROR;
        }
        AcmTable& table = acm_table();
        std::lock_guard<std::mutex> guard(table.lock);
        HACMSTREAM has = acm_new_handle(table);
        // The driver sees id 0 during its open message, as the handle exists only from here on.
        // Moving the unique_ptr leaves the record in place, so the view's address stays valid.
        stream->view.id = has;
        table.open_streams[has] = std::move(stream);
        *out = has;
        return MMSYSERR_NOERROR;
    }
    return last;
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* header, uint32_t flags)
{
    MMRESULT failed;
    if (acm_injected_failure(WIN_ACM_STREAM_PREPARE, &failed)) return failed;
    AcmOpenStream* stream = acm_find_stream(has);
    if (stream == nullptr) return MMSYSERR_INVALHANDLE;
    if (header == nullptr || header->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
    MMRESULT rc = stream->driver.proc(stream->driver.context, ACMDM_STREAM_PREPARE,
                                      (uintptr_t)&stream->view, (uintptr_t)header);
    // Marked as prepared only when the driver agreed; acmStreamConvert and
    // acmStreamUnprepareHeader insist on this flag.
    if (rc == MMSYSERR_NOERROR) header->fdwStatus |= ACMSTREAMHEADER_STATUSF_PREPARED;
    return rc;
}

MMRESULT acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* header, uint32_t flags)
{
    MMRESULT failed;
    if (acm_injected_failure(WIN_ACM_STREAM_CONVERT, &failed)) return failed;
    AcmOpenStream* stream = acm_find_stream(has);
    if (stream == nullptr) return MMSYSERR_INVALHANDLE;
    if (header == nullptr) return MMSYSERR_INVALPARAM;
    if ((header->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) == 0) return ACMERR_UNPREPARED;
    // Clears what an earlier conversion left, so a header can be converted again without being
    // prepared anew.
    header->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
    header->cbSrcLengthUsed = 0;
    header->cbDstLengthUsed = 0;
    stream->view.convert_flags = flags;
    MMRESULT rc = stream->driver.proc(stream->driver.context, ACMDM_STREAM_CONVERT,
                                      (uintptr_t)&stream->view, (uintptr_t)header);
    // Set after a failure too: it says that the driver has finished with the header, while the
    // return value tells whether it worked.
    header->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
    return rc;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* header, uint32_t flags)
{
    MMRESULT failed;
    if (acm_injected_failure(WIN_ACM_STREAM_UNPREPARE, &failed)) return failed;
    AcmOpenStream* stream = acm_find_stream(has);
    if (stream == nullptr) return MMSYSERR_INVALHANDLE;
    if (header == nullptr) return MMSYSERR_INVALPARAM;
    if ((header->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) == 0) return ACMERR_UNPREPARED;
    MMRESULT rc = stream->driver.proc(stream->driver.context, ACMDM_STREAM_UNPREPARE,
                                      (uintptr_t)&stream->view, (uintptr_t)header);
    // A refusal leaves the header prepared, so the caller can try again.
    if (rc == MMSYSERR_NOERROR) header->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_PREPARED;
    return rc;
}

MMRESULT acmStreamClose(HACMSTREAM has, uint32_t flags)
{
    MMRESULT failed;
    // An injected failure returns before the driver hears of the close, so the stream stays open
    // and still counts.
    if (acm_injected_failure(WIN_ACM_STREAM_CLOSE, &failed)) return failed;
    AcmOpenStream* stream = acm_find_stream(has);
    if (stream == nullptr) return MMSYSERR_INVALHANDLE;
    MMRESULT rc = stream->driver.proc(stream->driver.context, ACMDM_STREAM_CLOSE,
                                      (uintptr_t)&stream->view, 0);
    if (rc != MMSYSERR_NOERROR) return rc; // a busy stream stays open
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    // Destroys the view and both formats; a driver must not use pointers to them after its close
    // message succeeded.
    table.open_streams.erase(has);
    return MMSYSERR_NOERROR;
}

// Stores a copy of *driver and returns its id, which is positive, or -1 when there is no callback.
int win_acm_install_driver(const AcmInstalledDriver* driver)
{
    if (driver == nullptr || driver->proc == nullptr) return -1;
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    AcmDriverSlot slot{table.next_driver_id++, *driver};
    table.drivers.push_back(slot);
    return slot.id;
}

int win_acm_remove_driver(int id)
{
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto it = table.drivers.begin(); it != table.drivers.end(); ++it) {
        if (it->id == id) {
            table.drivers.erase(it);
            return 0;
        }
    }
    return -1;
}

void win_acm_remove_all_drivers()
{
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    // Leaves open handles, streams and the id counter alone, so an old id does not match a driver
    // installed later.
    table.drivers.clear();
}

void win_acm_fail_call(WinAcmCall call, uint32_t nth, MMRESULT result)
{
    if (call < 0 || call >= WIN_ACM_CALL_COUNT) return;
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    // An nth of 1 hits the very next call and 0 switches the hook off. A new setting replaces the
    // one pending for that call.
    table.failures[call].countdown = nth;
    table.failures[call].result = result;
}

// Counts streams whose open succeeded and whose close has not; queries do not appear. A test can
// compare it with 0 to find a stream left open.
size_t win_acm_open_stream_count()
{
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.open_streams.size();
}

size_t win_acm_open_driver_count()
{
    AcmTable& table = acm_table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.open_drivers.size();
}
