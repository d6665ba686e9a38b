#pragma once

#include <span>

namespace halvetra {

// Fills bytes from the kernel's random source (getrandom(2)); on a kernel
// without it, from the library's random_device, which reads the same pool.
void fillRandomBytes(std::span<unsigned char> bytes);

}  // namespace halvetra
