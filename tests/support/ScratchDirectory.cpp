/*
 * Creates a uniquely named directory under the system's temporary path, resolves file names
 * against it and deletes it in the destructor, after leaving it if Enter was called.
 */
#include "tests/support/ScratchDirectory.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "qavren/common/Logging.h"

namespace qavren::test {

namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory() : mPath(fs::temp_directory_path() / "qavren-test-XXXXXX") {
    // mkdtemp writes the chosen name over the six X's in place, so mPath holds the real path from
    // here on.
    QAVREN_CHECK(::mkdtemp(mPath.data()) != nullptr);
}

ScratchDirectory::~ScratchDirectory() {
    // The overloads that take an error code keep the destructor from throwing when a step fails.
    std::error_code ignored;
    if (!mOldWorkingDirectory.empty()) {
        fs::current_path(mOldWorkingDirectory, ignored);
    }
    fs::remove_all(mPath, ignored);
}

std::string ScratchDirectory::PathOf(std::string_view name) const {
    return fs::path(mPath) / name;
}

void ScratchDirectory::Enter() {
    mOldWorkingDirectory = fs::current_path();
    fs::current_path(mPath);
}

std::vector<std::string> ScratchDirectory::List() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(mPath)) {
        names.push_back(entry.path().filename());
    }
    // Directory iteration has no specified order; sorting lets a test compare the list directly.
    std::ranges::sort(names);
    return names;
}

std::string ScratchDirectory::Read(std::string_view name) const {
    // A file that does not open leaves the stream without characters, so the result is empty.
    std::ifstream file(PathOf(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void ScratchDirectory::Write(std::string_view name, std::string_view content) const {
    std::ofstream file(PathOf(name), std::ios::binary);
    // The flush makes a failed write show in the check below instead of being lost when the file
    // closes.
    file << content << std::flush;
    QAVREN_CHECK(file.good());
}

}  // namespace qavren::test
