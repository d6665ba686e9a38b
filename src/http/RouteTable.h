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

namespace halvetra {

class SocketStream;
template <typename Stream>
struct BasicSwitchedConnection;

// The routing types are written once for every kind of stream a switch may
// hand over: SocketStream in the server, an in-memory stream in tests. The
// names without "Basic" are the server's.

// A route's answer that takes the connection away from HTTP: the 101 response
// with these headers is written, then takeOver receives the stream.
template <typename Stream>
struct BasicSwitchProtocols {
  std::vector<HttpHeader> headers;
  std::function<void(BasicSwitchedConnection<Stream>&&)> takeOver;
};

// What a route handler answers: a response, a status error (its status and
// JSON body), any other error (500), or a protocol switch.
template <typename Stream>
using BasicRouteResult =
    std::variant<HttpResponse, StatusError, Error, BasicSwitchProtocols<Stream>>;
template <typename Stream>
using BasicRouteHandler = std::function<BasicRouteResult<Stream>(HttpRequest&)>;

template <typename Stream>
struct BasicRoute {
  std::string method;
  std::vector<std::string> path;  // pieces, none for "/"
  BasicRouteHandler<Stream> handler;
  // The handler runs once the whole body is read; a body streamed in that
  // reaches this many bytes is refused with 413.
  std::size_t bodyLimit;
};

// The path split at every "/", empty pieces dropped: "/", "//" and "" give none.
std::vector<std::string_view> pathPieces(std::string_view path);

// A route's path as a request would spell it: "/" for the root, else "/a/b".
std::string routePath(const std::vector<std::string>& pieces);

// The server's routes: filled before the listener starts, then only read, from
// any thread, without a lock.
template <typename Stream>
class BasicRouteTable {
 public:
  static constexpr std::size_t kDefaultBodyLimit = 16384;

  // Empty pieces are dropped, so {""} is the root path.
  void add(std::string method, const std::vector<std::string>& path,
           BasicRouteHandler<Stream> handler, std::size_t bodyLimit = kDefaultBodyLimit) {
    std::vector<std::string> pieces;
    for (const auto& piece : path) {
      if (!piece.empty()) pieces.push_back(piece);
    }
    routes_.push_back({std::move(method), std::move(pieces), std::move(handler), bodyLimit});
  }

  // The route for method and the request's path component; HEAD finds GET's
  // routes. Pieces match exactly, case and percent signs included.
  const BasicRoute<Stream>* find(std::string_view method, std::string_view path) const {
    if (method == "HEAD") method = "GET";
    std::vector<std::string_view> pieces = pathPieces(path);
    for (const auto& route : routes_) {
      if (route.method == method &&
          std::equal(route.path.begin(), route.path.end(), pieces.begin(), pieces.end())) {
        return &route;
      }
    }
    return nullptr;
  }

  const std::vector<BasicRoute<Stream>>& routes() const { return routes_; }

 private:
  std::vector<BasicRoute<Stream>> routes_;
};

using SwitchProtocols = BasicSwitchProtocols<SocketStream>;
using RouteResult = BasicRouteResult<SocketStream>;
using RouteHandler = BasicRouteHandler<SocketStream>;
using Route = BasicRoute<SocketStream>;
using RouteTable = BasicRouteTable<SocketStream>;

}  // namespace halvetra
