// The graph image: the version, the tensor block, the layer block and the composition block.

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qavren/common/Logging.h"
#include "qavren/common/MemoryStreamBuf.h"
#include "qavren/freezer/BinFormatter.h"
#include "qavren/freezer/Heater.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/image/ImageRecords.h"
#include "qavren/qir/layers/Layers.h"
#include "qir/image/ImageStreams.h"

namespace qavren::qir {
namespace image {
namespace {

/// The most sub-layers that the composition map can count.
constexpr size_t kMostSubLayers = 255;

/// Composites by the id of their first leaf's first result, with their leaf counts, in list order.
using Composition = std::vector<std::pair<uint64_t, uint8_t>>;

/// The layers of a composite as the layer block holds them: nested composites flattened.
size_t CountLeaves(const CompositeLayer& composite) {
    size_t count = 0;
    for (const Layer& layer : composite.GetSubLayers()) {
        const auto* nested = dyn_cast<CompositeLayer>(&layer);
        // A nested composite adds its leaves and nothing for itself: one plain layer beside a
        // nested pair counts 1 + 2 = 3. An empty composite counts 0.
        count += nested != nullptr ? CountLeaves(*nested) : 1;
    }
    return count;
}

// Descends through the front sub-layer of each composite until it meets a layer that is no
// composite; a plain layer is its own first leaf. An empty composite on that path gives null,
// which CanWrite turns into a refusal, so that Serialize can dereference the result.
const Layer* FirstLeaf(const Layer& layer) {
    const Layer* leaf = &layer;
    while (const auto* composite = dyn_cast<CompositeLayer>(leaf)) {
        if (composite->GetSubLayers().empty()) {
            return nullptr;
        }
        leaf = &composite->GetSubLayers().front();
    }
    return leaf;
}

/// Whether the image can hold every layer of the list; an ERROR record names the first that it
/// cannot.
bool CanWrite(const LayerList& layers) {
    for (const Layer& layer : layers) {
        if (isa<IfLayer>(layer) || isa<WhileLayer>(layer)) {
            QAVREN_LOG(ERROR) << layer.GetName() << " cannot be serialized currently";
            return false;
        }
        const auto* composite = dyn_cast<CompositeLayer>(&layer);
        if (composite == nullptr) {
            continue;
        }
        const Layer* leaf = FirstLeaf(*composite);
        const size_t count = CountLeaves(*composite);
        // The composition map finds a composite by the id of its first leaf's first result and
        // keeps the count in one byte. Without a leaf, or with a leaf that has no result, there is
        // no key, and a count of 256 would wrap to 0.
        if (leaf == nullptr || !leaf->HasResult() || count > kMostSubLayers) {
            QAVREN_LOG(ERROR) << "A composite of " << count
                              << " layers cannot be serialized: an image keeps composites of 1 to "
                              << kMostSubLayers << " layers whose first layer has a result";
            return false;
        }
        // The recursion reaches control flow and empty composites further down. A composite of one
        // plain layer followed by an empty composite passes the check above with a count of 1 and
        // is refused here.
        if (!CanWrite(composite->GetSubLayers())) {
            return false;
        }
    }
    return true;
}

/// The operand slots whose constant bytes shape derivation reads: axes, paddings, permutations,
/// begins, sizes, strides, block sizes and k.
bool IsShapeParameter(Layer::Kind kind, size_t slot) {
    // Slots are positions in GetOperands, counted from 0. A kind that falls to the default marks
    // no constant, so when an image is written without constant data its constants lose their
    // bytes unless a listed kind also reads them.
    switch (kind) {
        case Layer::Kind::BatchToSpaceLayer:
        case Layer::Kind::SpaceToBatchLayer:
        case Layer::Kind::SliceLayer:
        case Layer::Kind::StridedSliceLayer:
            return slot == 1 || slot == 2;
        case Layer::Kind::L2NormLayer:
        case Layer::Kind::MirrorPadLayer:
        case Layer::Kind::PadLayer:
        case Layer::Kind::RepeatPadLayer:
        case Layer::Kind::ReduceAnyLayer:
        case Layer::Kind::ReduceMaxLayer:
        case Layer::Kind::ReduceMinLayer:
        case Layer::Kind::MeanLayer:
        case Layer::Kind::SumLayer:
        case Layer::Kind::ReverseLayer:
        case Layer::Kind::TransposeLayer:
        case Layer::Kind::TopKLayer:
            return slot == 1;
        default:
            return false;
    }
}

// What the tensor block is written from: the tensors in the order of their first use, the ids
// already taken, and the marks that override a request to leave constant data out.
struct CollectedTensors {
    std::vector<const Tensor*> tensors;
    std::unordered_set<uint64_t> ids;
    /// Constants whose bytes an image without constant data still keeps.
    std::unordered_set<const Tensor*> shapeParameters;
};

void Collect(const LayerList& layers, CollectedTensors& collected) {
    for (const Layer& layer : layers) {
        // A composite contributes through its sub-layers alone; its own operands are not looked
        // at.
        if (const auto* composite = dyn_cast<CompositeLayer>(&layer)) {
            Collect(composite->GetSubLayers(), collected);
            continue;
        }
        const std::span<const Use> operands = layer.GetOperands();
        for (size_t slot = 0; slot < operands.size(); ++slot) {
            const Tensor* tensor = operands[slot].GetDefTensor();
            // Layer results get no tensor record: the layer records carry their ids and shapes,
            // and ReadLayer enters them into the tensor map again.
            if (tensor == nullptr || isa<OpResult>(tensor)) {
                continue;
            }
            // The mark is set at each use, ahead of the id check. A constant that is first met as
            // an ordinary operand therefore still keeps its bytes if a later layer reads it as a
            // shape parameter.
            if (IsShapeParameter(layer.GetKind(), slot)) {
                collected.shapeParameters.insert(tensor);
            }
            // An operand that two layers share is written once: the second insert of its id
            // reports false.
            if (collected.ids.insert(tensor->GetId()).second) {
                collected.tensors.push_back(tensor);
            }
        }
    }
}

// Spells out by hand the map that ReadComposition has Heater read as an unordered_map of uint64_t
// to uint8_t, so the categories, the element count and the key-before-value order must match what
// Heater expects of that type. Writing from a vector keeps the entries in layer order, independent
// of hashing.
void WriteComposition(std::ostream& out, const Composition& composition) {
    using freezer::internal::Category;
    freezer::formatter::BinFormatter::Writer writer(out);
    writer.Enter("", Category::kMap);
    writer.PutElementNb(composition.size());
    for (const auto& [key, count] : composition) {
        writer.Enter("", Category::kArithmetic);
        writer << key;
        writer.Leave();
        writer.Enter("", Category::kArithmetic);
        writer << count;
        writer.Leave();
    }
    writer.Leave();
}

std::optional<std::unordered_map<uint64_t, uint8_t>> ReadComposition(ArrayRef<uint8_t> block) {
    util::MemoryStreamBuf buffer(block.data(), block.size());
    std::istream in(&buffer);
    std::unordered_map<uint64_t, uint8_t> composition;
    freezer::Heater<freezer::formatter::BinFormatter> reader(in);
    if (!reader.Heat(&composition)) {
        return std::nullopt;
    }
    return composition;
}

/// The position `count` layers after `first`, if the list holds that many from `first` on.
std::optional<LayerList::iterator> Advance(LayerList::iterator first, size_t count,
                                           const LayerList& layers) {
    // The end is tested before each step, so arriving at it with no steps left succeeds. With
    // three layers from `first` on, a count of 3 gives end(), a count of 4 gives nullopt, and a
    // count of 0 gives `first` itself.
    for (; count != 0; --count, ++first) {
        if (first == layers.end()) {
            return std::nullopt;
        }
    }
    return first;
}

bool Fail(std::string_view reason) {
    QAVREN_LOG(ERROR) << "Fail to deserialize QIR graph: " << reason;
    return false;
}

}  // namespace
}  // namespace image

// Writes the version word and then three blocks, each behind its 8-byte length, in the order in
// which Deserialize takes them. The lengths are patched by seeking back, so the stream must
// support tellp and seekp.
bool Graph::Serialize(std::ostream& out, bool withConstData) const {
    using namespace image;
    // The check precedes the first write, so a graph that is refused here leaves the stream
    // untouched.
    if (!CanWrite(mLayers)) {
        return false;
    }
    bool written = true;
    WriteWord(out, kGraphImageVersion);

    CollectedTensors collected;
    // All layers are visited before any tensor is written, because even the last layer can mark a
    // constant as a shape parameter.
    Collect(mLayers, collected);
    LengthPlaceholder tensorBlock(out);
    for (const Tensor* tensor : collected.tensors) {
        // The compound assignment still calls Serialize after an earlier failure: the remaining
        // records are written, and the failure shows only in the returned value.
        written &=
            tensor->Serialize(out, withConstData || collected.shapeParameters.contains(tensor));
    }
    tensorBlock.Patch();

    LengthPlaceholder layerBlock(out);
    Composition composition;
    for (const Layer& layer : mLayers) {
        written &= layer.Serialize(out);
        // Only composites of the top-level list get an entry. Nested ones are flattened into the
        // outer count, so they come back as plain members of the outer composite.
        if (const auto* composite = dyn_cast<CompositeLayer>(&layer)) {
            // CanWrite has established that the first leaf exists and has a result and that the
            // count is at most 255, so the dereference and the narrowing both hold.
            composition.emplace_back(FirstLeaf(*composite)->GetResult(0)->GetId(),
                                     static_cast<uint8_t>(CountLeaves(*composite)));
        }
    }
    layerBlock.Patch();

    LengthPlaceholder compositionBlock(out);
    WriteComposition(out, composition);
    compositionBlock.Patch();
    // WriteWord and WriteComposition return nothing, so their stream errors are picked up from the
    // stream state.
    return written && !out.fail();
}

bool Graph::Deserialize(ArrayRef<uint8_t> image) {
    using namespace image;
    if (!mLayers.empty() || !mInputs.empty()) {
        return Fail("the graph to read into is not empty");
    }
    ImageCursor cursor(image);
    const std::optional<uint32_t> version = cursor.Word<uint32_t>();
    if (!version) {
        return Fail("the image ends before its version");
    }
    if (*version != kGraphImageVersion) {
        QAVREN_LOG(ERROR) << "Fail to deserialize QIR graph (version: " << *version << ")";
        return false;
    }
    // One check after the three reads is enough: a cursor gives nullopt rather than reading past
    // its view, and none of the blocks is used before the check.
    const std::optional<ArrayRef<uint8_t>> tensorBlock = cursor.Block();
    const std::optional<ArrayRef<uint8_t>> layerBlock = cursor.Block();
    const std::optional<ArrayRef<uint8_t>> compositionBlock = cursor.Block();
    if (!tensorBlock || !layerBlock || !compositionBlock) {
        return Fail("a block runs past the end of the image");
    }

    const bool read = DeserializeImage(*tensorBlock, *layerBlock, *compositionBlock);
    if (!read) {
        // A failure can come after inputs and layers were already added. Clearing the lists leaves
        // the graph empty, as the check at the top demands of a graph to read into.
        mOutputs.clear();
        mLayers.clear();
        mInputs.clear();
    }
    return read;
}

// Works in three passes that build on one another: tensors, because layers look up their operands
// by id; then the flat list of layers; then the composites, which are cut out of that list. A
// failure leaves the lists half filled for Deserialize to clear.
bool Graph::DeserializeImage(ArrayRef<uint8_t> tensorBlock, ArrayRef<uint8_t> layerBlock,
                             ArrayRef<uint8_t> compositionBlock) {
    using namespace image;
    const Context& context = GetContext();
    const StoredImageKey key;

    // Tensors: the first of an id is the one that layers find.
    TensorMap tensors;
    for (ImageCursor records(tensorBlock); !records.AtEnd();) {
        const std::optional<ArrayRef<uint8_t>> record = records.Block();
        if (!record) {
            return Fail("a tensor record runs past its block");
        }
        Tensor* const tensor = Tensor::Deserialize(context, *record);
        if (tensor == nullptr) {
            return false;
        }
        if (auto* const input = dyn_cast<Input>(tensor)) {
            RestoreInput(input, key);
        } else {
            context.AddTensor(tensor);
        }
        tensors.try_emplace(tensor->GetId(), tensor);
    }

    for (ImageCursor records(layerBlock); !records.AtEnd();) {
        const std::optional<ArrayRef<uint8_t>> record = records.Block();
        if (!record) {
            return Fail("a layer record runs past its block");
        }
        // Adds the layer's results to `tensors`, where the records after it find them. A layer
        // must therefore be stored after the layers whose results it reads.
        Layer* const layer = Layer::Deserialize(context, tensors, *record);
        if (layer == nullptr) {
            return false;
        }
        mLayers.push_back(layer);
    }
    CollectOutputs();

    std::optional<std::unordered_map<uint64_t, uint8_t>> composition =
        ReadComposition(compositionBlock);
    if (!composition) {
        return Fail("the composition block ends early");
    }
    for (auto position = mLayers.begin(); position != mLayers.end();) {
        Layer& first = *position;
        const auto found =
            first.HasResult() ? composition->find(first.GetResult(0)->GetId()) : composition->end();
        if (found == composition->end()) {
            ++position;
            continue;
        }
        // The count is read before the erase, which invalidates `found`. Erasing uses each entry
        // once, so that whatever remains after the loop matched no layer.
        const size_t count = found->second;
        composition->erase(found);
        // The writer put a composite's layers one after another: they are the records from its
        // first on, whichever layers read their results.
        const std::optional<LayerList::iterator> next = Advance(position, count, mLayers);
        if (count == 0 || !next) {
            return Fail("a composite has no layers or more than follow it");
        }
        CompositeLayer* const composite = CompositeLayer::Create(context);
        // Of four layers with an entry of count 2 for the second, `next` is the fourth: the second
        // and third move into the composite, which is inserted before the fourth. The walk resumes
        // at the fourth, so the new composite is not itself looked up.
        composite->GetSubLayers().splice(composite->GetSubLayers().end(), mLayers, position, *next);
        mLayers.insert(*next, composite);
        UpdateDefineUseForComposite(composite);
        position = *next;
    }
    if (!composition->empty()) {
        return Fail("a composite names a layer that the image does not hold");
    }
    return true;
}

}  // namespace qavren::qir
