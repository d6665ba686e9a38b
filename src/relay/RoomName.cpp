/*
 * Turns the query of a request target into a room name or an error.
 */
#include "relay/RoomName.h"

#include <optional>

#include "http/HttpMessage.h"
#include "text/Utf8.h"

namespace halvetra {

Expected<std::string, StatusError> requestedRoom(std::string_view target) {
  std::vector<std::string_view> values = queryValues(targetQuery(target), "room");
  if (values.empty()) return std::string();
  if (values.size() > 1) return badRequestError();
  std::optional<std::string> name = percentDecoded(values.front());
  // The limit counts decoded bytes, so "%41" is one, and bytes written as escapes must form UTF-8
  // too.
  if (!name || name->empty() || name->size() > kMaxRoomNameBytes || !isValidUtf8(*name)) {
    return badRequestError();
  }
  return *std::move(name);
}

}  // namespace halvetra
