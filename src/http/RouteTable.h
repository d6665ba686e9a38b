#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/HttpMessage.h"
#include "http/StatusError.h"
#include "log/Error.h"

namespace halvetra {

struct SwitchedConnection;

// A route's answer that takes the connection away from HTTP: the 101 response
// with these headers is written, then takeOver receives the socket.
struct SwitchProtocols {
  std::vector<HttpHeader> headers;
  std::function<void(SwitchedConnection&&)> takeOver;
};

// What a route handler answers: a response, a status error (its status and
// JSON body), any other error (500), or a protocol switch.
using RouteResult = std::variant<HttpResponse, StatusError, Error, SwitchProtocols>;
using RouteHandler = std::function<RouteResult(HttpRequest&)>;

struct Route {
  std::string method;
  std::vector<std::string> path;  // pieces, none for "/"
  RouteHandler handler;
  // The handler runs once the whole body is read; a body streamed in that
  // reaches this many bytes is refused with 413.
  std::size_t bodyLimit;
};

// The server's routes: filled before the listener starts, then only read, from
// any thread, without a lock.
class RouteTable {
 public:
  static constexpr std::size_t kDefaultBodyLimit = 16384;

  // Empty pieces are dropped, so {""} is the root path.
  void add(std::string method, const std::vector<std::string>& path, RouteHandler handler,
           std::size_t bodyLimit = kDefaultBodyLimit);

  // The route for method and the request's path component; HEAD finds GET's
  // routes. Pieces match exactly, case and percent signs included.
  const Route* find(std::string_view method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// The path split at every "/", empty pieces dropped: "/", "//" and "" give none.
std::vector<std::string_view> pathPieces(std::string_view path);

// The route's path as a request would spell it: "/" for the root, else "/a/b".
std::string routePath(const Route& route);

}  // namespace halvetra
