/*
 * Crops a constant along one dimension by choosing the ConstCropper for its data type at run time.
 */
#include "qavren/proprietary/optimizer/ConstCropper.h"

namespace qavren::qir::pass::graphite {

Constant* CropConst(const Context& context, const Constant& constant, uint32_t extent,
                    size_t offset, Dim dim) {
    return krix::V1_X::TypeDispatch<ConstCropper>(constant.GetShape().GetDataType(), context,
                                                  constant, extent, offset, dim);
}

}  // namespace qavren::qir::pass::graphite
