#pragma once

// The compile target of the GPU. It builds a step's graph as a network of the GPU network adapter,
// runs the network once while the GPU network library records its work into a program tree, and
// stores the saved tree in the code buffer behind a table of input and output slots.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qavren/compiler/Target.h"
#include "qavren/platform/Xelq.h"

namespace qavren::qir {
class Tensor;
}

namespace qavren::gpu {

/// A program node being recorded, released when it goes; null when it could not be made.
class XelqProgram {
public:
    explicit XelqProgram(uint32_t type);
    XelqProgram(const XelqProgram&) = delete;
    XelqProgram& operator=(const XelqProgram&) = delete;
    ~XelqProgram();

    VQProgram_s* Get() const { return mProgram; }

private:
    VQProgram_s* mProgram;
};

/// A saved stream, which the library allocated for the caller; empty when saving failed.
class XelqBuffer {
public:
    explicit XelqBuffer(VQStream_s* stream);
    XelqBuffer(const XelqBuffer&) = delete;
    XelqBuffer& operator=(const XelqBuffer&) = delete;
    ~XelqBuffer() { delete[] data; }

    uint8_t* data = nullptr;
    int32_t size = 0;
};

/// The recorded program image, which the caller owns.
struct RecordedImage {
    bool success = false;
    std::unique_ptr<uint8_t[]> image;
    int32_t size = 0;
};

/// The graph's inputs that some layer reads and the tensors of its Output layers, each list by
/// ascending tensor id and each tensor once. They give the slots, the adapter's positions and the
/// program's attachments.
using IOTensors = std::pair<std::vector<const qir::Tensor*>, std::vector<const qir::Tensor*>>;

class GPUTarget : public compiler::Target {
public:
    GPUTarget(compiler::TargetId::Kind kind, const compiler::CompilerOptions& options)
        : Target(kind, options) {}

    /// The registered factory: a target of kind 80.
    static std::unique_ptr<compiler::Target> Create(compiler::TargetId::Kind kind,
                                                    const compiler::CompilerOptions& options);

    std::vector<bool> GetSupportedLayers(const qir::LayerList& layers) const override;
    std::vector<std::string> GetTargetReport(const qir::LayerList& layers) const override;
    compiler::CompilationProgress GenCompiledResult(
        qir::Graph& graph, Device& device, std::ostream& report,
        const compiler::GraphBindings& bindings) const override;
    /// "GPU QIR Passes", which holds no pass.
    qir::Pipeline GetQIRPipeline() const override;

    static IOTensors GetQirIOTensors(const qir::Graph& graph);

    /// Drives the network once through the adapter's tuner, recording nothing.
    bool ExecuteWithClTuner(const qir::Graph& graph, const IOTensors& io,
                            const std::string& tunerFile, int8_t mode) const;
    /// Drives the network once while the GPU network library records it.
    RecordedImage ExecuteArmnnNetwork(const qir::Graph& graph, const IOTensors& io,
                                      const std::string& tunerFile) const;
};

/// Appends the file's bytes to `list` when their count is the tensor's physical size.
bool PrepareData(std::vector<std::vector<uint8_t>>& list, const qir::Tensor& tensor,
                 const std::string& path);
/// False when the file cannot be written.
bool WriteResult(const std::vector<uint8_t>& bytes, const std::string& path);

}  // namespace qavren::gpu
