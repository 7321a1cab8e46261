#pragma once

// What the targets of one compile learn for one another. The compile makes a target for planning,
// which answers the support query, and one for each step it compiles; they ask many of the same
// questions, and a memo here answers each of them once for the whole compile.

#include <memory>
#include <typeindex>
#include <unordered_map>

namespace qavren::compiler {

/// The memos of one compile, one of each type, each made when a target first asks for it. Owned
/// by the compile, so that nothing learnt outlives it; a target that takes a memo keeps it alive
/// for as long as the target. Asked where the targets are made, on the compile's thread.
class TargetMemos {
public:
    template <typename Memo>
    std::shared_ptr<Memo> Get() {
        std::shared_ptr<void>& memo = mMemos[std::type_index(typeid(Memo))];
        if (memo == nullptr) {
            memo = std::make_shared<Memo>();
        }
        return std::static_pointer_cast<Memo>(memo);
    }

private:
    /// Each entry holds a Memo of the type it is filed under.
    std::unordered_map<std::type_index, std::shared_ptr<void>> mMemos;
};

}  // namespace qavren::compiler
