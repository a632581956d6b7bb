#pragma once
// The server's objects in the kit: CServerDA, the server object of one
// client, holds every client call back until start-up has got far enough;
// CCreatorDA makes the kit's objects of the server's classes.
#include "opckit/da/creator.h"
#include "platform/event.h"

class CServerDA : public SODaSServer {
 public:
  // Both events are the application's manual-reset start-up events; they
  // outlive every server object.
  CServerDA(plat::Event& nameSpaceBuilt, plat::Event& ioStarted)
      : m_nameSpaceBuilt(nameSpaceBuilt), m_ioStarted(ioStarted) {}

  // Wait without a time-out until the address space is built, or the I/O
  // thread has started: 0 once it is, 1 when the wait failed.
  int waitForNameSpaceStartup() override;
  int waitForIOStartup() override;

 protected:
  ~CServerDA() override = default;

 private:
  plat::Event& m_nameSpaceBuilt;
  plat::Event& m_ioStarted;
};

class CCreatorDA : public SODaSCreator {
 public:
  CCreatorDA(plat::Event& nameSpaceBuilt, plat::Event& ioStarted)
      : m_nameSpaceBuilt(nameSpaceBuilt), m_ioStarted(ioStarted) {}

  // A CServerDA on the two start-up events.
  SOCmnPointer<SODaSServer> createServer(bool publicGroups, unsigned serverInstance) override;
  // An ItemTag built by default.
  SOCmnPointer<SODaSTag> createTag(const SOCmnString& qualifier) override;
  // A CNode.
  SOCmnPointer<SODaSNode> createNode(const SOCmnString& qualifier) override;

 protected:
  ~CCreatorDA() override = default;

 private:
  plat::Event& m_nameSpaceBuilt;
  plat::Event& m_ioStarted;
};
