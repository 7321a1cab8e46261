// Element-wise operations with constant operands of every extent, and of constants alone (compiled
// without optimisation, so that nothing folds them), compiled for KRIX through the C interface and
// run on the functional model.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "qavren/Qavren.h"
#include "qavren/qir/layers/Layers.h"
#include "tests/proprietary/krix/KrixRun.h"

namespace qavren::test {
namespace {

/// The sum of two constants of `dims`, added to an input: the channel-wise addition of the first
/// reads the constant as its activation, laid out as static data, and the other as coefficients.
NetworkCase ConstantSum(const char* name, std::vector<uint32_t> dims) {
    const std::vector<uint32_t> plane = {1, 4, 4, 16};
    return {name,
            {
                {dims, 3, kScale, true},   // 0
                {dims, -3, kScale, true},  // 1
                {dims, 3},                 // 2 the sum of the constants
                {plane, 2},                // 3 input
                {plane, 1},                // 4 output
            },
            {{QAVREN_ADD, {0, 1}, kNoActivation, 2}, {QAVREN_ADD, {3, 2}, kNoActivation, 4}},
            {Make<qir::ElementWiseAddLayer>, Make<qir::ElementWiseAddLayer>},
            {false, false},
            2};
}

TEST(KRIXConstantOperandsRun, ASumOfTwoConstantsGivesTheReferenceValues) {
    for (const NetworkCase& network :
         {ConstantSum("OneValue", {1}), ConstantSum("OneValueAChannel", {1, 1, 1, 16})}) {
        for (const Type type : kAllTypes) {
            SCOPED_TRACE(std::string(network.name) + TypeName(type));
            ExpectReferenceValues(network, type, {.options = "--show-exec-plan -O0"});
        }
    }
}

/// A two-input operation of the interface; the general extension's where `vendor` is given.
struct BinaryOperation {
    const char* name;
    int32_t code;
    MakeLayer make;
    std::vector<Scalar> scalars = kNoActivation;
    const char* vendor = nullptr;
    /// Its inputs and output in one quantisation, as a selection compares codes.
    bool oneQuantisation = false;
};

const BinaryOperation kBinaries[] = {
    {"Add", QAVREN_ADD, Make<qir::ElementWiseAddLayer>},
    {"Sub", QAVREN_SUB, Make<qir::ElementWiseSubLayer>},
    {"Mul", QAVREN_MUL, Make<qir::ElementWiseMulLayer>},
    {"SquaredDifference", 0, Make<qir::SquaredDifferenceLayer>, {}, "TVXEXT_SQUARED_DIFFERENCE"},
    {"Maximum", QAVREN_MAXIMUM, Make<qir::ElementWiseMaxLayer>, {}, nullptr, true},
    {"Minimum", QAVREN_MINIMUM, Make<qir::ElementWiseMinLayer>, {}, nullptr, true},
};

/// The extents of an input and a constant of an operation whose result is [1, 4, 4, 8].
struct Operands {
    std::vector<uint32_t> input;
    std::vector<uint32_t> constant;
};

// A constant of every element, one value a column (the same for every row), one value a channel,
// one value; and one of every element against an input spread over the rows.
const Operands kOperands[] = {
    {{1, 4, 4, 8}, {1, 4, 4, 8}}, {{1, 4, 4, 8}, {1, 1, 4, 8}}, {{1, 4, 4, 8}, {8}},
    {{1, 4, 4, 8}, {1}},          {{1, 1, 4, 8}, {1, 4, 4, 8}},
};

std::string Extents(const std::vector<uint32_t>& extents) {
    std::string text;
    for (const uint32_t extent : extents) {
        text += (text.empty() ? "[" : ", ") + std::to_string(extent);
    }
    return text + "]";
}

/// The operation of an input and a constant, in that order or with the constant first; the
/// constant's codes cover its type's range about a zero point of its own.
NetworkCase WithConstant(const BinaryOperation& operation, const Operands& operands,
                         bool constantFirst) {
    const std::vector<uint32_t> plane = {1, 4, 4, 8};
    const std::vector<uint32_t> inputs =
        constantFirst ? std::vector<uint32_t>{1, 0} : std::vector<uint32_t>{0, 1};
    // A product and a square step more coarsely than a sum.
    const bool product = operation.code == QAVREN_MUL || operation.vendor != nullptr;
    const TensorSpec output = operation.oneQuantisation
                                  ? TensorSpec{plane, 3}
                                  : TensorSpec{plane, -2, product ? 0.5f : 0.25f};
    return {operation.name,
            {
                {operands.input, 3},                                                    // 0 input
                {operands.constant, operation.oneQuantisation ? 3 : -5, kScale, true},  // 1
                output,                                                                 // 2
            },
            {{.code = operation.code,
              .inputs = inputs,
              .scalars = operation.scalars,
              .output = 2,
              .vendor = operation.vendor}},
            {operation.make},
            {false}};
}

TEST(KRIXConstantOperandsRun, AnOperationWithAConstantOfAnyExtentsGivesTheReferenceValues) {
    for (const BinaryOperation& operation : kBinaries) {
        for (const Operands& operands : kOperands) {
            for (const bool constantFirst : {false, true}) {
                const NetworkCase network = WithConstant(operation, operands, constantFirst);
                for (const Type type : kAllTypes) {
                    SCOPED_TRACE(
                        std::string(operation.name) + " of an input " + Extents(operands.input) +
                        " and a constant " + Extents(operands.constant) +
                        (constantFirst ? ", the constant first, in " : " in ") + TypeName(type));
                    ExpectReferenceValues(network, type);
                }
            }
        }
    }
}

}  // namespace
}  // namespace qavren::test
