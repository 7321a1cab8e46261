#pragma once

// The tree of nodes from which a program of the micro-processor is laid out and written, and the
// parsers through which the device reads and writes its fields again. A node is laid out in three
// address spaces at once: 0 the byte offset in the buffer, 1 unused, 2 the device address.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "qavren/common/Logging.h"

namespace qavren::platforms::zovsys::V1_0 {

class Node {
public:
    using Offsets = std::array<uint64_t, 3>;
    static constexpr size_t kBufferOffset = 0;
    static constexpr size_t kDeviceAddress = 2;

    class NodeParserWrapper;

    /// A node's bytes inside the whole buffer.
    class NodeParser {
    public:
        NodeParser(std::span<uint8_t> own, std::span<uint8_t> whole) : mOwn(own), mWhole(whole) {}
        virtual ~NodeParser() = default;

        /// The target of a pointer node; fatal for other nodes.
        virtual NodeParserWrapper Follow() const;
        /// Child `index` of a section; fatal for other nodes.
        virtual NodeParserWrapper At(size_t index) const;

        std::span<uint8_t> GetBytes() const { return mOwn; }

        /// The field's value, of exactly the node's width.
        template <typename T>
        T Get() const {
            QAVREN_CHECK_EQ(sizeof(T), mOwn.size());
            T value;
            std::memcpy(&value, mOwn.data(), sizeof(T));
            return value;
        }
        template <typename T>
        void Set(T value) const {
            QAVREN_CHECK_EQ(sizeof(T), mOwn.size());
            std::memcpy(mOwn.data(), &value, sizeof(T));
        }

    protected:
        /// The parser of a node laid out in the same buffer.
        NodeParserWrapper ParserOf(const Node& node) const;

        std::span<uint8_t> mOwn;
        std::span<uint8_t> mWhole;
    };

    /// Owns one parser.
    class NodeParserWrapper {
    public:
        explicit NodeParserWrapper(std::unique_ptr<NodeParser> parser)
            : mParser(std::move(parser)) {}

        NodeParserWrapper Follow() const { return mParser->Follow(); }
        NodeParserWrapper At(size_t index) const { return mParser->At(index); }
        std::span<uint8_t> GetBytes() const { return mParser->GetBytes(); }
        template <typename T>
        T Get() const {
            return mParser->Get<T>();
        }
        template <typename T>
        void Set(T value) const {
            mParser->Set(value);
        }

    private:
        std::unique_ptr<NodeParser> mParser;
    };

    Node(uint32_t size, uint16_t alignment) : mSize(size), mAlignment(alignment) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    virtual ~Node() = default;

    /// Lays the node out at the offsets, aligned; returns where it ends.
    virtual Offsets TryBuild(const Offsets& offsets);
    /// Writes the node's own bytes, `GetSize()` of them.
    virtual void Build(std::span<uint8_t> out) const = 0;
    virtual std::unique_ptr<NodeParser> GenParser(std::span<uint8_t> own,
                                                  std::span<uint8_t> whole) const;

    uint64_t GetOffset(size_t space) const { return mOffsets[space]; }
    uint32_t GetSize() const { return mSize; }
    bool IsAttached() const { return mAttached; }
    void SetAttached() { mAttached = true; }

protected:
    void SetOffsets(const Offsets& offsets);
    Offsets AdvanceOffsets() const;

    Offsets mOffsets{};
    uint32_t mSize;
    uint16_t mAlignment;
    bool mAttached = false;
};

/// The low `width` bytes of a value.
class ValueNode final : public Node {
public:
    ValueNode(uint32_t width, uint64_t value, uint16_t alignment = 1);

    void Build(std::span<uint8_t> out) const override;

private:
    uint64_t mValue;
};

/// The u32 size of another node.
class SizeNode final : public Node {
public:
    explicit SizeNode(const Node* target, uint16_t alignment = 1)
        : Node(4, alignment), mTarget(target) {}

    void Build(std::span<uint8_t> out) const override;

private:
    const Node* mTarget;
};

/// The offset of another node in one address space, in 4 or 8 bytes.
class PtrNode final : public Node {
public:
    PtrNode(const Node* target, uint16_t alignment, size_t space, uint32_t width);

    void Build(std::span<uint8_t> out) const override;
    std::unique_ptr<NodeParser> GenParser(std::span<uint8_t> own,
                                          std::span<uint8_t> whole) const override;

private:
    const Node* mTarget;
    size_t mSpace;
};

/// Bytes kept elsewhere, alive until the node is built.
class DataNode final : public Node {
public:
    DataNode(std::span<const uint8_t> bytes, uint16_t alignment);
    DataNode(std::span<const uint32_t> words, uint16_t alignment)
        : DataNode(std::as_bytes(words), alignment) {}

    void Build(std::span<uint8_t> out) const override;

private:
    DataNode(std::span<const std::byte> bytes, uint16_t alignment);

    std::span<const uint8_t> mBytes;
};

/// Room that the builder leaves zero.
class BufferNode final : public Node {
public:
    BufferNode(uint32_t size, uint16_t alignment) : Node(size, alignment) {}

    void Build(std::span<uint8_t>) const override {}
};

/// Its children one after another, from the first child's offsets. It needs one child at least.
class Section final : public Node {
public:
    explicit Section(uint16_t alignment = 1) : Node(0, alignment) {}

    void Add(Node* child);
    const std::vector<Node*>& GetChildren() const { return mChildren; }

    Offsets TryBuild(const Offsets& offsets) override;
    void Build(std::span<uint8_t> out) const override;
    std::unique_ptr<NodeParser> GenParser(std::span<uint8_t> own,
                                          std::span<uint8_t> whole) const override;

private:
    std::vector<Node*> mChildren;
};

/// Owns the nodes of one program. Movable.
class NodeBuilder {
public:
    NodeBuilder() = default;
    NodeBuilder(NodeBuilder&&) = default;
    NodeBuilder& operator=(NodeBuilder&&) = default;

    template <typename Kind, typename... Arguments>
    Kind* Create(Arguments&&... arguments) {
        auto node = std::make_unique<Kind>(std::forward<Arguments>(arguments)...);
        Kind* created = node.get();
        mNodes.push_back(std::move(node));
        return created;
    }

    void SetRoot(Section* root) { mRoot = root; }
    Section* GetRoot() const { return mRoot; }
    void SetBaseOffsets(const Node::Offsets& offsets) { mBaseOffsets = offsets; }

    /// The laid-out size, computed once.
    uint32_t CalculateSize();
    /// Lays the root out at the base offsets and writes it over zeroes; fatal for a buffer
    /// smaller than that.
    void Build(std::span<uint8_t> buffer);
    /// The root's parser over a buffer that holds the program.
    Node::NodeParserWrapper Parse(std::span<uint8_t> buffer);

private:
    Section* mRoot = nullptr;
    Node::Offsets mBaseOffsets{};
    uint32_t mSize = 0;
    std::vector<std::unique_ptr<Node>> mNodes;
};

}  // namespace qavren::platforms::zovsys::V1_0
