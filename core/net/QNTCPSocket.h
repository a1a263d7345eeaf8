// One IPv4 TCP socket in one of three roles: a listening socket with its accept
// loop, a connection handed out by that loop, or an outgoing client connection.
//
// Reads never block: they take what has already arrived, and only the
// terminated reads wait, with a timeout that bounds the silence before each
// arrival; they peek, so that nothing after the terminator is taken from the
// connection. Their waits are readiness waits: no read changes the
// descriptor's mode or its receive timeout, so a connection stays non-blocking,
// as a caller of fileDescriptor() sees it. Failures are results and log lines;
// nothing throws except the inherited abstract operations writeData() and
// readData(count), which a TCP socket does not override.
//
// Every descriptor is opened close-on-exec. Destroying an open socket closes it.
//
// Threads: a connection object is used by one thread at a time, except
// interrupt(), which any thread may call to end it. A server object runs its
// accept loop on one thread; shutdownServer(), isOpen(), remotePort(),
// remoteHost(), fileDescriptor() and the wait operations may be called from
// any other thread at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QNAcceptLoop.h"
#include "QNSocket.h"
#include "QNThreadAnnotations.h"
#include "QNUniqueFd.h"

class QNBuffer;
class QNIPAddress;
class QNTCPSocketServerDelegate;

class QNTCPSocket : public QNSocket, public std::enable_shared_from_this<QNTCPSocket> {
 public:
  // Connections the kernel completes and queues for a listening socket before
  // the accept loop takes them. A page load alone opens six connections at
  // once; with a queue of 5, a burst of 64 left most connects waiting for the
  // kernel's one-second SYN retry and lost some altogether.
  static constexpr int kListenBacklog = 128;

  // A new socket: state not yet opened, no host, port 0.
  [[nodiscard]] static std::shared_ptr<QNTCPSocket> socket();
  // Wraps an already connected descriptor, which the object then owns: open, no
  // host, the given port. The address is not kept.
  [[nodiscard]] static std::shared_ptr<QNTCPSocket> socketWithExistingSocket(
      int32_t socket, const std::shared_ptr<QNIPAddress>& address, int32_t port);

  ~QNTCPSocket() override;

  // Client. connectToHost(host, port) waits up to 30 seconds. The host is a name
  // or dotted-decimal text, resolved to its first IPv4 address. On success the
  // socket is open and stays in non-blocking mode.
  [[nodiscard]] bool connectToHost(std::optional<std::string_view> host, int32_t port);
  [[nodiscard]] bool connectToHost(std::optional<std::string_view> host, int32_t port,
                                   int32_t timeout);

  // Makes this object a listening socket on the IPv4 address (nullptr: any
  // address) and port; port 0 picks a free port, which remotePort() then gives.
  // Address reuse (but never port sharing) is allowed, so a restart binds past
  // connections still in TIME_WAIT while a second live listener still fails.
  [[nodiscard]] bool listenOnAddress(const std::shared_ptr<QNIPAddress>& address, int64_t port);

  // Runs the accept loop: on a new thread, returning at once, or (newThread
  // false) on the calling thread, returning when the loop ends. Each accepted
  // connection goes to delegate->clientConnected on a new thread of its own,
  // or, for a delegate that serves without threads, to its clientAccepted on
  // the accepting thread.
  // The loop ends after shutdownServer(), or at once when listening fails. An
  // object runs its accept loop once.
  void serveOnAddress(std::shared_ptr<QNIPAddress> address, int64_t port,
                      std::shared_ptr<QNTCPSocketServerDelegate> delegate);
  void serveOnAddress(std::shared_ptr<QNIPAddress> address, int64_t port,
                      std::shared_ptr<QNTCPSocketServerDelegate> delegate, bool newThread);
  // The accept loop itself, on the calling thread.
  void internalServeOnData(const std::shared_ptr<QNIPAddress>& address, int64_t port,
                           std::shared_ptr<QNTCPSocketServerDelegate> delegate);
  // Asks the accept loop to end; callable from any thread, before the loop runs
  // too (the loop then ends right after it has started to listen). Only the
  // first call has an effect.
  void shutdownServer();

  // Waits until the accept loop listens and returns its port; nothing when the
  // loop failed to listen, has ended, or `timeout` passed first.
  [[nodiscard]] std::optional<int32_t> waitUntilListening(std::chrono::milliseconds timeout);
  // Waits until the accept loop has ended (closed its descriptors); false on timeout.
  [[nodiscard]] bool waitUntilServerEnded(std::chrono::milliseconds timeout);

  // One non-blocking receive of up to `count` bytes: the number received, 0
  // when nothing is pending, -1 when not open, on an error ("Socket read
  // error: ..." logged; the socket stays open) or when the peer has closed (the
  // socket is then closed).
  [[nodiscard]] int64_t readData(uint32_t count, void* toArray);
  // The same, appending what arrived to `toBuffer`; bytes the buffer refuses
  // are lost ("Error: Socket data could not be written to buffer"), the count
  // is still returned.
  [[nodiscard]] int64_t readData(uint32_t count, QNBuffer& toBuffer);
  using QNSocket::readData;
  using QNSocket::writeData;
  // Waits until bytes, the end of the stream or an error wait to be read: true
  // then (the next read reports which); false when `deadline` passes first
  // (QNSysCalls::kNoDeadline: never), the wait fails, or the socket is not
  // open.
  [[nodiscard]] bool waitForReadable(std::chrono::steady_clock::time_point deadline);

  // Gives bytes that a reader took past what it needed back to the
  // connection: every later read, peek and readiness wait of this object sees
  // them first, before what the kernel holds (and the readiness the kernel
  // reports through fileDescriptor() does not show them).
  void unread(std::string_view bytes);

  // How far one terminated read may go.
  struct TerminatedReadLimits {
    // The silence allowed before each arrival; none when zero or less.
    std::chrono::milliseconds silence{0};
    // From the first byte on, the time the whole read may take; none when
    // zero or less.
    std::chrono::milliseconds whole{0};
    // The most bytes collected, terminator included.
    size_t limit = 65536;
    // A read that has collected `limit` bytes without the terminator: ends at
    // once (true), or goes on taking and dropping what arrives, with the log
    // line of a refusing buffer, until it ends by time, error or the end of
    // the connection (false, as a QNBuffer of that capacity would).
    bool endAtLimit = false;
    // Called once, with the time, when the first byte has been taken.
    std::function<void(std::chrono::steady_clock::time_point)> onFirstByte;
    // Called when the terminator has arrived, with the bytes through it: how
    // many of the bytes after it to take with them in the same receive. Only
    // what has arrived by then is taken (the caller receives the rest itself),
    // and `collected` then holds them after the terminator. None: nothing
    // after the terminator. May be called again with the same bytes when a
    // receive came up short.
    std::function<size_t(std::string_view)> alsoTake;
  };
  // Collects bytes into `collected` (which it empties first, and whose storage
  // it reuses) until they end with the first occurrence of `terminator`, and
  // takes nothing after it from the connection: it waits until readable,
  // peeks at what has arrived, and receives exactly through the terminator,
  // or all it peeked when the terminator is not there yet. An empty
  // terminator ends the read after one byte. True when the terminator came;
  // false on time, a failed wait, an error ("Socket read error: ..."; the
  // socket stays open), the limit, or the end of the connection (the socket is
  // then closed); `collected` then holds what was taken, which is lost to the
  // connection.
  [[nodiscard]] bool readTerminated(std::string_view terminator, const TerminatedReadLimits& limits,
                                    std::string& collected);

  // readTerminated() with `timeout` seconds of silence before each arrival
  // (≤ 0: no limit) and the limit of a default QNBuffer, which is returned
  // holding the bytes; nothing when the read fails. A null terminator never
  // comes; a length ≤ 0 is an empty one.
  [[nodiscard]] std::shared_ptr<QNBuffer> readDataTerminatedBy(const void* terminator,
                                                               int32_t terminalLength,
                                                               int32_t timeout);
  [[nodiscard]] std::shared_ptr<QNBuffer> readDataTerminatedByString(std::string_view terminator,
                                                                     int32_t timeout);
  // The collected bytes as text, terminator included; nothing when not UTF-8.
  [[nodiscard]] std::optional<std::string> readStringTerminatedBy(std::string_view terminator,
                                                                  int32_t timeout);
  [[nodiscard]] std::optional<std::string> readLineWithTimeout(int32_t timeout);

  // Bytes sent, or -1 on an error other than EAGAIN. With waitForAll the send is
  // repeated until everything is sent; while the socket's buffers are full it
  // rests until they have room (checking again at least every 100 ms) rather
  // than spinning. It has no time limit of its own: a peer that never reads
  // keeps it waiting until the connection fails.
  [[nodiscard]] int64_t sendRawData(const void* bytes, int32_t length, bool waitForAll);
  // True when all UTF-8 bytes were sent.
  [[nodiscard]] bool sendString(std::string_view string);
  // The same, but false as soon as no byte has gone out for `stall`: a peer
  // that stops reading cannot hold the sender longer than that.
  [[nodiscard]] bool sendString(std::string_view string, std::chrono::milliseconds stall);
  // The same, calling `onFull(true)` when it first finds the peer's buffers
  // full and `onFull(false)` when bytes go out again or the send ends.
  [[nodiscard]] bool sendString(std::string_view string, std::chrono::milliseconds stall,
                                const std::function<void(bool)>& onFull);
  // Sends the buffer's bytes and removes what was sent from it; -1 on an error
  // ("Socket write error: ..." logged), the unsent rest staying in the buffer.
  [[nodiscard]] int64_t sendBuffer(QNBuffer& buffer, bool waitForAll);
  [[nodiscard]] int64_t sendBuffer(QNBuffer& buffer);

  // true: blocking mode; false: non-blocking. Whether the mode could be changed.
  [[nodiscard]] bool setBlocking(bool blocking);
  void setNoDelay();
  [[nodiscard]] std::optional<std::string> remoteHost() const;
  // The remote port after a connect, the local port after a listen, the given
  // port of a wrapped descriptor; 0 after close().
  [[nodiscard]] int32_t remotePort() const { return _port.load(); }
  // The descriptor; -1 before it is made and after close().
  [[nodiscard]] int32_t fileDescriptor() const { return _socket.load(); }
  [[nodiscard]] bool isOpen() override;
  // Closes the descriptor when open; otherwise does nothing.
  void close() override;
  // Ends the connection from any thread while its owner may be using it: the
  // peer sees the end, and a wait or receive of the owner returns at once and
  // reports the end. The descriptor stays open until close().
  void interrupt() EXCLUDES(_descriptorMutex);

 private:
  struct Private {
    explicit Private() = default;
  };

 public:
  // Use socket() or socketWithExistingSocket().
  explicit QNTCPSocket(Private);
  QNTCPSocket(Private, QNUniqueFd socket, int32_t port);

 private:
  enum class ServerPhase { Idle, Starting, Listening, Failed, Ended };
  void setServerPhase(ServerPhase phase) EXCLUDES(_phaseMutex);
  // Creates an IPv4 stream socket into _descriptor; false on failure.
  [[nodiscard]] bool makeSocket();
  // Closes a descriptor that never became open.
  void discardSocket();
  // How many bytes of `size` went out, and the errno of a send that failed (0
  // when none did).
  struct SendOutcome {
    int64_t sent;
    int error;
  };
  // With a `stall` above zero, a send that makes no progress for that long
  // gives up with ETIMEDOUT.
  [[nodiscard]] SendOutcome sendBytes(const uint8_t* data, size_t size, bool waitForAll,
                                      std::chrono::milliseconds stall = {},
                                      const std::function<void(bool)>* onFull = nullptr);
  template <typename Report>
  [[nodiscard]] SendOutcome sendBytesReporting(const uint8_t* data, size_t size, bool waitForAll,
                                               std::chrono::milliseconds stall,
                                               const Report& report);
  // One non-blocking receive with `flags` added, with readData()'s results.
  [[nodiscard]] int64_t receive(void* into, size_t count, int flags);
  static constexpr int64_t kPeekTimedOut = -2;
  [[nodiscard]] bool readTerminated(const char* terminator, size_t terminatorLength,
                                    const TerminatedReadLimits& limits, std::string& collected);

  // Owns the descriptor. Changed only by the thread that makes or discards it
  // and by the one close() that wins, under _descriptorMutex so that
  // interrupt() never reaches a number the process has reused; every other
  // use goes through _socket.
  QNMutex _descriptorMutex;
  QNUniqueFd _descriptor GUARDED_BY(_descriptorMutex);
  // Its number, for any thread; -1 without one.
  std::atomic<int32_t> _socket{-1};
  std::atomic<int32_t> _port{0};
  // Bytes given back by unread(); only the connection's one user touches them.
  std::string _unread;
  mutable QNMutex _hostMutex;
  std::optional<std::string> _host GUARDED_BY(_hostMutex);
  // 0 not yet opened, 1 open, 2 closed.
  std::atomic<int32_t> _socketState{0};

  QNAcceptLoop _acceptLoop;

  QNMutex _phaseMutex;
  QNCondVar _phaseChanged{_phaseMutex};
  ServerPhase _phase GUARDED_BY(_phaseMutex) = ServerPhase::Idle;
  int32_t _listeningPort GUARDED_BY(_phaseMutex) = 0;
};
