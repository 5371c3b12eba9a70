// Scratch directories and small file helpers for the trainer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_util.h"

namespace quillmere::testing_support {

}  // namespace quillmere::testing_support
