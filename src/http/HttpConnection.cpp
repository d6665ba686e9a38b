/*
 * Instantiates the HTTP connection template for SocketStream, matching the header's extern
 * declaration.
 */
#include "http/HttpConnectionImpl.h"

namespace halvetra {

template class BasicHttpConnection<SocketStream>;

}  // namespace halvetra
