#include "http/RouteTable.h"

namespace halvetra {

std::vector<std::string_view> pathPieces(std::string_view path) {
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

}  // namespace halvetra
