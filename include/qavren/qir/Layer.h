#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qavren/common/IntrusiveList.h"
#include "qavren/qir/Casting.h"
#include "qavren/qir/Context.h"
#include "qavren/qir/Metadata.h"
#include "qavren/qir/Shape.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/Use.h"

namespace qavren::qir {

class Layer;
class LayerList;
class Visitor;
struct InvShapeDerivation;

/// The tensors of a graph image being read, by their stored ids.
using TensorMap = std::unordered_map<uint64_t, Tensor*>;

#define QAVREN_LAYER(number, Class, ...) class Class;
#define QAVREN_LAYER_FAMILY(Family, Parent) class Family;
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER

/// The parameter types of layer constructors. A constant operand is still taken as an Operand,
/// so that a pass may put any tensor in its slot; creators pass constants there.
using Operand = Tensor*;
using ConstOperand = Constant*;

/// One `Dimensions` per operand or result of a layer, in order.
using DimensionsList = SmallVector<Dimensions, 4>;

/// How a class keeps its operand uses.
enum class OperandForm : uint8_t {
    Unary,  ///< FixedOperandList 1, inside the layer; likewise up to TwentySixAry
    Binary,
    Ternary,
    Quaternary,
    Pentadecimal,
    TwentyFourAry,
    TwentySixAry,
    TailAllocated,  ///< a count and the uses behind the layer, in its arena block
    SmallVector,    ///< a small vector of eight inline uses, in the family base
    None,
    Composite,  ///< those of the first sub-layer
};

/// How a class keeps its results.
enum class ResultForm : uint8_t {
    SingleOutput,
    MultipleOutput2,
    MultipleOutput3,
    MultipleOutput4,
    TailAllocated,  ///< a count and the results behind the layer, in its arena block
    NoOutput,
    None,
    Composite,  ///< those of the last sub-layer
};

/// The families of the visitor: each kind's family base, and each base's own family.
enum class LayerFamily : uint8_t {
    Layer,
#define QAVREN_LAYER(...)
#define QAVREN_LAYER_FAMILY(Family, Parent) Family,
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER
};

/// One operation. Layers have no virtual functions: the kind selects the class, and every
/// per-kind operation goes through `dispatch` (LayerDispatch.h). Layers live in a context's arena;
/// a list owns the layers in it and destroys one when it is erased.
class Layer : public ilist_node<Layer>, public MetadataTrait<Layer> {
public:
    enum class Kind : uint16_t {
#define QAVREN_LAYER(number, Class, ...) Class = number,
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER
    };

    static constexpr size_t kKindCount = 133;

    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    Kind GetKind() const {
        return mKind;
    }

    /// The kind's class name, such as "Conv2DLayer".
    std::string_view GetName() const;

    /// The operand slots in order. A composite's are those of its first sub-layer.
    std::span<Use> GetOperands();
    std::span<const Use> GetOperands() const;
    size_t GetNumOperands() const {
        return GetOperands().size();
    }

    /// The definition of slot `index`, which must lie below the operand count.
    Tensor* GetOperand(size_t index) const;

    /// Moves slot `index` to `tensor`'s use list.
    void SetOperand(size_t index, Tensor* tensor);

    /// A composite's results are those of its last sub-layer.
    std::span<OpResult> GetResults();
    std::span<const OpResult> GetResults() const;
    size_t GetNumResults() const {
        return GetResults().size();
    }

    /// Result `index`, which must lie below the result count.
    OpResult* GetResult(size_t index);
    const OpResult* GetResult(size_t index) const;

    bool HasResult() const {
        return !GetResults().empty();
    }
    bool HasSingleResult() const {
        return GetResults().size() == 1;
    }

    /// Some use of some result of this layer has `other` as its user.
    bool IsUsedBy(const Layer& other) const;

    /// The definitions of the slots, one per slot.
    std::vector<Tensor*> GetInputTensors() const;

    /// Copies of the result shapes.
    std::vector<Shape> GetOutputShapes() const;

    /// Some result has a dynamic extent; always for the kinds whose result sizes depend on data.
    bool HasDynamicShape() const;

    /// The layer is in the sub-list of a composite layer.
    bool IsInComposite() const;

    /// The list that holds the layer: its graph's list or a composite's sub-list; null for none.
    LayerList* GetParent() const {
        return mParent;
    }

    const Location* GetLocation() const {
        return mLocation;
    }
    void SetLocation(const Location* location) {
        mLocation = location;
    }

    /// The name of the source operation, empty when the layer has no location.
    std::string_view GetSourceName() const;

    /// Whether the operands and results fit the layer's kind. A failed condition writes a WARNING
    /// record, and a failure closes with an ERROR record that names the layer. Never changes it.
    bool Verify() const;

    /// Calls the visitor's operation of the layer's kind; nothing for a kind outside the table.
    void Accept(Visitor& visitor) const;

    /// A new layer of the same class in `context`, over the same operand tensors, with copies of
    /// the result shapes and attributes and the same location; in no list, without metadata, and
    /// with results that have no users. Fatal for the kinds that cannot be cloned.
    Layer* Clone(const Context& context) const;

    /// The dimensions of the results, one entry per result in order, derived from `operands`: one
    /// entry per operand, empty for an operand without a data type. Nothing when the derivation
    /// fails, after one ERROR record. Never changes the layer.
    std::optional<DimensionsList> DeriveShape(ArrayRef<Dimensions> operands) const;

    /// Derives from the operands' dimensions and writes the derived dimensions into the results;
    /// data types and quantisation stay. False, with nothing changed, when the derivation fails.
    static bool DeriveOutputShapes(Layer& layer);

    /// The region of each operand that computing the region of result 0 given by entry 0 of
    /// `sizes` and `offsets` reads (qavren/qir/inverse/InverseShape.h). Nothing, after one ERROR
    /// record, for a kind that cannot tell, or for an output region without an entry 0 of the
    /// rank of result 0. Never changes the layer.
    std::optional<InvShapeDerivation> InvDeriveShape(const DimensionsList& sizes,
                                                     const DimensionsList& offsets) const;

    /// The attribute lines of the layer's node in the Graphviz dump, one per attribute of its
    /// class: "name: value<BR ALIGN=\"LEFT\"/>". Empty for a class without attributes.
    std::string Visualize() const;
    /// Visualize's lines written to `out`, for a caller that writes many layers through one stream.
    void Visualize(std::ostream& out) const;
    /// Appends bytes that stand for the attributes that Visualize shows, for the keys of memos:
    /// layers of one kind whose attributes are equal append the same bytes, and any whose
    /// attributes differ append other bytes. Not text, and kept by no file.
    void AppendAttributeKey(std::string& key) const;

    /// Appends the layer's records to a graph image: one record, or for a composite those of its
    /// sub-layers in order. False, with an ERROR record, for an If or While layer, which images
    /// cannot hold; what was appended is then of no use. The stream must be able to seek back.
    bool Serialize(std::ostream& out) const;

    /// A new layer in the context's arena from one layer record, the bytes from its kind on, over
    /// the tensors of `tensors`; its results are entered there under their stored ids. Null,
    /// after an ERROR record, for a damaged record, an unknown id, or a kind that images do not
    /// hold.
    static Layer* Deserialize(const Context& context, TensorMap& tensors, ArrayRef<uint8_t> record);

    /// Unlinks the layer's operand uses, and a control-flow layer's graph references, from the
    /// lists of the tensors and graphs that they read. Destruction does this too; doing it first
    /// for every layer of a list lets the list destroy them in any order.
    void DropReferences();

    /// Drops the references and runs the class's destructor, which destroys the results: their
    /// users must be gone or redirected. The storage stays in the arena.
    static void Destroy(Layer* layer);

protected:
    explicit Layer(Kind kind) : mKind(kind) {}
    ~Layer() = default;

    /// For the operand-order swap of binary element-wise layers, which keeps its whole state in
    /// the base that both kinds share.
    void ChangeKind(Kind kind) {
        mKind = kind;
    }

    /// The first byte behind an object of the class, where its tail list lies.
    template <typename Class>
    static std::byte* TailOf(const Class* layer) {
        return reinterpret_cast<std::byte*>(const_cast<Class*>(layer)) + sizeof(Class);
    }

private:
    friend class MetadataTrait<Layer>;
    friend class LayerListTraits;

    LayerList* mParent = nullptr;
    const Location* mLocation = nullptr;
    std::unique_ptr<MetadataList> mMetadata;
    Kind mKind;
};

/// Destroys a layer that no list holds.
struct LayerDeleter {
    void operator()(Layer* layer) const { Layer::Destroy(layer); }
};

using LayerPtr = std::unique_ptr<Layer, LayerDeleter>;

/// The first sub-layer of a composite layer, else the layer itself.
Layer* GetFirstLayer(Layer* layer);
const Layer* GetFirstLayer(const Layer* layer);

std::ostream& operator<<(std::ostream& out, Layer::Kind kind);

/// The flags of each kind, kLayerAttrTable[kind].
struct LayerAttr {
    static constexpr uint32_t kGraphBoundary = 1;       ///< UpdateInput and Output
    static constexpr uint32_t kDataDependentShape = 2;  ///< results sized by the data
    static constexpr uint32_t kCommutative = 4;         ///< the two inputs may be exchanged
    static constexpr uint32_t kSynchronization = 8;     ///< Wait and Wake

    static constexpr std::array<uint32_t, Layer::kKindCount> kLayerAttrTable = {
#define QAVREN_LAYER(number, Class, Family, Operands, Results, Attributes) Attributes,
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER
    };

    static constexpr bool Has(Layer::Kind kind, uint32_t bits) {
        return (kLayerAttrTable[static_cast<size_t>(kind)] & bits) == bits;
    }
};

struct LayerKindId {
    /// The kind's class name; empty for a kind outside the table.
    static std::string_view GetKindName(Layer::Kind kind);
};

/// The class of each kind.
template <Layer::Kind kKind>
struct LayerClassOf;

#define QAVREN_LAYER(number, Class, ...)      \
    template <>                               \
    struct LayerClassOf<Layer::Kind::Class> { \
        using type = Class;                   \
    };
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER

namespace detail {

struct KindEntry {
    Layer::Kind kind;
    LayerFamily family;
};

inline constexpr KindEntry kKindEntries[] = {
#define QAVREN_LAYER(number, Class, Family, ...) {Layer::Kind::Class, LayerFamily::Family},
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER
};

inline constexpr LayerFamily kFamilyParents[] = {
    LayerFamily::Layer,
#define QAVREN_LAYER(...)
#define QAVREN_LAYER_FAMILY(Family, Parent) LayerFamily::Parent,
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER
};

constexpr bool AreKindsInOrder() {
    for (size_t index = 0; index < std::size(kKindEntries); ++index) {
        if (static_cast<size_t>(kKindEntries[index].kind) != index) {
            return false;
        }
    }
    return std::size(kKindEntries) == Layer::kKindCount;
}

static_assert(AreKindsInOrder(), "the kind table lists every kind once, by its number");

}  // namespace detail

/// Whether a kind belongs to a family, directly or through the family's parents.
constexpr bool IsKindInFamily(Layer::Kind kind, LayerFamily family) {
    const auto index = static_cast<size_t>(kind);
    if (index >= Layer::kKindCount) {
        return false;
    }
    for (LayerFamily member = detail::kKindEntries[index].family; member != LayerFamily::Layer;
         member = detail::kFamilyParents[static_cast<size_t>(member)]) {
        if (member == family) {
            return true;
        }
    }
    return family == LayerFamily::Layer;
}

}  // namespace qavren::qir
