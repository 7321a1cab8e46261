#include "qavren/proprietary/zovsys/NodeBuilder.h"

#include <algorithm>

#include "qavren/common/Arithmetic.h"

namespace qavren::platforms::zovsys::V1_0 {

Node::NodeParserWrapper Node::NodeParser::Follow() const {
    QAVREN_LOG(FATAL) << "Follow() not supported";
    return NodeParserWrapper(nullptr);
}

Node::NodeParserWrapper Node::NodeParser::At(size_t) const {
    QAVREN_LOG(FATAL) << "At() not supported";
    return NodeParserWrapper(nullptr);
}

Node::NodeParserWrapper Node::NodeParser::ParserOf(const Node& node) const {
    const uint64_t offset = node.GetOffset(kBufferOffset);
    QAVREN_CHECK(RangeFits(offset, node.GetSize(), mWhole.size()))
        << "node at " << offset << " of " << node.GetSize() << " bytes";
    return NodeParserWrapper(node.GenParser(mWhole.subspan(offset, node.GetSize()), mWhole));
}

Node::Offsets Node::TryBuild(const Offsets& offsets) {
    SetOffsets(offsets);
    return AdvanceOffsets();
}

std::unique_ptr<Node::NodeParser> Node::GenParser(std::span<uint8_t> own,
                                                  std::span<uint8_t> whole) const {
    return std::make_unique<NodeParser>(own, whole);
}

void Node::SetOffsets(const Offsets& offsets) {
    for (size_t space = 0; space < offsets.size(); ++space) {
        mOffsets[space] = AlignUp<uint64_t>(offsets[space], std::max<uint16_t>(mAlignment, 1));
    }
}

Node::Offsets Node::AdvanceOffsets() const {
    Offsets end = mOffsets;
    for (uint64_t& offset : end) {
        offset += mSize;
    }
    return end;
}

ValueNode::ValueNode(uint32_t width, uint64_t value, uint16_t alignment)
    : Node(width, alignment), mValue(value) {
    QAVREN_CHECK(width == 1 || width == 2 || width == 4 || width == 8);
}

void ValueNode::Build(std::span<uint8_t> out) const {
    for (uint32_t i = 0; i < mSize; ++i) {
        out[i] = static_cast<uint8_t>(mValue >> (8 * i));
    }
}

void SizeNode::Build(std::span<uint8_t> out) const {
    const uint32_t size = mTarget->GetSize();
    std::memcpy(out.data(), &size, sizeof(size));
}

PtrNode::PtrNode(const Node* target, uint16_t alignment, size_t space, uint32_t width)
    : Node(width, alignment), mTarget(target), mSpace(space) {
    QAVREN_CHECK(width == 4 || width == 8);
}

void PtrNode::Build(std::span<uint8_t> out) const {
    const uint64_t offset = mTarget->GetOffset(mSpace);
    if (mSize == 4) {
        const auto narrow = static_cast<uint32_t>(offset);
        std::memcpy(out.data(), &narrow, sizeof(narrow));
    } else {
        std::memcpy(out.data(), &offset, sizeof(offset));
    }
}

namespace {

class PtrNodeParser final : public Node::NodeParser {
public:
    PtrNodeParser(std::span<uint8_t> own, std::span<uint8_t> whole, const Node& target)
        : NodeParser(own, whole), mTarget(target) {}

    Node::NodeParserWrapper Follow() const override { return ParserOf(mTarget); }

private:
    const Node& mTarget;
};

class SectionParser final : public Node::NodeParser {
public:
    SectionParser(std::span<uint8_t> own, std::span<uint8_t> whole,
                  const std::vector<Node*>& children)
        : NodeParser(own, whole), mChildren(children) {}

    Node::NodeParserWrapper At(size_t index) const override {
        QAVREN_CHECK_LT(index, mChildren.size());
        return ParserOf(*mChildren[index]);
    }

private:
    const std::vector<Node*>& mChildren;
};

}  // namespace

std::unique_ptr<Node::NodeParser> PtrNode::GenParser(std::span<uint8_t> own,
                                                     std::span<uint8_t> whole) const {
    return std::make_unique<PtrNodeParser>(own, whole, *mTarget);
}

DataNode::DataNode(std::span<const uint8_t> bytes, uint16_t alignment)
    : Node(static_cast<uint32_t>(bytes.size()), alignment), mBytes(bytes) {}

DataNode::DataNode(std::span<const std::byte> bytes, uint16_t alignment)
    : DataNode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), alignment) {
}

void DataNode::Build(std::span<uint8_t> out) const {
    std::copy(mBytes.begin(), mBytes.end(), out.begin());
}

void Section::Add(Node* child) {
    child->SetAttached();
    mChildren.push_back(child);
}

Node::Offsets Section::TryBuild(const Offsets& offsets) {
    QAVREN_CHECK(!mChildren.empty());
    SetOffsets(offsets);
    Offsets next = mOffsets;
    for (Node* child : mChildren) {
        next = child->TryBuild(next);
    }
    for (size_t space = 0; space < mOffsets.size(); ++space) {
        mOffsets[space] = mChildren.front()->GetOffset(space);
    }
    mSize = static_cast<uint32_t>(next[kBufferOffset] - mOffsets[kBufferOffset]);
    return next;
}

void Section::Build(std::span<uint8_t> out) const {
    for (const Node* child : mChildren) {
        const uint64_t start = child->GetOffset(kBufferOffset) - GetOffset(kBufferOffset);
        child->Build(out.subspan(start, child->GetSize()));
    }
}

std::unique_ptr<Node::NodeParser> Section::GenParser(std::span<uint8_t> own,
                                                     std::span<uint8_t> whole) const {
    return std::make_unique<SectionParser>(own, whole, mChildren);
}

uint32_t NodeBuilder::CalculateSize() {
    if (mSize == 0) {
        mRoot->TryBuild({});
        mSize = mRoot->GetSize();
    }
    return mSize;
}

void NodeBuilder::Build(std::span<uint8_t> buf) {
    mRoot->TryBuild(mBaseOffsets);
    mSize = mRoot->GetSize();
    QAVREN_CHECK(buf.size() >= mSize)
        << "(buf.size()=" << buf.size() << ", mSize=" << mSize << ") ";
    std::fill(buf.begin(), buf.end(), uint8_t{0});
    mRoot->Build(buf.subspan(0, mSize));
}

Node::NodeParserWrapper NodeBuilder::Parse(std::span<uint8_t> buffer) {
    mRoot->TryBuild({});
    QAVREN_CHECK(buffer.size() >= mRoot->GetSize());
    return Node::NodeParserWrapper(mRoot->GenParser(buffer.subspan(0, mRoot->GetSize()), buffer));
}

}  // namespace qavren::platforms::zovsys::V1_0
