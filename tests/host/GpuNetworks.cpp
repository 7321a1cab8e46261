/*
 * Turns a small graph into a saved image, replays such an image, and computes the expected results
 * with plain loops. RecordImage drives the network through load, enqueue and unload, each under
 * its own program, and saves the tree of programs as bytes. Replay loads those bytes into a handle
 * of its own, runs INIT in the constructor, EXECUTE in Run and END in the destructor. The Plain
 * functions share no state with either; the order of their Float32 additions is part of their
 * result, so it must not be rearranged.
 */
#include "tests/host/GpuNetworks.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qavren::test {

tensor_info Record(uint64_t id, std::vector<uint32_t> dims, const void* data) {
    // Value initialisation zeroes the fields that are not set below.
    tensor_info record{};
    record.id = id;
    record.rank = static_cast<uint32_t>(dims.size());
    uint64_t elements = 1;
    for (size_t dim = 0; dim < dims.size(); ++dim) {
        record.dims[dim] = dims[dim];
        elements *= dims[dim];
    }
    // The size is in bytes: dims {1, 6, 7, 2} give 84 elements and 336 bytes. RecordImage
    // allocates its staging buffers from this number.
    record.size = elements * sizeof(float);
    record.data_type = ARMNN_DATA_TYPE_FLOAT32;
    record.axis = -1;
    // The record keeps the bare pointer, so a constant's values must outlive the record's use.
    record.data = data;
    return record;
}

std::vector<uint8_t> RecordImage(const GpuGraph& graph) {
    VQConfig_EnableRecord(true);
    armnn_network* network = armnn_create(false, "", 0, false);
    for (uint32_t position = 0; position < graph.inputs.size(); ++position) {
        armnn_add_input(network, &graph.inputs[position], position);
    }
    // The inputs are declared before the operations that read them and the outputs after the
    // operations that produce them. The result is kept so that the outputs are still added before
    // a failure is handled.
    const bool built = graph.build(network);
    for (uint32_t position = 0; position < graph.outputs.size(); ++position) {
        armnn_add_output(network, &graph.outputs[position], position);
    }
    std::vector<uint8_t> image;
    if (!built || !armnn_optimize(network, false)) {
        armnn_destroy(network);
        return image;
    }
    VQProgram_s* root = VQProgram_Create(VQ_PROGRAM_ROOT);
    VQProgram_s* init = VQProgram_Create(VQ_PROGRAM_INIT);
    VQProgram_AttachProgram(root, init);
    // Load, enqueue and unload each run between the push and the pop of their own program: init,
    // execute and end.
    VQProgramStack_Push(init);
    // A failure from here on is carried in `ok` instead of returning, so that every push still
    // meets its pop and everything created is released below.
    bool ok = armnn_load_network(network);
    VQProgramStack_Pop();

    // The network is given the addresses of these buffers. When the outer vector grows, it moves
    // the inner ones, which keep their storage, so addresses handed out earlier stay valid.
    std::vector<std::vector<uint8_t>> staging;
    for (const auto* records : {&graph.inputs, &graph.outputs}) {
        for (uint32_t position = 0; position < records->size(); ++position) {
            staging.emplace_back((*records)[position].size);
            (records == &graph.inputs ? armnn_set_input : armnn_set_output)(network, position,
                                                                            staging.back().data());
        }
    }
    VQProgram_s* execute = VQProgram_Create(VQ_PROGRAM_EXECUTE);
    VQProgram_AttachProgram(root, execute);
    for (uint32_t index = 0; index < staging.size(); ++index) {
        // Staging holds the inputs first and then the outputs. With two inputs, index 3 is
        // therefore output 1. The attached addresses must be the ones bound to the network above.
        const bool input = index < graph.inputs.size();
        const uint32_t at = input ? index : index - static_cast<uint32_t>(graph.inputs.size());
        (input ? VQProgram_AttachInputTensor : VQProgram_AttachOutputTensor)(
            execute, at, staging[index].data(), staging[index].size(), nullptr);
    }
    VQProgramStack_Push(execute);
    ok = ok && armnn_enqueue_workload(network);
    VQProgramStack_Pop();
    VQProgram_s* end = VQProgram_Create(VQ_PROGRAM_END);
    VQProgram_AttachProgram(root, end);
    VQProgramStack_Push(end);
    ok = ok && armnn_unload_network(network);
    VQProgramStack_Pop();

    VQStream_s* stream = VQStream_Create();
    uint8_t* data = nullptr;
    int32_t size = 0;
    // Each step runs only if those before it succeeded, so `data` is still null when saving is not
    // reached, and the delete[] below then does nothing.
    ok = ok && VQStream_Insert(stream, root) == 0 &&
         VQStream_SaveToBuffer(stream, &data, &size) == 0;
    if (ok) {
        // The bytes are copied out because the saved buffer is freed right after.
        image.assign(data, data + size);
    }
    delete[] data;
    VQStream_Release(stream);
    armnn_destroy(network);
    for (VQProgram_s* program : {root, init, execute, end}) {
        VQProgram_Release(program);
    }
    VQConfig_EnableRecord(false);
    return image;
}

// The short-circuit chain runs its calls in order and stops at the first failure. Callers may pass
// a temporary vector, so nothing may refer to the image's bytes once the constructor has returned.
Replay::Replay(std::span<const uint8_t> image) {
    XelQ_CreateHandle(&mHandle);
    // The node just loaded is the last one, at count - 1; in this new handle that is node 0.
    uint32_t count = 0;
    if (XelQ_LoadByBuffer(mHandle, image.data(), image.size()) != 0 ||
        XelQ_GetTreeNodeCount(mHandle, &count) != 0 ||
        XelQ_GetTreeNode(mHandle, count - 1, &mRoot) != 0 ||
        XelQ_CheckDriverCompatibility(mHandle, mRoot) != 0 ||
        XelQ_Run(mHandle, XELQ_RUN_INIT, mRoot) != 0) {
        // The root may already be set when the compatibility check or INIT fails. Clearing it
        // makes Loaded() false and keeps the destructor from running END on a program that was not
        // initialised.
        mRoot = nullptr;
    }
}

Replay::~Replay() {
    // END needs the node still in its tree, so it runs before the node is removed and released;
    // the handle goes last, whether or not an image was loaded.
    if (mRoot != nullptr) {
        XelQ_Run(mHandle, XELQ_RUN_END, mRoot);
        XelQ_RemoveTreeNode(mHandle, mRoot);
        XelQ_TreeNodeRelease(mRoot);
    }
    XelQ_ReleaseHandle(mHandle);
}

// The host pointers refer to blocks local to this call, so every call binds all of them again
// before it executes. The root must be loaded.
std::vector<Values> Replay::Run(const std::vector<Values>& inputs,
                                const std::vector<size_t>& outputElements, size_t shift) {
    // Byte blocks with room to place each buffer `shift` bytes past its start.
    std::vector<std::vector<uint8_t>> inputBlocks;
    for (uint32_t index = 0; index < inputs.size(); ++index) {
        // The 64 spare bytes limit `shift` to 64. A shift such as 3 leaves the floats misaligned,
        // which is why they are moved with memcpy and not through a float pointer.
        inputBlocks.emplace_back(inputs[index].size() * sizeof(float) + 64);
        uint8_t* place = inputBlocks.back().data() + shift;
        std::memcpy(place, inputs[index].data(), inputs[index].size() * sizeof(float));
        if (XelQ_SetHostPtr(mHandle, mRoot, XELQ_HOST_SOURCE_INPUT, index, place) != 0) {
            return {};
        }
    }
    // These blocks must live until EXECUTE has run and the results are copied out; growing the
    // outer vector does not move their bytes.
    std::vector<std::vector<uint8_t>> outputBlocks;
    for (uint32_t index = 0; index < outputElements.size(); ++index) {
        outputBlocks.emplace_back(outputElements[index] * sizeof(float) + 64);
        if (XelQ_SetHostPtr(mHandle, mRoot, XELQ_HOST_SOURCE_OUTPUT, index,
                            outputBlocks.back().data() + shift) != 0) {
            return {};
        }
    }
    if (XelQ_Run(mHandle, XELQ_RUN_EXECUTE, mRoot) != 0) {
        return {};
    }
    std::vector<Values> outputs;
    for (uint32_t index = 0; index < outputElements.size(); ++index) {
        outputs.emplace_back(outputElements[index]);
        std::memcpy(outputs.back().data(), outputBlocks[index].data() + shift,
                    outputElements[index] * sizeof(float));
    }
    return outputs;
}

Plain PlainConvolution(const Plain& input, const Plain& filters, const Values& bias,
                       const ConvShape& s) {
    const uint32_t kernelHeight = filters.dims[1];
    const uint32_t kernelWidth = filters.dims[2];
    const uint32_t channels = input.dims[3];
    // A depthwise filter tensor holds its outputs in the last dimension, an ordinary one in the
    // first.
    const uint32_t outChannels = s.depthwise ? filters.dims[3] : filters.dims[0];
    // With 7 rows, padding 1 and 3, dilation 2 and 3 kernel rows, this is (7 + 4 - 4 - 1) / 1 + 1
    // = 7. The arithmetic is unsigned, so the padded input must be at least as large as the
    // dilated kernel.
    const uint32_t height =
        (input.dims[1] + s.top + s.bottom - s.dilationY * (kernelHeight - 1) - 1) / s.strideY + 1;
    const uint32_t width =
        (input.dims[2] + s.left + s.right - s.dilationX * (kernelWidth - 1) - 1) / s.strideX + 1;
    Plain output{{input.dims[0], height, width, outChannels}, {}};
    output.values.assign(input.dims[0] * height * width * outChannels, 0.0f);
    for (uint32_t n = 0; n < input.dims[0]; ++n) {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                for (uint32_t o = 0; o < outChannels; ++o) {
                    // The sum starts from the bias because Float32 addition is not associative:
                    // adding it last could change the low bits that the tests compare.
                    float sum = bias[o];
                    for (uint32_t ky = 0; ky < kernelHeight; ++ky) {
                        for (uint32_t kx = 0; kx < kernelWidth; ++kx) {
                            // Signed 64-bit positions let a tap fall before the image: y = 0, ky =
                            // 0 and top = 1 give -1, for which At returns 0. Such taps are still
                            // added in their turn.
                            const int64_t sy = int64_t{y} * s.strideY + ky * s.dilationY - s.top;
                            const int64_t sx = int64_t{x} * s.strideX + kx * s.dilationX - s.left;
                            if (s.depthwise) {
                                // Dividing by the depth multiplier finds the source channel: with
                                // 3 channels and 6 outputs, outputs 4 and 5 both read channel 2.
                                const uint32_t c = o / (outChannels / channels);
                                sum += input.At(n, sy, sx, c) *
                                       filters.values[(ky * kernelWidth + kx) * outChannels + o];
                                continue;
                            }
                            // With 4 channels, 2 groups and 6 outputs, a group has 2 channels and
                            // 3 outputs. Output 4 is in group 1 and reads channels 2 and 3. Both
                            // channel counts must divide by the number of groups.
                            const uint32_t groupChannels = channels / s.groups;
                            const uint32_t group = o / (outChannels / s.groups);
                            for (uint32_t c = 0; c < groupChannels; ++c) {
                                sum += input.At(n, sy, sx, group * groupChannels + c) *
                                       filters.values[((o * kernelHeight + ky) * kernelWidth + kx) *
                                                          groupChannels +
                                                      c];
                            }
                        }
                    }
                    output.At(n, y, x, o) = sum;
                }
            }
        }
    }
    return output;
}

Plain PlainTransposedConvolution(const Plain& input, const Plain& filters, const Values& bias,
                                 const std::vector<uint32_t>& outputDims, uint32_t top,
                                 uint32_t left, uint32_t stride) {
    const uint32_t kernelHeight = filters.dims[1];
    const uint32_t kernelWidth = filters.dims[2];
    const uint32_t channels = input.dims[3];
    const uint32_t outChannels = filters.dims[0];
    Plain output{outputDims, {}};
    // outputDims[3] must equal the filter count, since At indexes with the former and the
    // allocation uses the latter.
    output.values.resize(outputDims[0] * outputDims[1] * outputDims[2] * outChannels);
    for (uint32_t n = 0; n < outputDims[0]; ++n) {
        // The bias goes into every output pixel first, since the loops after this one scatter
        // input pixels and several of them may add to the same output.
        for (uint32_t y = 0; y < outputDims[1]; ++y) {
            for (uint32_t x = 0; x < outputDims[2]; ++x) {
                for (uint32_t o = 0; o < outChannels; ++o) {
                    output.At(n, y, x, o) = bias[o];
                }
            }
        }
        for (uint32_t y = 0; y < input.dims[1]; ++y) {
            for (uint32_t x = 0; x < input.dims[2]; ++x) {
                for (uint32_t ky = 0; ky < kernelHeight; ++ky) {
                    for (uint32_t kx = 0; kx < kernelWidth; ++kx) {
                        // With stride 2 and top 1, input row 0 with tap 0 lands on row -1, and row
                        // 3 with tap 2 on row 7. In an output of 7 rows both are dropped.
                        const int64_t oy = int64_t{y} * stride + ky - top;
                        const int64_t ox = int64_t{x} * stride + kx - left;
                        if (oy < 0 || ox < 0 || oy >= outputDims[1] || ox >= outputDims[2]) {
                            continue;
                        }
                        for (uint32_t o = 0; o < outChannels; ++o) {
                            // The channels are summed apart and added as one value, unlike in
                            // PlainConvolution, where every product goes straight onto the running
                            // sum. The two orders round differently.
                            float product = 0;
                            for (uint32_t c = 0; c < channels; ++c) {
                                product +=
                                    input.At(n, int64_t{y}, int64_t{x}, c) *
                                    filters.values[((o * kernelHeight + ky) * kernelWidth + kx) *
                                                       channels +
                                                   c];
                            }
                            output.At(n, static_cast<uint32_t>(oy), static_cast<uint32_t>(ox), o) +=
                                product;
                        }
                    }
                }
            }
        }
    }
    return output;
}

Plain PlainAveragePool(const Plain& input, uint32_t size, uint32_t stride, uint32_t pad) {
    // The division rounds down: 6 rows with window 3, stride 2 and padding 1 give 5 / 2 + 1 = 3.
    const uint32_t height = (input.dims[1] + 2 * pad - size) / stride + 1;
    const uint32_t width = (input.dims[2] + 2 * pad - size) / stride + 1;
    Plain output{{input.dims[0], height, width, input.dims[3]}, {}};
    output.values.assign(input.dims[0] * height * width * input.dims[3], 0.0f);
    for (uint32_t n = 0; n < input.dims[0]; ++n) {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                for (uint32_t c = 0; c < input.dims[3]; ++c) {
                    float sum = 0;
                    // Only pixels inside the input count, so a corner window of 3 x 3 with padding
                    // 1 divides by 4 and not by 9. The padding must be smaller than the window;
                    // otherwise a window could hold no pixel and give 0 / 0.
                    int count = 0;
                    for (uint32_t ky = 0; ky < size; ++ky) {
                        for (uint32_t kx = 0; kx < size; ++kx) {
                            const int64_t sy = int64_t{y} * stride + ky - pad;
                            const int64_t sx = int64_t{x} * stride + kx - pad;
                            if (sy >= 0 && sx >= 0 && sy < input.dims[1] && sx < input.dims[2]) {
                                sum += input.At(n, sy, sx, c);
                                ++count;
                            }
                        }
                    }
                    output.At(n, y, x, c) = sum / static_cast<float>(count);
                }
            }
        }
    }
    return output;
}

Values PlainBinary(const Values& a, const std::vector<uint32_t>& aDims, const Values& b,
                   const std::vector<uint32_t>& bDims,
                   const std::function<float(float, float)>& f) {
    const size_t rank = std::max(aDims.size(), bDims.size());
    // The shorter shape gets leading ones, so {3, 1} against rank 3 becomes {1, 3, 1}.
    auto padded = [&](const std::vector<uint32_t>& dims) {
        std::vector<uint32_t> result(rank - dims.size(), 1);
        result.insert(result.end(), dims.begin(), dims.end());
        return result;
    };
    const std::vector<uint32_t> da = padded(aDims);
    const std::vector<uint32_t> db = padded(bDims);
    std::vector<uint32_t> out(rank);
    size_t total = 1;
    for (size_t dim = 0; dim < rank; ++dim) {
        // Taking the larger size assumes that the two sizes are equal or that one of them is 1.
        out[dim] = std::max(da[dim], db[dim]);
        total *= out[dim];
    }
    Values result(total);
    for (size_t index = 0; index < total; ++index) {
        size_t rest = index;
        size_t ia = 0, ib = 0, sa = 1, sb = 1;
        // The output index is split into coordinates from the last dimension, and a dimension of
        // size 1 adds nothing to its operand's index. For a {2, 1, 4} and b {1, 3, 1}, index 17
        // has the coordinates (1, 1, 1) and reads a[5] and b[1].
        for (size_t dim = rank; dim-- > 0;) {
            const size_t coordinate = rest % out[dim];
            rest /= out[dim];
            ia += (da[dim] == 1 ? 0 : coordinate) * sa;
            ib += (db[dim] == 1 ? 0 : coordinate) * sb;
            sa *= da[dim];
            sb *= db[dim];
        }
        result[index] = f(a[ia], b[ib]);
    }
    return result;
}

Values PlainSoftmax(const Values& values, uint32_t depth) {
    Values result(values.size());
    for (size_t row = 0; row < values.size() / depth; ++row) {
        double sum = 0;
        for (uint32_t c = 0; c < depth; ++c) {
            // The row's maximum is not subtracted first, so values must stay below about 709,
            // where the double exponential overflows. `depth` must divide the number of values.
            sum += std::exp(double{values[row * depth + c]});
        }
        for (uint32_t c = 0; c < depth; ++c) {
            result[row * depth + c] =
                static_cast<float>(std::exp(double{values[row * depth + c]}) / sum);
        }
    }
    return result;
}

Values Ramp(size_t count, float scale, float offset) {
    Values values(count);
    for (size_t index = 0; index < count; ++index) {
        // 7919 leaves 7 modulo 23, so the steps run 0, 7, 14, 21, 5 and visit all 23 residues
        // before repeating. With scale 1 and offset 0 the values start -11, -4, 3, 10, -6, and
        // they stay within 11 scales of the offset.
        values[index] = offset + scale * static_cast<float>((index * 7919) % 23) - scale * 11.0f;
    }
    return values;
}

}  // namespace qavren::test
