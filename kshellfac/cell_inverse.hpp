// This module's cell inverse expands the determinant along the first column.
#pragma once

#include "common/cell_shell.hpp"

namespace kshellfac {

using mdcore::ShellWindow;

inline bool invert3x3(const double h[9], double inv[9]) {
    return mdcore::invert3x3<mdcore::DetExpansion::first_column>(h, inv);
}

}  // namespace kshellfac
