"""Analyses a small synthetic trajectory with every compiled module.

Random walkers in a periodic cubic box (fixed seed): unwrapped Cartesian
positions for the displacement tensors, fractional coordinates for the
structural functions.
"""
import numpy as np

import drifttensor


def make_trajectory(T=200, N=64, box=10.0, step=0.15, seed=7):
    rng = np.random.default_rng(seed)
    start = rng.uniform(0.0, box, size=(1, N, 3))
    pos = start + np.cumsum(rng.normal(scale=step, size=(T, N, 3)), axis=0)
    pos[0] = start[0]
    frac = np.mod(pos / box, 1.0)
    frac[frac >= 1.0] = 0.0
    cell = np.tile(np.eye(3) * box, (T, 1, 1))
    return {"pos": pos, "frac": frac, "cell": cell, "box": box, "T": T, "N": N}


def section(title):
    print()
    print(title)
    print("-" * len(title))


def drifttensor_section(traj):
    section("drifttensor: collective MSD, trace of C(L)")
    sum_pos = traj["pos"].sum(axis=1)
    curve = drifttensor.cmsd_tensor_sumpos(sum_pos, traj["N"], 4)
    print(f"{'lag':>6} {'tr C(L)':>12}")
    for lag in (1, 5, 10, 25, 50, 100):
        print(f"{lag:>6} {np.trace(curve[lag]):>12.5f}")


def main():
    traj = make_trajectory()
    print(f"synthetic trajectory: T={traj['T']} frames, N={traj['N']} atoms, box={traj['box']}")
    drifttensor_section(traj)


if __name__ == "__main__":
    main()
