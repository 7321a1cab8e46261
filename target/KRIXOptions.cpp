// The accelerator's options. The compile options copy the core count, the two hints and the four
// switches into fields of their own; the lowering looks the others up by name where it uses them.

#include <cstdint>
#include <string>

// The parser of integer options copies a string whose bounds GCC 12 cannot follow and warns of an
// overlap that cannot happen. Clang has no such warning.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <cxxopts.hpp>

#include "qavren/common/OptionRegistry.h"

namespace qavren::compiler {
namespace {

const OptionRegistry<KRIXOptionTraits> kKRIXOptions{{
    {"num-krix", "Use numbers of KRIX cores", cxxopts::value<uint8_t>()->default_value("1"),
     "<num>"},
    {"krix-bw", "Hint KRIX bandwidth (MB/s)", cxxopts::value<uint32_t>()->default_value("10240"),
     "<num>"},
    {"krix-freq", "Hint KRIX frequency (MHz)", cxxopts::value<uint32_t>()->default_value("960"),
     "<num>"},
    // Accepted and read by nothing.
    {"krix-wt-pruned", "The weight of given model has been pruned", FlagValue()},
    {"prefer-large-acc", "Use large accumulator to improve accuracy", cxxopts::value<uint8_t>(),
     "<num>"},
    {"use-sw-dilated-conv", "Use software dilated convolution", FlagValue()},
    {"use-sw-deconv", "Convert DeConvolution to Conv2Ds", FlagValue()},
    {"req-per-ch-conv", "Requant invalid per-channel convs", FlagValue()},
    {"trim-io-alignment", "Trim the model IO alignment", FlagValue()},
    // Given at all, it asks for cascaded average pooling; its value is the shrink size.
    {"cascaded-pooling", "Use cascaded avg pooling for high accuracy",
     cxxopts::value<uint32_t>()->implicit_value("128"), "<shrink size>"},
}};

/// Defined with the others but registered in no group, so that the parser does not know them: a
/// word that names one is left unmatched, and a lookup by name reads it as not given.
[[maybe_unused]] const cxxopts::Option kUnregisteredKRIXOptions[] = {
    {"dump-flow-graph", "Dump the KRIX flow graph as graphviz format", FlagValue()},
    {"report-dummy-dma", "Report dummy DMA insertion and reason",
     cxxopts::value<std::string>()->implicit_value("-"), "file name"},
    {"use-dlf16", "Try to use dlf16 to improve accuracy in some ops", FlagValue()},
};

}  // namespace
}  // namespace qavren::compiler

#pragma GCC diagnostic pop
