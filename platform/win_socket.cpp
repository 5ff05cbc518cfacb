/*
 * Reports socket failures as WSA numbers on top of the BSD calls. An errno value passes through a
 * switch into a WSA code, which is kept per thread and can then be looked up in a table for its
 * name. Version negotiation stands apart: it returns its error directly, leaves the stored code
 * alone and opens nothing. The only state shared between threads is the forced version, an atomic.
 */
#include "platform/win_socket.h"

#include <atomic>
#include <cerrno>

namespace {

// Separate from the last_error behind GetLastError in win_thread.cpp, so setting one never changes
// the other. Nothing here clears it on success; it holds until the same thread sets it again.
thread_local int last_error = 0;
// 0 means not forced, so a version word of 0 cannot itself be forced.
std::atomic<uint16_t> forced_version{0};

struct error_name {
    int code;
    const char* name;
};

// Searched from the top by win_socket_error_text, so order carries no meaning. It also names codes
// the errno switch never yields, such as WSAHOST_NOT_FOUND, which can still arrive through
// WSASetLastError.
const error_name names[] = {
    {WSAEINTR, "WSAEINTR"},
    {WSAEBADF, "WSAEBADF"},
    {WSAEACCES, "WSAEACCES"},
    {WSAEFAULT, "WSAEFAULT"},
    {WSAEINVAL, "WSAEINVAL"},
    {WSAEMFILE, "WSAEMFILE"},
    {WSAEWOULDBLOCK, "WSAEWOULDBLOCK"},
    {WSAEINPROGRESS, "WSAEINPROGRESS"},
    {WSAEALREADY, "WSAEALREADY"},
    {WSAENOTSOCK, "WSAENOTSOCK"},
    {WSAEDESTADDRREQ, "WSAEDESTADDRREQ"},
    {WSAEMSGSIZE, "WSAEMSGSIZE"},
    {WSAEPROTOTYPE, "WSAEPROTOTYPE"},
    {WSAENOPROTOOPT, "WSAENOPROTOOPT"},
    {WSAEPROTONOSUPPORT, "WSAEPROTONOSUPPORT"},
    {WSAESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT"},
    {WSAEOPNOTSUPP, "WSAEOPNOTSUPP"},
    {WSAEPFNOSUPPORT, "WSAEPFNOSUPPORT"},
    {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT"},
    {WSAEADDRINUSE, "WSAEADDRINUSE"},
    {WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
    {WSAENETDOWN, "WSAENETDOWN"},
    {WSAENETUNREACH, "WSAENETUNREACH"},
    {WSAENETRESET, "WSAENETRESET"},
    {WSAECONNABORTED, "WSAECONNABORTED"},
    {WSAECONNRESET, "WSAECONNRESET"},
    {WSAENOBUFS, "WSAENOBUFS"},
    {WSAEISCONN, "WSAEISCONN"},
    {WSAENOTCONN, "WSAENOTCONN"},
    {WSAESHUTDOWN, "WSAESHUTDOWN"},
    {WSAETOOMANYREFS, "WSAETOOMANYREFS"},
    {WSAETIMEDOUT, "WSAETIMEDOUT"},
    {WSAECONNREFUSED, "WSAECONNREFUSED"},
    {WSAELOOP, "WSAELOOP"},
    {WSAENAMETOOLONG, "WSAENAMETOOLONG"},
    {WSAEHOSTDOWN, "WSAEHOSTDOWN"},
    {WSAEHOSTUNREACH, "WSAEHOSTUNREACH"},
    {WSAENOTEMPTY, "WSAENOTEMPTY"},
    {WSAEPROCLIM, "WSAEPROCLIM"},
    {WSAEUSERS, "WSAEUSERS"},
    {WSAEDQUOT, "WSAEDQUOT"},
    {WSAESTALE, "WSAESTALE"},
    {WSAEREMOTE, "WSAEREMOTE"},
    {WSASYSNOTREADY, "WSASYSNOTREADY"},
    {WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED"},
    {WSANOTINITIALISED, "WSANOTINITIALISED"},
    {WSAEDISCON, "WSAEDISCON"},
    {WSAENOMORE, "WSAENOMORE"},
    {WSAECANCELLED, "WSAECANCELLED"},
    {WSAEINVALIDPROCTABLE, "WSAEINVALIDPROCTABLE"},
    {WSAEINVALIDPROVIDER, "WSAEINVALIDPROVIDER"},
    {WSAEPROVIDERFAILEDINIT, "WSAEPROVIDERFAILEDINIT"},
    {WSASYSCALLFAILURE, "WSASYSCALLFAILURE"},
    {WSASERVICE_NOT_FOUND, "WSASERVICE_NOT_FOUND"},
    {WSATYPE_NOT_FOUND, "WSATYPE_NOT_FOUND"},
    {WSA_E_NO_MORE, "WSA_E_NO_MORE"},
    {WSA_E_CANCELLED, "WSA_E_CANCELLED"},
    {WSAEREFUSED, "WSAEREFUSED"},
    {WSAHOST_NOT_FOUND, "WSAHOST_NOT_FOUND"},
    {WSATRY_AGAIN, "WSATRY_AGAIN"},
    {WSANO_RECOVERY, "WSANO_RECOVERY"},
    {WSANO_DATA, "WSANO_DATA"},
};

} // namespace

int WSAStartup(uint16_t version_requested, WSADATA* data)
{
    if (!data) return WSAEFAULT;
    // Filled in before any version check, so a refused caller still learns the highest version on
    // offer.
    data->wHighVersion = MAKEWORD(2, 2);
    const uint16_t forced = forced_version.load();
    // Comes before the range check, so even a request below 1.1 succeeds while a version is
    // forced.
    if (forced) {
        data->wVersion = forced;
        return 0;
    }
    // The major version is the low byte, so the word cannot be compared as one number: 1.2 is
    // 0x0201 but 2.0 is 0x0002.
    const int major = LOBYTE(version_requested);
    const int minor = HIBYTE(version_requested);
    if (major < 1 || (major == 1 && minor < 1)) {
        data->wVersion = 0;
        return WSAVERNOTSUPPORTED;
    }
    // A request for 2.3 (0x0302) is cut to 2.2 (0x0202), while 1.1 (0x0101) is granted unchanged.
    data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : version_requested;
    return 0;
}

int WSACleanup(void)
{
    // Start-up acquires nothing and keeps no count, so there is nothing to undo.
    return 0;
}

int WSAGetLastError(void)
{
    return last_error;
}

void WSASetLastError(int code)
{
    last_error = code;
}

int win_socket_error_from_errno(int err)
{
    switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: return WSAEACCES;
    // Several errno values share one code, here and for ENFILE and ENOMEM below, so the mapping
    // cannot be reversed.
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
    case ENFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // Compiled only where the two values differ; equal ones would make a duplicate case label.
    case EAGAIN:
#endif
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    // A non-blocking connect under way is reported as a would-block there.
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    // Writing to a connection the peer closed.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS: return WSAENOBUFS;
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return WSAENOTEMPTY;
    case EUSERS: return WSAEUSERS;
    case EDQUOT: return WSAEDQUOT;
    case ESTALE: return WSAESTALE;
    case EREMOTE: return WSAEREMOTE;
    default: return WSAEINVAL;
    }
}

int win_socket_set_error_from_errno(void)
{
    // Call straight after the failed socket call, since any library call in between may change
    // errno. An errno of 0 stores 0.
    last_error = win_socket_error_from_errno(errno);
    return last_error;
}

const char* win_socket_error_text(int code)
{
    for (const error_name& n : names)
        if (n.code == code) return n.name;
    // Code 0 ends here too, so callers must be ready for NULL before printing.
    return nullptr;
}

void win_socket_force_granted_version(uint16_t version)
{
    // Affects later WSAStartup calls on every thread; a WSADATA already filled keeps its version.
    forced_version.store(version);
}
