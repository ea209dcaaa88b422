// Where a store may read and write a save file named by a peer.  Local
// application code names any path; a path that arrives in a message is kept
// inside the store directory of the store's settings.
#pragma once

#include <string>

#include "foundation/QZResult.h"

namespace QZ {

// Resolves requested (relative, no ".." component) under directory and
// follows every symbolic link on the way; resolved receives the path to
// open.  E_ACCESSDENIED when directory is empty or missing, or when the path
// is empty, absolute, climbs with "..", names the directory itself, or
// leaves the directory through a link (a dangling link included).
HRESULT confineStorePath(const std::string& directory, const std::string& requested, std::string& resolved);

}  // namespace QZ
