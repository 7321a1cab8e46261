#pragma once

// Networks that nobody on this project wrote, read where they lie: a gzip file of JSON lines,
// one network a line, each a model of the C interface's vocabulary (operands with their types,
// extents, quantisation and values in base64, operations, inputs and outputs, and the models
// that control flow refers to).

#include <memory>
#include <string>
#include <vector>

#include "qavren/Qavren.h"

namespace qavren::bench {

/// One network as read: its name and its line, parsed when a model is built from it.
struct OutsideNetwork {
    std::string name;
    std::string line;
};

/// Every line of the file, in order; empty when the file cannot be read, with the reason on
/// standard error.
std::vector<OutsideNetwork> ReadOutsideNetworks(const std::string& path);

/// Whether the network's operands include a quantised tensor.
bool IsQuantised(const OutsideNetwork& network);

/// A finished model of the network through the C interface, holding the values it reads in
/// place; null, with the failing call on standard error, when a call fails.
class OutsideModel {
public:
    /// `relaxed` lets float32 be computed in half precision also where the network does not.
    static std::unique_ptr<OutsideModel> Build(const OutsideNetwork& network, bool relaxed = false);

    ~OutsideModel();
    OutsideModel(const OutsideModel&) = delete;
    OutsideModel& operator=(const OutsideModel&) = delete;

    QavrenModel* Get() const { return mModels.front(); }

private:
    OutsideModel() = default;

    /// The models of every subgraph, the main one first; freed in that order.
    std::vector<QavrenModel*> mModels;
    std::vector<std::unique_ptr<uint64_t[]>> mValues;
};

}  // namespace qavren::bench
