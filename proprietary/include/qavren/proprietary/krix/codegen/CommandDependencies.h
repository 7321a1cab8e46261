#pragma once

// Which commands of a stream read what others write, and the branches of parallel work that the
// accelerator's cores can share.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "qavren/dla/BindingTable.h"

namespace qavren::krix {

/// A square matrix of bits, one row per command: bit (x, y) set means command y reads what
/// command x writes (x is a parent of y).
class DependencyMatrix {
public:
    explicit DependencyMatrix(size_t size = 0);
    /// The bits of boolean rows that make a `size` x `size` matrix; none for rows of any other
    /// count or length.
    static std::optional<DependencyMatrix> FromRows(const std::vector<std::vector<bool>>& rows,
                                                    size_t size);

    size_t GetSize() const { return mSize; }
    bool Test(size_t row, size_t column) const {
        return ((mWords[row * mRowWords + column / 64] >> (column % 64)) & 1) != 0;
    }
    void Set(size_t row, size_t column) {
        mWords[row * mRowWords + column / 64] |= uint64_t{1} << (column % 64);
    }
    bool IsRowEmpty(size_t row) const;
    bool IsColumnEmpty(size_t column) const;
    bool IsRowEqual(size_t a, size_t b) const;
    /// The transposed matrix: row y marks the parents of y.
    DependencyMatrix Transposed() const;
    /// One boolean per bit, one row per command.
    std::vector<std::vector<bool>> ToRows() const;

    bool operator==(const DependencyMatrix&) const = default;

private:
    size_t mSize = 0;
    size_t mRowWords = 0;
    std::vector<uint64_t> mWords;
};

/// Whether the command ends its group: when it does not, the next command is fused to it.
bool IsGroupEnd(std::span<const uint8_t> code, size_t command);

/// The first command of the group that holds the command.
size_t GroupHead(std::span<const uint8_t> code, size_t command);

/// Whether a binding's register receives an input address, or the output address.
enum class BindingAccess : uint8_t { kNone, kRead, kWrite };
BindingAccess ClassifyBinding(uint32_t registerOffset);

/// The dependency matrix of a stream of 448-byte commands: a command that writes an object is a
/// parent of every other command that reads it, in either order of the table. The bindings of a
/// fused command count for the head of its group, which runs the pair as one.
DependencyMatrix BuildDependencyMatrix(std::span<const uint8_t> code,
                                       const dla::BindingTable& bindings);

/// Finds the heads of parallel branches in a dependency matrix, and tells whether cutting the
/// stream at those heads spreads it over the cores with a balanced load.
class PatternDetector {
public:
    /// The largest load may be this many times the smallest.
    static constexpr double kBalanceRatio = 2.5;

    /// Runs the search at once. With `stopAtFirstBranch`, the search ends at the first command
    /// that heads a pair of branches with different outputs.
    PatternDetector(uint32_t nodeCount, const DependencyMatrix& depMap, uint32_t coreCount,
                    bool stopAtFirstBranch);

    bool IsFindPattern() const;
    /// Ascending.
    std::vector<uint32_t> GetBigBranchHeads() const;
    bool IsBigHead(uint32_t node) const { return mBigHeads.contains(node); }
    /// A command that depends on no command and that no command depends on.
    bool IsFusion(uint32_t node) const { return mFusion.contains(node); }

    /// Drops the heads of branches that rejoin before the next head; see the definition.
    void EraseSmallBranch();
    void EraseCandidates(uint32_t first, uint32_t last, const std::vector<uint32_t>& kept);
    /// The commands whose delegate is the delegate of `node`, ascending.
    std::vector<uint32_t> GetSameDelegateIdx(uint32_t node) const;
    /// The commands on a path from `from` that reaches `to`, ascending; empty when none does.
    std::vector<uint32_t> GetVisitedPath(uint32_t from, uint32_t to) const;
    bool DFS(uint32_t node, uint32_t target, std::vector<bool>& visited,
             std::set<uint32_t>& path) const;
    static bool IsDisjoint(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
    bool IsSimiliarPath(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                        uint32_t target) const;

    void SetVerbose(bool verbose) { mVerbose = verbose; }

private:
    void FindPattern();
    void FindFusion();
    void IdentifyDelegate(const DependencyMatrix& inputs);
    void InsertBigBranchHeads();
    void DeleteDispatchFusion();

    bool mVerbose = false;
    double mRatio = kBalanceRatio;
    bool mStopAtFirstBranch;
    std::set<uint32_t> mBigHeads;
    const DependencyMatrix& mDepMap;
    std::set<uint32_t> mFusion;
    /// Commands with the same inputs as another but different outputs.
    std::set<uint32_t> mCandidatesA;
    /// Commands with the same inputs and the same outputs as another.
    std::set<uint32_t> mCandidatesB;
    uint32_t mCoreCount;
    uint32_t mNodeCount;
    std::vector<uint32_t> mDelegates;
};

}  // namespace qavren::krix
