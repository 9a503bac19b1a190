// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include "support/temp_dir.h"

namespace orb::identity::testing {

using TempDir = orb::test::TempDir;

}  // namespace orb::identity::testing
