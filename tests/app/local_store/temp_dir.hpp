#pragma once

#include "support/temp_dir.hpp"

namespace local_store_test {
using TempDir = test_support::TempDir;
}  // namespace local_store_test
