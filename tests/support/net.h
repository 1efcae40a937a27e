// Loopback addresses and ports for the tests: every service a test runs
// listens on 127.0.0.1 only.
#pragma once

#include <netinet/in.h>

#include <string>

namespace veltrona::test {

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released
// again): nothing listens there, so a connection to it is refused. Throws
// std::runtime_error when no port can be bound.
int freeLoopbackPort();

// A TCP port on 127.0.0.1 for a server that another process starts to
// listen on a few seconds later (a private broker node): free a moment ago,
// and outside the system's range of ephemeral ports, so that no outgoing
// connection of the machine takes it as its local port meanwhile. Throws
// std::runtime_error when no port can be bound.
int freeServerPort();

// 127.0.0.1:port.
sockaddr_in loopbackAddress(int port);

// A TCP socket listening on 127.0.0.1 at a port the system picks, which goes
// to *port; the caller closes it. Throws std::runtime_error when it cannot.
int listenOnLoopback(int* port);

// Sets both send and receive time-outs of the socket.
void setSocketTimeouts(int fd, int seconds);

// Sends all the bytes, or as many as go before an error; true when all went.
bool sendAll(int fd, const std::string& bytes);

// Reads an HTTP request's head: up to the blank line that ends it, at most
// 64 KiB, or what came before the peer stopped or an error. Whatever of a
// body came with it stays at the end.
std::string readRequestHead(int fd);

// True when a TCP connection to 127.0.0.1:port is accepted now.
bool loopbackPortAccepts(int port);

// "http://127.0.0.1:<port>".
std::string loopbackHttpUrl(int port);

} // namespace veltrona::test
