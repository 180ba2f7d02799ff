#pragma once
// The few socket operations the report client and the test servers need, over Winsock
// on Windows and BSD sockets elsewhere. Every error is a Windows Sockets error number
// (10061 for a refused connection, 11001 for an unknown host, ...) on every platform, so
// the failure texts built from them read the same everywhere; 0 means success.
//
// The layer's invariant, held on both platforms: no call of an exchange can block past the
// time it is given, whatever the peer sends or withholds. A call waits only in one timed
// readiness wait (select on Windows, poll elsewhere) and never in a system call that
// moves data: on Windows every socket is non-blocking (FIONBIO) from creation to close;
// elsewhere every receive and send is made with MSG_DONTWAIT. A wait for receiving or
// sending never asks select's exception set (it is asked only while connecting, where
// Windows reports a failed attempt), so a pending TCP urgent (out-of-band) byte can never
// end a wait; urgent data is never read (SO_OOBINLINE stays off), so it never reaches the
// body either. A wake-up that finds nothing waits again within the same time. The client
// passes each call the time left of its step (the silence limit, bounded by the request
// step's deadline), so no step outlasts its deadline.

#include <cstddef>
#include <cstdint>
#include <string>

namespace venkoip::net {

using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};

// Windows Sockets error numbers used by name in portable code.
inline constexpr int kWsaInterrupted = 10004;
inline constexpr int kWsaInvalidArgument = 10022;
inline constexpr int kWsaConnectionAborted = 10053;
inline constexpr int kWsaConnectionReset = 10054;
inline constexpr int kWsaShutdown = 10058;
inline constexpr int kWsaTimedOut = 10060;
inline constexpr int kWsaConnectionRefused = 10061;
inline constexpr int kWsaSystemCallFailure = 10107;
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaTryAgain = 11002;
inline constexpr int kWsaNoRecovery = 11003;
inline constexpr int kWsaNoData = 11004;

// An IPv4 address in host byte order (127.0.0.1 is 0x7F000001).
using Ipv4Address = std::uint32_t;

// Looks the name up with the system's host-name resolver. Returns 0 and the first IPv4
// address of the reply, or the error number of the failed lookup.
int LookupIpv4(const std::string& name, Ipv4Address* address);

// Makes an IPv4 TCP socket. Returns 0 and the handle, or the error number.
int OpenTcpSocket(SocketHandle* socket);

// Sets the TCP no-delay option on or off.
int SetNoDelay(SocketHandle socket, bool on);

// Connects to address:port. With timeout_ms <= 0 the attempt lasts as long as the system
// lets it (the connect step has no limit of its own); with a positive value it waits in
// steps of step_ms (checking the time between steps) and returns kWsaTimedOut with
// *timed_out set when the time is up, the socket then being unusable. timed_out may be
// null.
int Connect(SocketHandle socket, Ipv4Address address, std::uint16_t port, int timeout_ms,
            int step_ms, bool* timed_out);

// The result of one receive or send.
struct IoResult {
  std::size_t bytes = 0;   // bytes moved; 0 with error 0 and !timed_out: the peer ended
  int error = 0;           // error number, 0 when none
  bool timed_out = false;  // nothing could move within the time limit
};

// One receive of at most capacity bytes of ordinary data. Waits at most timeout_ms
// (below 0: without limit) for the first byte, the end of the connection or an error; an
// urgent byte is none of these. Returns with timed_out set when the time is up.
IoResult Receive(SocketHandle socket, char* buffer, std::size_t capacity, int timeout_ms);

// Sends what there is room for of the range at once (in the usual case all of it, in one
// system call); when there is no room it waits at most timeout_ms (below 0: without limit)
// for some, and returns with timed_out set if none comes. The caller sends the rest.
IoResult Send(SocketHandle socket, const char* data, std::size_t size, int timeout_ms);

// Shuts down the sending side; errors are ignored.
void ShutdownSend(SocketHandle socket) noexcept;

// Closes the socket; errors are ignored. With reset, the peer gets a reset instead of an
// orderly end (test servers use this to provoke 10054).
void CloseSocket(SocketHandle socket, bool reset = false) noexcept;

// Listens on address:port (port 0: any free port). Returns 0 with the socket and the
// port actually bound, or the error number.
int Listen(Ipv4Address address, std::uint16_t port, int backlog, SocketHandle* socket,
           std::uint16_t* bound_port);

// Waits at most timeout_ms (below 0: without limit) for a connection to arrive at the
// listener, without accepting it. Returns 0 when one waits, kWsaTimedOut when none came,
// or the error number.
int AwaitConnection(SocketHandle listener, int timeout_ms);

// Waits at most timeout_ms for a connection and accepts it. Returns 0 with the new
// socket, kWsaTimedOut when none came, or the error number.
int Accept(SocketHandle listener, int timeout_ms, SocketHandle* socket);

// Sends one byte as TCP urgent (out-of-band) data, for test servers that play a hostile
// peer. The client never sends urgent data and never reads it.
IoResult SendUrgent(SocketHandle socket, char byte);

// How many sockets this process has made or accepted through this layer and not yet
// closed. Tests compare it before and after an exchange to show that none is left open.
int OpenSockets() noexcept;

// Sleeps the calling thread.
void SleepMs(int ms) noexcept;

}  // namespace venkoip::net
