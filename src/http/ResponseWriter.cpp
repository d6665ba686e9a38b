/*
 * Builds the bytes of HTTP/1.1 responses as strings. errorResponse turns an error into an ordinary
 * response for serializeResponse, while serializeSwitchingProtocols writes a head that gets no
 * content-length or connection header of its own. Both serializers take the date as text from the
 * caller, and httpDate makes text of that form.
 */
#include "http/ResponseWriter.h"

#include <http_parser.h>

namespace halvetra {

namespace {

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += http_status_str(static_cast<http_status>(status));
  out += "\r\n";
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

HttpResponse errorResponse(const StatusError& error) {
  HttpResponse response;
  response.status = error.status;
  response.headers.push_back({"content-type", "application/json; charset=utf-8"});
  response.headers.insert(response.headers.end(), error.headers.begin(), error.headers.end());
  response.body = errorBody(error.reason);
  return response;
}

std::string serializeResponse(const HttpResponse& response, bool keepAlive, bool headRequest,
                              std::string_view date) {
  std::string out;
  // The 160 is only room for the head, to save reallocations; a longer head still fits, as the
  // string grows.
  out.reserve(160 + response.body.size());
  appendStatusLine(out, response.status);
  // For HEAD this is still the size of the body, though the body itself is left out below.
  appendHeader(out, "content-length", std::to_string(response.body.size()));
  for (const auto& header : response.headers) appendHeader(out, header.name, header.value);
  appendHeader(out, "connection", keepAlive ? "keep-alive" : "close");
  appendHeader(out, "date", date);
  out += "\r\n";
  if (!headRequest && response.status != 204) out += response.body;
  return out;
}

std::string serializeSwitchingProtocols(const std::vector<HttpHeader>& headers,
                                        std::string_view date) {
  std::string out;
  appendStatusLine(out, 101);
  for (const auto& header : headers) appendHeader(out, header.name, header.value);
  appendHeader(out, "date", date);
  out += "\r\n";
  return out;
}

std::string httpDate(std::time_t time) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  // Fixed tables, because HTTP dates are in English and strftime would follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The date takes 29 characters and the final null. tm_year counts from 1900, so 94 is written as
  // 1994.
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

}  // namespace halvetra
