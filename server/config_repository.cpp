/*
 * Holds the single ConfigRepository behind one lock. instance() creates it on first use and
 * release() deletes it under the same lock, so the next instance() starts empty; error codes
 * become text through the error configuration.
 */
#include "server/config_repository.h"

#include <new>

#include "opckit/core/sync.h"

namespace {

SOCmnSync& repositoryLock() {
  static SOCmnSync lock;
  return lock;
}

ConfigRepository* g_repository = nullptr;

}  // namespace

ConfigRepository& ConfigRepository::instance() {
  SOCmnSingleLock lock(repositoryLock());
  if (!g_repository) {
    try {
      g_repository = new ConfigRepository();
    } catch (const std::bad_alloc&) {
      SOCmnThrowOutOfMemory();
    }
  }
  return *g_repository;
}

void ConfigRepository::release() {
  SOCmnSingleLock lock(repositoryLock());
  delete g_repository;
  g_repository = nullptr;
}

void ConfigRepository::getErrorString(int code, SOCmnString& out) const {
  // For example, code 42 gives "42", which is also the whole answer when no error configuration is
  // set.
  SOCmnString codeText = SOCmnString::formatted("%d", code);
  if (m_errorConfig)
    m_errorConfig->getErrorString(codeText, out);
  else
    out = codeText;
}
