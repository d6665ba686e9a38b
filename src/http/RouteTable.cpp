/*
 * Stores each route as a list of path pieces and splits a request's path the same way, so "/a//b/"
 * finds the route for "/a/b"; the first match in the order added wins.
 */
#include "http/RouteTable.h"

#include <algorithm>

namespace halvetra {

std::vector<std::string_view> pathPieces(std::string_view path) {
  // The pieces are views into path, so its text must outlive them.
  std::vector<std::string_view> pieces;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

std::string routePath(const std::vector<std::string>& pieces) {
  std::string path;
  for (const auto& piece : pieces) path += "/" + piece;
  return path.empty() ? "/" : path;
}

void RouteTable::add(std::string method, const std::vector<std::string>& path,
                     RouteHandler handler) {
  std::vector<std::string> pieces;
  for (const auto& piece : path) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  routes_.push_back({std::move(method), std::move(pieces), std::move(handler)});
}

const Route* RouteTable::find(std::string_view method, std::string_view path) const {
  if (method == "HEAD") method = "GET";
  std::vector<std::string_view> pieces = pathPieces(path);
  for (const auto& route : routes_) {
    if (route.method == method &&
        std::equal(route.path.begin(), route.path.end(), pieces.begin(), pieces.end())) {
      // Points into routes_: a later add may reallocate the vector and leave this pointer
      // dangling.
      return &route;
    }
  }
  return nullptr;
}

}  // namespace halvetra
