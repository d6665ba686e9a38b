#pragma once

#include <string>

namespace halvetra {

// A fresh random 128-bit id as 32 lowercase hex digits, from the kernel's
// random source. A relay takes one when its backplane is made and puts it on
// every envelope, so it can tell its own messages from the other relays'.
std::string randomInstanceId();

}  // namespace halvetra
