#pragma once
// A kit entry with the test address space, serving OPC XML-DA on an
// ephemeral loopback port, and a small SOAP client for it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "opckit/da/tests/test_space.h"
#include "opckit/xmlda/xml_dom.h"

namespace xmldatest {

inline const std::string kPath = "OPC/XMLDA";
inline const std::string kNs = "http://opcfoundation.org/webservices/XMLDA/1.0/";

struct Reply {
  int status = 0;
  std::string body;
  xmlda::XmlDocument doc;
  // The operation's response element (or the fault).
  const xmlda::XmlElement* response() const {
    if (!doc) return nullptr;
    const auto* body = doc->child("http://schemas.xmlsoap.org/soap/envelope/", "Body");
    return body && !body->children.empty() ? body->children.front() : nullptr;
  }
  std::string faultCode() const {
    const auto* r = response();
    const auto* code = r && r->local == "Fault" ? r->child("", "faultcode") : nullptr;
    return code ? std::string(code->text) : "";
  }
};

// Wraps an operation element in a SOAP envelope.
inline std::string envelope(const std::string& operation) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
         "<soap:Body>" +
         operation + "</soap:Body></soap:Envelope>";
}

class XmlDaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kittest::buildTestSpace(entry, app);
    entry.setVendorInfo("Test vendor");
    entry.setVersionInfo(1, 0x0501, 485);
    entry.setHTTPAddress("127.0.0.1");
    entry.setHTTPPort(-1);
    entry.setHTTPWorkerCount(workers);
    entry.getHTTPServer()->setLimits(limits);
    ASSERT_TRUE(entry.addXMLDAReceiver(kPath));
    ASSERT_TRUE(entry.start());
    port = entry.getHTTPPort();
    ASSERT_GT(port, 0);
  }
  void TearDown() override { entry.terminate(); }

  // POSTs an operation element (its name is the SOAPAction's operation).
  Reply call(const std::string& operation, const std::string& action = "") {
    std::string name = operation.substr(1, operation.find_first_of(" />") - 1);
    return post(envelope(operation), action.empty() ? "\"" + kNs + name + "\"" : action);
  }
  Reply post(const std::string& body, const std::string& action, const std::string& path = "/" + kPath) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    httplib::Headers headers{{"SOAPAction", action}};
    auto res = client.Post(path.c_str(), headers, body, "text/xml; charset=utf-8");
    Reply reply;
    if (!res) return reply;
    reply.status = res->status;
    reply.body = res->body;
    std::string error;
    reply.doc = xmlda::parseXml(reply.body, error);
    return reply;
  }

  // What SetUp() gives the HTTP server (a test class may set them in its
  // constructor).
  unsigned workers = 64;
  SOSrvHTTPLimits limits;

  SODaSEntry entry;
  kittest::TestApp app;
  int port = 0;
};

// Helpers to look into responses.
inline const xmlda::XmlElement* child(const xmlda::XmlElement* e, const char* name) {
  return e ? e->child(kNs, name) : nullptr;
}
inline std::vector<const xmlda::XmlElement*> children(const xmlda::XmlElement* e, const char* name) {
  return e ? e->childrenNamed(kNs, name) : std::vector<const xmlda::XmlElement*>{};
}
inline std::string attr(const xmlda::XmlElement* e, const char* name) {
  const std::string_view* v = e ? e->attribute(name) : nullptr;
  return v ? std::string(*v) : "";
}

}  // namespace xmldatest
