// Element-type choice and array conversion of the bound functions.
#include <stdexcept>

#include "common/dtype.hpp"
#include "scatcorr/impl.hpp"

namespace scatcorr {

namespace {

// Converts the four arrays to the element types isf_self_impl reads (positions as E, cell as
// double, q rows and slices as int32) and passes the scalars through unchanged.
template <class E>
py::tuple run_self(const py::array& posA_unwrap, const py::array& cell, const py::array& q_int,
                   const py::object& shell_id, double q_min, double q_max, double dq_shell, std::int32_t nbins,
                   std::int32_t n_threads, const py::array& t1_slices, bool cell_static) {
    // Conversion order is observable through which NumPy error surfaces.
    const conv_array<std::int32_t> slices(t1_slices);
    const conv_array<std::int32_t> q(q_int);
    const conv_array<double> c(cell);
    const conv_array<E> unwrap(posA_unwrap);
    return isf_self_impl<E>(unwrap, c, q, shell_id, q_min, q_max, dq_shell, nbins, n_threads, slices,
                            cell_static);
}

// The distinct counterpart of run_self; all three position arrays convert to E, so isf_distinct
// calls it only after checking that their dtypes agree.
template <class E>
py::tuple run_distinct(const py::array& posA, const py::array& posB, const py::array& posA_unwrap,
                       const py::array& cell, const py::array& q_int, const py::object& shell_id, double q_min,
                       double q_max, double dq_shell, std::int32_t nbins, bool same, std::int32_t n_threads,
                       const py::array& t1_slices, bool cell_static) {
    // As in run_self, the arrays convert in reverse of their parameter order: slices, q rows,
    // cell, then positions from posA_unwrap back to posA. Keep this order when adding an array.
    const conv_array<std::int32_t> slices(t1_slices);
    const conv_array<std::int32_t> q(q_int);
    const conv_array<double> c(cell);
    const conv_array<E> unwrap(posA_unwrap);
    const conv_array<E> b(posB);
    const conv_array<E> a(posA);
    return isf_distinct_impl<E>(a, b, unwrap, c, q, shell_id, q_min, q_max, dq_shell, nbins, same, n_threads,
                                slices, cell_static);
}

}  // namespace

// Dispatches on posA_unwrap's element type alone; cell, q_int and t1_slices convert to their fixed
// types whatever they hold.
py::tuple isf_self(const py::array& posA_unwrap, const py::array& cell, const py::array& q_int,
                   const py::object& shell_id, double q_min, double q_max, double dq_shell, std::int32_t nbins,
                   std::int32_t n_threads, const py::array& t1_slices, bool cell_static) {
    // float32 positions run the float instance and float64 the double one; any other dtype,
    // integers included, reaches the throw.
    if (mdcore::has_element_type(posA_unwrap, mdcore::kNpyFloat32))
        return run_self<float>(posA_unwrap, cell, q_int, shell_id, q_min, q_max, dq_shell, nbins, n_threads,
                               t1_slices, cell_static);
    if (mdcore::has_element_type(posA_unwrap, mdcore::kNpyFloat64))
        return run_self<double>(posA_unwrap, cell, q_int, shell_id, q_min, q_max, dq_shell, nbins, n_threads,
                                t1_slices, cell_static);
    throw std::invalid_argument("posA_unwrap dtype must be float32 or float64");
}

py::tuple isf_distinct(const py::array& posA, const py::array& posB, const py::array& posA_unwrap,
                       const py::array& cell, const py::array& q_int, const py::object& shell_id, double q_min,
                       double q_max, double dq_shell, std::int32_t nbins, bool same, std::int32_t n_threads,
                       const py::array& t1_slices, bool cell_static) {
    // The check runs before dispatch, so a float32 posA with a float64 posB or posA_unwrap fails
    // here with this message instead of reaching the conversions.
    if (!mdcore::same_element_type(posA, posB) || !mdcore::same_element_type(posA, posA_unwrap))
        throw std::invalid_argument("posA, posB and posA_unwrap must have the same dtype");
    // With the three dtypes equal, posA's type decides for all of them; an unsupported common
    // dtype falls through to the throw below.
    if (mdcore::has_element_type(posA, mdcore::kNpyFloat32))
        return run_distinct<float>(posA, posB, posA_unwrap, cell, q_int, shell_id, q_min, q_max, dq_shell, nbins,
                                   same, n_threads, t1_slices, cell_static);
    if (mdcore::has_element_type(posA, mdcore::kNpyFloat64))
        return run_distinct<double>(posA, posB, posA_unwrap, cell, q_int, shell_id, q_min, q_max, dq_shell,
                                    nbins, same, n_threads, t1_slices, cell_static);
    throw std::invalid_argument("posA dtype must be float32 or float64");
}

}  // namespace scatcorr
