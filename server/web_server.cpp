/*
 * Serves static files to HTTP GET requests. handleHTTPRequest asks fileForURL to turn the request
 * URL into a checked path inside the web folder, then sendFile reads that file and sends it with a
 * fixed text/html header. A missing or refused file turns into a 404 sent through the kit
 * handler's error reply. SODaSEntry::addWebServer registers such a receiver with the default
 * folder.
 */
#include "server/web_server.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "opckit/da/entry.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

constexpr WORD kStatusOK = 200;
constexpr WORD kStatusNotFound = 404;

// Every file goes out as a page, whatever its kind.
constexpr const char* kHeaderFormat =
    "HTTP/1.1 200 OK\r\n"
    "Server: Kelvaring PELDA Driver\r\n"
    "Date: %s\r\n"
    "Cache-Control: private\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: %lu\r\n"
    "\r\n";

// Returns -1 for any character that is not a hex digit, which percentDecoded takes as a broken
// escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the %XX escapes of a URL path once; none for a broken escape.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' with fewer than two characters after it fails: for "a%4", i+2 equals the size, so high
    // stays -1. "a%2Fb" decodes to "a/b", and "%2e%2e" decodes to "..", which hasParentSegment
    // later refuses.
    int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
    int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
    if (low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// True when a segment between '/' is "..".
bool hasParentSegment(std::string_view path) {
  while (true) {
    std::size_t slash = path.find('/');
    // For "a/../b" the segments are "a", "..", so the result is true; "..." and "..a" do not
    // match.
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// True when `path` lies below `folder` (both canonical).
bool isInside(const fs::path& path, const fs::path& folder) {
  // The folder's components must all be a prefix of the path's, and the path must have at least
  // one more component, so the folder itself is not inside.
  auto [folderEnd, pathAt] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folderEnd == folder.end() && pathAt != path.end();
}

}  // namespace

WebServer::WebServer(const SOCmnString& path, std::string webFolder) : path_(path), webFolder_(std::move(webFolder)) {
  // Only GET is put in the method mask.
  setMethodMask(SOSRVHTTP_METHOD_GET);
}

// For a program folder of "/opt/pelda/bin", this gives "/opt/pelda/Web".
std::string WebServer::defaultWebFolder() { return plat::join_path(plat::dir_of(plat::program_dir()), "Web"); }

WORD WebServer::handleHTTPRequest(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request) {
  if (request->getMethod() != SOSRVHTTP_METHOD_GET) return SOSRVHTTP_NOT_HANDLED;
  std::optional<std::string> file = fileForURL(request->getURL().view());
  WORD status = file ? sendFile(handler, request, *file) : kStatusNotFound;
  // sendFile sends nothing when it returns 404, so the error reply here is the only response in
  // that case.
  if (status != kStatusOK) handler->sendErrorResponse(request, status);
  return status;
}

WORD WebServer::sendFile(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request, const std::string& filePath) {
  std::optional<std::string> body = plat::read_file(filePath);
  if (!body) return kStatusNotFound;
  SOCmnString date = SOSrvHTTP::httpDate(std::chrono::system_clock::now());
  SOCmnString header =
      SOCmnString::formatted(kHeaderFormat, date.c_str(), static_cast<unsigned long>(body->size()));
  handler->sendResponse(request, header, *body);
  return kStatusOK;
}

std::optional<std::string> WebServer::fileForURL(std::string_view url) const {
  // The query is cut before decoding, so an encoded "%3F" remains part of the file path.
  std::optional<std::string> path = percentDecoded(url.substr(0, url.find('?')));
  // A backslash or NUL that appears after decoding refuses the URL.
  if (!path || path->find_first_of(std::string_view("\\\0", 2)) != std::string::npos) return std::nullopt;
  // The receiver path may occur anywhere in the URL. For "/x/Kelvaring/PELDA/ConnTest.html", rest
  // is "/ConnTest.html" and then "ConnTest.html".
  std::size_t at = path->find(path_.view());
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*path).substr(at + path_.getLength());
  if (rest.empty() || rest == "/") rest = "index.html";
  if (rest.front() == '/') rest.remove_prefix(1);
  if (hasParentSegment(rest)) return std::nullopt;

  std::error_code error;
  // canonical resolves ".." and symbolic links, so a link that leads out of the folder fails
  // isInside below. A folder or file that does not exist gives an error and no file.
  fs::path folder = fs::canonical(webFolder_, error);
  if (error) return std::nullopt;
  fs::path file = fs::canonical(folder / rest, error);
  if (error || !isInside(file, folder) || !fs::is_regular_file(file, error)) return std::nullopt;
  return file.string();
}

// Returns false when the entry has no HTTP server.
bool SODaSEntry::addWebServer(const SOCmnString& path) {
  SOSrvHTTP* http = getHTTPServer();
  return http && http->addReceiver(SOCmnNew<WebServer>(path));
}
