/*
 * Decides whether an HTTP request may become a WebSocket and builds the headers that accept it.
 * checkHandshake yields either the client's key or the error to answer with. That key is what
 * switchHeaders needs: it passes it through acceptKey to prove to the client that its request was
 * understood.
 */
#include "websocket/Handshake.h"

#include <openssl/evp.h>

namespace halvetra {

namespace {

// Replaces every header of that name with one, at the end.
void setHeader(std::vector<HttpHeader>& headers, std::string_view name, std::string value) {
  // Names match in any letter case, so a policy's "upgrade" makes way for "Upgrade" too.
  std::erase_if(headers, [&](const HttpHeader& h) { return equalsIgnoringCase(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

}  // namespace

std::string acceptKey(std::string_view key) {
  std::string input = std::string(key) + std::string(kWebSocketGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr);
  // Base64 turns each 3 bytes, or part of them, into 4 characters, and EVP_EncodeBlock adds a NUL
  // its result does not count: SHA-1's 20 bytes give 28 characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int encodedLength = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
  return std::string(reinterpret_cast<const char*>(encoded),
                     static_cast<std::size_t>(encodedLength));
}

Expected<std::string, StatusError> checkHandshake(const HttpRequest& request) {
  if (!request.upgradeRequested) return badRequestError();
  std::vector<std::string> keys = headerValues(request.headers, "Sec-WebSocket-Key");
  if (keys.size() != 1) return badRequestError();
  std::vector<std::string> versions = headerValues(request.headers, "Sec-WebSocket-Version");
  if (versions.size() != 1 || versions.front() != "13") {
    // RFC 6455 4.4: name the version we speak.
    return StatusError{426, "Upgrade Required", {{"sec-websocket-version", "13"}}};
  }
  return keys.front();
}

std::vector<HttpHeader> switchHeaders(std::vector<HttpHeader> policyHeaders, std::string_view key) {
  std::vector<HttpHeader> headers = std::move(policyHeaders);
  setHeader(headers, "Upgrade", "websocket");
  headers.push_back({"Sec-WebSocket-Accept", acceptKey(key)});
  setHeader(headers, "Connection", "upgrade");
  return headers;
}

}  // namespace halvetra
