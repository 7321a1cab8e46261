// Tensor records of graph images, and the stored forms of shapes.

#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "qavren/common/Logging.h"
#include "qavren/common/MemoryStreamBuf.h"
#include "qavren/freezer/BinFormatter.h"
#include "qavren/freezer/Freezer.h"
#include "qavren/freezer/Heater.h"
#include "qavren/qir/Tensor.h"
#include "qavren/qir/image/ImageRecords.h"
#include "qir/image/ImageStreams.h"

namespace qavren::qir {
namespace image {

StoredQuantParams StoredQuantParams::From(const QuantParams& quantParams) {
    return {quantParams.mScales, quantParams.mOffsets, quantParams.mSingleScale,
            quantParams.mSingleOffset};
}

// The inverse of From: the two single values are set as members, the two lists through their
// setters.
QuantParams StoredQuantParams::ToQuantParams() const {
    QuantParams quantParams;
    quantParams.mSingleScale = mSingleScale;
    quantParams.mSingleOffset = mSingleOffset;
    quantParams.SetScales(mScales);
    quantParams.SetOffsets(mOffsets);
    return quantParams;
}

// Keeps dimensions, data type and quantization, the three parts from which ToShape constructs a
// shape again. Tensor records and the result shapes of layer records both use this form.
StoredShape StoredShape::From(const Shape& shape) {
    StoredShape stored;
    stored.mDimensions = shape.GetDimensions();
    stored.mDataType = shape.GetDataType();
    stored.mQuantParams = StoredQuantParams::From(shape.GetQuantParams());
    return stored;
}

Shape StoredShape::ToShape() const {
    return Shape(mDataType, mDimensions, mQuantParams.ToQuantParams());
}

namespace {

using Writer = freezer::Freezer<freezer::formatter::BinFormatter>;
using Reader = freezer::Heater<freezer::formatter::BinFormatter, false, Context>;

// The part that all tensor records share. The kind is stored here as well as in the frame, which
// lets Deserialize compare the two.
StoredTensor StoredPart(const Tensor& tensor) {
    return {StoredShape::From(tensor.GetShape()), tensor.GetKind(), tensor.GetId()};
}

// Writes the frame of one tensor: an 8-byte length, a 1-byte kind and the record. The length
// counts what follows it, so a record of 30 bytes gives 31.
template <typename Record>
bool WriteTensorRecord(std::ostream& out, Tensor::Kind kind, const Record& record) {
    LengthPlaceholder length(out);
    WriteWord(out, static_cast<uint8_t>(kind));
    Writer writer(out);
    const bool written = writer.Freeze(&record);
    length.Patch();
    return written;
}

// Gives false when the record cannot be read in full; `record` may then be partly filled, and the
// callers drop it.
template <typename Record>
bool ReadRecord(const Context& context, ArrayRef<uint8_t> bytes, Record& record) {
    util::MemoryStreamBuf buffer(bytes.data(), bytes.size());
    std::istream in(&buffer);
    Reader reader(in, bytes.data(), context);
    return reader.Heat(&record);
}

Tensor* Refuse(std::string_view reason) {
    QAVREN_LOG(ERROR) << "Fail to deserialize a tensor: " << reason;
    return nullptr;
}

/// The value of a constant or variable record: its bytes are the shape's, or none at all.
template <typename T>
Tensor* ReadValue(const Context& context, const StoredValueTensor& record, StoredImageKey key) {
    const Shape shape = record.mShape.ToShape();
    // No bytes at all is accepted, because an image without constant data has such records. For a
    // shape of 24 physical bytes, a record with 0 or 24 bytes passes and one with 20 is refused.
    if (!record.mData.empty() && record.mData.size() != shape.GetPhysicalSize()) {
        return Refuse("its bytes are not as many as its shape holds");
    }
    // The value is made without data, and RestoreData supplies what the record holds afterwards.
    T* const value = new (context.GetAllocator().allocate<T>()) T(shape, nullptr);
    value->RestoreData(record.mData, key);
    return value;
}

}  // namespace
}  // namespace image

// Writes one framed record in the layout of the tensor's kind. The graph passes true for
// `withData` if all constant data is wanted or if this tensor is a shape parameter.
bool Tensor::Serialize(std::ostream& out, bool withData) const {
    using namespace image;
    switch (mKind) {
        case Kind::Auxiliary:
        case Kind::Invalid: {
            StoredPlainTensor record;
            // The cast assigns only the shared base of the record. The fields that a kind adds are
            // filled separately, as the link of an input is below.
            static_cast<StoredTensor&>(record) = StoredPart(*this);
            return WriteTensorRecord(out, mKind, record);
        }
        case Kind::Input: {
            StoredInput record;
            static_cast<StoredTensor&>(record) = StoredPart(*this);
            record.mLink = static_cast<const Input*>(this)->GetLink();
            return WriteTensorRecord(out, mKind, record);
        }
        case Kind::Constant:
        case Kind::Variable: {
            StoredValueTensor record;
            static_cast<StoredTensor&>(record) = StoredPart(*this);
            // A value made without bytes views none, whatever its shape holds.
            const ArrayRef<uint8_t> data = static_cast<const Value*>(this)->GetRawData();
            // `withData` governs constants alone: a variable's bytes are written even when it is
            // false. A constant left without bytes still stores its shape, kind and id, so layers
            // can refer to it.
            if ((withData || mKind == Kind::Variable) && data.data() != nullptr) {
                record.mData = data;
            }
            return WriteTensorRecord(out, mKind, record);
        }
        // Results of layers belong to the layer records, and Collect skips them, so a graph does
        // not get here. A direct call reports failure and writes nothing.
        case Kind::OpResult:
            break;
    }
    return false;
}

// Reads the kind byte and then the record layout that belongs to it. A failure is logged and gives
// null, so the caller need not log it again.
Tensor* Tensor::Deserialize(const Context& context, ArrayRef<uint8_t> record) {
    using namespace image;
    ImageCursor cursor(record);
    const std::optional<uint8_t> kind = cursor.Word<uint8_t>();
    if (!kind) {
        return Refuse("its record is empty");
    }
    // The kind byte has been read, so the record has at least one byte and the size cannot wrap
    // below zero.
    const ArrayRef<uint8_t> rest(record.data() + 1, record.size() - 1);
    const StoredImageKey key;
    Tensor* tensor = nullptr;
    StoredTensor stored;
    switch (static_cast<Kind>(*kind)) {
        case Kind::Auxiliary:
        case Kind::Invalid: {
            StoredPlainTensor plain;
            if (!ReadRecord(context, rest, plain)) {
                return Refuse("its record ends early");
            }
            // Keeps only the shared base part, which is all that the kind check here and the id at
            // the end need.
            stored = plain;
            // The frame's byte chose the layout to read, and the record names its kind once more.
            // If the two differ, the fields were read by the wrong layout or the record is
            // damaged, so nothing is built from it.
            if (stored.mKind != static_cast<Kind>(*kind)) {
                return Refuse("its record is of another kind than its frame");
            }
            if (static_cast<Kind>(*kind) == Kind::Invalid) {
                // An invalid tensor is constructed without arguments and gets its shape
                // afterwards, while an auxiliary one takes it in the constructor. Both share one
                // record layout.
                tensor = new (context.GetAllocator().allocate<qir::Invalid>()) qir::Invalid();
                tensor->SetShape(stored.mShape.ToShape());
            } else {
                tensor = new (context.GetAllocator().allocate<Auxiliary>())
                    Auxiliary(stored.mShape.ToShape());
            }
            break;
        }
        case Kind::Input: {
            StoredInput input;
            if (!ReadRecord(context, rest, input)) {
                return Refuse("its record ends early");
            }
            stored = input;
            if (stored.mKind != static_cast<Kind>(*kind)) {
                return Refuse("its record is of another kind than its frame");
            }
            tensor = new (context.GetAllocator().allocate<qir::Input>())
                qir::Input(stored.mShape.ToShape(), input.mLink);
            break;
        }
        case Kind::Constant:
        case Kind::Variable: {
            StoredValueTensor value;
            if (!ReadRecord(context, rest, value)) {
                return Refuse("its record ends early");
            }
            stored = value;
            if (stored.mKind != static_cast<Kind>(*kind)) {
                return Refuse("its record is of another kind than its frame");
            }
            tensor = static_cast<Kind>(*kind) == Kind::Constant
                         ? ReadValue<Constant>(context, value, key)
                         : ReadValue<Variable>(context, value, key);
            break;
        }
        case Kind::OpResult:
        // The byte is cast to the enumeration without a range check, so values that name no kind
        // arrive here too and are refused along with layer results.
        default:
            return Refuse(fmt::format("kind {} is not stored in images", *kind));
    }
    // Null can only come from ReadValue here, which has already logged its reason.
    if (tensor == nullptr) {
        return nullptr;
    }
    // The id from the image replaces the one from construction. The graph enters the tensor into
    // its map under this id, and layer records name their operands by it.
    tensor->RestoreId(stored.mId, key);
    return tensor;
}

}  // namespace qavren::qir
