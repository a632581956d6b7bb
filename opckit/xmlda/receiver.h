#pragma once
// SOXmlDaReceiver: the OPC XML-DA 1.0 service. It takes SOAP 1.1 POSTs to
// its path, serves the eight operations through one server object of the
// kit, and answers malformed or refused messages with a SOAP fault.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opckit/da/entry.h"
#include "opckit/da/http.h"

class SOXmlDaReceiver : public SOSrvHTTPReceiver {
 public:
  SOXmlDaReceiver(SODaSEntry& entry, const SOCmnString& path);

  WORD handleHTTPRequest(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request) override;

  // The answer to one SOAP message: the HTTP status, the reply envelope
  // (in the pieces it was written in) or, for a large reply, `rest`, which
  // writes it while it is sent, and the time before which it is not to be
  // sent (if any).
  struct Answer {
    int status = 200;
    std::vector<std::string> body;
    std::optional<std::chrono::steady_clock::time_point> notBefore;
    std::shared_ptr<SOSrvHTTPBodyStream> rest;
  };
  // Serves one SOAP message of the client at the network address `peer`.
  Answer serve(const std::string& soapAction, std::string body, const std::string& peer = {});

 private:
  SODaSEntry& entry_;
  SOCmnPointer<SODaSServer> server_;
};
