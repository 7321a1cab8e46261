#pragma once

#include <gtest/gtest.h>

#include "qavren/qir/Graph.h"
#include "qavren/qir/Module.h"

namespace qavren::test {

/// Success when the graph verifies, every layer comes after the producers of what it reads, and
/// the use lists agree with the operand slots: each slot of each layer, sub-layers included, is
/// linked into exactly the use list of the tensor it reads, once, and no use list of a tensor
/// that the graph reads or makes holds anything else. The failure names what is wrong.
::testing::AssertionResult IsWellFormed(const qir::Graph& graph);

/// IsWellFormed for every graph of a module that verifies.
::testing::AssertionResult IsWellFormed(const qir::Module& module);

/// EXPECT_TRUE(IsWellFormed(module)), for the end of a pass test.
void ExpectWellFormed(const qir::Module& module);

}  // namespace qavren::test
