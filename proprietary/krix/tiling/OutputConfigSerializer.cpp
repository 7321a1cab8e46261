#include "qavren/proprietary/krix/tiling/OutputConfigSerializer.h"

#include <ios>
#include <ostream>
#include <set>

#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/DeviceMemoryManager.h"
#include "qavren/proprietary/krix/info/HardwareData.h"

namespace qavren::krix::V1_X {

void OutputConfigSerializer::WriteTo(std::ostream& out) const {
    const dla::IOTensorInfo& record = mResult.GetIOMap().GetOutputMap().at(mOutputIndex).front();
    const dla::MemoryMap& map = mResult.GetMemoryMap();
    const dla::MemoryObject& object = *map.QueryObject(record.mId);
    const dla::MemoryMap::BufferInfo& buffer = map.GetBuffers().at(object.bufferIdx);
    const ArrayRef<uint32_t> dims = object.objGraphDimensions.GetDims();
    const qir::Pitch pitch = object.GetTensorPitch();
    const auto extent = [&](size_t axis) -> uint32_t {
        // Missing leading extents are 1.
        const size_t rank = dims.size();
        return axis + rank < 4 ? 1 : dims[axis + rank - 4];
    };
    out << "// "
        << "data_type_" << static_cast<uint32_t>(QirTypeToKRIXType::TypeEnum(object.objDataType))
        << "\n"
        << "// "
        << "dram_base_"
        << HexSerializer::FormatDevBufRef(mMemoryManager.GetDevBufferRef(buffer.handle), 8) << "\n"
        << "// "
        << "output_shape_" << extent(0) << "_" << extent(2) << "_" << extent(1) << "_" << extent(3)
        << "\n"
        << "// "
        << "output_pitch_" << uint64_t{pitch.width} * pitch.channel << "_"
        << uint64_t{pitch.width} * pitch.channel * pitch.height << "_" << pitch.channel << "\n"
        << std::dec;
}

void OutputConfigSerializer::GenOutputConfigFile(const std::string& folder,
                                                 const dla::CompiledResult& result,
                                                 const DeviceMemoryManager& memoryManager) {
    std::set<uint64_t> outputs;
    for (const auto& [key, records] : result.GetIOMap().GetOutputMap()) {
        if (dla::IsFrontendKey(key) && !records.empty()) {
            outputs.insert(key);
        }
    }
    if (outputs.size() == 1) {
        OutputConfigWriter::WriteToFile(
            OutputConfigSerializer(result, memoryManager, *outputs.begin()), folder);
        return;
    }
    for (const uint64_t output : outputs) {
        OutputConfigWriter::WriteToFile(OutputConfigSerializer(result, memoryManager, output),
                                        folder, output);
    }
}

}  // namespace qavren::krix::V1_X
