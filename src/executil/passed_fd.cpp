/*
 * One global holds the registered descriptor; each PassedToChildren sets it and restores the
 * earlier value, so they nest.
 */
#include "executil/passed_fd.h"

namespace morvelle::executil {
namespace {

int passed = -1;

}  // namespace

PassedToChildren::PassedToChildren(int fd) : previous_(passed) { passed = fd; }

PassedToChildren::~PassedToChildren() { passed = previous_; }

int passedToChildren() { return passed; }

}  // namespace morvelle::executil
