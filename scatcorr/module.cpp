/*
 * Registers isf_self and isf_distinct in the Python module scatcorr, each with keyword names that
 * match its C++ parameters.
 */
#include <pybind11/pybind11.h>

#include "scatcorr/impl.hpp"

namespace py = pybind11;

PYBIND11_MODULE(scatcorr, m) {
    m.doc() = "Intermediate scattering function kernels for Tolvix";
    m.def("isf_self", &scatcorr::isf_self, py::arg("posA_unwrap"), py::arg("cell"), py::arg("q_int"),
          py::arg("shell_id"), py::arg("q_min"), py::arg("q_max"), py::arg("dq_shell"), py::arg("nbins"),
          py::arg("n_threads"), py::arg("t1_slices"), py::arg("cell_static"));
    // No argument has a default, so shell_id must be passed as None when cell_static is False,
    // because it is only read when that flag is set.
    m.def("isf_distinct", &scatcorr::isf_distinct, py::arg("posA"), py::arg("posB"), py::arg("posA_unwrap"),
          py::arg("cell"), py::arg("q_int"), py::arg("shell_id"), py::arg("q_min"), py::arg("q_max"),
          py::arg("dq_shell"), py::arg("nbins"), py::arg("same"), py::arg("n_threads"), py::arg("t1_slices"),
          py::arg("cell_static"));
}
