/*
 * Validates the NumPy arrays passed from Python and hands their buffers to the float or double
 * dispatch template. Each entry requests every buffer first. It then checks shapes and frame
 * counts, then dtypes, then byte order, then C-contiguity, so a given bad input always raises the
 * same first error. The dtype of posA alone picks the instantiation: item size 4 selects float,
 * and the only other width that passes is_float_pos, 8, selects double. posB must match that
 * width, k_int and shell_id must be int32, and cell must be float64.
 */
#include "kshellfac/entry.hpp"

#include <stdexcept>

#include "kshellfac/dispatch.hpp"

namespace kshellfac {

namespace {

// Accepts only float32 or float64 positions. A float16 or long double array has kind 'f' but fails
// the size test.
bool is_float_pos(const py::array& a) {
    const py::dtype dt = a.dtype();
    return dt.kind() == 'f' && (dt.itemsize() == 4 || dt.itemsize() == 8);
}

// Requires an exact kind and size match. Kind 'i' excludes unsigned 'u', so a uint32 k_int is
// rejected even though it is 4 bytes wide.
bool has_kind_size(const py::array& a, char kind, py::ssize_t size) {
    const py::dtype dt = a.dtype();
    return dt.kind() == kind && dt.itemsize() == size;
}

// The dtype checks see only kind and size; swapped bytes would be misread.
void require_native_order(const py::array& a, const char* name) {
    // NumPy reports '=' for native order, '|' when order does not apply (single-byte types) and
    // '<' or '>' for an explicit order. An explicit order equal to the host's is accepted too.
    const char bo = a.dtype().byteorder();
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const char native = '<';
#else
    const char native = '>';
#endif
    if (bo != '=' && bo != '|' && bo != native)
        throw std::runtime_error(std::string(name) + " must be in native byte order.");
}

// These are shape tests only. Positive atom counts and the frame range are checked later, in the
// dispatch.
bool pos_shape_ok(const py::buffer_info& b) { return b.ndim == 3 && b.shape[2] == 3; }
bool k_shape_ok(const py::buffer_info& b) { return b.ndim == 2 && b.shape[1] == 3; }

}  // namespace

void require_c_contiguous(const py::buffer_info& buf, const std::string& name) {
    if (buf.ndim == 0) return;
    const py::ssize_t last = buf.ndim - 1;
    // Example: a float64 array of shape (T, N, 3) needs strides (N*24, 24, 8). The last stride
    // equals the item size, and each outer stride equals the next stride times the next extent.
    if (buf.strides[last] != buf.itemsize)
        throw std::runtime_error(name + " must be C-contiguous (last stride mismatch).");
    for (py::ssize_t i = last - 1; i >= 0; --i)
        if (buf.strides[i] != buf.strides[i + 1] * buf.shape[i + 1])
            throw std::runtime_error(name + " must be C-contiguous (stride mismatch).");
}

py::tuple ssf_shell_static(const py::array& posA, const py::array& posB, const py::array& k_int,
                           const py::array& shell_id, bool same, std::int64_t start, std::int64_t stop,
                           std::int32_t nbins, std::int64_t n_threads) {
    // The buffers are requested before any check and passed down by reference, so the pointers,
    // shapes and strides the kernels use are the ones validated here.
    const py::buffer_info bA = posA.request();
    const py::buffer_info bB = posB.request();
    const py::buffer_info bK = k_int.request();
    const py::buffer_info bS = shell_id.request();

    if (!pos_shape_ok(bA)) throw std::runtime_error("posA must have shape (T, NA, 3).");
    if (!pos_shape_ok(bB)) throw std::runtime_error("posB must have shape (T, NB, 3).");
    if (!k_shape_ok(bK)) throw std::runtime_error("k_int must have shape (NK, 3).");
    // shell_id needs one entry per k_int row. Its values are range-checked against nbins inside
    // the kernel.
    if (bS.ndim != 1 || bS.shape[0] != bK.shape[0])
        throw std::runtime_error("shell_id must have shape (NK,) and match k_int.");
    if (bA.shape[0] != bB.shape[0]) throw std::runtime_error("posA and posB must have same number of frames.");

    if (!is_float_pos(posA)) throw std::runtime_error("posA dtype must be float32 or float64.");
    if (!has_kind_size(posB, 'f', posA.dtype().itemsize())) throw std::runtime_error("posB dtype must match posA dtype.");
    if (!has_kind_size(k_int, 'i', 4)) throw std::runtime_error("k_int dtype must be int32.");
    if (!has_kind_size(shell_id, 'i', 4)) throw std::runtime_error("shell_id dtype must be int32.");
    require_native_order(posA, "posA");
    require_native_order(posB, "posB");
    require_native_order(k_int, "k_int");
    require_native_order(shell_id, "shell_id");

    require_c_contiguous(bA, "posA");
    require_c_contiguous(bB, "posB");
    require_c_contiguous(bK, "k_int");
    require_c_contiguous(bS, "shell_id");

    // posB was checked to share posA's item size, so one template argument serves both position
    // arrays.
    if (bA.itemsize == 4)
        return ssf_shell_static_dispatch<float>(bA, bB, bK, bS, same, start, stop, nbins, n_threads);
    return ssf_shell_static_dispatch<double>(bA, bB, bK, bS, same, start, stop, nbins, n_threads);
}

py::tuple ssf_shell_varcell(const py::array& posA, const py::array& posB, const py::array& cell,
                            const py::array& k_int, double k_min, double k_max, double dk_shell, bool same,
                            std::int64_t start, std::int64_t stop, std::int32_t nbins, std::int64_t n_threads) {
    const py::buffer_info bA = posA.request();
    const py::buffer_info bB = posB.request();
    const py::buffer_info bC = cell.request();
    const py::buffer_info bK = k_int.request();

    if (!pos_shape_ok(bA)) throw std::runtime_error("posA must have shape (T, NA, 3).");
    if (!pos_shape_ok(bB)) throw std::runtime_error("posB must have shape (T, NB, 3).");
    // Requires one 3x3 cell matrix per frame, with the frame count matched against posA just
    // below.
    if (bC.ndim != 3 || bC.shape[1] != 3 || bC.shape[2] != 3) throw std::runtime_error("cell must have shape (T, 3, 3).");
    if (!k_shape_ok(bK)) throw std::runtime_error("k_int must have shape (NK, 3).");
    if (bB.shape[0] != bA.shape[0] || bC.shape[0] != bA.shape[0])
        throw std::runtime_error("posA/posB/cell must have same number of frames.");

    if (!is_float_pos(posA)) throw std::runtime_error("posA dtype must be float32 or float64.");
    if (!has_kind_size(posB, 'f', posA.dtype().itemsize())) throw std::runtime_error("posB dtype must match posA dtype.");
    // cell is float64 whatever the position precision.
    if (!has_kind_size(cell, 'f', 8)) throw std::runtime_error("cell dtype must be float64.");
    if (!has_kind_size(k_int, 'i', 4)) throw std::runtime_error("k_int dtype must be int32.");
    require_native_order(posA, "posA");
    require_native_order(posB, "posB");
    require_native_order(cell, "cell");
    require_native_order(k_int, "k_int");

    require_c_contiguous(bA, "posA");
    require_c_contiguous(bB, "posB");
    require_c_contiguous(bC, "cell");
    require_c_contiguous(bK, "k_int");

    if (bA.itemsize == 4)
        return ssf_shell_varcell_dispatch<float>(bA, bB, bC, bK, k_min, k_max, dk_shell, same, start, stop, nbins,
                                                 n_threads);
    return ssf_shell_varcell_dispatch<double>(bA, bB, bC, bK, k_min, k_max, dk_shell, same, start, stop, nbins,
                                              n_threads);
}

}  // namespace kshellfac
