#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <system_error>

namespace halvetra {

// What a transport tells its connection: readiness, never data. Calls come
// on the connection's loop, outside any call the connection made into the
// transport.
class TransportEvents {
 public:
  // There may be something to read, or an end or error that a read reports.
  virtual void onReadable() = 0;
  // After a writeNow that left bytes: the transport may take more.
  virtual void onWritable() = 0;

 protected:
  ~TransportEvents() = default;
};

// The bytes under a connection: a socket, TLS over a socket, or a test's
// in-memory peer. Non-blocking throughout: nothing here waits, and readiness
// arrives through the events given to start, registered once for the
// connection's life, so no read, wait or write allocates. Loop thread only.
class Transport {
 public:
  virtual ~Transport() = default;

  // Starts reporting readiness to events, which outlives the transport's
  // use. An error means the transport cannot be used.
  virtual std::error_code start(TransportEvents& events) = 0;

  // What is there now, up to into's size. would_block when nothing is; eof
  // once the peer has shut its side.
  virtual std::size_t readSome(std::span<char> into, std::error_code& ec) = 0;
  // Asks for one more onReadable on a later turn of the loop though no new
  // readiness comes: the last read filled the buffer, so more may wait.
  virtual void readAgain() = 0;

  // As much of buffers, in order, as the transport takes at once; never
  // waits. would_block when it takes nothing. Whatever it leaves, onWritable
  // follows once it may take more. A call after one that left bytes starts
  // with the same bytes.
  virtual std::size_t writeNow(std::span<const iovec> buffers, std::error_code& ec) = 0;

  // No more bytes from this side; those already taken still go.
  virtual void shutdownSend() = 0;
  // Stops reporting readiness and lets go of the descriptor. Once.
  virtual void close() = 0;
};

}  // namespace halvetra
