/*
 * Lets Freezer write the geometry records and Heater read them back, both by walking the same
 * kMembers list in order. The binary format stores neither names nor a layout version, so the list
 * order is the stored layout. Reordering, adding or dropping an entry makes data already written
 * misread, without a check that reports it.
 */
#pragma once

// The stored member lists of the geometry records.

#include "qavren/common/Geometry.h"
#include "qavren/freezer/Reflection.h"

template <>
struct freezer::Reflection<qavren::NNSize> {
    // Width 3 and height 5 are stored as 3, then 5; with the entries swapped, that data would load
    // as width 5, height 3.
    static constexpr auto kMembers =
        Members(Member("width", &qavren::NNSize::width), Member("height", &qavren::NNSize::height));
};

template <>
struct freezer::Reflection<qavren::NNSize3D> {
    // Width comes last here but first in NNSize.
    static constexpr auto kMembers = Members(Member("depth", &qavren::NNSize3D::depth),
                                             Member("height", &qavren::NNSize3D::height),
                                             Member("width", &qavren::NNSize3D::width));
};

template <>
struct freezer::Reflection<qavren::NNPadding3D> {
    // The last four entries keep the order of NNPadding.
    static constexpr auto kMembers = Members(
        Member("front", &qavren::NNPadding3D::front), Member("back", &qavren::NNPadding3D::back),
        Member("top", &qavren::NNPadding3D::top), Member("right", &qavren::NNPadding3D::right),
        Member("bottom", &qavren::NNPadding3D::bottom), Member("left", &qavren::NNPadding3D::left));
};

template <>
struct freezer::Reflection<qavren::NNMultiplier> {
    // A member missing here would not be written, and Heater would leave it zero.
    static constexpr auto kMembers = Members(Member("mWidth", &qavren::NNMultiplier::mWidth),
                                             Member("mHeight", &qavren::NNMultiplier::mHeight),
                                             Member("mChannel", &qavren::NNMultiplier::mChannel));
};

template <>
struct freezer::Reflection<qavren::NNCube> {
    static constexpr auto kMembers =
        Members(Member("width", &qavren::NNCube::width), Member("height", &qavren::NNCube::height),
                Member("channel", &qavren::NNCube::channel));
};

template <>
struct freezer::Reflection<qavren::NNTesseract> {
    // Height precedes width, unlike in NNCube.
    static constexpr auto kMembers =
        Members(Member("n", &qavren::NNTesseract::n), Member("h", &qavren::NNTesseract::h),
                Member("w", &qavren::NNTesseract::w), Member("c", &qavren::NNTesseract::c));
};

template <>
struct freezer::Reflection<qavren::NNPadding> {
    static constexpr auto kMembers = Members(
        Member("top", &qavren::NNPadding::top), Member("right", &qavren::NNPadding::right),
        Member("bottom", &qavren::NNPadding::bottom), Member("left", &qavren::NNPadding::left));
};
