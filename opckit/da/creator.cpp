/*
 * The default creator ignores its arguments; each method returns a new object of the kit's base
 * class.
 */
#include "opckit/da/creator.h"

SOCmnPointer<SODaSServer> SODaSCreator::createServer(bool, unsigned) { return SOCmnNew<SODaSServer>(); }

SOCmnPointer<SODaSTag> SODaSCreator::createTag(const SOCmnString&) { return SOCmnNew<SODaSTag>(); }

SOCmnPointer<SODaSNode> SODaSCreator::createNode(const SOCmnString&) { return SOCmnNew<SODaSNode>(); }
