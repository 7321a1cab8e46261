/*
 * Builds a small model through the real builder, keeps the bytes of its constants alive, and maps
 * the main graph into a fresh module that a test can inspect. The operand makers append to the
 * model and hand back the new index, which the test passes on to Op. Map finishes the model if
 * that has not been done, so operands and operations have to be added before it. The layer queries
 * and the module and graph getters need a Map call first, because no graph exists until then.
 */
#pragma once

// A small model maker for mapper tests: operands and operations by value, and the QIR graph
// that mapping makes of them.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter/mapper/ModelMapper.h"
#include "qavren/Qavren.h"
#include "qavren/adapter/ModelBuilder.h"
#include "qavren/qir/Module.h"
#include "qavren/qir/Utils.h"

namespace qavren::test {

class MapperModel {
public:
    // The builder works on mModel through its address, so mModel is declared first and is already
    // constructed here.
    MapperModel() : mBuilder(&mModel) {}

    // Returns the index of the operand just appended, taken from the new size: the third call
    // leaves three operands and returns 2. The record points into `dims`, which lives until the
    // function returns.
    uint32_t Operand(int32_t type, std::vector<uint32_t> dims, float scale = 0.0F,
                     int32_t zeroPoint = 0) {
        const QavrenOperandType record{type, static_cast<uint32_t>(dims.size()), dims.data(), scale,
                                       zeroPoint};
        mBuilder.AddOperand(record);
        return static_cast<uint32_t>(mModel.mMain.operands.size() - 1);
    }
    // The role is not given to the operand yet. The index waits in mInputs, in call order, until
    // Finish names the inputs.
    uint32_t Input(int32_t type, std::vector<uint32_t> dims, float scale = 0.0F,
                   int32_t zeroPoint = 0) {
        const uint32_t index = Operand(type, std::move(dims), scale, zeroPoint);
        mInputs.push_back(index);
        return index;
    }
    uint32_t Output(int32_t type, std::vector<uint32_t> dims, float scale = 0.0F,
                    int32_t zeroPoint = 0) {
        const uint32_t index = Operand(type, std::move(dims), scale, zeroPoint);
        mOutputs.push_back(index);
        return index;
    }
    uint32_t Value(int32_t type, std::vector<uint32_t> dims, const void* data, size_t length,
                   float scale = 0.0F) {
        const uint32_t index = Operand(type, std::move(dims), scale);
        // Values over 128 bytes stay in the caller's memory: keep them alive here.
        mValues.emplace_back(static_cast<const uint8_t*>(data),
                             static_cast<const uint8_t*>(data) + length);
        // The builder gets the address of the copy, not of `data`, so callers may pass locals.
        // Growth of mValues moves the inner vectors but not their heap blocks, so addresses given
        // out earlier stay valid.
        mBuilder.SetOperandValue(index, mValues.back().data(), length);
        return index;
    }
    uint32_t Int(int32_t value) { return Value(QAVREN_INT32, {}, &value, sizeof(value)); }
    uint32_t Float(float value) { return Value(QAVREN_FLOAT32, {}, &value, sizeof(value)); }
    uint32_t Bool(bool value) {
        const uint8_t byte = value ? 1 : 0;
        return Value(QAVREN_BOOL, {}, &byte, 1);
    }
    // Makes a tensor of one dimension: three values give the shape {3} and 12 bytes.
    uint32_t Ints(std::vector<int32_t> values) {
        return Value(QAVREN_TENSOR_INT32, {static_cast<uint32_t>(values.size())}, values.data(),
                     values.size() * sizeof(int32_t));
    }
    // The element count is the product of the extents: {2, 3} gives 6 floats, or 24 bytes. Empty
    // `dims` leave the count at 1.
    uint32_t Floats(std::vector<uint32_t> dims, float fill) {
        size_t count = 1;
        for (const uint32_t d : dims) {
            count *= d;
        }
        const std::vector<float> values(count, fill);
        return Value(QAVREN_TENSOR_FLOAT32, std::move(dims), values.data(),
                     values.size() * sizeof(float));
    }
    // A null value of length 0 marks the operand as left out, while it still takes up an index
    // that Op can name.
    uint32_t Absent(int32_t type, std::vector<uint32_t> dims = {}) {
        const uint32_t index = Operand(type, std::move(dims));
        mBuilder.SetOperandValue(index, nullptr, 0);
        return index;
    }

    void Op(int32_t type, std::vector<uint32_t> inputs, std::vector<uint32_t> outputs) {
        mBuilder.AddOperation(type, static_cast<uint32_t>(inputs.size()), inputs.data(),
                              static_cast<uint32_t>(outputs.size()), outputs.data());
    }

    /// Names inputs and outputs and finishes the model.
    void Finish() {
        mBuilder.IdentifyInputsAndOutputs(static_cast<uint32_t>(mInputs.size()), mInputs.data(),
                                          static_cast<uint32_t>(mOutputs.size()), mOutputs.data());
        mBuilder.Finish();
    }

    /// Finishes the model unless done, then maps the main graph into a new module.
    bool Map(bool tolerant = false) {
        // The builder refuses a second finish, so mapping the same model again has to skip it.
        if (!mModel.mCompletedModel) {
            Finish();
        }
        // A module made earlier dies before its context.
        mModule.reset();
        mContext = std::make_unique<qir::Context>();
        mModule = qir::Module::Create(*mContext);
        // CreateGraph's result belongs to the module, so a pointer taken from an earlier Map is
        // dead by now.
        mGraph = mModule->CreateGraph();
        adapter::ModelMapper mapper(mModel, mModel.mMain.operands, -1, *mGraph);
        return mapper.Map(tolerant);
    }

    /// The kinds of the graph's layers in order, output layers left out.
    std::vector<std::string> LayerKinds() const {
        std::vector<std::string> kinds;
        for (const qir::Layer& layer : *mGraph) {
            if (layer.GetKind() != qir::Layer::Kind::OutputLayer) {
                kinds.emplace_back(qir::GetLayerKindName(layer.GetKind()));
            }
        }
        return kinds;
    }

    /// The first layer of kind `kind`, or null.
    template <typename T>
    const T* Find() const {
        for (const qir::Layer& layer : *mGraph) {
            if (const auto* found = qir::dyn_cast<T>(&layer)) {
                return found;
            }
        }
        return nullptr;
    }

    adapter::Model& GetModel() { return mModel; }
    const adapter::Model& GetModelConst() const { return mModel; }
    adapter::ModelBuilder& GetBuilder() { return mBuilder; }
    qir::Module& GetModule() { return *mModule; }
    qir::Graph& GetGraph() { return *mGraph; }

private:
    adapter::Model mModel;
    adapter::ModelBuilder mBuilder;
    std::vector<uint32_t> mInputs;
    std::vector<uint32_t> mOutputs;
    std::vector<std::vector<uint8_t>> mValues;
    // Members are destroyed in reverse order, so standing before mModule keeps the context alive
    // until the module is gone.
    std::unique_ptr<qir::Context> mContext;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> mModule;
    // Points into mModule and is null until Map runs.
    qir::Graph* mGraph = nullptr;
};

}  // namespace qavren::test
