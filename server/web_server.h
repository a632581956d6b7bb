#pragma once
// WebServer: the kit's HTTP receiver that hands out the static pages of the
// folder "Web" beside the program's folder ("index.html", "ConnTest.html"
// and whatever else lies there). It takes every GET request whose URL holds
// its receiver path and serves the file named by what follows the path.
#include <optional>
#include <string>
#include <string_view>

#include "opckit/da/http.h"

class WebServer : public SOSrvHTTPReceiver {
 public:
  // Serves the files below `webFolder` for URLs that hold `path`. The kit's
  // own URL field stays empty, so the kit offers this receiver every GET.
  explicit WebServer(const SOCmnString& path, std::string webFolder = defaultWebFolder());

  // "Web" beside the program's folder: <parent of the program's folder>/Web.
  static std::string defaultWebFolder();

  const SOCmnString& getReceiverPath() const { return path_; }
  const std::string& getWebFolder() const { return webFolder_; }

  // 200 when a file was sent, 404 (after the kit's error reply) when the URL
  // names none, SOSRVHTTP_NOT_HANDLED for anything but GET.
  WORD handleHTTPRequest(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request) override;

  // Reads `filePath` whole and sends it with the page header: 200, or 404
  // (nothing sent) when it cannot be read.
  WORD sendFile(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request, const std::string& filePath);

  // The file a request URL (path and query as sent) names: the path part is
  // decoded once, the text after the first occurrence of the receiver path
  // names the file ("index.html" for nothing or "/"), and the composed path,
  // canonicalised, must be a regular file inside the web folder. None when
  // the URL names no such file.
  std::optional<std::string> fileForURL(std::string_view url) const;

 private:
  SOCmnString path_;
  std::string webFolder_;
};
