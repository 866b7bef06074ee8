/*
 * Exposes the fixed-cell and variable-cell shell structure-factor entries to Python. Every
 * argument is required except n_threads, which defaults to 1.
 */
#include <pybind11/pybind11.h>

#include "kshellfac/entry.hpp"

namespace py = pybind11;

PYBIND11_MODULE(kshellfac, m) {
    m.doc() = "Tolvix SSF extension: shell-accumulated partial SSF. Provides static-cell and variable-cell kernels.";
    m.def("ssf_shell_static", &kshellfac::ssf_shell_static, py::arg("posA"), py::arg("posB"), py::arg("k_int"),
          py::arg("shell_id"), py::arg("same"), py::arg("start"), py::arg("stop"), py::arg("nbins"),
          py::arg("n_threads") = 1);
    // The variable-cell entry takes one cell per frame and a k window with dk_shell, in place of
    // caller-given shell ids.
    m.def("ssf_shell_varcell", &kshellfac::ssf_shell_varcell, py::arg("posA"), py::arg("posB"), py::arg("cell"),
          py::arg("k_int"), py::arg("k_min"), py::arg("k_max"), py::arg("dk_shell"), py::arg("same"),
          py::arg("start"), py::arg("stop"), py::arg("nbins"), py::arg("n_threads") = 1);
}
