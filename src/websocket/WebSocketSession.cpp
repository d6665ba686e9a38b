/*
 * Instantiates the session template's members for SocketStream in this one unit.
 */
#include "websocket/WebSocketSessionImpl.h"

namespace halvetra {

template class BasicWebSocketSession<SocketStream>;

}  // namespace halvetra
