/*
 * Specialises freezer::Reflection for the IR types below, pairing each listed member's name with a
 * pointer to it at compile time. These must be declared before any use that would instantiate the
 * template for the same types.
 */
#pragma once

// The stored member lists of the IR types that compiled networks and graph images hold.

#include "qavren/freezer/Reflection.h"
#include "qavren/qir/DataType.h"
#include "qavren/qir/Dimensions.h"
#include "qavren/qir/Utils.h"

template <>
struct freezer::Reflection<qavren::qir::Dimensions> {
    // Renaming the field breaks the pointer at compile time, but nothing here ties the string to
    // it.
    static constexpr auto kMembers = Members(Member("mDims", &qavren::qir::Dimensions::mDims));
};

template <>
struct freezer::Reflection<qavren::qir::DataType> {
    static constexpr auto kMembers = Members(Member("mValue", &qavren::qir::DataType::mValue));
};

template <>
struct freezer::Reflection<qavren::qir::TransferSizeMap::Transfer> {
    static constexpr auto kMembers =
        Members(Member("read", &qavren::qir::TransferSizeMap::Transfer::read),
                Member("write", &qavren::qir::TransferSizeMap::Transfer::write));
};

template <>
struct freezer::Reflection<qavren::qir::TransferSizeMap> {
    // Lists only the table; a Transfer's own fields are in the specialisation above.
    static constexpr auto kMembers =
        Members(Member("mTransferTable", &qavren::qir::TransferSizeMap::mTransferTable));
};
