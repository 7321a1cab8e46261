/*
 * Packs accelerator commands into an array of register words, and holds the number helpers that go
 * with them. Input, Output, EweTypes and ConvTypes turn shapes and types into fields by way of
 * Traits. Each field they write passes through Set, which returns the builder so that calls chain.
 * Words that no call touches stay zero.
 */
#include "tests/support/KrixCommands.h"

#include "qavren/common/Float16.h"

#include <cmath>

#include <gtest/gtest.h>

namespace qavren::test::model {

TypeTraits Traits(Type type) {
    switch (type) {
        case Type::UInt8:
            return {2, false, 1, 0, 255};
        case Type::AsymInt8:
            return {2, true, 1, -128, 127};
        case Type::Int8:
            return {0, true, 1, -128, 127};
        case Type::Int16:
            return {1, true, 2, -32768, 32767};
        // Half leaves the switch for the return below, whose 65504 is the largest finite half.
        case Type::Half:
            break;
    }
    return {3, true, 2, -65504, 65504};
}

double Quantise(double value, Type type) {
    if (type == Type::Half) {
        return static_cast<float>(Float16(static_cast<float>(value)));
    }
    const TypeTraits traits = Traits(type);
    // 2.5 gives 3 and -2.5 gives -3; 300 as UInt8 is clamped to 255. A NaN comes out as the
    // minimum, because fmax returns its other argument.
    return std::fmin(std::fmax(std::round(value), traits.minimum), traits.maximum);
}

CommandBuilder::CommandBuilder() {
    Set(F::LayerEnd, 1).Set(F::SteFunc, 1);
    Set(F::TileCntX, 1).Set(F::TileCntY, 1).Set(F::TileCntZ, 1);
}

CommandBuilder& CommandBuilder::Set(F field, uint32_t value) {
    const auto& info = krix::V1_X::Info(field);
    // EXPECT_LE records a test failure without stopping, so an oversized value still goes on to
    // Insert.
    EXPECT_LE(value, info.Max()) << krix::V1_X::Name(field);
    uint32_t& word = mWords[static_cast<uint32_t>(info.reg)];
    word = krix::V1_X::Insert(word, field, value);
    return *this;
}

uint32_t CommandBuilder::Get(F field) const {
    return krix::V1_X::Read(mWords, field);
}

CommandBuilder& CommandBuilder::Input(uint32_t address, const Shape& shape, Type type,
                                      uint32_t invalidC) {
    const TypeTraits traits = Traits(type);
    const uint32_t channels = shape.c + invalidC;
    Set(F::InputActiAddr, address);
    Set(F::DataType, traits.dataClass).Set(F::PoolTcEn, traits.isSigned ? 1 : 0);
    Set(F::InputActiNSize, shape.n).Set(F::InputActiHSize, shape.h);
    Set(F::InputActiWSize, shape.w).Set(F::InputActiCSize, channels);
    Set(F::Input1StActiCFrontInvalidSize, invalidC);
    // These pitches count elements and include the invalid channels, while the batch pitch is in
    // bytes. With h = 4, w = 4, c = 8 and invalidC = 2 in Half they are 10, 40 and 160, then 160 *
    // 2 = 320.
    Set(F::InputActiPitchCSize, channels).Set(F::InputActiPitchWSize, shape.w * channels);
    Set(F::InputActiPitchHSize, shape.h * shape.w * channels);
    Set(F::InputActi1BatchPitchSize, shape.h * shape.w * channels * traits.size);
    return Set(F::TileCntBatch, shape.n).Set(F::TileCntS, shape.n);
}

CommandBuilder& CommandBuilder::Output(uint32_t address, const Shape& shape, Type type) {
    Set(F::OutputActiAddr, address);
    Set(F::OutputActiNSize, shape.n).Set(F::OutputActiOhSize, shape.h);
    Set(F::OutputActiOwSize, shape.w).Set(F::OutputActiKSize, shape.c);
    Set(F::Output2ActiPitchOcSize, shape.c).Set(F::Output1ActiPitchOwSize, shape.w * shape.c);
    Set(F::Output0ActiPitchOhSize, shape.h * shape.w * shape.c);
    Set(F::OutputActiBatchPitchSize, shape.h * shape.w * shape.c * Traits(type).size);
    return Set(F::OTileShapeW, shape.w).Set(F::OTileShapeH, shape.h).Set(F::OTileShapeC, shape.c);
}

CommandBuilder& CommandBuilder::EweTypes(Type input, Type output) {
    Set(F::EweDataInType, Traits(input).dataClass).Set(F::EweTcInEn, Traits(input).isSigned);
    return Set(F::EweDataOutType, Traits(output).dataClass)
        .Set(F::EweTcOutEn, Traits(output).isSigned);
}

CommandBuilder& CommandBuilder::ConvTypes(Type input, Type output) {
    Set(F::ConvRquDataInType, Traits(input).dataClass)
        .Set(F::ConvRquInTcEn, Traits(input).isSigned);
    return Set(F::ConvRquDataOutType, Traits(output).dataClass)
        .Set(F::ConvRquOutTcEn, Traits(output).isSigned);
}

Multiplier Decompose(double factor) {
    int exponent;
    const double fraction = std::frexp(factor, &exponent);
    // For a positive factor the fraction is in [0.5, 1). 0.1 is 0.8 * 2^-3, so its shift is 31 + 3
    // = 34; zero gives {0, 31}.
    int64_t multiplier = std::llround(std::ldexp(fraction, 31));
    // A fraction just below 1 can round up to 2^31, which needs 32 bits. Halving it and raising
    // the exponent keeps the value and fits 31 bits.
    if (multiplier == int64_t{1} << 31) {
        multiplier /= 2;
        ++exponent;
    }
    return {multiplier, 31 - exponent};
}

}  // namespace qavren::test::model
