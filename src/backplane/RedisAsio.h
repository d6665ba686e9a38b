#pragma once

#include <asio/io_context.hpp>

struct redisAsyncContext;

namespace halvetra {

// Lets loop drive a hiredis async context: hiredis's wish to read or write
// becomes an async_wait on the context's descriptor, and readiness calls
// hiredis back to do the I/O itself, so nothing ever blocks the loop. The
// descriptor stays hiredis's: when hiredis cleans up (the context is freed,
// by us or by hiredis on a failure), the loop lets go of it without closing it.
//
// Attach before setting the connect callback, which asks for the first write
// readiness. From then on the context is used on the loop's thread only.
// Returns false when the context already has an event library attached.
bool attachToLoop(redisAsyncContext* context, asio::io_context& loop);

}  // namespace halvetra
