// Element-wise kinds of the C interface that the accelerator computes as the layers they are
// rewritten into, run on the functional model and held against the reference evaluator.

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

const std::vector<uint32_t> kPlane = {1, 5, 6, 16};

const OperationCase kOperations[] = {
    // The difference is exact on its inputs' step, which holds the root of the output's range.
    {"SquaredDifference",
     0,
     {{kPlane, 3}, {kPlane, -7}},
     {},
     {kPlane, -128, 0.5f},
     Make<qir::SquaredDifferenceLayer>,
     kAllTypes,
     "TVXEXT_SQUARED_DIFFERENCE"},
    {"PowOfTwo",
     QAVREN_POW,
     {{kPlane, 3}, {{1}, 0, kScale, true, false, qir::DataType::Invalid, {2.0}}},
     {},
     {kPlane},
     Make<qir::PowLayer>,
     {Type::Half}},
};

class KRIXInterfaceKindsRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(KRIXInterfaceKindsRun, GivesTheReferenceEvaluatorsValues) {
    ExpectReferenceValues(GetParam().operation, GetParam().type);
}

std::vector<RunCase> AllCases() {
    std::vector<RunCase> cases;
    AddCases(cases, kOperations);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, KRIXInterfaceKindsRun, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                             return std::string(info.param.operation.name) +
                                    TypeName(info.param.type);
                         });

}  // namespace
}  // namespace qavren::test
