// Python module definition of pairhist.
#include <pybind11/pybind11.h>

#include "pairhist/entry.hpp"

namespace py = pybind11;

// Defines the Python extension module; pybind11 requires the first macro argument to match the
// name the compiled library is imported under.
PYBIND11_MODULE(pairhist, m) {
    // The py::arg names follow rdf's parameters in order, so callers may pass them by keyword.
    // Only n_threads has a default, so every other argument must be given.
    m.def("rdf", &pairhist::rdf, py::arg("posA"), py::arg("posB"), py::arg("cell"), py::arg("pbc"), py::arg("vol"),
          py::arg("periodic_all"), py::arg("cell_static"), py::arg("same"), py::arg("start"), py::arg("stop"),
          py::arg("r_max"), py::arg("dr"), py::arg("nbins"), py::arg("mode_int"), py::arg("skin"),
          py::arg("n_threads") = 1,
          "RDF kernel: returns (counts_sum, denom_sum). mode_int: xyz=1, xy=2, xz=3, yz=4, x=5, y=6, z=7. xy/xz/yz "
          "are 2D projection distances. Uses threaded chunk reduction, neighbor list with skin reuse, and robust MIC "
          "for triclinic cells.");
}
