/*
 * Works out which command groups depend on which from the objects they write and read, then looks
 * for places to split the command stream between cores. BuildDependencyMatrix turns encoded
 * commands and their binding table into a bit matrix in which (x, y) means that y reads what x
 * writes. PatternDetector takes such a matrix, puts nodes with equal inputs under one delegate and
 * collects branch heads as split points. Its constructor runs that search, while EraseSmallBranch
 * is a separate later step that thins out the heads.
 */
#include "qavren/proprietary/krix/codegen/CommandDependencies.h"

#include <algorithm>
#include <iostream>
#include <unordered_map>

#include "qavren/common/Unaligned.h"
#include "qavren/proprietary/krix/command/Command.h"

namespace qavren::krix {
namespace {

using V1_X::kCommandBytes;

constexpr size_t kWordBits = 64;

}  // namespace

// Rows are padded to whole 64-bit words so that they can be compared a word at a time: 65 nodes
// take 2 words a row, 130 in all. mWords is sized from the other two members, so they must be
// declared before it.
DependencyMatrix::DependencyMatrix(size_t size)
    : mSize(size), mRowWords((size + kWordBits - 1) / kWordBits), mWords(mSize * mRowWords, 0) {}

std::optional<DependencyMatrix> DependencyMatrix::FromRows(
    const std::vector<std::vector<bool>>& rows, size_t size) {
    // Anything but a square table is refused here, so rows[x][y] below cannot run past a short
    // row.
    if (rows.size() != size || std::any_of(rows.begin(), rows.end(), [size](const auto& row) {
            return row.size() != size;
        })) {
        return std::nullopt;
    }
    DependencyMatrix matrix(size);
    for (size_t x = 0; x < size; ++x) {
        for (size_t y = 0; y < size; ++y) {
            if (rows[x][y]) {
                matrix.Set(x, y);
            }
        }
    }
    return matrix;
}

// Tests whole words, so the padding bits after the last node must stay zero, as the constructor
// leaves them.
bool DependencyMatrix::IsRowEmpty(size_t row) const {
    const auto first = mWords.begin() + static_cast<ptrdiff_t>(row * mRowWords);
    return std::all_of(first, first + static_cast<ptrdiff_t>(mRowWords),
                       [](uint64_t word) { return word == 0; });
}

bool DependencyMatrix::IsColumnEmpty(size_t column) const {
    for (size_t row = 0; row < mSize; ++row) {
        if (Test(row, column)) {
            return false;
        }
    }
    return true;
}

bool DependencyMatrix::IsRowEqual(size_t a, size_t b) const {
    const auto rowA = mWords.begin() + static_cast<ptrdiff_t>(a * mRowWords);
    const auto rowB = mWords.begin() + static_cast<ptrdiff_t>(b * mRowWords);
    return std::equal(rowA, rowA + static_cast<ptrdiff_t>(mRowWords), rowB);
}

// Row y of the result holds the nodes that y reads from, which lets IsRowEqual compare inputs the
// way it compares outputs.
DependencyMatrix DependencyMatrix::Transposed() const {
    DependencyMatrix transposed(mSize);
    for (size_t x = 0; x < mSize; ++x) {
        for (size_t y = 0; y < mSize; ++y) {
            if (Test(x, y)) {
                transposed.Set(y, x);
            }
        }
    }
    return transposed;
}

std::vector<std::vector<bool>> DependencyMatrix::ToRows() const {
    std::vector<std::vector<bool>> rows(mSize, std::vector<bool>(mSize, false));
    for (size_t x = 0; x < mSize; ++x) {
        for (size_t y = 0; y < mSize; ++y) {
            rows[x][y] = Test(x, y);
        }
    }
    return rows;
}

bool IsGroupEnd(std::span<const uint8_t> code, size_t command) {
    const uint32_t control = LoadUnaligned<uint32_t>(
        &code[command * kCommandBytes + 4 * static_cast<size_t>(V1_X::RegId::GeneralCtrl0)]);
    return ((control >> V1_X::Info(V1_X::RegFieldId::LayerEnd).first) & 1) != 0;
}

// Walks back to the command after the nearest earlier group end, or to 0. If command 2 has
// LayerEnd set and 3 and 4 do not, command 5 leads to 3.
size_t GroupHead(std::span<const uint8_t> code, size_t command) {
    while (command > 0 && !IsGroupEnd(code, command - 1)) {
        --command;
    }
    return command;
}

// Takes a byte offset from the start of a command. An offset not listed yields kNone and so adds
// no dependency.
BindingAccess ClassifyBinding(uint32_t registerOffset) {
    switch (registerOffset) {
        case 0:
        case 4:
        case 212:
        case 424:
            return BindingAccess::kRead;
        case 8:
            return BindingAccess::kWrite;
        default:
            return BindingAccess::kNone;
    }
}

DependencyMatrix BuildDependencyMatrix(std::span<const uint8_t> code,
                                       const dla::BindingTable& bindings) {
    const size_t count = code.size() / kCommandBytes;
    DependencyMatrix matrix(count);
    // Per object, in table order: the group heads that write it and those that read it.
    struct Accesses {
        std::vector<size_t> writers;
        std::vector<size_t> readers;
    };
    std::unordered_map<uint64_t, Accesses> byObject;
    std::vector<uint64_t> objects;
    for (const dla::Binding& binding : bindings.GetBindings()) {
        const size_t command = binding.mOffset / kCommandBytes;
        const BindingAccess access = ClassifyBinding(binding.mOffset % kCommandBytes);
        // Bindings past the last whole command are dropped before GroupHead would read outside the
        // code.
        if (command >= count || access == BindingAccess::kNone) {
            continue;
        }
        auto [entry, added] = byObject.try_emplace(binding.mObjId);
        if (added) {
            objects.push_back(binding.mObjId);
        }
        // Accesses are booked on the group's first command, so the other commands of a group keep
        // empty rows and columns.
        const size_t head = GroupHead(code, command);
        (access == BindingAccess::kWrite ? entry->second.writers : entry->second.readers)
            .push_back(head);
    }
    for (const uint64_t object : objects) {
        const Accesses& accesses = byObject.at(object);
        for (const size_t writer : accesses.writers) {
            for (const size_t reader : accesses.readers) {
                if (writer != reader) {
                    matrix.Set(writer, reader);
                }
            }
        }
    }
    return matrix;
}

PatternDetector::PatternDetector(uint32_t nodeCount, const DependencyMatrix& depMap,
                                 uint32_t coreCount, bool stopAtFirstBranch)
    : mStopAtFirstBranch(stopAtFirstBranch),
      mDepMap(depMap),
      mCoreCount(coreCount),
      mNodeCount(nodeCount),
      mDelegates(nodeCount, 0) {
    FindPattern();
}

void PatternDetector::FindPattern() {
    // mFusion has to be filled first, since IdentifyDelegate leaves its nodes out of the
    // comparison.
    FindFusion();
    IdentifyDelegate(mDepMap.Transposed());
    InsertBigBranchHeads();
    DeleteDispatchFusion();
}

void PatternDetector::FindFusion() {
    for (uint32_t node = 0; node < mNodeCount; ++node) {
        if (mDepMap.IsRowEmpty(node) && mDepMap.IsColumnEmpty(node)) {
            mFusion.insert(node);
        }
    }
}

// Nodes with equal inputs are siblings, and the lowest-numbered one becomes their delegate.
// Different outputs put them in mCandidatesA, equal ones in mCandidatesB. With edges 0-1, 0-2 and
// 1-3, nodes 1 and 2 both read from 0 but only 1 has an output, so both go to mCandidatesA and 2
// gets delegate 1.
void PatternDetector::IdentifyDelegate(const DependencyMatrix& inputs) {
    std::vector<bool> candidate(mNodeCount, true);
    for (uint32_t node = 0; node < mNodeCount; ++node) {
        mDelegates[node] = node;
        candidate[node] = !mFusion.contains(node);
    }
    for (uint32_t i = 0; i < mNodeCount; ++i) {
        if (!candidate[i]) {
            continue;
        }
        bool branched = false;
        for (uint32_t c = i + 1; c < mNodeCount; ++c) {
            if (!candidate[c] || !inputs.IsRowEqual(i, c)) {
                continue;
            }
            if (!mDepMap.IsRowEqual(i, c)) {
                mCandidatesA.insert({i, c});
                branched = true;
            } else if (!mStopAtFirstBranch) {
                mCandidatesB.insert({i, c});
            }
            mDelegates[c] = i;
            candidate[c] = false;
        }
        if (mStopAtFirstBranch && branched) {
            break;
        }
    }
}

void PatternDetector::InsertBigBranchHeads() {
    mBigHeads.insert(mCandidatesB.begin(), mCandidatesB.end());
    mBigHeads.insert(mCandidatesA.begin(), mCandidatesA.end());
}

void PatternDetector::DeleteDispatchFusion() {
    for (const uint32_t node : mFusion) {
        mBigHeads.erase(node);
    }
}

// Cuts the nodes at the heads and deals the pieces to the cores in turn. Heads 2 and 5 among 8
// nodes give pieces of 2, 3 and 3; two cores then carry 5 and 3, balanced if 5 <= 3 * mRatio. A
// core left without a piece has load 0, which fails the test.
bool PatternDetector::IsFindPattern() const {
    if (mBigHeads.empty() || mCoreCount == 0) {
        return false;
    }
    std::vector<uint64_t> loads(mCoreCount, 0);
    uint32_t core = 0;
    uint32_t start = 0;
    for (const uint32_t head : mBigHeads) {
        // Relies on ascending heads: the subtraction is unsigned and would wrap otherwise.
        loads[core] += head - start;
        start = head;
        core = (core + 1) % mCoreCount;
    }
    loads[core] += mNodeCount - start;
    const auto [smallest, largest] = std::minmax_element(loads.begin(), loads.end());
    const bool balanced = static_cast<double>(*largest) <= mRatio * static_cast<double>(*smallest);
    if (!balanced && mVerbose) {
        std::cout << "PatternDetector cannot find balance method : \n"
                  << "Diff: " << *largest - *smallest << "\n";
    }
    return balanced;
}

std::vector<uint32_t> PatternDetector::GetBigBranchHeads() const {
    return {mBigHeads.begin(), mBigHeads.end()};
}

std::vector<uint32_t> PatternDetector::GetSameDelegateIdx(uint32_t node) const {
    std::vector<uint32_t> group;
    for (uint32_t other = 0; other < mNodeCount; ++other) {
        if (mDelegates[other] == mDelegates[node]) {
            group.push_back(other);
        }
    }
    return group;
}

// Follows edges to higher numbers only, up to target, and records a node once a route through it
// has arrived. The target returns before being marked visited, so several routes can end there:
// edges 0-1, 0-2, 1-3 and 2-3 give {0, 1, 2, 3}.
bool PatternDetector::DFS(uint32_t node, uint32_t target, std::vector<bool>& visited,
                          std::set<uint32_t>& path) const {
    if (node == target) {
        path.insert(node);
        return true;
    }
    visited[node] = true;
    bool reached = false;
    for (uint32_t next = node + 1; next <= target; ++next) {
        if (mDepMap.Test(node, next) && !visited[next] && DFS(next, target, visited, path)) {
            reached = true;
        }
    }
    if (reached) {
        path.insert(node);
    }
    return reached;
}

// The result is ascending, as IsDisjoint's set_intersection requires, and empty when no route
// exists or an index is out of range.
std::vector<uint32_t> PatternDetector::GetVisitedPath(uint32_t from, uint32_t to) const {
    std::vector<bool> visited(mNodeCount, false);
    std::set<uint32_t> path;
    if (from >= mNodeCount || to >= mNodeCount || !DFS(from, to, visited, path)) {
        return {};
    }
    return {path.begin(), path.end()};
}

bool PatternDetector::IsDisjoint(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    std::vector<uint32_t> shared;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
    return shared.empty();
}

// The two starts and the target's siblings do not count as shared. With target 5, {1, 3, 5} and
// {2, 4, 5} shrink to {3} and {4}, which have nothing in common, so the answer is true.
bool PatternDetector::IsSimiliarPath(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                                     uint32_t target) const {
    const auto inner = [&](const std::vector<uint32_t>& path) {
        std::vector<uint32_t> kept;
        for (const uint32_t node : path) {
            if (node != a.front() && node != b.front() && mDelegates[node] != mDelegates[target]) {
                kept.push_back(node);
            }
        }
        return kept;
    };
    return !a.empty() && !b.empty() && IsDisjoint(inner(a), inner(b));
}

void PatternDetector::EraseCandidates(uint32_t first, uint32_t last,
                                      const std::vector<uint32_t>& kept) {
    // Only mBigHeads shrinks; mCandidatesA must stay as it is because EraseSmallBranch is
    // iterating over it.
    for (auto head = mCandidatesA.lower_bound(first); head != mCandidatesA.end() && *head <= last;
         ++head) {
        if (std::find(kept.begin(), kept.end(), *head) == kept.end()) {
            mBigHeads.erase(*head);
        }
    }
}

// For each branch, finds the first later head it can reach and checks whether the group's second
// member gets there by a separate route. If so, the heads in between are dropped, except the
// group's own.
void PatternDetector::EraseSmallBranch() {
    uint32_t threshold = 0;
    for (const uint32_t branch : mCandidatesA) {
        if (branch < threshold) {
            continue;
        }
        const std::vector<uint32_t> group = GetSameDelegateIdx(branch);
        if (group.size() < 2) {
            continue;
        }
        for (uint32_t head = branch + 1; head < mNodeCount; ++head) {
            if (!mBigHeads.contains(head)) {
                continue;
            }
            const std::vector<uint32_t> headGroup = GetSameDelegateIdx(head);
            const std::vector<uint32_t> first = GetVisitedPath(branch, head);
            if (headGroup.empty() || first.empty()) {
                continue;
            }
            const std::vector<uint32_t> second = GetVisitedPath(group[1], head);
            if (!second.empty() && IsSimiliarPath(first, second, head)) {
                EraseCandidates(group.front(), headGroup.front(), group);
                // Branches numbered below the last sibling of that head are skipped from here on.
                threshold = headGroup.back();
            }
            break;
        }
    }
}

}  // namespace qavren::krix
