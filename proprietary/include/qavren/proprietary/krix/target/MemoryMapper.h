#pragma once

// The last walk over a KRIX step's command infos: it creates each command's static data,
// binds the address registers of its command to the tensors and tables they refer to, and
// records what memory each command needs and in which order the commands touch it.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "qavren/dla/BindingTable.h"
#include "qavren/dla/TensorRecord.h"
#include "qavren/proprietary/krix/codegen/ElementWiseEngine.h"
#include "qavren/proprietary/krix/codegen/StaticDataFiller.h"
#include "qavren/proprietary/krix/info/CommandInfo.h"
#include "qavren/qir/Visitor.h"

namespace qavren::compiler {
class CompilerOptions;
}

namespace qavren::qir {
class Auxiliary;
class ConvolutionBase;
}  // namespace qavren::qir

namespace qavren::krix::V1_X {

/// Writes a constant's elements of `shape` in the accelerator's layout of `pitch` into the
/// `size` bytes at `destination`; false after an ERROR when they do not fit.
using ConstantLayoutWriter = bool (*)(void* destination, uint64_t size, const void* source,
                                      const qir::BasicShape& shape, const qir::Pitch& pitch);

/// The device side lays out the inputs of a run; it lends that conversion to the mapper for the
/// constant inputs of commands, which become static data. Set while the library loads.
void SetConstantLayoutWriter(ConstantLayoutWriter writer);

/// Where a command's view of a tensor ends up stored: the output of the first command from
/// `info` on that hands its output to no next command.
const ci::IOTensor& GetRealStoreTensor(const ci::CommandInfo& info);

/// Maps the commands of one list. Serves one list: construct, Map once, then take the records
/// and the binding table. Compiling thread only; it waits for the packing of each weight.
class MemoryMapperImpl : public qir::Visitor {
public:
    /// The filler of a per-command add table of a convolution, into `size` bytes.
    using AddTableFiller = void (*)(uint8_t* destination, uint64_t size,
                                    const qir::ConvolutionBase& layer, const qir::Constant& weight);

    MemoryMapperImpl(const qir::Context& context, const compiler::CompilerOptions& options);

    /// False, after an ERROR, when a command needs static data that the mapper cannot make (a
    /// constant activation, the zero-point table of a run-time filter); the records are then
    /// incomplete.
    bool Map(const ci::CommandInfoList& list);

    compiler::TensorRecord& GetTensorRecord() { return mTensors; }
    compiler::AccessRecord& GetAccessRecord() { return mAccesses; }
    dla::BindingTable& GetBindingTable() { return mBindings; }

    const ci::CommandInfo& GetCI() const { return *mCurrent; }
    uint32_t GetCmdBase() const;
    bool IsInputBindingNeeded() const { return mCurrent->mFusedWithPrev == 0; }
    bool IsOutputBindingNeeded() const { return mCurrent->mFusedWithNext == 0; }
    uint32_t GetCIOutputChannel() const { return mCurrent->mOutputShape.mC; }

    /// A 32-bit binding at `offset` of the current command's registers.
    void AddBinding(uint32_t offset, const qir::Tensor& tensor, int32_t offsetInObject = 0);
    void AddInputRecord(const qir::Tensor& tensor);
    /// A table of `type` with one entry per output channel of the current command.
    qir::Auxiliary* CreateAuxForQTable(qir::DataType type) const;

    void VisitConv2DLayer(const qir::Conv2DLayer& layer) override;
    void VisitDepthwiseConv2DLayer(const qir::DepthwiseConv2DLayer& layer) override;
    void VisitTransposeConv2DVariant(const qir::TransposeConv2DVariant& layer) override;
    void VisitFullyConnectedLayer(const qir::FullyConnectedLayer& layer) override;
    void VisitCompositeLayer(const qir::CompositeLayer& layer) override;

    void VisitSigmoidLayer(const qir::SigmoidLayer& layer) override;
    void VisitTanhLayer(const qir::TanhLayer& layer) override;
    void VisitEluLayer(const qir::EluLayer& layer) override;
    void VisitExpLayer(const qir::ExpLayer& layer) override;
    void VisitRecipLayer(const qir::RecipLayer& layer) override;
    void VisitSqrtLayer(const qir::SqrtLayer& layer) override;
    void VisitHardSwishLayer(const qir::HardSwishLayer& layer) override;
    void VisitPReluLayer(const qir::PReluLayer& layer) override;

    void VisitChannelWiseAddLayer(const qir::ChannelWiseAddLayer& layer) override;
    void VisitChannelWiseMulLayer(const qir::ChannelWiseMulLayer& layer) override;
    void VisitChannelWiseMulAddLayer(const qir::ChannelWiseMulAddLayer& layer) override;
    void VisitChannelWiseSubLayer(const qir::ChannelWiseSubLayer& layer) override;
    void VisitChannelWiseRSubLayer(const qir::ChannelWiseRSubLayer& layer) override;
    void VisitChannelWiseMinLayer(const qir::ChannelWiseMinLayer& layer) override;
    void VisitChannelWiseMaxLayer(const qir::ChannelWiseMaxLayer& layer) override;

private:
    /// Selects the filler of a channel-wise table for the input's data type and the command.
    using TableSelector = StaticDataFiller (*)(qir::DataType type, const ci::CommandInfo& info);

    /// The lookup table of a quantised result; a float one needs none.
    template <ElementWiseEngineImpl::ActMode mode>
    void BindLutActi(const qir::Layer& layer);
    /// A table of the coefficients `operand`, bound at `BnAddAddr`, or at `BnMultAddr`.
    void BindChannelWiseAdd(const qir::Layer& layer, const qir::Tensor& input,
                            const qir::Tensor& operand, TableSelector selector);
    void BindChannelWiseMul(const qir::Layer& layer, const qir::Tensor& input,
                            const qir::Tensor& operand, TableSelector selector);
    /// The channel operand itself, read where the tables would be.
    void BindCFLDXYBroadcast(const qir::Layer& layer);
    /// `table` bound at register offset `offset`, static data of `layer` filled by `filler`.
    void BindTable(uint32_t offset, const qir::Tensor& table, const qir::Layer& layer,
                   StaticDataFiller filler);
    /// A table of `bytes` bytes.
    const qir::Tensor& CreateByteTable(uint32_t bytes) const;

    void BindConvolutionBase(const qir::ConvolutionBase& layer, AddTableFiller addTable);
    void BindWtHeader(const qir::ConvolutionBase& layer, const qir::Constant& filter);
    void BindAddQTable(const qir::ConvolutionBase& layer, AddTableFiller addTable);
    void BindBiasForNonAsymQuant8Bit(const qir::ConvolutionBase& layer);
    void BindPerChannelTables(const qir::ConvolutionBase& layer);

    void AddBindingForInputAndOutput();
    bool InputMemoryMap();
    bool RecordInput(const qir::Tensor& tensor);
    void OutputMemoryMap();
    void MapIOTensor(const qir::Tensor& tensor, uint64_t size, const qir::Pitch& pitch);
    void CloseCommandScope();
    const qir::Tensor* GenDummyLayer();

    const qir::Pitch& PitchOf(const qir::Tensor& tensor) const;

    const ci::CommandInfo* mCurrent = nullptr;
    bool mFailed = false;
    compiler::TensorRecord mTensors;
    compiler::AccessRecord mAccesses;
    std::unordered_map<const ci::CommandInfo*, std::vector<uint64_t>> mInputs;
    dla::BindingTable mBindings;
    const qir::Context& mContext;
    const compiler::CompilerOptions& mOptions;
};

}  // namespace qavren::krix::V1_X
