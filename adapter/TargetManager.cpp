/*
 * Chooses the compiler targets that a model may be built for. An override, from the function input
 * or a system property, comes first; without one the targets follow from the given devices through
 * kDeviceTargetTable, and without a device list a fixed set is used. ValidateDesiredTargets checks
 * a chosen set against the same table and device list, so a new device name or target needs its
 * row there.
 */
#include "qavren/adapter/TargetManager.h"

#include <algorithm>
#include <utility>

#include "qavren/adapter/Utils.h"
#include "qavren/common/DynamicOptions.h"
#include "qavren/common/Logging.h"
#include "qavren/common/Strings.h"

namespace qavren::adapter {
namespace {

using Kind = compiler::TargetId::Kind;
using compiler::TargetId;

std::string ToUpper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

/// The kind that an override token adds, if any. "VPU...", "NEON", "IMG" and "TFLITE_CPU" are
/// known names that no target of this system serves.
std::optional<Kind> KindOfToken(const std::string& token) {
    if (token == "GPU") {
        return TargetId::GPU;
    }
    if (token.starts_with("KRIX")) {
        return TargetId::KRIX_2_1;
    }
    return std::nullopt;
}

}  // namespace

const std::vector<DeviceTargetRow> kDeviceTargetTable = {
    {"tvx-krix", TargetId::KRIX_1_0},
    {"tvx-krix", TargetId::KRIX_1_5},
    {"tvx-krix", TargetId::KRIX_1_7},
    {"tvx-krix", TargetId::KRIX_2_0},
    {"tvx-krix", TargetId::KRIX_2_1},
    {"tvx-krix", TargetId::KRIX_3_0},
    {"tvx-dsp", TargetId::VPU},
    {"tvx-dsp", TargetId::KVPU},
    {"tvx-dsp", TargetId::VPU_FPU},
    {"tvx-gpu", TargetId::GPU},
    {"tvx-img", TargetId::IMG},
    {"", TargetId::TFLITE_CPU},
    {"", TargetId::NEON},
    {"", TargetId::EDMA_2_0},
    {"", TargetId::EDMA_3_0},
    {"", TargetId::QVM},
};

TargetManager::TargetManager(std::optional<std::vector<Device>> devices,
                             std::optional<std::string> /*text*/)
    : mDevices(std::move(devices)) {}

// The function input wins over the property, and a mismatch is only logged. When both are empty,
// out keeps what it held, so the caller passes in an empty string.
void TargetManager::GetDebugDeiredTargetStr(const std::string& input, std::string& out) {
    const std::string property = DynamicOptions().AdapterConfigTarget();
    if (IsDebugEnabled(kDebugCompile)) {
        QAVREN_LOG(INFO) << "From property: " << property << " Function input: " << input;
    }
    if (!property.empty()) {
        if (input.empty()) {
            out = property;
            return;
        }
        if (property != input) {
            QAVREN_LOG(ERROR) << "Different source from property and function input: " << property
                              << " vs " << input << ", use function input";
        }
        out = input;
        return;
    }
    if (!input.empty()) {
        out = input;
    }
}

void TargetManager::GetDesiredTargets(TargetSet& out, const std::string& input) const {
    std::string override;
    GetDebugDeiredTargetStr(input, override);
    if (!override.empty()) {
        QAVREN_LOG(INFO) << "Debug target property: " << override;
        for (const std::string& token : Split(override, ",")) {
            // Tokens match in any letter case, and one that names no served target adds nothing.
            // "gpu,krix3,neon" gives GPU and KRIX_2_1. If no token matches, out gains nothing, as
            // the defaults below are not reached.
            if (const std::optional<Kind> kind = KindOfToken(ToUpper(token))) {
                out.insert(*kind);
            }
            QAVREN_LOG(INFO) << "Override target by debug property: ";
            for (const Kind kind : out) {
                QAVREN_LOG(INFO) << TargetId::GetName(kind);
            }
        }
        return;
    }
    if (mDevices) {
        for (const Device& device : *mDevices) {
            for (const DeviceTargetRow& row : kDeviceTargetTable) {
                // The table lists more kinds than are chosen by default: "tvx-krix" has six rows
                // but adds only KRIX_2_1, and "tvx-dsp" adds none. QVM is added for each device
                // whatever its name.
                if (row.deviceName == device.name &&
                    (row.kind == TargetId::KRIX_2_1 || row.kind == TargetId::GPU)) {
                    out.insert(row.kind);
                }
            }
            out.insert(TargetId::QVM);
        }
        return;
    }
    out.insert({TargetId::KRIX_2_1, TargetId::GPU, TargetId::QVM});
}

bool TargetManager::ValidateDesiredTargets(const TargetSet& targets) const {
    if (!mDevices) {
        return true;
    }
    // At least one target must belong to a listed device. For "tvx-gpu", GPU with QVM passes,
    // while QVM alone fails because its row has an empty device name. An empty device list fails
    // too, unlike a missing one.
    size_t count = 0;
    for (const Device& device : *mDevices) {
        count += std::ranges::count_if(kDeviceTargetTable, [&](const DeviceTargetRow& row) {
            return row.deviceName == device.name && targets.contains(row.kind);
        });
    }
    return count != 0;
}

}  // namespace qavren::adapter
