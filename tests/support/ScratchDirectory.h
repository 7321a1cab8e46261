#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qavren::test {

/// A new, empty directory that is removed with all it holds at the end of the scope.
class ScratchDirectory {
public:
    ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory();

    const std::string& Path() const { return mPath; }
    std::string PathOf(std::string_view name) const;

    /// Makes this the working directory until the end of the scope.
    void Enter();

    /// The names of the entries, sorted.
    std::vector<std::string> List() const;

    /// Empty when there is no such file.
    std::string Read(std::string_view name) const;
    void Write(std::string_view name, std::string_view content) const;

private:
    std::string mPath;
    std::string mOldWorkingDirectory;
};

}  // namespace qavren::test
