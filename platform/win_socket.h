// Socket start-up and error state in the shape the engine was designed on: the start-up
// call with its version word, the per-thread last error and the error numbers with their
// standard names. The sockets themselves are the BSD calls; their errno values are turned
// into these numbers so that status texts name them as the design does.
#pragma once

#include <cstdint>

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

#define MAKEWORD(low, high) ((uint16_t)(((uint8_t)(low)) | (((uint16_t)((uint8_t)(high))) << 8)))
#define LOBYTE(w) ((uint8_t)((w)&0xff))
#define HIBYTE(w) ((uint8_t)(((w) >> 8) & 0xff))

#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAENOTEMPTY 10066
#define WSAEPROCLIM 10067
#define WSAEUSERS 10068
#define WSAEDQUOT 10069
#define WSAESTALE 10070
#define WSAEREMOTE 10071
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAEDISCON 10101
#define WSAENOMORE 10102
#define WSAECANCELLED 10103
#define WSAEINVALIDPROCTABLE 10104
#define WSAEINVALIDPROVIDER 10105
#define WSAEPROVIDERFAILEDINIT 10106
#define WSASYSCALLFAILURE 10107
#define WSASERVICE_NOT_FOUND 10108
#define WSATYPE_NOT_FOUND 10109
#define WSA_E_NO_MORE 10110
#define WSA_E_CANCELLED 10111
#define WSAEREFUSED 10112
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

struct WSADATA {
    uint16_t wVersion;     // the version granted
    uint16_t wHighVersion; // the highest version offered (2.2)
};

// Grants the version asked for up to 2.2 (2.2 for anything higher); a version below 1.1
// gives WSAVERNOTSUPPORTED. 0 on success.
int WSAStartup(uint16_t version_requested, WSADATA* data);
int WSACleanup(void);

// The calling thread's last socket error (0 for none).
int WSAGetLastError(void);
void WSASetLastError(int code);

// The socket error number for an errno value of a socket call (WSAEINVAL when unknown).
int win_socket_error_from_errno(int err);
// Sets the last socket error from the current errno and returns it.
int win_socket_set_error_from_errno(void);
// The standard name of a socket error number, or NULL when it has none here.
const char* win_socket_error_text(int code);

// --- test hooks ---

// Makes WSAStartup grant this version whatever is asked (0 switches it off).
void win_socket_force_granted_version(uint16_t version);
