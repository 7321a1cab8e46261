/*
 * Binds a parse result and the compiler options that point into it into one object, which cannot
 * be copied or moved, so the pointer stays good.
 */
#pragma once

#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <cxxopts.hpp>

#include "qavren/common/Options.h"
#include "qavren/target/CompilerOptions.h"

namespace qavren::test {

/// Compile options over the parse of the words after the program name, which live together.
class ParsedOptions {
public:
    explicit ParsedOptions(std::vector<const char*> words) : result(Parse(std::move(words))) {}
    ParsedOptions(const ParsedOptions&) = delete;
    ParsedOptions& operator=(const ParsedOptions&) = delete;

    const cxxopts::ParseResult result;
    // Must stay declared after result, since members are initialised in declaration order.
    compiler::CompilerOptions options{&result};

private:
    static cxxopts::ParseResult Parse(std::vector<const char*> words) {
        words.insert(words.begin(), "qavren");
        auto parsed = Options::TryParse(words);
        if (!parsed) {
            // The test is marked failed but runs on with an empty parse result.
            ADD_FAILURE() << parsed.error();
            return {};
        }
        return *std::move(parsed);
    }
};

}  // namespace qavren::test
