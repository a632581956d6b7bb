#pragma once
// SOXmlDaReceiver: the OPC XML-DA 1.0 service. It takes SOAP 1.1 POSTs to
// its path, serves the eight operations through one server object of the
// kit, and answers malformed or refused messages with a SOAP fault.
#include <string>
#include <utility>

#include "opckit/da/entry.h"
#include "opckit/da/http.h"

class SOXmlDaReceiver : public SOSrvHTTPReceiver {
 public:
  SOXmlDaReceiver(SODaSEntry& entry, const SOCmnString& path);

  WORD handleHTTPRequest(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request) override;

  // Serves one SOAP message of the client at the network address `peer`:
  // the HTTP status and the reply envelope.
  std::pair<int, std::string> serve(const std::string& soapAction, const std::string& body,
                                    const std::string& peer = {});

 private:
  SODaSEntry& entry_;
  SOCmnPointer<SODaSServer> server_;
};
