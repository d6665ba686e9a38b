#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/HttpMessage.h"
#include "http/StatusError.h"
#include "log/Error.h"
#include "net/Connection.h"

namespace halvetra {

// What HTTP hands over when a route switches protocols: the 101 response,
// queued and not yet written (the new protocol's first bytes may join it),
// what the peer sent after the request, and the request itself.
struct SwitchedConnection {
  Connection& connection;
  Connection::Ticket response;
  std::string heldBytes;
  HttpRequest request;
};

// A route's answer that takes the connection away from HTTP: the 101 response
// with these headers is queued, then takeOver gives the connection its new
// protocol, on the connection's loop.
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
};

// The path split at every "/", empty pieces dropped: "/", "//" and "" give none.
std::vector<std::string_view> pathPieces(std::string_view path);

// A route's path as a request would spell it: "/" for the root, else "/a/b".
std::string routePath(const std::vector<std::string>& pieces);

// The server's routes: filled before the listener starts, then only read, from
// any thread, without a lock.
class RouteTable {
 public:
  // Empty pieces are dropped, so {""} is the root path.
  void add(std::string method, const std::vector<std::string>& path, RouteHandler handler);

  // The route for method and the request's path component; HEAD finds GET's
  // routes. Pieces match exactly, case and percent signs included.
  const Route* find(std::string_view method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace halvetra
