#pragma once

// The layer records of graph images. Every class has one row here, LayerRow<Class>: the form of
// its operand group, its arity, the attributes that it stores and how a read record becomes a
// layer. The rows of the classes with fixed operand and result lists come from the kind table and
// the classes' attribute lists; the others are written out below. A kind without a row does not
// compile.
//
// A record holds, in order: the operand group (fixed form `input_id_N`, `output_id_N`,
// `output_shape_N`; vector form `inputIds`, `outputIds`, `outputShapes`), the location group
// (`__hasLocation`, `__locationLayerIndex`, `__locationName`) and the attributes, each named
// after its member with two underscores in front.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qavren/common/ArrayRef.h"
#include "qavren/freezer/Reflection.h"
#include "qavren/qir/image/ImageRecords.h"
#include "qavren/qir/layers/Layers.h"

namespace qavren::qir::image {

enum class RecordForm : uint8_t {
    kFixed,    ///< one id slot per operand and result, as many as the class keeps
    kVector,   ///< vectors of ids and shapes
    kRefused,  ///< never written; a read one is refused
};

/// How an attribute is stored: as it is, except a pitch, which is stored as one cube.
template <typename T>
struct StoredFormOf {
    using type = T;
    static const T& To(const T& value) { return value; }
    static const T& From(const T& value) { return value; }
};

template <>
struct StoredFormOf<Pitch> {
    using type = StoredPitch;
    static StoredPitch To(const Pitch& pitch) {
        return {{pitch.width, pitch.height, pitch.channel}};
    }
    static Pitch From(const StoredPitch& stored) {
        return {stored.mPitch.width, stored.mPitch.height, stored.mPitch.channel};
    }
};

inline constexpr size_t kNotFixed = std::numeric_limits<size_t>::max();

constexpr size_t FixedOperandCount(OperandForm form) {
    switch (form) {
        case OperandForm::Unary:
            return 1;
        case OperandForm::Binary:
            return 2;
        case OperandForm::Ternary:
            return 3;
        case OperandForm::Quaternary:
            return 4;
        case OperandForm::Pentadecimal:
            return 15;
        case OperandForm::TwentyFourAry:
            return 24;
        case OperandForm::TwentySixAry:
            return 26;
        case OperandForm::None:
            return 0;
        case OperandForm::TailAllocated:
        case OperandForm::SmallVector:
        case OperandForm::Composite:
            break;
    }
    return kNotFixed;
}

constexpr size_t FixedResultCount(ResultForm form) {
    switch (form) {
        case ResultForm::SingleOutput:
            return 1;
        case ResultForm::MultipleOutput2:
            return 2;
        case ResultForm::MultipleOutput3:
            return 3;
        case ResultForm::MultipleOutput4:
            return 4;
        case ResultForm::NoOutput:
        case ResultForm::None:
            return 0;
        case ResultForm::TailAllocated:
        case ResultForm::Composite:
            break;
    }
    return kNotFixed;
}

/// The attributes of a class that a record stores: all but those its constructor derives.
template <typename Class>
constexpr auto StoredAttributesOf() {
    return std::apply(
        [](const auto&... attributes) {
            return std::tuple_cat([](const auto& attribute) {
                if constexpr (std::decay_t<decltype(attribute)>::kRole ==
                              AttributeRole::kComputed) {
                    return std::tuple<>();
                } else {
                    return std::tuple(attribute);
                }
            }(attributes)...);
        },
        Class::kAttributes);
}

/// The row of a class whose operands and results are fixed lists: its constructor takes the result
/// shapes, the operands and the attributes of the kArgument role, and the others are assigned.
template <typename Class>
struct LayerRow {
    static constexpr size_t kInputs = FixedOperandCount(Class::kOperandForm);
    static constexpr size_t kOutputs = FixedResultCount(Class::kResultForm);
    static_assert(kInputs != kNotFixed && kOutputs != kNotFixed,
                  "a class with a tail or vector list needs a row of its own");

    static constexpr RecordForm kForm = RecordForm::kFixed;
    static constexpr auto kAttributes = StoredAttributesOf<Class>();

    using InputIds = std::array<uint64_t, kInputs>;
    using OutputIds = std::array<uint64_t, kOutputs>;
    using OutputShapes = std::array<StoredShape, kOutputs>;
};

inline constexpr size_t kAnyCount = std::numeric_limits<size_t>::max();

/// The rows of the classes with vector records, which bound their counts.
template <size_t kLeastInputs, size_t kMostInputs, size_t kLeastOutputs, size_t kMostOutputs>
struct VectorRow {
    static constexpr RecordForm kForm = RecordForm::kVector;
    static constexpr size_t kMinInputs = kLeastInputs;
    static constexpr size_t kMaxInputs = kMostInputs;
    static constexpr size_t kMinOutputs = kLeastOutputs;
    static constexpr size_t kMaxOutputs = kMostOutputs;

    using InputIds = std::vector<uint64_t>;
    using OutputIds = std::vector<uint64_t>;
    using OutputShapes = std::vector<StoredShape>;
};

/// The kinds that no image holds. `kRefusal` is the reader's message.
struct RefusedRow : VectorRow<0, kAnyCount, 0, kAnyCount> {
    static constexpr RecordForm kForm = RecordForm::kRefused;
    static constexpr std::tuple<> kAttributes{};
};

template <>
struct LayerRow<IfLayer> : RefusedRow {
    static constexpr std::string_view kRefusal =
        "static IfLayer *qavren::qir::IfLayer::DeserializeImpl(const Context &, const TensorMap "
        "&, const SerializedData &) unimplemented IfLayer (de)serialization not supported";
};

template <>
struct LayerRow<WhileLayer> : RefusedRow {
    static constexpr std::string_view kRefusal =
        "static WhileLayer *qavren::qir::WhileLayer::DeserializeImpl(const Context &, const "
        "TensorMap &, const SerializedData &) unimplemented WhileLayer (de)serialization not "
        "supported";
};

template <>
struct LayerRow<CompositeLayer> : RefusedRow {
    static constexpr std::string_view kRefusal =
        "CompositeLayer deserialization does not rely on this method.";
};

template <>
struct LayerRow<ConcatLayer> : VectorRow<1, kAnyCount, 1, 1> {
    static constexpr auto kAttributes = StoredAttributesOf<ConcatLayer>();
    static ConcatLayer* Build(const Context& context, ArrayRef<Shape> shapes,
                              ArrayRef<Tensor*> operands, uint32_t axis) {
        return ConcatLayer::Create(context, shapes.front(), operands, static_cast<int32_t>(axis));
    }
};

template <>
struct LayerRow<PackLayer> : VectorRow<1, kAnyCount, 1, 1> {
    static constexpr auto kAttributes = StoredAttributesOf<PackLayer>();
    static PackLayer* Build(const Context& context, ArrayRef<Shape> shapes,
                            ArrayRef<Tensor*> operands, uint32_t axis) {
        return PackLayer::Create(context, shapes.front(), operands, static_cast<int32_t>(axis));
    }
};

/// A store keeps one offset and one pitch multiplier per operand at most.
template <>
struct LayerRow<StoreLayer> : VectorRow<1, kAnyCount, 1, 1> {
    static constexpr auto kAttributes = StoredAttributesOf<StoreLayer>();
    static bool Admits(ArrayRef<Tensor*> operands, const std::vector<NNTesseract>& offsets,
                       const std::vector<NNMultiplier>& pitchMultipliers) {
        return offsets.size() <= operands.size() && pitchMultipliers.size() <= operands.size();
    }
    static StoreLayer* Build(const Context& context, ArrayRef<Shape> shapes,
                             ArrayRef<Tensor*> operands, const std::vector<NNTesseract>& offsets,
                             const std::vector<NNMultiplier>& pitchMultipliers) {
        return StoreLayer::Create(context, shapes.front(), operands, offsets, pitchMultipliers);
    }
};

template <>
struct LayerRow<UnknownLayer> : VectorRow<0, kAnyCount, 1, 1> {
    static constexpr std::tuple<> kAttributes{};
    static UnknownLayer* Build(const Context& context, ArrayRef<Shape> shapes,
                               ArrayRef<Tensor*> operands) {
        return UnknownLayer::Create(context, shapes.front(), operands);
    }
};

template <>
struct LayerRow<SplitLayer> : VectorRow<1, 1, 1, kAnyCount> {
    static constexpr auto kAttributes = StoredAttributesOf<SplitLayer>();
    static SplitLayer* Build(const Context& context, ArrayRef<Shape> shapes,
                             ArrayRef<Tensor*> operands, uint32_t axis, bool equalSize) {
        return SplitLayer::Create(context, shapes, operands, static_cast<int32_t>(axis), equalSize);
    }
};

template <>
struct LayerRow<UnpackLayer> : VectorRow<1, 1, 1, kAnyCount> {
    static constexpr auto kAttributes = StoredAttributesOf<UnpackLayer>();
    static UnpackLayer* Build(const Context& context, ArrayRef<Shape> shapes,
                              ArrayRef<Tensor*> operands, uint32_t axis) {
        return UnpackLayer::Create(context, shapes, operands, static_cast<int32_t>(axis));
    }
};

/// The three custom kinds store the same members; the kind alone chooses the class.
inline constexpr auto kCustomAttributes = std::tuple{
    MakeAttribute("mOpName", &CustomLayerBase::mOpName, "opName"),
    MakeAttribute("mVendorName", &CustomLayerBase::mVendorName, "vendorName"),
    MakeAttribute("mTargetName", &CustomLayerBase::mTargetName, "targetName"),
    MakeAttribute("mOpData", &CustomLayerBase::mOpData, "opData"),
};

template <typename Class>
struct CustomRow : VectorRow<0, kAnyCount, 0, kAnyCount> {
    static constexpr auto kAttributes = kCustomAttributes;
    static Class* Build(const Context& context, ArrayRef<Shape> shapes, ArrayRef<Tensor*> operands,
                        const std::string& opName, const std::string& vendorName,
                        const std::string& targetName, const std::vector<uint8_t>& opData) {
        return Class::Create(context, shapes, operands, opName, vendorName, targetName, opData);
    }
};

template <>
struct LayerRow<BackendCustomLayer> : CustomRow<BackendCustomLayer> {};
template <>
struct LayerRow<CommonCustomLayer> : CustomRow<CommonCustomLayer> {};
template <>
struct LayerRow<CVCommonLayer> : CustomRow<CVCommonLayer> {};

/// The stored types of a row's attributes, in order.
template <typename Attributes>
struct StoredTuple;
template <typename... Attributes>
struct StoredTuple<std::tuple<Attributes...>> {
    using type = std::tuple<typename StoredFormOf<typename Attributes::Type>::type...>;
};

template <typename Ids>
Ids NoIds() {
    Ids ids{};
    for (uint64_t& id : ids) {
        id = kNoTensorId;
    }
    return ids;
}

/// The record of `Class`: its SerializedData.
template <typename Class>
struct LayerRecord {
    using Row = LayerRow<Class>;
    using Attributes = typename StoredTuple<std::remove_const_t<decltype(Row::kAttributes)>>::type;

    typename Row::InputIds inputIds = NoIds<typename Row::InputIds>();
    typename Row::OutputIds outputIds = NoIds<typename Row::OutputIds>();
    typename Row::OutputShapes outputShapes{};
    bool hasLocation = false;
    uint32_t locationLayerIndex = 0;
    std::string locationName;
    Attributes attributes{};
};

/// A member name made at compile time.
struct NameText {
    char text[freezer::internal::MemberName::kSize] = {};
};

consteval NameText ComposeName(std::string_view prefix, std::string_view name) {
    NameText composed;
    size_t length = 0;
    for (const char character : prefix) {
        composed.text[length++] = character;
    }
    for (const char character : name) {
        composed.text[length++] = character;
    }
    return composed;
}

consteval NameText IndexedName(std::string_view prefix, size_t index) {
    char digits[20] = {};
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + index % 10);
        index /= 10;
    } while (index != 0);
    char reversed[20] = {};
    for (size_t position = 0; position < count; ++position) {
        reversed[position] = digits[count - 1 - position];
    }
    return ComposeName(prefix, std::string_view(reversed, count));
}

template <size_t kIndex>
inline constexpr NameText kInputIdName = IndexedName("input_id_", kIndex);
template <size_t kIndex>
inline constexpr NameText kOutputIdName = IndexedName("output_id_", kIndex);
template <size_t kIndex>
inline constexpr NameText kOutputShapeName = IndexedName("output_shape_", kIndex);
template <typename Class, size_t kIndex>
inline constexpr NameText kAttributeName =
    ComposeName("__", std::get<kIndex>(LayerRow<Class>::kAttributes).name);

/// An entry of a member that a pointer to member cannot name: an element of an array or a tuple.
template <typename Access>
struct PathEntry {
    template <typename Object>
    constexpr auto& Of(Object& object) const {
        return Access::Get(object);
    }

    freezer::internal::MemberName name;
};

template <size_t kIndex>
struct InputIdAt {
    static constexpr auto& Get(auto& record) { return record.inputIds[kIndex]; }
};
template <size_t kIndex>
struct OutputIdAt {
    static constexpr auto& Get(auto& record) { return record.outputIds[kIndex]; }
};
template <size_t kIndex>
struct OutputShapeAt {
    static constexpr auto& Get(auto& record) { return record.outputShapes[kIndex]; }
};
template <size_t kIndex>
struct AttributeAt {
    static constexpr auto& Get(auto& record) { return std::get<kIndex>(record.attributes); }
};

template <typename Class, size_t... kInputIndex, size_t... kOutputIndex>
consteval auto FixedOperandEntries(std::index_sequence<kInputIndex...>,
                                   std::index_sequence<kOutputIndex...>) {
    using freezer::internal::MemberName;
    return std::tuple_cat(std::tuple(PathEntry<InputIdAt<kInputIndex>>{
                              MemberName(kInputIdName<kInputIndex>.text)}...),
                          std::tuple(PathEntry<OutputIdAt<kOutputIndex>>{
                              MemberName(kOutputIdName<kOutputIndex>.text)}...),
                          std::tuple(PathEntry<OutputShapeAt<kOutputIndex>>{
                              MemberName(kOutputShapeName<kOutputIndex>.text)}...));
}

template <typename Class, size_t... kIndex>
consteval auto AttributeEntries(std::index_sequence<kIndex...>) {
    using freezer::internal::MemberName;
    return std::tuple(
        PathEntry<AttributeAt<kIndex>>{MemberName(kAttributeName<Class, kIndex>.text)}...);
}

template <typename Class>
consteval auto RecordMembers() {
    using Record = LayerRecord<Class>;
    using Row = LayerRow<Class>;
    constexpr auto kAttributeCount = std::tuple_size_v<typename Record::Attributes>;

    const auto operands = [] {
        if constexpr (Row::kForm == RecordForm::kFixed) {
            return FixedOperandEntries<Class>(std::make_index_sequence<Row::kInputs>(),
                                              std::make_index_sequence<Row::kOutputs>());
        } else {
            return std::tuple(freezer::Member("inputIds", &Record::inputIds),
                              freezer::Member("outputIds", &Record::outputIds),
                              freezer::Member("outputShapes", &Record::outputShapes));
        }
    }();
    const auto location =
        std::tuple(freezer::Member("__hasLocation", &Record::hasLocation),
                   freezer::Member("__locationLayerIndex", &Record::locationLayerIndex),
                   freezer::Member("__locationName", &Record::locationName));
    const auto attributes = AttributeEntries<Class>(std::make_index_sequence<kAttributeCount>());
    return std::apply([](const auto&... entries) { return freezer::Members(entries...); },
                      std::tuple_cat(operands, location, attributes));
}

}  // namespace qavren::qir::image

template <typename Class>
struct freezer::Reflection<qavren::qir::image::LayerRecord<Class>> {
    static constexpr auto kMembers = qavren::qir::image::RecordMembers<Class>();
};
