/*
 * Implements CServerDA's start-up waits and the creator's factories. Each wait blocks without a
 * time-out on one of two shared events. The factories hand the kit a CServerDA bound to those
 * events, an ItemTag or a CNode.
 */
#include "server/creator_da.h"

#include "server/item_tag.h"
#include "server/node.h"

namespace {
int waitForStartup(plat::Event& event) { return event.wait(plat::kInfinite) ? 0 : 1; }
}  // namespace

int CServerDA::waitForNameSpaceStartup() { return waitForStartup(m_nameSpaceBuilt); }

int CServerDA::waitForIOStartup() { return waitForStartup(m_ioStarted); }

SOCmnPointer<SODaSServer> CCreatorDA::createServer(bool, unsigned) {
  return SOCmnNew<CServerDA>(m_nameSpaceBuilt, m_ioStarted);
}

SOCmnPointer<SODaSTag> CCreatorDA::createTag(const SOCmnString&) { return SOCmnNew<ItemTag>(); }

SOCmnPointer<SODaSNode> CCreatorDA::createNode(const SOCmnString&) { return SOCmnNew<CNode>(); }
