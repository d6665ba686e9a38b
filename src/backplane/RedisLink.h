#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "backplane/Backplane.h"

// hiredis's own types, whose header stays in RedisLink.cpp.
struct redisAsyncContext;
struct redisReply;

namespace halvetra {

// What Backplane's source files share of its connections to Redis (made,
// handshaken and retried in RedisLink.cpp). Nothing outside backplane/
// includes this.

// One connection to Redis. Its handshake goes through the steps in order,
// skipping those the settings do not ask for: AUTH with a password, SELECT
// with a database other than 0, SUBSCRIBE on the subscriber.
struct Backplane::Link {
  enum class Step { Closed, Connecting, Auth, Select, Subscribe, Ready };

  Backplane& owner;
  const bool subscribes;
  redisAsyncContext* context = nullptr;  // null while closed, and while we free it
  Step step = Step::Closed;
};

// hiredis's callbacks. They run on the backplane's loop, inside hiredis, which
// must not have the context they come from freed under it: failures are posted.
// Errors are read from the context's own buffer (c.errstr), which hiredis
// fills before it calls, not from the copy it makes afterwards.
struct LinkCallbacks {
  using Link = Backplane::Link;
  using Fault = Backplane::Fault;

  static Link* linkOf(const redisAsyncContext* context);
  static std::string text(const redisReply* reply);
  static void onConnect(const redisAsyncContext* context, int status);
  static void onDisconnect(const redisAsyncContext* context, int status);
  static const redisReply* answerFor(Link* link, void* reply);
  static void onHandshakeReply(redisAsyncContext* context, void* reply, void* privdata);
  static void onChannel(redisAsyncContext* context, void* reply, void* privdata);
  static void onBye(redisAsyncContext* context, void* reply, void* privdata);
  static void onPublished(redisAsyncContext* context, void* reply, void* privdata);
};

using RedisCallback = void(redisAsyncContext* context, void* reply, void* privdata);

// Sends one command on a connected context; false when hiredis refuses it
// (the context is going away).
bool sendCommand(redisAsyncContext* context, RedisCallback* callback, void* privdata,
                 std::initializer_list<std::string_view> words);

}  // namespace halvetra
