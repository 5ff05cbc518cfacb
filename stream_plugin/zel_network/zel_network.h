// The socket layer: IPv4 stream and datagram sockets kept in a record with their state and
// time-outs, socket errors turned into result codes, and reads that never block the handle
// thread when the receive time-out is 0.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "platform/win_socket.h"

#define ZEL_NET_VERSION "2.1.1.5"

// State bits.
#define ZEL_NET_CREATED 0x1
#define ZEL_NET_BOUND 0x2
#define ZEL_NET_CONNECTED 0x4 // stream: connected; multicast: joined

// Family and types.
#define ZEL_NET_IPV4 0
#define ZEL_NET_STREAM 1
#define ZEL_NET_DGRAM 2

struct zel_net_sock {
    SOCKET socket;
    uint32_t state;
    int32_t recv_timeout; // ms: -1 no limit, 0 poll once, above 0 at most that long
    int32_t send_timeout; // always -1
    int32_t family;
    int32_t type;
    sockaddr_in local;
    sockaddr_in remote; // peer, multicast group, or sender of the last datagram read
};

extern std::atomic<int> zel_net_loglevel;

int zel_net_init(void);
void zel_net_set_loglevel(int level);

int zel_net_socket(zel_net_sock* s, int family, int type);
int zel_net_close(zel_net_sock* s);
// address NULL: any.
int zel_net_bind(zel_net_sock* s, const char* address, uint16_t port);
// A host with a letter is looked up by name; otherwise it must be a dotted address.
int zel_net_resolve(const char* host, uint16_t port, int family, int type, sockaddr_in* out);
int zel_net_connect(zel_net_sock* s, const char* host, uint16_t port);

int zel_net_read(zel_net_sock* s, uint8_t* buffer, int length, int* count);
int zel_net_recvfrom(zel_net_sock* s, uint8_t* buffer, int length, int* count, sockaddr_in* sender);
int zel_net_send(zel_net_sock* s, const uint8_t* data, int length, int* count);
int zel_net_sendto(zel_net_sock* s, const uint8_t* data, int length, int* count,
                   const sockaddr_in* destination);

// 1 when readable now (also at the end of a connection), else 0.
int zel_net_readable(zel_net_sock* s);
// 1 when the peer has closed (or shut down its sending side) or reset the connection, also
// while bytes it sent before wait unread; nothing is read. Else 0.
int zel_net_peer_closed(zel_net_sock* s);
// Bytes waiting; *error 0, or -1 when the query failed. 0 for a record not created.
int zel_net_amount_readable(zel_net_sock* s, int* error);
int zel_net_set_timeout(zel_net_sock* s, int ms);
// Name of the calling thread's last socket error ("No error" for none or an unnamed one).
const char* zel_net_error_name(int* code);

int zel_net_rcvbuf(zel_net_sock* s, int set, int* size);
int zel_net_reuseaddr(zel_net_sock* s, int set, int* flag);
// interface NULL: any.
int zel_net_join_multicast(zel_net_sock* s, const char* interface_address, const char* group);
int zel_net_open_multicast(zel_net_sock* s, const char* group, uint16_t port);
int zel_net_sockopt(zel_net_sock* s, int set, int level, int option, void* value, int length);
int zel_net_set_nonblocking(zel_net_sock* s, int on);
