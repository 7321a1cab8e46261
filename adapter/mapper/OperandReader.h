#pragma once

// The one door through which mapping routines read an operation's operands.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qavren/adapter/Model.h"
#include "qavren/common/ArrayRef.h"
#include "qavren/common/Expected.h"
#include "qavren/common/SmallVector.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/Tensor.h"

namespace qavren::adapter {

/// The verdict of a mapping routine.
enum class MapResult : uint8_t {
    kMapped = 0,        ///< Layers made and outputs bound.
    kNotSupported = 1,  ///< Nothing usable made; a support query puts an unknown layer there.
    kInvalid = 2,       ///< The operation is malformed; the translation fails.
};

/// Operand indexes of an operation's inputs or outputs.
using Indexes = ArrayRef<uint32_t>;

template <typename T>
using MapExpected = Expected<T, MapResult>;

/// Integers read from a constant operand.
using IntList = SmallVector<int32_t, 8>;

class ModelMapper;

/// Reads the inputs of one operation at positions the routine names. Every read checks what the
/// caller's model may get wrong, writes the reason and gives the verdict instead of a value:
/// kNotSupported for a position past the inputs, a scalar without a value, an operand without a
/// tensor or a non-constant where a constant is needed; kInvalid for a value shorter than what
/// is read, an extent past the operand's rank, an axis out of range or a reference to no graph.
/// Operand indexes themselves were checked before mapping began.
class OperandReader {
public:
    OperandReader(const ModelMapper& mapper, Indexes inputs) : mMapper(&mapper), mInputs(inputs) {}

    size_t size() const { return mInputs.size(); }
    Indexes GetIndexes() const { return mInputs; }

    /// The record of input `k`.
    MapExpected<const OperandInfo*> Info(size_t k) const;

    /// Lifetime 3 or 4; false for a position past the inputs.
    bool IsConstant(size_t k) const;
    /// Lifetime 5; false for a position past the inputs.
    bool IsAbsent(size_t k) const;

    MapExpected<int32_t> Int(size_t k) const;
    /// One byte, not zero.
    MapExpected<bool> Bool(size_t k) const;
    /// A 32-bit float, or a half widened to one when `isHalf`.
    MapExpected<float> Float(size_t k, bool isHalf = false) const;
    /// A float parameter, read as a half when in[0] is a tensor of halves.
    MapExpected<float> FloatLikeInput(size_t k) const;
    /// The first `count` 32-bit integers of the value.
    MapExpected<IntList> Ints(size_t k, size_t count) const;
    /// The first `count` bytes of the value.
    MapExpected<const uint8_t*> Bytes(size_t k, size_t count) const;

    /// An integer axis of an operand of rank `rank`, in [-rank, rank).
    MapExpected<int32_t> Axis(size_t k, size_t rank) const;
    /// Extent `axis` of the operand's record (0 when unknown).
    MapExpected<uint32_t> Extent(size_t k, size_t axis) const;

    MapExpected<qir::Tensor*> Tensor(size_t k) const;
    /// The tensor of a constant operand.
    MapExpected<qir::Constant*> Constant(size_t k) const;
    /// The QIR graph of a subgraph operand.
    MapExpected<qir::Graph*> Graph(size_t k) const;

private:
    /// The value of a scalar or tensor of at least `bytes` bytes.
    MapExpected<const uint8_t*> Value(size_t k, size_t bytes) const;
    MapResult Refuse(MapResult verdict, size_t k, std::string_view reason) const;

    const ModelMapper* mMapper;
    Indexes mInputs;
};

/// Declares `declaration` from the value of a read, or returns the read's verdict.
#define QAVREN_MAP_TRY(declaration, read) QAVREN_MAP_TRY_IMPL(declaration, read, __LINE__)
#define QAVREN_MAP_TRY_IMPL(declaration, read, line) QAVREN_MAP_TRY_IMPL2(declaration, read, line)
#define QAVREN_MAP_TRY_IMPL2(declaration, read, line) \
    auto mapRead##line = (read);                      \
    if (!mapRead##line) {                             \
        return mapRead##line.error();                 \
    }                                                 \
    declaration = *std::move(mapRead##line)

}  // namespace qavren::adapter
