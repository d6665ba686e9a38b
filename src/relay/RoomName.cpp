#include "relay/RoomName.h"

#include <optional>

#include "http/HttpMessage.h"
#include "text/Utf8.h"

namespace halvetra {

std::variant<std::string, StatusError> requestedRoom(std::string_view target) {
  std::string_view query = targetQuery(target);
  std::optional<std::string> room;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view parameter = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::size_t equals = parameter.find('=');
    // Other parameters are the page's business, however they are written.
    if (percentDecoded(parameter.substr(0, equals)) != "room") continue;
    if (room) return badRequestError();
    std::optional<std::string> name = percentDecoded(
        equals == std::string_view::npos ? std::string_view{} : parameter.substr(equals + 1));
    if (!name || name->empty() || name->size() > kMaxRoomNameBytes || !isValidUtf8(*name)) {
      return badRequestError();
    }
    room = std::move(name);
  }
  return room ? *std::move(room) : std::string();
}

}  // namespace halvetra
