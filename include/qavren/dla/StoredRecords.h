/*
 * Tells the freezer how to walk a compiled network by specialising freezer::Reflection once per
 * record type, each with a kMembers list that pairs a name with a pointer to member. The walk
 * starts at CompiledNetwork and goes down through its graphs and their compiled results to code
 * bindings, memory maps and tensor records. Containers are listed before the records they hold,
 * which is legal only while nothing asks for a nested type's Reflection before its specialisation
 * has been seen. Code that freezes or heats a network therefore has to include this header first.
 */
#pragma once

// The stored member lists of the compiled network and every record it holds: the layout of the
// compiled-network container. Members not listed here are not stored and read back as zero.

#include "qavren/dla/BindingTable.h"
#include "qavren/dla/CompiledGraph.h"
#include "qavren/dla/CompiledNetwork.h"
#include "qavren/dla/CompiledResult.h"
#include "qavren/dla/IOMap.h"
#include "qavren/dla/MemoryMap.h"
#include "qavren/dla/RawSection.h"
#include "qavren/freezer/Reflection.h"
#include "qavren/qir/StoredTypes.h"

template <>
struct freezer::Reflection<qavren::dla::CompiledNetwork::Header> {
    // Being constexpr, the list is implicitly inline, so the header can be included in many source
    // files without duplicate definitions. The compiler checks the pointer but not that the name
    // string matches it.
    static constexpr auto kMembers =
        Members(Member("mValue", &qavren::dla::CompiledNetwork::Header::mValue));
};

template <>
struct freezer::Reflection<qavren::dla::CompiledNetwork> {
    using Network = qavren::dla::CompiledNetwork;
    // Forming these pointers needs access to the members, so a class that makes one private has to
    // befriend its Reflection specialisation.
    static constexpr auto kMembers =
        Members(Member("mHeader", &Network::mHeader), Member("mGraphs", &Network::mGraphs),
                Member("mRawSections", &Network::mRawSections));
};

template <>
struct freezer::Reflection<qavren::dla::CompiledGraph> {
    using Graph = qavren::dla::CompiledGraph;
    static constexpr auto kMembers =
        Members(Member("mCompiledResults", &Graph::mCompiledResults),
                Member("mIOMap", &Graph::mIOMap), Member("mRawSections", &Graph::mRawSections));
};

// A specialisation covers exactly one type, so the nested MapType needs its own list beside that
// of GraphIOMap.
template <>
struct freezer::Reflection<qavren::dla::GraphIOMap::MapType> {
    static constexpr auto kMembers =
        Members(Member("mData", &qavren::dla::GraphIOMap::MapType::mData));
};

template <>
struct freezer::Reflection<qavren::dla::GraphIOMap> {
    static constexpr auto kMembers =
        Members(Member("mInputMap", &qavren::dla::GraphIOMap::mInputMap),
                Member("mOutputMap", &qavren::dla::GraphIOMap::mOutputMap));
};

template <>
struct freezer::Reflection<qavren::dla::CompiledResult> {
    using Result = qavren::dla::CompiledResult;
    // Debug information and the IR graph have no entry of their own: they travel as encoded
    // payloads in mRawSections, and SectionBase::Deserialize decodes them separately from this
    // record.
    static constexpr auto kMembers = Members(
        Member("mHeader", &Result::mHeader), Member("mTargetAttrs", &Result::mTargetAttrs),
        Member("mCodeInfoTable", &Result::mCodeInfoTable),
        Member("mMemoryMap", &Result::mMemoryMap),
        Member("mIOOpndToTensorMap", &Result::mIOOpndToTensorMap),
        Member("mStaticData", &Result::mStaticData), Member("mRawSections", &Result::mRawSections));
};

template <>
struct freezer::Reflection<qavren::dla::CodeInfo> {
    static constexpr auto kMembers =
        Members(Member("mCodeObjId", &qavren::dla::CodeInfo::mCodeObjId),
                Member("mBindings", &qavren::dla::CodeInfo::mBindings));
};

template <>
struct freezer::Reflection<qavren::dla::BindingTable> {
    static constexpr auto kMembers =
        Members(Member("mBindings", &qavren::dla::BindingTable::mBindings));
};

template <>
struct freezer::Reflection<qavren::dla::Binding> {
    using Binding = qavren::dla::Binding;
    static constexpr auto kMembers = Members(
        Member("mOffset", &Binding::mOffset), Member("mOffsetInObject", &Binding::mOffsetInObject),
        Member("mObjId", &Binding::mObjId), Member("mAttrs", &Binding::mAttrs));
};

template <>
struct freezer::Reflection<qavren::dla::Binding::Attrs> {
    static constexpr auto kMembers =
        Members(Member("mValue", &qavren::dla::Binding::Attrs::mValue));
};

template <>
struct freezer::Reflection<qavren::dla::MemoryMap> {
    using Map = qavren::dla::MemoryMap;
    // mReady is stored with the two maps, so a map that is read back has the flag it was written
    // with, not its default.
    static constexpr auto kMembers =
        Members(Member("mBufferMap", &Map::mBufferMap), Member("mObjectMap", &Map::mObjectMap),
                Member("mReady", &Map::mReady));
};

template <>
struct freezer::Reflection<qavren::dla::MemoryMap::BufferInfo> {
    using Buffer = qavren::dla::MemoryMap::BufferInfo;
    static constexpr auto kMembers = Members(
        Member("id", &Buffer::id), Member("targetSize", &Buffer::targetSize),
        Member("bufferType", &Buffer::bufferType),
        Member("memoryAffinity", &Buffer::memoryAffinity),
        Member("addrGroupId", &Buffer::addrGroupId), Member("alwaysRebind", &Buffer::alwaysRebind));
};

template <>
struct freezer::Reflection<qavren::dla::AddressSpaceGroupId> {
    static constexpr auto kMembers =
        Members(Member("mGroupId", &qavren::dla::AddressSpaceGroupId::mGroupId));
};

template <>
struct freezer::Reflection<qavren::dla::MemoryObject> {
    using Object = qavren::dla::MemoryObject;
    // Both data types are listed because they can differ: TensorRecord::RewriteFp16To32 turns a
    // Float16 input into Float32 but leaves its raw type Float16, so one cannot be derived from
    // the other.
    static constexpr auto kMembers = Members(
        Member("objId", &Object::objId), Member("objSize", &Object::objSize),
        Member("bufferIdx", &Object::bufferIdx), Member("offsetInBuffer", &Object::offsetInBuffer),
        Member("pitch", &Object::pitch), Member("objGraphDimensions", &Object::objGraphDimensions),
        Member("objRuntimeDimensions", &Object::objRuntimeDimensions),
        Member("objDataType", &Object::objDataType),
        Member("objRawDataType", &Object::objRawDataType));
};

template <>
struct freezer::Reflection<qavren::dla::TensorInfoPitch> {
    static constexpr auto kMembers =
        Members(Member("mStrides", &qavren::dla::TensorInfoPitch::mStrides));
};

template <>
struct freezer::Reflection<qavren::dla::IOOpndToTensorMap> {
    static constexpr auto kMembers =
        Members(Member("mInputMap", &qavren::dla::IOOpndToTensorMap::mInputMap),
                Member("mOutputMap", &qavren::dla::IOOpndToTensorMap::mOutputMap));
};

template <>
struct freezer::Reflection<qavren::dla::IOTensorInfo> {
    using Record = qavren::dla::IOTensorInfo;
    static constexpr auto kMembers = Members(
        Member("mId", &Record::mId), Member("mCompiledResultIdx", &Record::mCompiledResultIdx),
        Member("mAttrs", &Record::mAttrs));
};

// The kind is not listed because GetKind takes it from mHeader: DebugInfo, kind 1, is stored as 1
// << 12 | 0x5EC = 0x15EC, and shifting right by 12 gives 1 again. The payload stays plain bytes
// here, so a new section kind needs no change to this list, but its number must fit the 12 bits
// that GetKind reads, at most 4095.
template <>
struct freezer::Reflection<qavren::dla::RawSection> {
    static constexpr auto kMembers = Members(Member("mHeader", &qavren::dla::RawSection::mHeader),
                                             Member("mData", &qavren::dla::RawSection::mData));
};
