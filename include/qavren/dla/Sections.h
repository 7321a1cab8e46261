#pragma once

// The payload of each section kind, and the traits that turn a payload into a raw section and
// back. Payloads are written with the binary formatter as one top-level record.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qavren/common/MemoryStreamBuf.h"
#include "qavren/dla/GraphInfo.h"
#include "qavren/dla/KRIXSections.h"
#include "qavren/dla/RawSection.h"
#include "qavren/freezer/BinFormatter.h"
#include "qavren/freezer/Freezer.h"
#include "qavren/freezer/Heater.h"
#include "qavren/freezer/Reflection.h"
#include "qavren/qir/Graph.h"
#include "qavren/target/DebugInfo.h"

template <>
struct freezer::Reflection<qavren::dla::DebugInfo::SourceInfo> {
    static constexpr auto kMembers =
        Members(Member("index", &qavren::dla::DebugInfo::SourceInfo::index),
                Member("name", &qavren::dla::DebugInfo::SourceInfo::name));
};

template <>
struct freezer::Reflection<qavren::dla::DebugInfo::DataFlow> {
    static constexpr auto kMembers =
        Members(Member("uniqueID", &qavren::dla::DebugInfo::DataFlow::uniqueID),
                Member("name", &qavren::dla::DebugInfo::DataFlow::name));
};

template <>
struct freezer::Reflection<qavren::dla::DebugInfo::InstInfos> {
    static constexpr auto kMembers =
        Members(Member("sourceInfos", &qavren::dla::DebugInfo::InstInfos::sourceInfos),
                Member("defines", &qavren::dla::DebugInfo::InstInfos::defines),
                Member("uses", &qavren::dla::DebugInfo::InstInfos::uses));
};

template <>
struct freezer::Reflection<qavren::dla::DebugInfo> {
    static constexpr auto kMembers =
        Members(Member("mOffsetToInstInfosMap", &qavren::dla::DebugInfo::mOffsetToInstInfosMap));
};

namespace qavren::dla {

/// A section of `kKind` whose payload is a `Payload` record.
template <SectionKind kKind, typename Payload>
struct SectionTraits {
    using Source = Payload;
    using Target = Payload;

    static constexpr SectionKind kSectionKind = kKind;

    /// None when the record does not fit the binary formatter.
    static std::optional<RawSection> Serialize(const Source& source) {
        std::ostringstream out;
        freezer::Freezer<freezer::formatter::BinFormatter> writer(out);
        if (!writer.Freeze(&source)) {
            return std::nullopt;
        }
        const std::string bytes = std::move(out).str();
        return RawSection{RawSection::MakeHeader(kKind), {bytes.begin(), bytes.end()}};
    }

    /// Null when the payload ends early or is malformed. Bytes after the record are ignored.
    static std::unique_ptr<Target> Deserialize(const RawSection& section) {
        util::MemoryStreamBuf buffer(section.mData.data(), section.mData.size());
        std::istream in(&buffer);
        auto target = std::make_unique<Target>();
        freezer::Heater<freezer::formatter::BinFormatter> reader(in);
        if (!reader.Heat(target.get())) {
            return nullptr;
        }
        return target;
    }
};

/// The section of a dynamic-shape result: its step graph as an IR graph image without constant
/// data, decoded into the graph again with its tensors by id.
struct GraphInfoSectionTraits {
    using Source = qir::Graph;
    using Target = GraphInfo;

    static constexpr SectionKind kSectionKind = SectionKind::QIRGraph;

    /// The image without constant data; none for a graph that an image cannot hold.
    static std::optional<RawSection> Serialize(const Source& graph) {
        std::ostringstream out;
        if (!graph.Serialize(out, false)) {
            return std::nullopt;
        }
        const std::string bytes = std::move(out).str();
        return RawSection{RawSection::MakeHeader(kSectionKind), {bytes.begin(), bytes.end()}};
    }

    static std::unique_ptr<Target> Deserialize(const RawSection& section) {
        return GraphInfo::Create(section);
    }
};

/// The sections of one kind: decoding refuses a raw section of any other kind.
template <typename Traits>
struct SectionBase {
    using Source = typename Traits::Source;
    using Target = typename Traits::Target;

    static constexpr SectionKind kKind = Traits::kSectionKind;

    static std::optional<RawSection> Serialize(const Source& source) {
        return Traits::Serialize(source);
    }

    /// Null when the section is of another kind or its payload does not decode.
    static std::unique_ptr<Target> Deserialize(const RawSection& section) {
        if (section.GetKind() != kKind) {
            return nullptr;
        }
        return Traits::Deserialize(section);
    }
};

using DebugInfoSection = SectionBase<SectionTraits<SectionKind::DebugInfo, DebugInfo>>;
using GraphInfoSection = SectionBase<GraphInfoSectionTraits>;
using KRIXAttrsSection = SectionBase<SectionTraits<SectionKind::Reserved0, krix::KRIXAttrs>>;
using MulticoreHintSection =
    SectionBase<SectionTraits<SectionKind::Reserved1, krix::MulticoreHint>>;
using KRIXHintSection = SectionBase<SectionTraits<SectionKind::Reserved2, krix::KRIXHint>>;
using ZOVSysHintSection = SectionBase<SectionTraits<SectionKind::Reserved1000, zovsys::ZOVSysHint>>;

/// The entries in ascending offset order, with the layer indexes and names of their sources;
/// defines and uses are left out.
std::ostream& operator<<(std::ostream& out, const DebugInfo& debugInfo);

}  // namespace qavren::dla
