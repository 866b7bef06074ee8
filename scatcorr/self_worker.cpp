// Instances of the self slice worker.
#include "scatcorr/self_worker.hpp"

namespace scatcorr {

template void isf_self_slice_worker<float>(const SliceContext<float>&, std::int64_t, std::exception_ptr&) noexcept;
template void isf_self_slice_worker<double>(const SliceContext<double>&, std::int64_t, std::exception_ptr&) noexcept;

}  // namespace scatcorr
