// zv_sockopt: the socket options the path sockets need, in their Linux form:
// binding to an interface (SO_BINDTODEVICE) and the destination address of
// received datagrams (IP_PKTINFO). Stateless; any thread.
#pragma once

#include <sys/socket.h>

// Binds fd to the interface so its packets leave only through it. 0, or -1
// with errno from the system.
int zv_sock_bind_device(int fd, const char *ifname);
// Asks for the destination address of every received IPv4 datagram. IPv6
// sockets are left alone: their packet info does not fit the receive
// batch's 32-byte control area. 0, or -1 with errno.
int zv_sock_enable_pktinfo(int fd, int family);
// Copies the destination address of a received datagram's packet info into
// out (family and address; the port is left as it was). 1 when present.
int zv_sock_pktinfo_dst(const struct msghdr *msg, struct sockaddr_storage *out);
