/*
 * Renders a compiled network, its graphs, their results and their memory maps as indented text,
 * reading the structures without changing them. The network's DumpHeader starts the largest dump:
 * it prints the entry graph's links, then calls DumpHeader on each graph, which asks its results
 * for a memory row and a layout block. The stream operators nest in the same way, with tables and
 * maps printing their items through the items' own operators. Shapes and layouts are found by
 * object id in the memory map of one result, and "Missing" stands where that lookup fails.
 * Alignment flags set on the caller's stream stay set afterwards.
 */
#include "qavren/dla/TextDump.h"

#include <fmt/format.h>

#include <array>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string_view>

#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/CompiledResult.h"
#include "qavren/qir/print/Printing.h"
#include "qavren/target/CompilerOptions.h"
#include "qavren/target/TargetId.h"

namespace qavren::dla {
namespace {

using BufferType = MemoryMap::BufferType;
using MemoryType = MemoryMap::MemoryType;

constexpr std::string_view kBranch = "\u251c";
constexpr std::string_view kLast = "\u2514";

// Callers pass index + 1 == size, so the final item of a list gets the closing mark, and so does a
// list's single item.
std::string_view Tree(bool last) {
    return last ? kLast : kBranch;
}

std::string Hex(uint64_t value) {
    // The # adds the prefix, so 0 gives "0x0" and 255 gives "0xff". Returning text leaves the
    // stream's number base alone, so sizes and offsets printed next stay decimal.
    return fmt::format("{:#x}", value);
}

const char* Bool(bool value) {
    return value ? "true" : "false";
}

/// The kind's name, "UnknownTarget" for a kind without one.
std::string TargetName(compiler::TargetId::Kind kind) {
    // Going through a string lets callers pad the name as one piece: setw applies only to the next
    // insertion, which could be just a part of what the TargetId operator writes.
    std::ostringstream name;
    name << compiler::TargetId(kind);
    return name.str();
}

// A value beyond the table prints as its number instead of reading past the array: with four
// names, 2 gives names[2] and 7 gives "7".
template <typename Enum, size_t kCount>
std::string EnumText(Enum value, const std::array<std::string_view, kCount>& names) {
    const auto index = static_cast<size_t>(value);
    return index < kCount ? std::string(names[index]) : std::to_string(index);
}

/// Two spaces, the label padded to 20, a space, the value.
template <typename Value>
void HeaderLine(std::ostream& out, std::string_view label, const Value& value) {
    // The width covers the label alone, because setw is reset after one insertion. A label longer
    // than 20 is not cut; it pushes its value to the right.
    out << "  " << std::left << std::setw(20) << label << ' ' << value << std::endl;
}

/// A line per record, under a slot or key line already written.
void WriteRecords(std::ostream& out, const std::vector<IOTensorInfo>& records) {
    for (size_t index = 0; index < records.size(); ++index) {
        out << "    " << Tree(index + 1 == records.size()) << ' ' << records[index] << std::endl;
    }
    // The blank line closes the group even when there are no records, so an empty slot shows as
    // its heading and a gap.
    out << std::endl;
}

void WriteSlots(std::ostream& out, const GraphIOMap::MapType& slots) {
    for (size_t slot = 0; slot < slots.mData.size(); ++slot) {
        out << ' ' << kLast << " Index :" << slot << std::endl;
        WriteRecords(out, slots.mData[slot]);
    }
}

// RawId is the key with the kInterSubgraphKey bits cleared, which leaves a link's number without
// its marker. A key that lacks those bits prints the same value as Id and RawId.
void WriteKeys(std::ostream& out, const IOOpndToTensorMap::MapType& side) {
    for (const auto& [key, records] : side) {
        out << ' ' << kLast << " Link"
            << "{Id:" << Hex(key) << ", IsFrontend:" << Bool(IsFrontendKey(key))
            << ", RawId:" << Hex(key & ~kInterSubgraphKey) << '}' << std::endl;
        WriteRecords(out, records);
    }
}

/// The object of a key's first record in the result's map, or null.
const MemoryObject* FirstObject(const CompiledResult& result,
                                const std::vector<IOTensorInfo>& records) {
    // The id is looked up in this result's map only, so the caller must pass records that belong
    // to the result. A null return covers both an empty list and an id the map lacks.
    return records.empty() ? nullptr : result.GetMemoryMap().QueryObject(records.front().mId);
}

void WriteLayouts(std::ostream& out, const CompiledResult& result, std::string_view title,
                  const IOOpndToTensorMap::MapType& side) {
    out << "       " << std::left << std::setw(10) << title;
    uint64_t counter = 0;
    for (const auto& [key, records] : side) {
        // The number is the entry's position in the map's order, not its key: the first entry is 0
        // whatever its key is.
        out << ' ' << counter++ << ':';
        if (const MemoryObject* object = FirstObject(result, records)) {
            out << qir::Printing::PrettyLayout(object->GetGraphShape(), object->GetTensorPitch());
        } else {
            out << "Missing";
        }
    }
    out << std::endl;
}

}  // namespace

// Below 1 KiB the plain count is given, below ten of a unit one decimal, and above that whole
// units rounded down. So 1000 gives "1000", 1536 gives "1.5K" and 20000 gives "19K".
std::string SizeText(uint64_t bytes) {
    constexpr uint64_t kKiB = uint64_t{1} << 10;
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    const auto oneDecimal = [&](uint64_t unit, char suffix) {
        // A float cannot hold every 64-bit count exactly, but its error is far smaller than the
        // single decimal shown.
        return fmt::format("{:.1f}{}", static_cast<float>(bytes) / static_cast<float>(unit),
                           suffix);
    };
    if (bytes < kKiB) {
        return std::to_string(bytes);
    }
    if (bytes < 10 * kKiB) {
        return oneDecimal(kKiB, 'K');
    }
    if (bytes < kMiB) {
        return fmt::format("{}K", bytes >> 10);
    }
    if (bytes < 10 * kMiB) {
        return oneDecimal(kMiB, 'M');
    }
    if (bytes < kGiB) {
        return fmt::format("{}M", bytes >> 20);
    }
    if (bytes < 10 * kGiB) {
        return oneDecimal(kGiB, 'G');
    }
    // There is no larger unit, so 2 TiB prints as "2048G".
    return fmt::format("{}G", bytes >> 30);
}

std::ostream& operator<<(std::ostream& out, const Binding& binding) {
    // The length type is an 8-bit value, which a stream would write as a character; widening it to
    // unsigned makes it print as a number.
    return out << "{Offset:" << binding.mOffset << ", Offset in object:" << binding.mOffsetInObject
               << ", Length:" << unsigned{binding.mAttrs.GetLengthType()}
               << ", Object Id:" << Hex(binding.mObjId) << '}';
}

std::ostream& operator<<(std::ostream& out, const BindingTable& table) {
    const std::vector<Binding>& bindings = table.GetBindings();
    out << "Binding Table<size=" << bindings.size() << '>' << std::endl;
    for (size_t index = 0; index < bindings.size(); ++index) {
        out << "    " << Tree(index + 1 == bindings.size()) << ' ' << bindings[index] << std::endl;
    }
    return out;
}

// Both enum fields go through EnumText, so a stored value that has no name still shows up as a
// number.
std::ostream& operator<<(std::ostream& out, const MemoryMap::BufferInfo& buffer) {
    return out << "{Buffer Id:" << Hex(buffer.id) << ", Size:" << buffer.targetSize
               << ", Handle:" << Hex(buffer.handle)
               << ", Buffer Type:" << EnumText(buffer.bufferType, MemoryMap::kBufferTypeStrings)
               << ", MemoryType:" << EnumText(buffer.memoryAffinity, MemoryMap::kMemoryTypeStrings)
               << ", AddressGroupId:" << buffer.addrGroupId.to_string()
               << ", AlwaysRebind:" << Bool(buffer.alwaysRebind)
               << ", Allocated:" << Bool(buffer.allocated) << '}';
}

std::ostream& operator<<(std::ostream& out, const MemoryObject& object) {
    return out << "{Object Id:" << Hex(object.objId) << ", Size:" << object.objSize
               << ", Buffer Id:" << Hex(object.bufferIdx) << ", Offset:" << object.offsetInBuffer
               << ", Shape:" << object.GetGraphShape() << ", Pitch:" << object.GetTensorPitch()
               << ", RawDataType:" << object.objRawDataType << '}';
}

std::ostream& operator<<(std::ostream& out, const MemoryMap& map) {
    // Generic over the item type, so buffers and objects share one layout and differ only in the
    // operator that prints each item.
    const auto writeAll = [&](std::string_view title, const auto& items) {
        out << ' ' << kLast << ' ' << title << "<size=" << items.size() << '>' << std::endl;
        for (size_t index = 0; index < items.size(); ++index) {
            out << "    " << Tree(index + 1 == items.size()) << ' ' << items[index] << std::endl;
        }
    };
    out << "MemoryMap" << std::endl;
    writeAll("Buffer Map", map.GetBuffers());
    writeAll("Object Map", map.GetObjects());
    return out;
}

std::ostream& operator<<(std::ostream& out, const IOTensorInfo& record) {
    // Only the id is written, not the result index. Ids are resolved per result, so the same id
    // under two results can mean two different objects.
    return out << "{Object Id:" << Hex(record.mId) << '}';
}

std::ostream& operator<<(std::ostream& out, const GraphIOMap& map) {
    out << "InputIOMap:" << std::endl;
    WriteSlots(out, map.GetInputMap());
    out << "OutputIMap:" << std::endl;
    WriteSlots(out, map.GetOutputMap());
    return out;
}

std::ostream& operator<<(std::ostream& out, const IOOpndToTensorMap& map) {
    out << "InputIOMap:" << std::endl;
    WriteKeys(out, map.GetInputMap());
    out << "OutputIOMap:" << std::endl;
    WriteKeys(out, map.GetOutputMap());
    return out;
}

// Builds a table with a row per buffer type and a column per memory type. Each cell shows the
// bytes of the buffers and, in brackets, the bytes of the objects placed in them. The bracketed
// sum can exceed the first one when objects share space in a buffer.
std::string MemoryMap::BufferSummary(const compiler::CompilerOptions& options) const {
    constexpr size_t kBufferTypes = kBufferTypeStrings.size();
    constexpr size_t kMemoryTypes = kMemoryTypeStrings.size();
    struct Sums {
        uint64_t buffers = 0;
        uint64_t objects = 0;
    };
    std::array<std::array<Sums, kMemoryTypes>, kBufferTypes> sums{};
    // Gives the cell to add to, or null when either enum value lies outside its name table. Such a
    // buffer is left out of the sums, as are its objects.
    const auto cell = [&](const BufferInfo& buffer) -> Sums* {
        const auto type = static_cast<size_t>(buffer.bufferType);
        const auto memory = static_cast<size_t>(buffer.memoryAffinity);
        return type < kBufferTypes && memory < kMemoryTypes ? &sums[type][memory] : nullptr;
    };
    for (const BufferInfo& buffer : mBufferMap) {
        if (Sums* sum = cell(buffer)) {
            sum->buffers += buffer.targetSize;
        }
    }
    for (const MemoryObject& object : mObjectMap) {
        // bufferIdx is a position in mBufferMap, so it must be checked before the lookup below. An
        // object without a valid buffer has no row or column to count in.
        if (object.bufferIdx >= mBufferMap.size()) {
            continue;
        }
        if (Sums* sum = cell(mBufferMap[object.bufferIdx])) {
            sum->objects += object.objSize;
        }
    }

    std::string text = fmt::format(" L1 Size(bytes) = {}\n L2 Size(bytes) = {}\n",
                                   options.l1SizeBytes, options.l2SizeBytes);
    // Nine spaces and the backslash make ten characters, the width of the row names below, so the
    // column titles start where the cells do.
    text += "Buffer allocation summary:\n         \\";
    for (const std::string_view name : kMemoryTypeStrings) {
        text += fmt::format("{:>22}", name);
    }
    text += '\n';
    // Only these four types get a row; sums gathered for other types are not printed.
    for (const BufferType type :
         {BufferType::Input, BufferType::Output, BufferType::Temporary, BufferType::Static}) {
        text += fmt::format("{:<10}", kBufferTypeStrings[static_cast<size_t>(type)]);
        for (const Sums& sum : sums[static_cast<size_t>(type)]) {
            // Ten digits, a bracket, ten digits and a bracket make 22 characters, the width of
            // each column title. Change one and the other must follow.
            text += fmt::format("{:>10}({:>10})", sum.buffers, sum.objects);
        }
        text += '\n';
    }
    return text;
}

// Writes one row of the table whose titles CompiledGraph::DumpHeader prints. The index is only a
// label and selects nothing.
void CompiledResult::DumpMemoryUsage(std::ostream& out, uint32_t index) const {
    std::array<uint64_t, MemoryMap::kBufferTypeStrings.size()> sizes{};
    for (const MemoryMap::BufferInfo& buffer : mMemoryMap.GetBuffers()) {
        const auto type = static_cast<size_t>(buffer.bufferType);
        // An unnamed type has no element in the array, so its buffer is skipped and is missing
        // from the total too.
        if (type < sizes.size()) {
            sizes[type] += buffer.targetSize;
        }
    }
    const uint64_t input = sizes[static_cast<size_t>(BufferType::Input)];
    const uint64_t output = sizes[static_cast<size_t>(BufferType::Output)];
    const uint64_t temporary = sizes[static_cast<size_t>(BufferType::Temporary)];
    const uint64_t constants = sizes[static_cast<size_t>(BufferType::Static)];
    // The code size is asked for separately, for entry 0 of the code table, and is not taken from
    // the sums above.
    const uint64_t code = GetCodeBufferSize(0);

    // The widths must match the titles in CompiledGraph::DumpHeader. The bracketed index takes 2 +
    // 2 + 3 = 7 characters, like the seven spaces there, and the input/output counts take 2 + 1 +
    // 4 = 7, like "In/Out".
    out << " [" << std::right << std::setw(2) << index << "]: " << std::left << std::setw(12)
        << TargetName(GetTargetKind()) << ' ' << std::right << std::setw(2)
        << mIOOpndToTensorMap.GetInputMap().size() << '/' << std::left << std::setw(4)
        << mIOOpndToTensorMap.GetOutputMap().size() << ' ' << std::setw(6) << SizeText(input) << ' '
        << std::setw(7) << SizeText(output) << ' ' << std::setw(5) << SizeText(temporary) << ' '
        << std::setw(7) << SizeText(constants) << ' ' << std::setw(5) << SizeText(code) << ' '
        << SizeText(input + output + temporary + constants + code) << std::endl;
}

void CompiledResult::DumpIOLayout(std::ostream& out, uint32_t index) const {
    out << " [" << std::right << std::setw(2) << index << "]: " << TargetName(GetTargetKind())
        << std::endl;
    WriteLayouts(out, *this, "Input:", mIOOpndToTensorMap.GetInputMap());
    WriteLayouts(out, *this, "Output:", mIOOpndToTensorMap.GetOutputMap());
}

void CompiledGraph::ShowIOMap(const GraphIOMap::MapType& slots, std::ostream& out) const {
    for (uint64_t slot = 0; slot < slots.mData.size(); ++slot) {
        out << "  Id[" << slot << "]: ";
        if (slots.IsUnused(slot)) {
            out << "Unused" << std::endl;
            continue;
        }
        // front() needs at least one record, so this line relies on IsUnused having reported an
        // empty slot as unused. Only the first record is shown, even when the slot binds several.
        const IOTensorInfo& record = slots.mData[slot].front();
        // The index is checked first because a record may carry one that names no result; such a
        // slot is reported as "Missing".
        const MemoryObject* object =
            record.mCompiledResultIdx < mCompiledResults.size()
                ? FirstObject(*mCompiledResults[record.mCompiledResultIdx], slots.mData[slot])
                : nullptr;
        if (object != nullptr) {
            out << object->GetGraphShape() << std::endl;
        } else {
            out << "Missing" << std::endl;
        }
    }
}

void CompiledGraph::DumpInputs(std::ostream& out) const {
    out << "Inputs:" << std::endl;
    ShowIOMap(mIOMap.GetInputMap(), out);
}

void CompiledGraph::DumpOutputs(std::ostream& out) const {
    out << "Outputs:" << std::endl;
    ShowIOMap(mIOMap.GetOutputMap(), out);
}

void CompiledGraph::DumpHeader(std::ostream& out) const {
    HeaderLine(out, "Number of inputs:", mIOMap.GetInputMap().mData.size());
    HeaderLine(out, "Number of outputs:", mIOMap.GetOutputMap().mData.size());
    HeaderLine(out, "Number of subgraphs:", mCompiledResults.size());
    out << std::endl << "Memory Usage:" << std::endl;
    // These widths are repeated in CompiledResult::DumpMemoryUsage, so a column must be changed in
    // both places.
    out << "       " << std::left << std::setw(12) << "Target Name" << ' ' << std::setw(7)
        << "In/Out" << ' ' << std::setw(6) << "Input" << ' ' << std::setw(7) << "Output" << ' '
        << std::setw(5) << "Temp" << ' ' << std::setw(7) << "Static" << ' ' << std::setw(5)
        << "Code" << ' ' << "Total" << std::endl;
    for (uint32_t index = 0; index < mCompiledResults.size(); ++index) {
        mCompiledResults[index]->DumpMemoryUsage(out, index);
    }
    out << std::endl << "Data Layout:";
    for (uint32_t index = 0; index < mCompiledResults.size(); ++index) {
        // The first line end closes the "Data Layout:" line; later ones leave a blank line between
        // results, since DumpIOLayout ends its own last line.
        out << std::endl;
        mCompiledResults[index]->DumpIOLayout(out, index);
    }
}

// Lists the targets in the order in which the graph stores its results.
void CompiledGraph::DumpTargetOrder(std::ostream& out) const {
    out << "TargetExecutionOrder: " << std::endl;
    for (size_t index = 0; index < mCompiledResults.size(); ++index) {
        const compiler::TargetId::Kind kind = mCompiledResults[index]->GetTargetKind();
        out << ' ' << Tree(index + 1 == mCompiledResults.size()) << ' '
            << compiler::TargetId::GetShownName(kind) << std::endl;
    }
    out << std::endl;
}

void CompiledNetwork::DumpHeader(std::ostream& out) const {
    // The entry graph is asked for only when there is a graph at all; an empty network reports 0
    // inputs and 0 outputs.
    const bool hasEntry = !mGraphs.empty();
    out << "DLA Header:" << std::endl;
    HeaderLine(out, "Version:", mHeader.GetVersion());
    HeaderLine(out, "Number of inputs:",
               hasEntry ? GetEntryGraph().GetIOMap().GetInputMap().mData.size() : 0);
    HeaderLine(out, "Number of outputs:",
               hasEntry ? GetEntryGraph().GetIOMap().GetOutputMap().mData.size() : 0);
    HeaderLine(out, "Number of graphs:", mGraphs.size());
    HeaderLine(out, "input suppress:", Bool(mHeader.IsInputSuppressed()));
    HeaderLine(out, "output suppress:", Bool(mHeader.IsOutputSuppressed()));
    HeaderLine(out, "l1 size:", mHeader.GetL1SizeInKiB());
    out << std::endl;
    DumpFrontendLinks(out);
    out << std::endl;
    DumpGraphs(out);
}

void CompiledNetwork::DumpFrontendLinks(std::ostream& out) const {
    // The same guard as in DumpHeader, needed here because this method can also be called by
    // itself.
    if (mGraphs.empty()) {
        return;
    }
    GetEntryGraph().DumpInputs(out);
    out << std::endl;
    GetEntryGraph().DumpOutputs(out);
}

void CompiledNetwork::DumpGraphs(std::ostream& out) const {
    for (size_t index = 0; index < mGraphs.size(); ++index) {
        out << "Graph[" << index << "]:" << std::endl;
        mGraphs[index]->DumpHeader(out);
    }
}

}  // namespace qavren::dla
