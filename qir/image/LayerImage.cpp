// One generic writer and one generic reader of layer records, driven by the rows of
// LayerRecords.h.

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/MemoryStreamBuf.h"
#include "qavren/freezer/BinFormatter.h"
#include "qavren/freezer/Freezer.h"
#include "qavren/freezer/Heater.h"
#include "qavren/qir/Layer.h"
#include "qavren/qir/image/LayerRecords.h"
#include "qavren/qir/layers/Layers.h"
#include "qir/image/ImageStreams.h"

namespace qavren::qir {
namespace image {
namespace {

using Writer = freezer::Freezer<freezer::formatter::BinFormatter>;
using Reader = freezer::Heater<freezer::formatter::BinFormatter, false, Context>;

// The number of attributes in a class's row. The helpers below expand an index sequence of this
// length, so one index picks the same attribute from the row, from the record and from the tuple
// of values.
template <typename Class>
inline constexpr size_t kAttributeCount =
    std::tuple_size_v<std::decay_t<decltype(LayerRow<Class>::kAttributes)>>;

/// The operands in the order that a new layer takes them: a binary layer with an operand order
/// names its first input first, as cloning does.
template <typename Class>
std::vector<const Tensor*> OperandsInOrder(const Class& layer) {
    // The test is for the accessor and not for a list of kinds: a class with GetInput2 gives
    // exactly its two inputs, and any other class gives its operands as they are stored.
    if constexpr (requires { layer.GetInput2(); }) {
        return {layer.GetInput1(), layer.GetInput2()};
    } else {
        std::vector<const Tensor*> operands;
        for (const Use& use : layer.GetOperands()) {
            operands.push_back(use.GetDefTensor());
        }
        return operands;
    }
}

// A null operand still takes up its slot, as kNoTensorId, so the operands after it keep their
// positions.
uint64_t IdOf(const Tensor* tensor) {
    return tensor == nullptr ? kNoTensorId : tensor->GetId();
}

// Ids, not pointers, tie the records together: inputs are named by the id of the tensor that
// defines them, and results by the id that ReadLayer gives back to them. Shapes are stored for
// results only, since operands bring theirs with them.
template <typename Class>
void FillOperandGroup(const Class& layer, LayerRecord<Class>& record) {
    const std::vector<const Tensor*> operands = OperandsInOrder(layer);
    const std::span<const OpResult> results = layer.GetResults();
    // Fixed records have arrays whose lengths come from the type, so they are filled by index and
    // the layer must have at least that many operands and results. The other forms grow vectors to
    // the layer's actual counts.
    if constexpr (LayerRow<Class>::kForm == RecordForm::kFixed) {
        for (size_t index = 0; index < record.inputIds.size(); ++index) {
            record.inputIds[index] = IdOf(operands[index]);
        }
        for (size_t index = 0; index < record.outputIds.size(); ++index) {
            record.outputIds[index] = results[index].GetId();
            record.outputShapes[index] = StoredShape::From(results[index].GetShape());
        }
    } else {
        for (const Tensor* operand : operands) {
            record.inputIds.push_back(IdOf(operand));
        }
        for (const OpResult& result : results) {
            record.outputIds.push_back(result.GetId());
            record.outputShapes.push_back(StoredShape::From(result.GetShape()));
        }
    }
}

template <typename Class>
void FillLocation(const Class& layer, LayerRecord<Class>& record) {
    // A layer without a location leaves the three fields as the record initialises them, and
    // ReadLayer looks at the flag before it uses the other two.
    if (const Location* location = layer.GetLocation()) {
        record.hasLocation = true;
        record.locationLayerIndex = location->GetLayerIndex();
        record.locationName = std::string(location->GetName().GetText());
    }
}

// Goes through the row's member pointers: for each index, the layer's member is turned into its
// stored form and put at the same index of the record. The order of the row is thus the order in
// the image, and rearranging it changes the format.
template <typename Class>
void FillAttributes(const Class& layer, LayerRecord<Class>& record) {
    [&]<size_t... kIndex>(std::index_sequence<kIndex...>) {
        ((std::get<kIndex>(record.attributes) = StoredFormOf<typename std::tuple_element_t<
              kIndex, std::decay_t<decltype(LayerRow<Class>::kAttributes)>>::Type>::
              To(layer.*std::get<kIndex>(LayerRow<Class>::kAttributes).member)),
         ...);
    }
    (std::make_index_sequence<kAttributeCount<Class>>());
}

/// The frame: the length, the kind and the record.
template <typename Class>
bool WriteRecord(const Class& layer, std::ostream& out) {
    LayerRecord<Class> record;
    FillOperandGroup(layer, record);
    FillLocation(layer, record);
    FillAttributes(layer, record);

    // The length covers the kind and the record but not itself: with the 2-byte kind and a record
    // of 40 bytes it is 42. It is patched even when Freeze fails, and the failure is passed on in
    // the returned value.
    LengthPlaceholder length(out);
    WriteWord(out, static_cast<uint16_t>(Class::kKind));
    Writer writer(out);
    const bool written = writer.Freeze(&record);
    length.Patch();
    return written;
}

template <typename Class>
bool WriteLayer(const Class& layer, std::ostream& out) {
    if constexpr (std::is_same_v<Class, CompositeLayer>) {
        // A composite writes no frame of its own, only those of its sub-layers one after another,
        // and nested composites do the same through Serialize. The reader thus sees a flat run of
        // layers, which Graph groups again from the composition block.
        for (const Layer& subLayer : layer.GetSubLayers()) {
            if (!subLayer.Serialize(out)) {
                return false;
            }
        }
        return true;
    } else if constexpr (LayerRow<Class>::kForm == RecordForm::kRefused) {
        QAVREN_LOG(ERROR) << layer.GetName() << " cannot be serialized currently";
        return false;
    } else {
        return WriteRecord(layer, out);
    }
}

/// The layer-side values of the record's attributes.
template <typename Class, typename Record>
auto AttributeValues(const Record& record) {
    return [&]<size_t... kIndex>(std::index_sequence<kIndex...>) {
        return std::tuple(StoredFormOf<typename std::tuple_element_t<
                              kIndex, std::decay_t<decltype(LayerRow<Class>::kAttributes)>>::Type>::
                              From(std::get<kIndex>(record.attributes))...);
    }
    (std::make_index_sequence<kAttributeCount<Class>>());
}

/// The values of the kArgument attributes, which the constructor takes after the operands.
template <typename Class, typename Values>
auto ArgumentValues(const Values& values) {
    return [&]<size_t... kIndex>(std::index_sequence<kIndex...>) {
        // Each index gives a tuple of one value or of none, and tuple_cat closes the gaps. Roles
        // of argument, assigned, argument with the values 7, 8, 9 give the tuple of 7 and 9.
        return std::tuple_cat([&]() {
            using Attribute =
                std::tuple_element_t<kIndex, std::decay_t<decltype(LayerRow<Class>::kAttributes)>>;
            if constexpr (Attribute::kRole == AttributeRole::kArgument) {
                return std::tuple(std::get<kIndex>(values));
            } else {
                return std::tuple<>();
            }
        }()...);
    }
    (std::make_index_sequence<kAttributeCount<Class>>());
}

// The counterpart of ArgumentValues: sets the members that the constructor does not take, so it
// has to run after construction. Attributes of other roles are passed over.
template <typename Class, typename Values>
void AssignAttributes(Class& layer, const Values& values) {
    [&]<size_t... kIndex>(std::index_sequence<kIndex...>) {
        (
            [&]() {
                constexpr auto& attribute = std::get<kIndex>(LayerRow<Class>::kAttributes);
                if constexpr (std::decay_t<decltype(attribute)>::kRole ==
                              AttributeRole::kAssigned) {
                    layer.*attribute.member = std::get<kIndex>(values);
                }
            }(),
            ...);
    }
    (std::make_index_sequence<kAttributeCount<Class>>());
}

/// The constructor's leading arguments: the result shapes as the class takes them.
template <typename Class>
auto ShapeArguments(const std::vector<Shape>& shapes) {
    // The tuples refer to the caller's shapes instead of owning them, so the vector must outlive
    // the constructor call. A single-output class needs at least one shape here.
    if constexpr (Class::kResultForm == ResultForm::SingleOutput) {
        return std::tuple<const Shape&>(shapes.front());
    } else if constexpr (LayerRow<Class>::kOutputs == 0) {
        return std::tuple<>();
    } else {
        return std::tuple<ArrayRef<Shape>>(shapes);
    }
}

/// The operands as the constructor takes them: one by one, or as one array past four.
template <typename Class>
auto OperandArguments(const std::vector<Tensor*>& operands) {
    constexpr size_t kCount = LayerRow<Class>::kInputs;
    return [&]<size_t... kIndex>(std::index_sequence<kIndex...>) {
        if constexpr (kCount > 4) {
            return std::tuple(std::array<Tensor*, kCount>{operands[kIndex]...});
        } else {
            // The comma expression merely repeats the element type once per index. Two inputs give
            // a tuple of two references into `operands`, while five inputs take the branch above
            // and give one array of five pointers.
            return std::tuple<decltype(kIndex, operands[0])...>(operands[kIndex]...);
        }
    }
    (std::make_index_sequence<kCount>());
}

// Expects operands and shapes that ReadLayer has already checked, for it indexes them without
// looking at their counts.
template <typename Class>
Class* BuildLayer(const Context& context, const std::vector<Shape>& shapes,
                  const std::vector<Tensor*>& operands, const LayerRecord<Class>& record) {
    using Row = LayerRow<Class>;
    const auto values = AttributeValues<Class>(record);
    if constexpr (Row::kForm == RecordForm::kFixed) {
        // The layer is constructed in memory from the context's allocator. The concatenated tuple
        // fixes the constructor's parameter order: shapes, then operands, then argument
        // attributes, each in row order.
        Class* const layer = std::apply(
            [&](auto&&... arguments) {
                return new (context.GetAllocator().allocImpl(sizeof(Class))) Class(arguments...);
            },
            std::tuple_cat(ShapeArguments<Class>(shapes), OperandArguments<Class>(operands),
                           ArgumentValues<Class>(values)));
        AssignAttributes(*layer, values);
        return layer;
    } else {
        // Rows of the other forms build the layer themselves. Their Build gets all attribute
        // values, assigned ones included, because AssignAttributes does not run on this path.
        return std::apply(
            [&](const auto&... arguments) {
                return Row::Build(context, shapes, operands, arguments...);
            },
            values);
    }
}

template <typename Row, typename Values>
bool RowAdmits(const std::vector<Tensor*>& operands, const Values& values) {
    // Admits is optional: a row without it takes any operands that pass the other checks. Where it
    // exists, it sees the operands and all attribute values before the layer is built.
    if constexpr (requires { &Row::Admits; }) {
        return std::apply(
            [&](const auto&... arguments) { return Row::Admits(operands, arguments...); }, values);
    } else {
        return true;
    }
}

/// The operand slots that a kind's constructor takes as constants.
bool IsConstantSlot(Layer::Kind kind, size_t slot) {
    // ReadLayer refuses a record with any other tensor in such a slot before the constructor runs.
    // A kind whose constructor begins to require a constant needs its slot added here.
    switch (kind) {
        case Layer::Kind::MirrorPadLayer:
        case Layer::Kind::ReduceAnyLayer:
        case Layer::Kind::ReduceMaxLayer:
        case Layer::Kind::ReduceMinLayer:
        case Layer::Kind::MeanLayer:
        case Layer::Kind::SumLayer:
            return slot == 1;
        case Layer::Kind::InstanceNormLayer:
        case Layer::Kind::LayerNormLayer:
            return slot == 1 || slot == 2;
        default:
            return false;
    }
}

/// Whether the extents that a kind's constructor looks up are there: a grouped convolution reads
/// the channels of its input and filter, the resize kinds the height and width of their input and
/// result.
bool HasIndexedExtents(Layer::Kind kind, const std::vector<Tensor*>& operands,
                       const std::vector<Shape>& shapes) {
    // Indexes the operands and the result shapes directly, so it may only be called once their
    // counts are known to fit the kind.
    switch (kind) {
        case Layer::Kind::GroupConv2DLayer:
            return operands[0]->GetShape().GetDimensions().Has(Dimensions::C) &&
                   operands[1]->GetShape().GetDimensions().Has(Dimensions::C);
        case Layer::Kind::CropAndResizeLayer:
        case Layer::Kind::ResizeLayer:
            return operands[0]->GetShape().GetDimensions().Has(Dimensions::W) &&
                   shapes.front().GetDimensions().Has(Dimensions::W);
        default:
            return true;
    }
}

bool FitsCount(size_t count, size_t least, size_t most) {
    return count >= least && count <= most;
}

template <typename Class>
bool FitsCounts(const LayerRecord<Class>& record) {
    using Row = LayerRow<Class>;
    // A fixed record's counts are part of its type, so the image cannot alter them. The vectors of
    // the other forms come with counts from the image and are held to the row's inclusive limits,
    // with one id for each result shape.
    if constexpr (Row::kForm == RecordForm::kFixed) {
        return true;
    } else {
        return record.outputIds.size() == record.outputShapes.size() &&
               FitsCount(record.inputIds.size(), Row::kMinInputs, Row::kMaxInputs) &&
               FitsCount(record.outputShapes.size(), Row::kMinOutputs, Row::kMaxOutputs);
    }
}

Layer* Refuse(Layer::Kind kind, std::string_view reason) {
    QAVREN_LOG(ERROR) << "Fail to deserialize " << LayerKindId::GetKindName(kind) << ": " << reason;
    return nullptr;
}

// Reads one record after its kind word. The checks run from the record's form to its contents, and
// nothing is constructed until all of them have passed; a failure is logged and gives null.
template <typename Class>
Layer* ReadLayer(const Context& context, TensorMap& tensors, ArrayRef<uint8_t> bytes,
                 StoredImageKey key) {
    using Row = LayerRow<Class>;
    constexpr Layer::Kind kKind = Class::kKind;

    util::MemoryStreamBuf buffer(bytes.data(), bytes.size());
    std::istream in(&buffer);
    LayerRecord<Class> record;
    Reader reader(in, bytes.data(), context);
    if (!reader.Heat(&record)) {
        return Refuse(kKind, "the record ends early");
    }
    // The record of a refused kind is still read first, so a truncated one is reported as ending
    // early and a complete one with the row's own reason.
    if constexpr (Row::kForm == RecordForm::kRefused) {
        QAVREN_LOG(ERROR) << Row::kRefusal;
        return nullptr;
    } else {
        if (!FitsCounts(record)) {
            return Refuse(kKind, "its operand and result counts do not fit the kind");
        }

        std::vector<Tensor*> operands;
        for (size_t slot = 0; slot < record.inputIds.size(); ++slot) {
            // The map holds the tensor block and the results of the layers read so far. An operand
            // that names a later layer's result, or this layer's own, is therefore refused unless
            // an earlier tensor bears the same id.
            const auto found = tensors.find(record.inputIds[slot]);
            if (found == tensors.end()) {
                return Refuse(kKind, "an operand names no tensor");
            }
            if (IsConstantSlot(kKind, slot) && !isa<Constant>(found->second)) {
                return Refuse(kKind, "an operand that must be a constant is none");
            }
            operands.push_back(found->second);
        }

        std::vector<Shape> shapes;
        for (const StoredShape& shape : record.outputShapes) {
            shapes.push_back(shape.ToShape());
        }
        if (!HasIndexedExtents(kKind, operands, shapes) ||
            !RowAdmits<Row>(operands, AttributeValues<Class>(record))) {
            return Refuse(kKind, "its operands do not fit the kind");
        }

        Class* const layer = BuildLayer(context, shapes, operands, record);
        if (record.hasLocation) {
            layer->SetLocation(
                Location::Create(context, record.locationLayerIndex, record.locationName));
        }
        const std::span<OpResult> results = layer->GetResults();
        for (size_t index = 0; index < results.size(); ++index) {
            // The stored id takes the place of the one from construction, because later layer
            // records and the composition block refer to it. The assignment replaces an earlier
            // entry with the same id, so the layers that follow read this result.
            results[index].RestoreId(record.outputIds[index], key);
            tensors[record.outputIds[index]] = &results[index];
        }
        return layer;
    }
}

using LayerReader = Layer* (*)(const Context&, TensorMap&, ArrayRef<uint8_t>, StoredImageKey);

// Indexed by the kind number of the record, but filled in the order of the rows in LayerKinds.def,
// whose number argument is not used here. The assertion below compares only the lengths, so the
// rows must stay in the order of the kind values.
constexpr LayerReader kLayerReaders[] = {
#define QAVREN_LAYER(number, Class, ...) &ReadLayer<Class>,
#include "qavren/qir/LayerKinds.def"
#undef QAVREN_LAYER
};
static_assert(std::size(kLayerReaders) == Layer::kKindCount);

}  // namespace
}  // namespace image

// The generic lambda receives the layer as its concrete class, which selects the row and the
// branch of WriteLayer at compile time.
bool Layer::Serialize(std::ostream& out) const {
    return dispatch(*this, [&](const auto& layer) { return image::WriteLayer(layer, out); });
}

Layer* Layer::Deserialize(const Context& context, TensorMap& tensors, ArrayRef<uint8_t> record) {
    image::ImageCursor cursor(record);
    const std::optional<uint16_t> kind = cursor.Word<uint16_t>();
    if (!kind) {
        QAVREN_LOG(ERROR) << "Fail to deserialize a layer: its record ends early";
        return nullptr;
    }
    // The number comes from the image and indexes the reader table, so it is bounded before use.
    if (*kind >= kKindCount) {
        QAVREN_LOG(ERROR) << "Fail to deserialize a layer of unknown kind " << *kind;
        return nullptr;
    }
    // The kind word was read successfully, so the record has at least two bytes and the
    // subtraction cannot wrap.
    const ArrayRef<uint8_t> rest(record.data() + sizeof(uint16_t),
                                 record.size() - sizeof(uint16_t));
    return image::kLayerReaders[*kind](context, tensors, rest, StoredImageKey());
}

}  // namespace qavren::qir
