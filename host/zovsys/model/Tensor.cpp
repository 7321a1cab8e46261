/*
 * Maps the type fields of a command to an element type, then brings computed results into the
 * range that type can hold. ElementOf picks the type, and MinimumCode and MaximumCode give the
 * limits that both Narrow and Saturate clamp to. Narrow takes a double and has to round it first;
 * Saturate takes an exact integer and has nothing to round.
 */
#include "host/zovsys/model/Tensor.h"

#include "host/zovsys/model/Numbers.h"

namespace host::zovsys {

Element ElementOf(uint32_t dataClass, bool signedBit) {
    switch (static_cast<DataClass>(dataClass)) {
        case DataClass::Sym8:
            return Element::Int8;
        case DataClass::Sym16:
            return Element::Int16;
        case DataClass::AsymQ8:
            return signedBit ? Element::AsymInt8 : Element::UInt8;
        case DataClass::Fp16:
            break;
    }
    return Element::Half;
}

int64_t MinimumCode(Element element) {
    switch (element) {
        case Element::UInt8:
            return 0;
        case Element::AsymInt8:
        case Element::Int8:
            return -128;
        case Element::Int16:
        case Element::Half:
            break;
    }
    return -32768;
}

int64_t MaximumCode(Element element) {
    switch (element) {
        case Element::UInt8:
            return 255;
        case Element::AsymInt8:
        case Element::Int8:
            return 127;
        case Element::Int16:
        case Element::Half:
            break;
    }
    return 32767;
}

// A field of 0xFF reads as 255 for UInt8 and as -1 otherwise.
int64_t ZeroPoint(uint32_t field, Element element) {
    return element == Element::UInt8 ? field & 0xFF : SignExtend(field, 8);
}

double Narrow(double exact, Element element) {
    if (IsHalf(element)) {
        return RoundToHalf(exact);
    }
    // fmax ignores a NaN, so one that reached the clamp would come out as the minimum code.
    if (std::isnan(exact)) {
        return 0.0;
    }
    const double rounded = RoundHalfAway(exact);
    return std::fmin(std::fmax(rounded, static_cast<double>(MinimumCode(element))),
                     static_cast<double>(MaximumCode(element)));
}

double Saturate(__int128 exact, Element element) {
    return static_cast<double>(Clamp(exact, MinimumCode(element), MaximumCode(element)));
}

}  // namespace host::zovsys
