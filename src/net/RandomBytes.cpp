/*
 * Loops over getrandom until the span is full, with std::random_device as the fallback.
 */
#include "net/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace halvetra {

void fillRandomBytes(std::span<unsigned char> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      break;
    }
  }
  // Starts over from the first byte, so what getrandom had already filled is overwritten too.
  if (filled < bytes.size()) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
}

}  // namespace halvetra
