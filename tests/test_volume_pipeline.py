"""volume's staged pipeline: sound meshes, the size asked kept inside, the
same bits on one thread and all."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.spatial import cKDTree

import _quenlith as q
import envelopes

CUBE_QUADS = [(0, 2, 6, 4), (1, 5, 7, 3), (0, 4, 5, 1), (2, 3, 7, 6), (0, 1, 3, 2), (4, 6, 7, 5)]


def unit_cube():
    """The unit cube as 12 triangles, outward."""
    points = np.array([(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)], float)
    faces = [t for a, b, c, d in CUBE_QUADS for t in ((a, b, c), (a, c, d))]
    return points, faces


# The distance from a point to the surface (of a unit cube, of an octa-sphere).
def _cube_distance(x):
    return np.minimum(x, 1.0 - x).min(axis=1)


def _ball_distance(radius):
    return lambda x: radius * np.cos(np.pi / 8) - np.linalg.norm(x, axis=1)  # inscribed, a bound from below


# (name, envelope builder, size)
CASES = [
    ("cube-0.3", unit_cube, 0.3),
    ("cube-0.15", unit_cube, 0.15),
    ("cube-0.1", unit_cube, 0.1),
    ("box-skin-0.15", lambda: envelopes.box_skin((1, 1, 1), (4, 4, 4)), 0.15),
    ("octa-sphere-0.15", lambda: envelopes.octa_sphere(8), 0.15),
    ("octa-sphere", lambda: envelopes.octa_sphere(4), None),
    ("torus", lambda: envelopes.torus(24, 12), None),
    ("cylinder-0.3", lambda: envelopes.cylinder(32, 1.0, 2.0), 0.3),
    ("holed-plate", lambda: envelopes.holed_plate(24), None),
]


def fill(build, size):
    points, faces = build()
    points, faces = np.asarray(points, float), np.asarray(faces, np.int64)
    mesh = q.volume(envelopes.to_mesh(points, faces), size)
    T, X = envelopes.mesh_arrays(mesh)
    ids = np.array(sorted(X))
    return points, faces, mesh, np.array([X[i] for i in ids]), np.searchsorted(ids, T)


def edges(T):
    return np.unique(np.sort(T[:, [[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]].reshape(-1, 2), axis=1), axis=0)


@pytest.mark.parametrize("name,build,size", CASES, ids=[c[0] for c in CASES])
def test_the_pipeline_fills_soundly(name, build, size):
    points, faces, mesh, X, T = fill(build, size)
    assert envelopes.soundness(points, faces, mesh, 0) == []
    # The envelope's nodes come first and are all kept; nothing added on or
    # outside the surface (soundness checks the cells' volume and faces).
    assert np.array_equal(X[: len(points)], points)


@pytest.mark.parametrize("name", ["pipe_tee_hollow_fine_f64", "pipe_tee_hollow_fine_f32"])
def test_a_finely_tessellated_hollow_pipe_tee_is_filled_soundly(name):
    # Two fused tubes from a CAD tessellation (2 254 triangles, long and thin
    # on the tubes; the second read back from float32): most of their edges
    # are missing from the Delaunay tetrahedralisation, and recovery's flips
    # fail on hundreds before points on them restore the rest.
    data = np.load(os.path.join(os.path.dirname(__file__), "data", "volume", f"{name}.npz"))
    points, faces = data["P"].astype(float), data["F"].astype(np.int64)
    mesh = q.volume(envelopes.to_mesh(points, faces))
    assert envelopes.soundness(points, faces, mesh, 0) == []
    T, X = envelopes.mesh_arrays(mesh)
    assert np.array_equal(np.array([X[i] for i in sorted(X)])[: len(points)], points)


# The size asked, kept inside, over a range of sizes rather than one: between
# added nodes over a size from the surface the edges are at most about twice
# the size (a lattice's longest is its cubes' diagonal, 1.73), and every point
# of the solid a size or more inside has an added node within a size of it.
# Where the faces are many sizes long (the unit cube's 12 triangles, 5 to 17
# sizes here; the box skin's squares, 4 sizes at 0.06), the cells against
# them are long whatever the nodes, and the optimiser moves the first layers
# of nodes beside them to raise those cells: the spacing there opens further
# (the cube's edges up to 3.6 sizes over 29 sizes from 0.06 to 0.2, points up
# to 1.13 sizes from a node over 25 from 0.06 to 0.3; the box skin's edges
# 2.50 sizes at 0.06 on two builds whose optimisers stop at different
# looks, 1.73 from 0.14 on), but the size is never dropped. Bounds read off
# one size hold there by luck: 2.5 and 1.0 held at 0.1, 0.15 and 0.3 on a
# build that broke them at 0.065 and 0.07.
SIZE_CASES = [("cube", unit_cube, size, _cube_distance, 4.0, 1.25) for size in (0.06, 0.08, 0.1, 0.12, 0.15, 0.2)] + [
    ("box-skin", lambda: envelopes.box_skin((1, 1, 1), (4, 4, 4)), size, _cube_distance, 3.0, 1.0)
    for size in (0.06, 0.1, 0.15)] + [
    ("octa-sphere", lambda: envelopes.octa_sphere(8), size, _ball_distance(1.0), 2.5, 1.0) for size in (0.08, 0.15, 0.25)]


@pytest.mark.parametrize("name,build,size,distance,edge_bound,gap_bound", SIZE_CASES,
                         ids=[f"{c[0]}-{c[2]}" for c in SIZE_CASES])
def test_the_size_asked_is_kept_inside(name, build, size, distance, edge_bound, gap_bound):
    points, faces, mesh, X, T = fill(build, size)
    added = np.arange(len(X)) >= len(points)
    deep = added & (distance(X) > size)
    E = edges(T)
    inner = E[deep[E[:, 0]] & deep[E[:, 1]]]
    assert len(inner) > 0
    assert np.linalg.norm(X[inner[:, 0]] - X[inner[:, 1]], axis=1).max() <= edge_bound * size
    # No hole in the spacing.
    rng = np.random.default_rng(7)
    lo, hi = points.min(axis=0), points.max(axis=0)
    sample = rng.uniform(lo, hi, size=(4000, 3))
    sample = sample[distance(sample) > size]
    assert len(sample) > 0
    gap, _ = cKDTree(X[added]).query(sample)
    assert gap.max() <= gap_bound * size


def test_a_coarse_cube_at_a_size_of_a_third_keeps_its_lattice():
    # Eight lattice nodes inside, a layer of two each way: all of them kept
    # in cells, and no point a size inside farther than the bound from one.
    points, faces, mesh, X, T = fill(unit_cube, 0.3)
    used = np.unique(T)
    assert np.count_nonzero(used >= len(points)) >= 8
    rng = np.random.default_rng(7)
    sample = rng.uniform(0.0, 1.0, size=(4000, 3))
    sample = sample[_cube_distance(sample) > 0.3]
    gap, _ = cKDTree(X[used[used >= len(points)]]).query(sample)
    assert gap.max() <= 1.25 * 0.3


# Thin jittered plates: each node moved by up to a share of its square along
# each axis, so that the walls 1e-6 or 1e-3 thick are crumpled far more than
# their thickness. A patch or a pipe refilled there held recovered edges of
# the walls inside it and lost them: refused, or split without end. Seeds 6,
# 9 and 11 put two recovery points on edges of one face: the first taken off
# the surface left a subface flat along the face's edge through the second,
# tilted by rounding so that nothing near the first point saw it (refused).
# Seed 3 at 1e-2 on the wall 1e-6 thick puts a recovery point on an edge where
# the envelope folds back (its two faces' inward normals opposed): their mean
# points out of the wedge between them, and no point along it was inside.
THIN_PLATES = [((1.0, 1e-6, 1.0), (4, 4, 4), jitter, seed) for jitter, seed in ((1e-4, 1), (1e-2, 3))] + [
    ((1.0, 1e-3, 1.0), (8, 8, 8), 1e-2, seed) for seed in (3, 6, 9, 10, 11)]


@pytest.mark.parametrize("dims,cuts,jitter,seed", THIN_PLATES, ids=[f"{c[0][1]}-{c[2]}-{c[3]}" for c in THIN_PLATES])
def test_jittered_thin_plates_are_filled_soundly(dims, cuts, jitter, seed):
    points, faces, mesh, X, T = fill(lambda: envelopes.jittered_skin(dims, cuts, jitter, seed), None)
    assert envelopes.soundness(points, faces, mesh, 0) == []


def worst_cell(X, T):
    """The smallest 6 sqrt(2) V / l_max^3 of the cells T over the points X."""
    P = X[T]
    six = np.einsum("ij,ij->i", P[:, 3] - P[:, 0], np.cross(P[:, 1] - P[:, 0], P[:, 2] - P[:, 0]))
    longest = np.max([np.linalg.norm(P[:, i] - P[:, j], axis=1) for i in range(4) for j in range(i + 1, 4)], axis=0)
    return float(np.min(np.sqrt(2) * six / longest ** 3))


# The optimiser ends its looks once two passes raise neither the worst cell
# nor the worst few per cent. A small mesh's chains of moves pause for longer
# than its few bad cells: these long jittered boxes (a few hundred cells)
# wait about a thousand looks before their worst rises a hundredfold. Ended
# after passes of their bad cells alone, they kept cells of 1e-6 to 5e-6;
# they reach 1.7e-4 or more.
@pytest.mark.parametrize("seed", [1, 2, 3, 6, 7])
def test_a_small_mesh_keeps_the_long_chains_of_its_optimisation(seed):
    points, faces, mesh, X, T = fill(lambda: envelopes.jittered_skin((100.0, 1.0, 1.0), (4, 4, 4), 0.01, seed), None)
    assert envelopes.soundness(points, faces, mesh, 0) == []
    assert worst_cell(X, T) > 2e-5


# A jittered box whose thickness is 3e-8 of its length folds back along an
# edge through a recovery point: its two faces' inward normals are opposed
# but for 9e-4, and the wedge between them is that narrow. Neither one
# face's normal nor the ways to the records' centroids (each record there
# as thin) went in; the faces' mean, short as it is, points into the wedge.
def test_a_box_folded_back_along_an_edge_is_filled_soundly():
    name, build, size = envelopes.drawn_case(275)
    points, faces, mesh, X, T = fill(build, size)
    assert envelopes.soundness(points, faces, mesh, 0) == []


# Tubes with walls 1.5 thick and edges 40 to 80 long along them, their ends
# turned and cut slanted: hundreds of the walls' long edges are missing
# after the flips. Split at their first crossing, each lost only a piece near
# an end: the rest stayed as long and as missing, and each split joined the
# point to the far corners of the faces beside it by edges as long, so the
# missing pieces grew from round to round until a split found no place.
@pytest.mark.parametrize("n,height,twist,slant", [(128, 80.0, 0.03, 0.1), (96, 40.0, 0.05, 0.2)])
def test_thin_tubes_with_long_edges_are_filled_soundly(n, height, twist, slant):
    points, faces, mesh, X, T = fill(lambda: envelopes.tube(n, 8.5, 10.0, height, twist, slant), None)
    assert envelopes.soundness(points, faces, mesh, 0) == []
    assert np.array_equal(X[: len(points)], points)


def test_a_coarse_cube_at_0_3_uses_its_lattice():
    # The lattice at 0.3, 0.6 (0.9 lies closer than h / 2 to the faces): the
    # cells use its eight points, each where it was put or moved less than a
    # size by smoothing (nothing else comes within a size of the cube's
    # coarse faces), never dropped for the fill without a size.
    points, faces, mesh, X, T = fill(unit_cube, 0.3)
    want = np.array([(a, b, c) for a in (0.3, 0.6) for b in (0.3, 0.6) for c in (0.3, 0.6)])
    used = X[np.unique(T[T >= 8])]
    nearest, which = cKDTree(used).query(want)
    assert nearest.max() < 0.3
    assert len(set(which)) == 8


def _apex_bound(points, faces, plane, height):
    """The least, over the envelope's faces in the plane z = `plane`, of the
    best shape (6 sqrt(2) V / l_max^3) a cell on the face takes with its apex
    `height` off the plane: above the centre of the face's smallest enclosing
    circle, the longest edge being the face's or the apex's to its corners."""
    best = np.inf
    for f in faces:
        P = points[list(f)]
        if not np.allclose(P[:, 2], plane):
            continue
        a, b, c = sorted(np.linalg.norm(P[[0, 1, 2]] - P[[1, 2, 0]], axis=1))
        area = 0.5 * np.linalg.norm(np.cross(P[1] - P[0], P[2] - P[0]))
        reach = c / 2 if a * a + b * b <= c * c else a * b * c / (4 * area)
        longest = max(c, np.hypot(reach, height))
        best = min(best, 2 * np.sqrt(2) * area * height / longest ** 3)
    return best


# Holed plates 0.5 thick at a size of half that: each cap a fan from the
# corners to the hole's rim, of triangles far longer than the size and thin.
# No point comes nearer a face than the size (or than the face's circle where
# that is smaller), so the one layer of points the plate holds lies halfway,
# and the cells on the fans reach what an apex there gives them. A point a
# quarter of the thickness from a cap (half a size, as the refinement once
# allowed) coned them to half that.
@pytest.mark.parametrize("segments", [32, 128])
@pytest.mark.parametrize("counterbore", [None, (1.0, 0.2)], ids=["hole", "counterbore"])
def test_a_plate_twice_the_size_thick_keeps_its_points_halfway(segments, counterbore):
    size, thick = 0.25, 0.5
    points, faces, mesh, X, T = fill(lambda: envelopes.holed_plate(segments, counterbore=counterbore), size)
    assert envelopes.soundness(points, faces, mesh, 0) == []
    a, b, c, d = (X[T[:, k]] for k in range(4))
    six = np.einsum("ij,ij->i", d - a, np.cross(b - a, c - a))
    longest = np.max([np.linalg.norm(e, axis=1) for e in (b - a, c - a, d - a, c - b, d - b, d - c)], axis=0)
    bound = min(_apex_bound(points, faces, 0.0, thick / 2), _apex_bound(points, faces, thick, thick / 2))
    assert (np.sqrt(2.0) * six / longest ** 3).min() >= 0.9 * bound
    # The size is kept where the plate holds it: every point halfway up, a
    # size or more from the rims, has an added node within about a size
    # (smoothing moves the layer).
    rng = np.random.default_rng(3)
    xy = rng.uniform(-2.0, 2.0, size=(3000, 2))
    r = np.linalg.norm(xy, axis=1)
    rim = 1.0 if counterbore else 0.5
    keep = (np.abs(xy).max(axis=1) < 2.0 - size) & (r > rim + size)
    sample = np.c_[xy[keep], np.full(keep.sum(), thick / 2)]
    gap, _ = cKDTree(X[len(points):]).query(sample)
    assert gap.max() <= 1.5 * size


def test_the_pipeline_gives_the_same_bits_with_one_thread_and_all():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("a single CPU is available")
    script = textwrap.dedent("""
        import hashlib, os, sys
        if len(sys.argv) > 2:
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        sys.path.insert(0, sys.argv[1])
        import numpy as np
        import _quenlith as q
        import envelopes
        cases = [(lambda: envelopes.octa_sphere(16), 0.1), (lambda: envelopes.cylinder(32, 1.0, 2.0), 0.15),
                 (lambda: envelopes.torus(24, 12), None), (lambda: envelopes.holed_plate(24), 0.2)]
        for build, size in cases:
            points, faces = build()
            h = hashlib.sha256()
            for sub in q.volume(envelopes.to_mesh(np.asarray(points, float), np.asarray(faces)), size):
                for cell in sub:
                    h.update(repr([(n.id, n.coord()) for n in cell.nodes()]).encode())
            print(h.hexdigest())
    """)
    run = [sys.executable, "-c", script, os.path.dirname(os.path.abspath(__file__))]
    one = subprocess.run(run + ["one"], capture_output=True, text=True, check=True).stdout
    every = subprocess.run(run, capture_output=True, text=True, check=True).stdout
    assert one.count("\n") == 4
    assert one == every


def squashed_uv_sphere(seed):
    """(meridians, parallels, stretch) of a uv-sphere drawn for `seed`: 12 to
    96 meridians, 8 to 64 parallels, one axis squashed to 0.01 .. 0.2, the
    others stretched 0.5 .. 2."""
    rng = np.random.default_rng(seed)
    meridians, parallels = int(rng.integers(12, 97)), int(rng.integers(8, 65))
    stretch = [float(rng.uniform(0.5, 2.0)) for _ in range(3)]
    stretch[int(rng.integers(3))] = float(10 ** rng.uniform(-2, -0.7))
    return meridians, parallels, tuple(stretch)


def _uv(meridians, parallels, stretch):
    return f"uv-{meridians}-{parallels}-{min(stretch):.2g}", lambda: envelopes.uv_sphere(meridians, parallels, stretch), None


SQUASHED_SPHERES = ([_uv(40, 30, (1.0, 0.1, 1.0)), _uv(64, 48, (1.0, 0.05, 1.0))]
                    + [_uv(*squashed_uv_sphere(seed)) for seed in range(4)]
                    + [envelopes.drawn_part(seed)[:3] for seed in (1, 5, 21)])


@pytest.mark.parametrize("name,build,size", SQUASHED_SPHERES, ids=[c[0] for c in SQUASHED_SPHERES])
def test_squashed_uv_spheres_keep_no_cell_flat_but_for_rounding(name, build, size):
    """Every quad between two parallels of a uv-sphere is planar, and the
    rounding of its corners bends it by a hair: a record on its four corners,
    with its two triangles for faces, measures 1e-18 (or is inverted). Only
    its removal changes it, and its edge across the quad lies in the quad's
    plane, so neither flips nor a point inside it take it out. The fill must
    be sound and its worst cell far above rounding: at least 1e-7 (TetGen's
    -pYq on such spheres ends between 1e-7 and 1e-5, or refuses)."""
    points, faces, mesh, X, T = fill(build, size)
    assert envelopes.soundness(points, faces, mesh, 0) == []
    assert np.array_equal(X[: len(points)], points)
    a, b, c, d = (X[T[:, k]] for k in range(4))
    six = np.einsum("ij,ij->i", d - a, np.cross(b - a, c - a))
    longest = np.max([np.linalg.norm(e, axis=1) for e in (b - a, c - a, d - a, c - b, d - b, d - c)], axis=0)
    assert (np.sqrt(2.0) * six / longest ** 3).min() >= 1e-7


# Cylinders whose caps are fans from one rim node: every node lies on one
# sphere, so rounding decides the Delaunay records, and nearly every chord of
# the caps is missing. The flips for the chords took the caps' rims out
# (edges the records held, not yet held), joining each cap's faces to the
# side's into patches too large for their cavity; the splits of their edges
# then multiplied the missing pieces round after round until one found no
# place (refused after a minute). No smaller cylinder showed it. With the
# rims held, the longer one still ran over a minute: its chords, crossed on
# the cap's plane by the edges of the records' own triangulation of it, were
# split one by one rather than flipped in on that plane.
@pytest.mark.parametrize("segments, height", [(256, 3.0), (256, 10.0)])
def test_a_cylinder_with_fanned_caps_of_many_segments_is_filled_soundly(segments, height):
    points, faces, mesh, X, T = fill(lambda: envelopes.cylinder(segments, height), None)
    assert envelopes.soundness(points, faces, mesh, 0) == []
    assert np.array_equal(X[: len(points)], points)
