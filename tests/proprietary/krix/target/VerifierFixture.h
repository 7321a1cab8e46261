#pragma once

// Layers in one graph, and what the KRIX verifier says of them.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "qavren/proprietary/krix/target/KRIXCapability.h"
#include "qavren/proprietary/krix/target/KRIXLayerVerifier.h"
#include "qavren/qir/Graph.h"
#include "qavren/qir/LayerBuilder.h"
#include "qavren/qir/Module.h"

namespace qavren::krix::V1_X::test {

inline const qir::DataType kAsymUInt8(qir::DataType::UInt8, true, true);
inline const qir::DataType kAsymInt8(qir::DataType::Int8, true, true);
inline const qir::DataType kSymInt8(qir::DataType::Int8, true, false);
inline const qir::DataType kSymInt16(qir::DataType::Int16, true, false);
inline const qir::DataType kQuantInt32(qir::DataType::Int32, true, false);

/// Quantised with scale 0.5 and, for AsymUInt8, zero point 128.
inline qir::Shape Quantised(qir::DataType type, std::initializer_list<uint32_t> extents) {
    return qir::Shape(type, extents, 0.5f, type == kAsymUInt8 ? 128 : 0);
}

/// The report of a refused layer: one line for each reason.
inline std::string Lines(std::initializer_list<std::string> reasons) {
    std::string text;
    for (const std::string& reason : reasons) {
        text += " ├ KRIX: " + reason + "\n";
    }
    return text;
}

/// The report without the buffer-fit lines: what the kind's own rules say of a layer, whether or
/// not the tiler places it.
inline std::string WithoutFit(const std::string& report) {
    const std::string fit = Lines({"cannot fit on internal buffers"});
    std::string text = report;
    for (size_t at = text.find(fit); at != std::string::npos; at = text.find(fit, at)) {
        text.erase(at, fit.size());
    }
    return text;
}

/// Each layer's report, without the buffer-fit lines.
inline std::vector<std::string> RuleLines(const KRIXLayerVerifier& verifier) {
    std::vector<std::string> reports = verifier.GetReports();
    for (std::string& report : reports) {
        report = WithoutFit(report);
    }
    return reports;
}

class KRIXVerifierTest : public ::testing::Test {
protected:
    std::vector<std::string> Reports(compiler::TargetId::Kind kind = compiler::TargetId::KRIX_2_1) {
        KRIXLayerVerifier verifier(kind, options, graph.GetLayers(), true);
        verifier.Run();
        return verifier.GetReports();
    }

    /// The reasons of the only layer.
    std::string Report(compiler::TargetId::Kind kind = compiler::TargetId::KRIX_2_1) {
        return Only(Reports(kind));
    }

    /// The reasons of the only layer, with the data types of the version's table given
    /// explicitly.
    std::string RuleReport(compiler::TargetId::Kind kind = compiler::TargetId::KRIX_2_1) {
        KRIXLayerVerifier verifier(kind, options, graph.GetLayers(), true,
                                   GetArchitectureTable(kind));
        verifier.Run();
        return Only(verifier.GetReports());
    }

    /// The reasons of every layer with the data types of `offered`: a rule that the version's
    /// tables keep every type away from, as it stands for the types it is written for.
    std::vector<std::string> OfferedReports(
        const CapabilityTable& offered,
        compiler::TargetId::Kind kind = compiler::TargetId::KRIX_2_1) {
        KRIXLayerVerifier verifier(kind, options, graph.GetLayers(), true, offered);
        verifier.Run();
        return verifier.GetReports();
    }

    qir::Tensor* In(const qir::Shape& shape) { return graph.CreateInput(shape, inputs++, true); }

    qir::Constant* Filter(const qir::Shape& shape) {
        return qir::Constant::Create(context, shape, 1.0f);
    }

    qir::Constant* Bias(uint32_t channels) {
        return qir::Constant::Create(context, qir::Shape(kQuantInt32, {channels}, 0.25f, 0), 0.0f);
    }

    compiler::CompilerOptions options;
    const qir::Context context;
    std::unique_ptr<qir::Module, qir::ModuleDeleter> module = qir::Module::Create(context);
    qir::Graph& graph = *module->CreateGraph();
    qir::LayerBuilder builder{graph};
    uint64_t inputs = 0;

private:
    static std::string Only(const std::vector<std::string>& reports) {
        EXPECT_EQ(reports.size(), 1U);
        return reports.empty() ? "?" : reports.front();
    }
};

}  // namespace qavren::krix::V1_X::test
