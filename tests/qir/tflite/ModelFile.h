/*
 * Saves a finished builder's model to a scratch directory, reads the bytes back, verifies them and
 * offers typed views of them. The accessors all point into the one byte string held here, so what
 * they return is valid only while this object lives.
 */
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "qavren/qir/tflite/TFLiteModelBuilder.h"
#include "tests/support/ScratchDirectory.h"

namespace qavren::test {

/// The file that a builder saves, read back. Fails the test unless it was written and passes the
/// flatbuffers verifier.
class ModelFile {
public:
    explicit ModelFile(const qir::TFLiteModelBuilder& builder) {
        ScratchDirectory directory;
        // ASSERT macros return and cannot stand in a constructor, so a failure is recorded and
        // construction goes on.
        EXPECT_TRUE(builder.SaveFile(directory.PathOf("model.tflite").c_str()));
        mBytes = directory.Read("model.tflite");
        flatbuffers::Verifier verifier(Data(), mBytes.size());
        EXPECT_TRUE(tflite::VerifyModelBuffer(verifier));
    }

    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(mBytes.data()); }
    const std::string& Bytes() const { return mBytes; }
    const tflite::Model& Model() const { return *tflite::GetModel(Data()); }
    const tflite::SubGraph& Subgraph() const { return *Model().subgraphs()->Get(0); }
    const tflite::Operator& Operator(size_t index) const {
        return *Subgraph().operators()->Get(index);
    }
    const tflite::Tensor& Tensor(size_t index) const { return *Subgraph().tensors()->Get(index); }
    // An operator holds only an index into the model's code table; its number is looked up there.
    tflite::BuiltinOperator Code(const tflite::Operator& op) const {
        return static_cast<tflite::BuiltinOperator>(
            Model().operator_codes()->Get(op.opcode_index())->deprecated_builtin_code());
    }

private:
    std::string mBytes;
};

}  // namespace qavren::test
