#pragma once

#include <cstdint>
#include <vector>

#include "qavren/Qavren.h"
#include "tests/adapter/RandomModel.h"

namespace qavren::test {

/// A finished QavrenModel of a RandomModel, with its own copy of the constants, which a model
/// reads in place: both go when it does.
class ModelHandle {
public:
    explicit ModelHandle(const RandomModel& model);
    ~ModelHandle();

    ModelHandle(const ModelHandle&) = delete;
    ModelHandle& operator=(const ModelHandle&) = delete;

    /// The code of the first call that failed, else QAVREN_SUCCESS.
    int GetResult() const { return mResult; }
    QavrenModel* Get() const { return mModel; }

private:
    std::vector<std::vector<uint8_t>> mValues;
    QavrenModel* mModel = nullptr;
    int mResult = QAVREN_SUCCESS;
};

}  // namespace qavren::test
