// The GPU stand-in's speed: a MobileNet-shaped Float32 network replayed on one thread, beside
// the rate of a 512 x 512 x 512 Eigen matrix product in the same build. Both report multiply-adds
// per second ("MACs").

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <vector>

#include "qavren/platform/ArmnnAdapter.h"
#include "qavren/platform/Xelq.h"
#include "tests/host/GpuNetworks.h"

namespace {

using qavren::test::Record;

// Measures the multiply-add rate of a dense Eigen product and of a recorded network program, so
// that the two can be set side by side. MobileNet builds the network through the armnn calls, adds
// up its multiply-adds in macs and clears ok when a checked step fails. RecordProgram turns the
// network into a byte image, which stays empty on failure. MobileNetReplay loads that image, runs
// its init part once, its execute part in every iteration and its end part once, so building,
// recording and loading stay outside the measurement.
void EigenProduct(benchmark::State& state) {
    const Eigen::Index size = 512;
    const Eigen::MatrixXf a = Eigen::MatrixXf::Random(size, size);
    const Eigen::MatrixXf b = Eigen::MatrixXf::Random(size, size);
    Eigen::MatrixXf c(size, size);
    for (auto _ : state) {
        // Without noalias Eigen would compute the product into a temporary and then copy it, and
        // the copy would be timed too.
        c.noalias() = a * b;
        benchmark::DoNotOptimize(c.data());
    }
    // This is the work of one iteration, 512 cubed or 134,217,728 multiply-adds; the flag makes
    // the library multiply it by the iteration count and divide by the time.
    state.counters["MACs"] = benchmark::Counter(static_cast<double>(size * size * size),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

/// MobileNet's layers: a strided 3 x 3 convolution, 13 depthwise and pointwise pairs, each
/// followed by ReLU6, then average pooling, a fully connected layer and softmax.
class MobileNet {
public:
    // Five convolutions have stride 2, so the 224 x 224 input shrinks to 112, 56, 28, 14 and then
    // 7, which the 7 x 7 pooling reduces to one value per channel.
    MobileNet() {
        network = armnn_create(false, "", 0, false);
        tensor_info input = Record(Next(), {1, 224, 224, 3});
        uint32_t position = 0;
        armnn_add_input(network, &input, position);
        tensor_info x = Convolution(input, 32, 3, 2, false);
        // Each row holds the filter count of the pointwise convolution and the stride of the
        // depthwise one before it.
        const uint32_t blocks[][2] = {{64, 1},  {128, 2},  {128, 1}, {256, 2}, {256, 1},
                                      {512, 2}, {512, 1},  {512, 1}, {512, 1}, {512, 1},
                                      {512, 1}, {1024, 2}, {1024, 1}};
        for (const auto& block : blocks) {
            // The depthwise step keeps the channel count and applies the stride; the pointwise
            // step then sets the new count. Row {128, 2} turns 112 x 112 x 64 into 56 x 56 x 128.
            x = Convolution(x, x.dims[3], 3, block[1], true);
            x = Convolution(x, block[0], 1, 1, false);
        }
        const tensor_info pooled = Record(Next(), {1, 1, 1, 1024});
        const pooling2d_desc pool{ARMNN_POOL_AVERAGE,    0, 0, 0, 0, 7, 7, 1, 1, 0, 1,
                                  ARMNN_DATA_LAYOUT_NHWC};
        // Once ok is false, the short circuit skips the remaining calls guarded this way.
        ok = ok && armnn_add_pooling(network, &x, &pooled, &pool);
        const tensor_info weights = Constant({1000, 1024});
        const tensor_info bias = Constant({1000});
        const tensor_info logits = Record(Next(), {1, 1000});
        ok = ok && armnn_add_fully_connected(network, &pooled, &logits, &weights, &bias);
        // Each of the 1000 outputs reads 1024 inputs. Pooling, activations and softmax add nothing
        // to macs.
        macs += 1000 * 1024;
        output = Record(Next(), {1, 1000});
        const softmax_desc softmax{1.0f, -1};
        ok = ok && armnn_add_softmax(network, &logits, &output, &softmax);
        position = 0;
        armnn_add_output(network, &output, position);
        ok = ok && armnn_optimize(network, false);
    }

    ~MobileNet() { armnn_destroy(network); }

    /// The saved program, recorded as the library records it.
    std::vector<uint8_t> RecordProgram() {
        std::vector<uint8_t> image;
        // Recording is on before the first program is created and goes off only after the last is
        // released. No return lies between, so a failed step cannot leave it on.
        VQConfig_EnableRecord(true);
        VQProgram_s* root = VQProgram_Create(VQ_PROGRAM_ROOT);
        VQProgram_s* programs[] = {VQProgram_Create(VQ_PROGRAM_INIT),
                                   VQProgram_Create(VQ_PROGRAM_EXECUTE),
                                   VQProgram_Create(VQ_PROGRAM_END)};
        // Sizes are in bytes, four per float: 602,112 for the input and 4000 for the output. The
        // raw pointers go to both the network and the execute program, so the vectors must live
        // until the program is saved.
        std::vector<uint8_t> in(224 * 224 * 3 * 4), out(1000 * 4);
        VQProgram_AttachProgram(root, programs[0]);
        VQProgramStack_Push(programs[0]);
        ok = ok && armnn_load_network(network);
        // The pop does not depend on ok, so the stack stays balanced even when loading fails.
        VQProgramStack_Pop();
        armnn_set_input(network, 0, in.data());
        armnn_set_output(network, 0, out.data());
        VQProgram_AttachProgram(root, programs[1]);
        // Index 0 is the number under which MobileNetReplay later supplies its own input buffer.
        VQProgram_AttachInputTensor(programs[1], 0, in.data(), in.size(), nullptr);
        VQProgram_AttachOutputTensor(programs[1], 0, out.data(), out.size(), nullptr);
        VQProgramStack_Push(programs[1]);
        ok = ok && armnn_enqueue_workload(network);
        VQProgramStack_Pop();
        VQProgram_AttachProgram(root, programs[2]);
        VQProgramStack_Push(programs[2]);
        ok = ok && armnn_unload_network(network);
        VQProgramStack_Pop();
        VQStream_s* stream = VQStream_Create();
        uint8_t* data = nullptr;
        int32_t size = 0;
        // The image is filled only if every checked step and both stream calls succeed; otherwise
        // it stays empty, which the caller tests.
        if (ok && VQStream_Insert(stream, root) == 0 &&
            VQStream_SaveToBuffer(stream, &data, &size) == 0) {
            image.assign(data, data + size);
        }
        // The saved buffer is the caller's to delete; without a save the pointer is still null,
        // and deleting null does nothing.
        delete[] data;
        VQStream_Release(stream);
        VQProgram_Release(root);
        for (VQProgram_s* program : programs) {
            VQProgram_Release(program);
        }
        VQConfig_EnableRecord(false);
        return image;
    }

    double macs = 0;
    bool ok = true;

private:
    // Ids run 8, 16, 24 and so on, shared by constants and other tensors, so none repeats within a
    // network and none is 0.
    uint64_t Next() { return mNextId += 8; }

    tensor_info Constant(std::vector<uint32_t> dims) {
        uint64_t elements = 1;
        for (const uint32_t extent : dims) {
            elements *= extent;
        }
        // The tensor record keeps a pointer into this vector. When mConstants grows it moves the
        // inner vectors, which leaves their elements in place, so earlier pointers stay valid.
        mConstants.emplace_back(elements);
        for (uint64_t index = 0; index < elements; ++index) {
            // Repeats 17 values from -0.08 to 0.08, the same in every run.
            mConstants.back()[index] = static_cast<float>(index % 17) * 0.01f - 0.08f;
        }
        return Record(Next(), dims, mConstants.back().data());
    }

    /// A convolution (depthwise when asked) with "same" padding, then ReLU6.
    tensor_info Convolution(const tensor_info& input, uint32_t filters, uint32_t size,
                            uint32_t stride, bool depthwise) {
        // Rounds input / stride up: 224 with stride 2 gives 223 / 2 + 1 = 112. The extent must not
        // be 0, as the unsigned subtraction would wrap.
        const uint32_t height = (input.dims[1] - 1) / stride + 1;
        const uint32_t width = (input.dims[2] - 1) / stride + 1;
        // The input extent that the filter positions span, taken from the height and used for the
        // width too, as the images here are square. For 224, size 3 and stride 2 it is 111 * 2 + 3
        // = 225, so the padding is 0 before and 1 after; for 112 with stride 1 it is 114, so 1 on
        // each side.
        const uint32_t total = (height - 1) * stride + size;
        const uint32_t before = total > input.dims[1] ? (total - input.dims[1]) / 2 : 0;
        const uint32_t after = total > input.dims[1] ? total - input.dims[1] - before : 0;
        const uint32_t channels = input.dims[3];
        // A depthwise filter covers a single channel, so filters must equal the input's channel
        // count in that case.
        const tensor_info weights =
            Constant(depthwise ? std::vector<uint32_t>{1, size, size, filters}
                               : std::vector<uint32_t>{filters, size, size, channels});
        const tensor_info bias = Constant({filters});
        const tensor_info convolved = Record(Next(), {1, height, width, filters});
        if (depthwise) {
            const depthwise_convolution2d_desc desc{
                before, after, before, after, stride, stride, 1, 1, 1, {}, ARMNN_DATA_LAYOUT_NHWC};
            ok = ok && armnn_add_dw_conv2d(network, &input, &convolved, &weights, &bias, &desc);
            macs += static_cast<double>(height) * width * filters * size * size;
        } else {
            const convolution2d_desc desc{
                before, after, before, after, stride, stride, 1, 1, 1, {}, ARMNN_DATA_LAYOUT_NHWC,
                -1};
            ok = ok && armnn_add_conv2d(network, &input, &convolved, &weights, &bias, &desc);
            // Unlike the depthwise count, this includes the input channels. The first layer adds
            // 112 * 112 * 32 * 3 * 3 * 3 = 10,838,016. Casting the first factor makes the whole
            // product floating point, so it cannot overflow 32 bits.
            macs += static_cast<double>(height) * width * filters * size * size * channels;
        }
        const tensor_info activated = Record(Next(), {1, height, width, filters});
        const activation_desc relu6{ARMNN_ACTIVATION_BOUNDED, 6.0f, 0.0f};
        ok = ok && armnn_add_activation(network, &convolved, &activated, &relu6);
        return activated;
    }

    armnn_network* network = nullptr;
    tensor_info output{};
    uint64_t mNextId = 0;
    std::vector<std::vector<float>> mConstants;
};

void MobileNetReplay(benchmark::State& state) {
    MobileNet mobileNet;
    const std::vector<uint8_t> image = mobileNet.RecordProgram();
    XelQ_Handle_s* handle = nullptr;
    XelQ_TreeNode_s* root = nullptr;
    // The order matters, as each call uses what the earlier ones produced, and the chain stops at
    // the first failure. The init part has to run before the loop executes the program.
    if (image.empty() || XelQ_CreateHandle(&handle) != 0 ||
        XelQ_LoadByBuffer(handle, image.data(), image.size()) != 0 ||
        XelQ_GetTreeNode(handle, 0, &root) != 0 || XelQ_Run(handle, XELQ_RUN_INIT, root) != 0) {
        state.SkipWithError("the MobileNet program does not record or load");
        return;
    }
    std::vector<float> input(224 * 224 * 3), output(1000);
    for (size_t index = 0; index < input.size(); ++index) {
        input[index] = static_cast<float>(index % 255) / 255.0f;
    }
    // The pointers are set once, so both vectors must stay in place, without resizing, until the
    // last run; each iteration reads the same input.
    XelQ_SetHostPtr(handle, root, XELQ_HOST_SOURCE_INPUT, 0, input.data());
    XelQ_SetHostPtr(handle, root, XELQ_HOST_SOURCE_OUTPUT, 0, output.data());
    for (auto _ : state) {
        if (XelQ_Run(handle, XELQ_RUN_EXECUTE, root) != 0) {
            state.SkipWithError("the MobileNet program does not run");
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.counters["MACs"] =
        benchmark::Counter(mobileNet.macs, benchmark::Counter::kIsIterationInvariantRate);
    // Also reached when an execute run fails. The handle is released last because the calls before
    // it still use it or its tree node.
    XelQ_Run(handle, XELQ_RUN_END, root);
    XelQ_RemoveTreeNode(handle, root);
    XelQ_TreeNodeRelease(root);
    XelQ_ReleaseHandle(handle);
}

BENCHMARK(EigenProduct)->Unit(benchmark::kMillisecond);
BENCHMARK(MobileNetReplay)->Unit(benchmark::kMillisecond);

}  // namespace
