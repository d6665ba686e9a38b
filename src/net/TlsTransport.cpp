#include "net/TlsTransport.h"

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <cstring>
#include <string_view>

namespace halvetra {

namespace {

// Where a record's bytes are gathered from several buffers; one per thread,
// since a write that has to wait gathers them again when it goes on.
std::span<char> gatherBuffer() {
  thread_local std::array<char, 16384> buffer;
  return buffer;
}

// The next record's bytes from buffers, past the first skip bytes: straight
// from a buffer when one holds them all, else gathered. The same each time
// for the same buffers, so a record TLS has to send again is the same.
std::string_view nextRecord(std::span<const iovec> buffers, std::size_t skip, std::size_t most) {
  std::size_t at = 0;
  while (at < buffers.size() && skip >= buffers[at].iov_len) skip -= buffers[at++].iov_len;
  if (at == buffers.size()) return {};
  const char* data = static_cast<const char*>(buffers[at].iov_base) + skip;
  std::size_t left = buffers[at].iov_len - skip;
  if (left >= most || at + 1 == buffers.size()) return {data, std::min(left, most)};
  std::span<char> out = gatherBuffer().first(most);
  std::size_t size = 0;
  for (std::size_t i = at; i < buffers.size() && size < out.size(); ++i) {
    const char* from = static_cast<const char*>(buffers[i].iov_base) + (i == at ? skip : 0);
    std::size_t length = buffers[i].iov_len - (i == at ? skip : 0);
    std::size_t n = std::min(length, out.size() - size);
    std::memcpy(out.data() + size, from, n);
    size += n;
  }
  return {out.data(), size};
}

}  // namespace

std::size_t TlsTransport::readSome(std::span<char> into, std::error_code& ec) {
  // A record at a time, until the buffer is full or the socket has nothing
  // more: its readiness comes as an edge, and only once it is empty is a new
  // one sure to come.
  std::size_t total = 0;
  while (total < into.size()) {
    std::size_t n = tls_.read(into.subspan(total), ec);
    total += n;
    if (ec || n == 0) break;
  }
  readWaitsForWritable_ = ec == asio::error::would_block && tls_.wantsWritable();
  // Records already taken off the socket will bring no readiness of their own.
  if (tls_.hasBufferedInput() || (total > 0 && peerEnded())) readAgain();
  if (total > 0) ec = {};  // an error shows again on the next read
  return total;
}

std::size_t TlsTransport::writeNow(std::span<const iovec> buffers, std::error_code& ec) {
  ec = {};
  writeWaitsForReadable_ = false;
  std::size_t taken = 0;
  for (;;) {
    std::string_view record = nextRecord(buffers, taken, kRecordSize);
    if (record.empty()) break;
    std::size_t n = tls_.write(record, ec);
    taken += n;
    if (ec) {
      if (ec == asio::error::would_block) writeWaitsForReadable_ = !tls_.wantsWritable();
      break;
    }
  }
  if (taken > 0 && ec == asio::error::would_block) ec = {};
  return taken;
}

void TlsTransport::shutdownSend() {
  if (tls_) tls_.shutdown();
  SocketTransport::shutdownSend();
}

void TlsTransport::close() {
  SocketTransport::close();
  tls_.reset();
}

void TlsTransport::onSocketReady(std::uint32_t ready) {
  if (!tls_) return;
  bool readable = (ready & kReadableEvents) || (readWaitsForWritable_ && (ready & kWritableEvents));
  bool writable = (ready & kWritableEvents) || (writeWaitsForReadable_ && (ready & kReadableEvents));
  if (readable) events().onReadable();
  if (tls_ && writable) events().onWritable();
}

}  // namespace halvetra
