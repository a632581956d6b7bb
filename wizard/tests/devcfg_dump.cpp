// devcfg-dump: reads a "typecfg.xml" and a "devcfg.xml" with the server's own
// configuration reader and prints what the server takes from them, one line
// each: the trace settings, the HTTP port and receiver path, every device.
#include <cstdio>

#include "server/config_repository.h"
#include "server/trace_settings.h"
#include "server/xmlconfig_file.h"

namespace {

bool Read(const char* path, TraceSettings& settings) {
  SOCmnPointer<XmlconfigFile> reader = SOCmnNew<XmlconfigFile>(path, settings);
  return reader->load() && reader->parse();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: devcfg-dump TYPECFG DEVCFG\n");
    return 2;
  }
  TraceSettings settings;
  if (!Read(argv[1], settings) || !Read(argv[2], settings)) {
    std::printf("parse failed\n");
    return 1;
  }
  std::printf("trace %08x %08x %08x %08x %s %s %s %u\n", settings.errorMask, settings.warningMask, settings.infoMask,
              settings.debugMask, settings.fileTraceOn ? "on" : "off", settings.traceFile1.str().c_str(),
              settings.traceFile2.str().c_str(), settings.maxFileSize);
  ConfigRepository& repo = ConfigRepository::instance();
  std::printf("port %u\nreceiver %s\n", repo.getIpPort(), repo.getReceiverPath().str().c_str());
  for (const auto& device : repo.getDevices()) {
    std::printf("device %s|%s|%s|%s|%s\n", device->getName().str().c_str(),
                device->getDeviceType()->getName().str().c_str(), device->getPort().str().c_str(),
                device->getModus().str().c_str(), device->isActive() ? "active" : "inactive");
  }
  return 0;
}
