#pragma once

namespace halvetra {

// Raises the soft limit on open descriptors to the hard limit. Every peer
// costs a descriptor; the usual soft limit of 1024 would cap the relay far
// below what the machine allows. Does nothing when it cannot.
void raiseOpenFileLimit();

}  // namespace halvetra
