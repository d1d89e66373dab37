"""volume: the 3-D Delaunay mesher, checked against exact expectations, scipy's
Qhull and divergence-theorem volumes."""
from collections import Counter
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.spatial import ConvexHull, Delaunay

import _quenlith as q
import envelopes
from helpers import raises

# --- building envelopes -------------------------------------------------------

CUBE_QUADS = [(0, 2, 6, 4), (1, 5, 7, 3), (0, 4, 5, 1), (2, 3, 7, 6), (0, 1, 3, 2), (4, 6, 7, 5)]


def envelope(coords, points, faces, reverse=False):
    """A TRI3 mesh on `coords` with new nodes at `points` and the given faces."""
    nodes = [coords.add_node([float(x) for x in p]) for p in points]
    mesh = q.Mesh(coords, "TRI3")
    for f in faces:
        f = (f[0], f[2], f[1]) if reverse else f
        mesh[0].add_cell([nodes[i] for i in f])
    return mesh, nodes


def cube(coords, lo=(0.0, 0.0, 0.0), side=1.0, reverse=False):
    pts = [(lo[0] + side * x, lo[1] + side * y, lo[2] + side * z) for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    faces = [t for a, b, c, d in CUBE_QUADS for t in ((a, b, c), (a, c, d))]
    return envelope(coords, pts, faces, reverse)


def hull_envelope(coords, points, reverse=False):
    """The convex hull of `points` from Qhull, faces turned outward."""
    hull = ConvexHull(points)
    centre = points[hull.vertices].mean(axis=0)
    used = sorted(set(hull.simplices.ravel()))
    index = {v: i for i, v in enumerate(used)}
    faces = []
    for s in hull.simplices:
        a, b, c = (points[i] for i in s)
        if np.dot(np.cross(b - a, c - a), a - centre) < 0:
            s = (s[0], s[2], s[1])
        faces.append(tuple(index[i] for i in s))
    mesh, nodes = envelope(coords, points[used], faces, reverse)
    return mesh, nodes, used


def sphere(coords, n=4, radius=1.0):
    """A subdivided octahedron on a sphere, outward."""
    points, faces = envelopes.octa_sphere(n)
    return envelope(coords, radius * points, faces)


# --- reading results -----------------------------------------------------------


def cells(mesh):
    return [[n.id for n in cell.nodes()] for sub in mesh for cell in sub]


def positions(mesh):
    return {n.id: np.array(n.coord()) for sub in mesh for cell in sub for n in cell.nodes()}


def six_volumes(mesh):
    X = positions(mesh)
    return [float(np.dot(X[d] - X[a], np.cross(X[b] - X[a], X[c] - X[a]))) for a, b, c, d in cells(mesh)]


def enclosed_volume(env):
    """Divergence theorem over the envelope's faces (outward or inward)."""
    total = 0.0
    for sub in env:
        for cell in sub:
            a, b, c = (np.array(n.coord()) for n in cell.nodes())
            total += np.dot(a, np.cross(b, c)) / 6.0
    return abs(total)


def faces_of(mesh):
    """Sorted node triples of every tetrahedron face, with their use counts."""
    count = {}
    for a, b, c, d in cells(mesh):
        for f in ((b, c, d), (a, c, d), (a, b, d), (a, b, c)):
            key = tuple(sorted(f))
            count[key] = count.get(key, 0) + 1
    return count


def envelope_faces(env):
    return [tuple(sorted(n.id for n in cell.nodes())) for sub in env for cell in sub]


def distances_to_surface(points, tris):
    """Distance from each point (n, 3) to the nearest closed triangle of tris
    (m, 3, 3): the foot in the plane when it falls inside, else the nearest
    edge."""
    points = np.asarray(points, float).reshape(-1, 3)
    a, b, c = tris[:, 0], tris[:, 1], tris[:, 2]
    n = np.cross(b - a, c - a)
    n /= np.linalg.norm(n, axis=1)[:, None]
    out = np.empty(len(points))
    for k, p in enumerate(points):
        h = np.einsum("ij,ij->i", p - a, n)
        foot = p - h[:, None] * n
        inside = np.ones(len(tris), bool)
        for u, v in ((a, b), (b, c), (c, a)):
            inside &= np.einsum("ij,ij->i", np.cross(v - u, foot - u), n) >= 0

        def seg(u, v):
            t = np.clip(np.einsum("ij,ij->i", p - u, v - u) / np.einsum("ij,ij->i", v - u, v - u), 0.0, 1.0)
            return np.linalg.norm(p - (u + t[:, None] * (v - u)), axis=1)

        d = np.minimum(np.minimum(seg(a, b), seg(b, c)), seg(c, a))
        out[k] = np.where(inside, np.abs(h), d).min()
    return out


mesh_arrays = envelopes.mesh_arrays


def check_sound(env, mesh, boundary_ids):
    """Positive cells, volume of the envelope, every envelope face on exactly one
    cell and every other face on exactly two (no hole, no crack), no new node
    on the envelope."""
    T, X = mesh_arrays(mesh)
    P = np.array([[X[i] for i in t] for t in T])
    vols = np.einsum("ij,ij->i", P[:, 3] - P[:, 0], np.cross(P[:, 1] - P[:, 0], P[:, 2] - P[:, 0]))
    assert vols.min() > 0
    assert vols.sum() / 6.0 == pytest.approx(enclosed_volume(env), rel=1e-12, abs=1e-12)
    faces = np.sort(T[:, [[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2]]].reshape(-1, 3), axis=1)
    keys, counts = np.unique(faces, axis=0, return_counts=True)
    assert counts.max() <= 2
    once = {tuple(int(x) for x in k) for k in keys[counts == 1]}
    assert once == set(envelope_faces(env))
    # No new node on the envelope: each lies farther than a tolerance from every face.
    tris = np.array([[n.coord() for n in cell.nodes()] for sub in env for cell in sub])
    inner = sorted(set(X) - set(boundary_ids))
    if inner:
        assert distances_to_surface([X[i] for i in inner], tris).min() > 1e-9


# --- the documented examples ---------------------------------------------------------


@pytest.mark.parametrize("reverse", [False, True])
def test_a_tetrahedron_envelope_gives_one_cell_and_no_node(reverse):
    coords = q.Coords(3)
    s = 1.0
    pts = [(0, 0, 0), (s, 0, 0), (s / 2, s * math.sqrt(3) / 2, 0), (s / 2, s * math.sqrt(3) / 6, s * math.sqrt(2.0 / 3))]
    env, nodes = envelope(coords, pts, [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)], reverse)
    before = coords.capacity()
    mesh = q.volume(env)
    assert coords.capacity() == before
    (cell,) = cells(mesh)
    assert sorted(cell) == sorted(n.id for n in nodes)
    assert six_volumes(mesh)[0] > 0
    assert [sub.element_type for sub in mesh] == ["TET4"]


def test_unit_cube_at_0_3_keeps_the_lattice_half_a_size_from_the_faces():
    # Candidates at 0.3, 0.6 and 0.9 along each axis; the layer at 0.9 lies
    # 0.1 from the faces, closer than h / 2, and would give cells flat against
    # them: only the 8 others are made, and the cells use each of them, near
    # where it was put (smoothing may move it a little).
    coords = q.Coords(3)
    env, nodes = cube(coords)
    before = coords.capacity()
    mesh = q.volume(env, size=0.3)
    assert coords.capacity() == before + 8
    check_sound(env, mesh, [n.id for n in nodes])
    X = positions(mesh)
    got = np.array([X[i] for i in sorted(X) if i >= before]).reshape(-1, 3)
    want = np.array([(a, b, c) for a in (0.3, 0.6) for b in (0.3, 0.6) for c in (0.3, 0.6)])
    assert len(got) == 8
    distance = np.linalg.norm(got[:, None] - want[None], axis=2)
    assert len(set(distance.argmin(axis=1))) == len(got)
    assert (distance.min(axis=1) < 0.25).all()


@pytest.mark.parametrize("size,interior", [(0.5, 1), (0.4, 8), (0.25, 27), (2.0, 0), (None, 0)])
def test_unit_cube_keeps_a_conforming_boundary(size, interior):
    # At 0.5 the candidates x, y or z = 1 lie on faces: inserting them would split
    # an envelope face; they are refused. The lattice points inside are
    # kept; the fill may add more where its cells ask, none where the size
    # puts no lattice point inside.
    coords = q.Coords(3)
    env, nodes = cube(coords)
    before = coords.capacity()
    mesh = q.volume(env, size)
    added = coords.capacity() - before
    assert added >= interior and (interior > 0 or added == 0)
    check_sound(env, mesh, [n.id for n in nodes])


@pytest.mark.parametrize("seed", range(0, 60, 3))
def test_cube_faces_in_any_order_and_rotation_are_recovered(seed):
    # The perturbation folds each pair of coplanar faces one way or the other,
    # depending on the point numbering; either way the cube must come out whole.
    import random

    rng = random.Random(seed)
    pts = [(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    faces = [t for a, b, c, d in CUBE_QUADS for t in ((a, b, c), (a, c, d))]
    rng.shuffle(faces)
    faces = [t[i:] + t[:i] for t in faces for i in [rng.randrange(3)]]
    for size in (None, 0.3):
        env, nodes = envelope(q.Coords(3), pts, faces)
        check_sound(env, q.volume(env, size), [n.id for n in nodes])


def block_skin(coords, n, alternate=False):
    """The skin of an n x n x n block of unit cube cells: 6 n^2 quads split into
    triangles, outward; coplanar everywhere. Each quad is split along the same
    diagonal, or with `alternate` along diagonals that alternate from quad to
    quad."""
    index, pts, faces = {}, [], []

    def point(p):
        if p not in index:
            index[p] = len(pts)
            pts.append(p)
        return index[p]

    for axis in range(3):
        for side in (0, 1):
            for i in range(n):
                for j in range(n):
                    def at(a, b):
                        v = [0.0, 0.0, 0.0]
                        v[axis], v[(axis + 1) % 3], v[(axis + 2) % 3] = float(side), a / n, b / n
                        return point(tuple(v))
                    quad = [at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)]
                    if side == 0:
                        quad = quad[::-1]
                    if alternate and (i + j) % 2:
                        quad = quad[1:] + quad[:1]
                    faces += [(quad[0], quad[1], quad[2]), (quad[0], quad[2], quad[3])]
    return envelope(coords, pts, faces)


@pytest.mark.parametrize("alternate", [False, True])
@pytest.mark.parametrize("n,size", [(2, 0.13), (3, 0.2), (4, 0.2), (4, 0.13), (4, None)])
def test_block_skin_fill_is_sound(n, size, alternate):
    # Every face a grid of cocircular quads: the tie rule must take the
    # envelope's diagonals (one direction or alternating), and lattice points
    # near the non-Delaunay surface records must not turn cones inside out.
    env, nodes = block_skin(q.Coords(3), n, alternate)
    mesh = q.volume(env, size)
    check_sound(env, mesh, [x.id for x in nodes])


def hex_block(n, m, k, size=(1.0, 1.0, 1.0)):
    coords = q.Coords(3)
    a, b = coords.add_node([0.0, 0.0, 0.0]), coords.add_node([size[0], 0.0, 0.0])
    return q.extrude(q.extrude(q.line(a, b, n), [0.0, size[1], 0.0], m), [0.0, 0.0, size[2]], k)


@pytest.mark.parametrize("dims", [(1, 1, 1), (2, 3, 4), (4, 4, 4), (3, 1, 5)])
@pytest.mark.parametrize("size", [None, 0.3, 0.13])
def test_skin_of_a_split_block_is_meshed(dims, size):
    # The skin of a structured block split into tetrahedra: each hexahedron's
    # faces are cut along diagonals through its node 0 or 6, so the diagonals
    # of a block face change direction between its edges and its inside.
    block = hex_block(*dims, size=(1.0, 1.5, 0.75))
    env = q.skin(q.convert(block, "TET4"))
    boundary = {n.id for sub in env for cell in sub for n in cell.nodes()}
    mesh = q.volume(env, size)
    check_sound(env, mesh, boundary)
    assert sum(six_volumes(mesh)) / 6 == pytest.approx(1.0 * 1.5 * 0.75, rel=1e-12)


def extruded_block_skin(n, form):
    """The skin of an n x n x n block of the unit cube made by a transfinite
    square extruded along z: its quadrangles split into triangles ("tri"), or
    the block split into tetrahedra first ("tet")."""
    c = q.Coords(3)
    a, b, d, e = (c.add_node(p) for p in ([0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [0.0, 1.0, 0.0]))
    square = q.transfinite(q.line(a, b, n), q.line(b, d, n), q.line(d, e, n), q.line(e, a, n))
    block = q.extrude(square, [0.0, 0.0, 1.0], n)
    return q.convert(q.skin(block), "TRI3") if form == "tri" else q.skin(q.convert(block, "TET4"))


@pytest.mark.parametrize("n", [2, 3, 4, 5, 6, 8])
@pytest.mark.parametrize("form", ["tri", "tet"])
def test_skin_of_an_extruded_block_is_meshed(n, form):
    # Flat faces full of cocircular quadrangles whose diagonals the Delaunay
    # phase need not pick, and (split into tetrahedra by transfinite
    # coordinates) quadrangles flat only to the last bit: recovery must
    # restore every one of them, with interior points where flips cannot. A mesh that
    # only fills the cube (volume 1) while some skin triangles are missing from
    # it is not enough: check_sound asks for every envelope face.
    env = extruded_block_skin(n, form)
    boundary = {x.id for sub in env for cell in sub for x in cell.nodes()}
    mesh = q.volume(env)
    check_sound(env, mesh, boundary)
    assert sum(six_volumes(mesh)) / 6 == pytest.approx(1.0, rel=1e-12)


def cube_skin(m):
    """The unit cube's skin, each face an m x m grid of squares cut into two
    triangles along the same diagonal, faces outward."""
    c = q.Coords(3)
    ids = {}

    def node(p):
        k = tuple(np.round(p, 12))
        if k not in ids:
            ids[k] = c.add_node(list(p))
        return ids[k]

    env = q.Mesh(c, "TRI3")
    for ax in range(3):
        for side in (0.0, 1.0):
            u, v = [a for a in range(3) if a != ax]
            for i in range(m):
                for j in range(m):
                    def at(a, b):
                        p = np.zeros(3)
                        p[ax], p[u], p[v] = side, a / m, b / m
                        return node(p)

                    q0, q1, q2, q3 = at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)
                    tris = [(q0, q1, q2), (q0, q2, q3)]
                    if (side == 1.0) == (ax == 1):
                        tris = [(a, c_, b) for a, b, c_ in tris]
                    for t in tris:
                        env[0].add_cell(list(t))
    return env


@pytest.mark.parametrize("m", range(2, 17))
def test_cube_skins_are_filled_with_exactly_their_boundary(m):
    env = cube_skin(m)
    boundary = {x.id for sub in env for cell in sub for x in cell.nodes()}
    mesh = q.volume(env, 1.0 / m)
    check_sound(env, mesh, boundary)
    assert sum(six_volumes(mesh)) / 6 == pytest.approx(1.0, rel=1e-12)


def grid_cube(coords, n):
    """The unit cube's skin as a grid of n x n squares per face, each split
    along one diagonal: many cospherical points, all coplanar per face."""
    return block_skin(coords, n)


@pytest.mark.parametrize("size", [0.3, 0.25, 0.2, 0.1, 1.0 / 7.0])
@pytest.mark.parametrize("n", [1, 2])
def test_lattice_fill_has_no_hole_and_no_crack(n, size):
    # The lattice is cospherical everywhere (every small cube of 8 points): a
    # tie rule that is not consistent leaves flat cells whose loss opens holes.
    # The cells must add up to the cube, and their volume equals that of the
    # Delaunay tetrahedralisation of the same points by Qhull (their hull).
    env, nodes = grid_cube(q.Coords(3), n)
    mesh = q.volume(env, size)
    check_sound(env, mesh, [x.id for x in nodes])
    X = positions(mesh)
    points = np.array([X[i] for i in sorted(X)])
    d = Delaunay(points)
    reference = sum(abs(np.linalg.det(points[s[1:]] - points[s[0]])) for s in d.simplices) / 6.0
    assert sum(six_volumes(mesh)) / 6.0 == pytest.approx(reference, rel=1e-12)
    assert sum(six_volumes(mesh)) / 6.0 == pytest.approx(1.0, rel=1e-12)


def test_sphere_fill_has_the_enclosed_volume():
    coords = q.Coords(3)
    env, nodes = sphere(coords, n=5)
    mesh = q.volume(env, 0.3)
    check_sound(env, mesh, [n.id for n in nodes])
    assert len(cells(mesh)) > 100


def shape_measures(mesh):
    """Each cell's smallest dihedral angle (degrees) and radius-edge ratio
    (circumradius over shortest edge), computed with numpy."""
    T, X = mesh_arrays(mesh)
    P = np.array([[X[i] for i in t] for t in T])
    normals = []
    for i, (x, y, z) in enumerate(((1, 2, 3), (0, 2, 3), (0, 1, 3), (0, 1, 2))):
        n = np.cross(P[:, y] - P[:, x], P[:, z] - P[:, x])
        n *= -np.sign(np.einsum("ij,ij->i", n, P[:, i] - P[:, x]))[:, None]  # outward
        normals.append(n / np.linalg.norm(n, axis=1)[:, None])
    dihedral = np.min([np.degrees(np.pi - np.arccos(np.clip(np.einsum("ij,ij->i", normals[i], normals[j]), -1, 1)))
                       for i in range(4) for j in range(i + 1, 4)], axis=0)
    a = P[:, 0]
    A = P[:, 1:] - a[:, None]
    centre = np.linalg.solve(A, 0.5 * np.einsum("ijk,ijk->ij", A, A)[..., None])[..., 0]
    shortest = np.min([np.linalg.norm(P[:, i] - P[:, j], axis=1) for i in range(4) for j in range(i + 1, 4)], axis=0)
    return dihedral, np.linalg.norm(centre, axis=1) / shortest


def test_shape_measures_of_a_regular_tetrahedron():
    # The measures the quality tests rely on, on the one cell of a regular
    # tetrahedron: arccos(1/3) and sqrt(6)/4.
    coords = q.Coords(3)
    regular = [(0, 0, 0), (1, 1, 0), (1, 0, 1), (0, 1, 1)]
    env, _ = envelope(coords, regular, [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)])
    dihedral, ratio = shape_measures(q.volume(env, 10.0))
    assert dihedral[0] == pytest.approx(math.degrees(math.acos(1 / 3)))
    assert ratio[0] == pytest.approx(math.sqrt(6) / 4)


@pytest.mark.parametrize("make,size", [
    (lambda: sphere(q.Coords(3), n=16)[0], 0.15),  # 2048 triangles
    (lambda: cube_skin(8), 1.0 / 8),
    (lambda: cube_skin(16), 1.0 / 8),
    (lambda: sphere(q.Coords(3), n=8)[0], 0.3),
])
def test_no_sliver_and_no_cap(make, size):
    env = make()
    mesh = q.volume(env, size)
    check_sound(env, mesh, {x.id for sub in env for cell in sub for x in cell.nodes()})
    dihedral, ratio = shape_measures(mesh)
    assert dihedral.min() >= 10.0
    assert ratio.max() <= 2.5


@pytest.mark.parametrize("make,size", [
    (lambda: sphere(q.Coords(3), n=8)[0], 0.09),  # about 5 700 lattice points
    (lambda: cube_skin(9), 1.0 / 18),              # 17 x 17 x 17
], ids=["sphere", "cube skin"])
def test_a_lattice_inserted_by_regions_is_sound(make, size):
    # Lattices of a few thousand points and more go in by parallel regions:
    # the fill must stay exact (boundary, volume, no hole or crack).
    env = make()
    mesh = q.volume(env, size)
    check_sound(env, mesh, {x.id for sub in env for cell in sub for x in cell.nodes()})


# --- Qhull -------------------------------------------------------------------------


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_delaunay_of_random_points_equals_qhull(hooks, seed):
    points = np.random.default_rng(seed).random((150, 3))
    mine = {tuple(sorted(t)) for t in hooks.delaunay3(points.tolist())}
    theirs = {tuple(sorted(t)) for t in Delaunay(points).simplices}
    assert mine == theirs


def worst_volume_length(points, tets):
    """The smallest 6 sqrt(2) |V| / l_rms^3 of the cells (1 for a regular one)."""
    P = np.asarray(points)[np.array(sorted(tets))]
    v = np.abs(np.einsum("ij,ij->i", P[:, 3] - P[:, 0], np.cross(P[:, 1] - P[:, 0], P[:, 2] - P[:, 0]))) / 6
    l2 = np.mean([np.sum((P[:, i] - P[:, j]) ** 2, axis=1) for i in range(4) for j in range(i + 1, 4)], axis=0)
    return float(np.min(6 * math.sqrt(2) * v / l2 ** 1.5))


def worst_shape(cells):
    """The smallest 6 sqrt(2) V / l_max^3 of cells given as an (n, 4, 3)
    array of their corners (1 for a regular one, 0 for a flat one)."""
    P = np.asarray(cells, float)
    six = np.einsum("ij,ij->i", P[:, 3] - P[:, 0], np.cross(P[:, 1] - P[:, 0], P[:, 2] - P[:, 0]))
    longest = np.max([np.linalg.norm(P[:, i] - P[:, j], axis=1) for i in range(4) for j in range(i + 1, 4)], axis=0)
    return float(np.min(math.sqrt(2) * six / longest ** 3))


def corners_of(mesh):
    """The cells of `mesh` as an (n, 4, 3) array of their corners."""
    X = positions(mesh)
    return np.array([[X[i] for i in c] for c in cells(mesh)]).reshape(-1, 4, 3)


@pytest.mark.parametrize("seed", [3, 4])
@pytest.mark.parametrize("reverse", [False, True])
def test_convex_hull_envelope_above_its_extent_gives_qhulls_tetrahedra(seed, reverse):
    points = np.random.default_rng(seed).random((60, 3))
    coords = q.Coords(3)
    env, nodes, used = hull_envelope(coords, points, reverse)
    mesh = q.volume(env, size=5.0)
    ids = {n.id: i for i, n in enumerate(nodes)}
    mine = {tuple(sorted(ids.get(i, -1) for i in c)) for c in cells(mesh)}
    theirs = {tuple(sorted(int(i) for i in s)) for s in Delaunay(points[used]).simplices}
    check_sound(env, mesh, [n.id for n in nodes])
    # Qhull's Delaunay tetrahedra, but where some are slivers the moves that
    # take them out (flips, points inside) leave a better worst cell.
    if mine != theirs:
        X = positions(mesh)
        ours = worst_shape(np.array([[X[i] for i in c] for c in cells(mesh)]))
        assert ours > worst_shape(points[used][np.array(sorted(theirs))])


# --- several components ---------------------------------------------------------------


def test_two_disjoint_cubes_are_both_meshed():
    coords = q.Coords(3)
    a, na = cube(coords)
    b, nb = cube(coords, lo=(3.0, 0.0, 0.0))
    env = a | b
    mesh = q.volume(env, 0.3)
    check_sound(env, mesh, [n.id for n in na + nb])
    X = positions(mesh)
    assert any(X[i][0] > 2 for i in X) and any(X[i][0] < 2 for i in X)
    assert sum(six_volumes(mesh)) / 6 == pytest.approx(2.0)


@pytest.mark.parametrize("ratio", [1e-6, 1e-3, 1e-1, 1e3, 1e6])
def test_points_recovery_put_in_go_where_the_fill_does_without_them(ratio):
    # Two cubes of 2 x 2 squares a face, one scaled by `ratio`: each is one
    # cube, so both fill alike. A point recovery puts in where the Delaunay
    # records of a cube's points break their ties against its faces carries
    # no size, and is taken out where the moves about it can: no node but
    # the envelope's, and every cell at least the Kuhn tetrahedron's 0.272
    # (TetGen's worst here). A point left in gave cells of 0.207 and 0.25.
    points, faces = envelopes.two_cubes(ratio)
    mesh = q.volume(envelopes.to_mesh(points, faces))
    assert envelopes.soundness(points, faces, mesh, 0) == []
    assert len(positions(mesh)) == len(points)
    assert worst_shape(corners_of(mesh)) >= 0.272


def torus(coords, around=24, across=8, big=1.0, small=0.35):
    """A torus about the z axis, its faces outward."""
    pts = []
    for i in range(around):
        for j in range(across):
            u, v = 2 * math.pi * i / around, 2 * math.pi * j / across
            pts.append(((big + small * math.cos(v)) * math.cos(u), (big + small * math.cos(v)) * math.sin(u),
                        small * math.sin(v)))
    faces = []
    for i in range(around):
        for j in range(across):
            p0, p1 = i * across + j, (i + 1) % around * across + j
            p2, p3 = (i + 1) % around * across + (j + 1) % across, i * across + (j + 1) % across
            faces += [(p0, p1, p2), (p0, p2, p3)]
    return envelope(coords, pts, faces)


def test_a_torus_is_filled_and_its_hole_left_empty():
    # The hole reaches the outside without crossing the envelope: none of its
    # records may join the inside, and the solid is one piece around it.
    coords = q.Coords(3)
    env, nodes = torus(coords)
    mesh = q.volume(env, 0.1)
    check_sound(env, mesh, [n.id for n in nodes])
    T, X = mesh_arrays(mesh)
    centroids = np.array([[X[i] for i in t] for t in T]).mean(axis=1)
    assert np.hypot(centroids[:, 0], centroids[:, 1]).min() > 1.0 - 0.35 - 1e-9


# --- the envelope checks ------------------------------------------------------------


def _tri(coords, pts, faces):
    return envelope(coords, pts, faces)[0]


def test_envelope_checks_and_their_messages():
    pts = [(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    faces = [t for a, b, c, d in CUBE_QUADS for t in ((a, b, c), (a, c, d))]
    # Node ids equal point indices here: the first face is (0, 2, 6), listed
    # twice below, and the edge named is its first, by the user's ids.
    rows = [
        (faces[:3], "volume: envelope must have ≥ 4 triangular faces, got 3"),
        (faces + [faces[0]], "volume: surface is non-manifold — directed edge (0, 2) used 2 times (each must appear once)"),
        (faces[1:], None),
    ]
    for f, text in rows:
        env = _tri(q.Coords(3), pts, f)
        if text is None:
            with pytest.raises(RuntimeError, match="^volume: surface is open or inconsistently oriented — edge "):
                q.volume(env)
        else:
            with raises(RuntimeError, text):
                q.volume(env)
    flipped = [faces[0][::-1]] + faces[1:]
    with pytest.raises(RuntimeError, match="^volume: surface is (non-manifold|open or inconsistently oriented) — "):
        q.volume(_tri(q.Coords(3), pts, flipped))
    flat = _tri(q.Coords(3), [(1, 1, 1)] * 8, faces)
    with raises(RuntimeError, "volume: envelope is degenerate (zero extent)"):
        q.volume(flat)


def test_wrong_inputs():
    c2 = q.Coords(2)
    n = [c2.add_node([0.0, 0.0]), c2.add_node([1.0, 0.0]), c2.add_node([0.0, 1.0])]
    m2 = q.Mesh(c2, "TRI3")
    m2[0].add_cell(n)
    with raises(RuntimeError, "volume: envelope must be 3-D, got dim=2"):
        q.volume(m2)
    c3 = q.Coords(3)
    quad = q.Mesh(c3, "QUA4")
    quad[0].add_cell([c3.add_node([0.0, 0.0, float(i)]) for i in range(4)])
    with raises(RuntimeError, "volume: envelope must be a TRI3 surface, got QUA4"):
        q.volume(quad)
    with raises(TypeError, "argument 'envelope': 'int' object is not an instance of 'Mesh'"):
        q.volume(3)
    env, _ = cube(q.Coords(3))
    with pytest.raises(TypeError, match="^argument 'size': "):
        q.volume(env, "big")


def test_empty_envelope_and_a_lattice_beyond_32_bit_indices():
    with raises(RuntimeError, "coords: mesh has no submeshes"):
        q.volume(q.Mesh(q.Coords(3)))
    coords = q.Coords(3)
    env, _ = cube(coords)
    before = coords.capacity()
    with raises(RuntimeError, "volume: size 0.0001 gives 10000×10000×10000 lattice candidates, beyond the 32-bit "
                              "point range"):
        q.volume(env, 1e-4)
    assert coords.capacity() == before


@pytest.mark.parametrize("size,text", [(0, "0"), (-1.5, "-1.5"), (float("nan"), "NaN")])
def test_size_must_be_positive(size, text):
    env, _ = cube(q.Coords(3))
    with raises(RuntimeError, f"volume: target_size must be > 0, got {text}"):
        q.volume(env, size)


def test_size_true_is_one_and_keywords_work():
    env, _ = cube(q.Coords(3))
    assert cells(q.volume(envelope=env, size=True)) == cells(q.volume(env, 1.0))


def test_non_finite_envelope_is_refused():
    coords = q.Coords(3)
    env, nodes = cube(coords, side=1.0)
    pts = [(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    pts[7] = (1.0, 1.0, float("inf"))
    faces = [t for a, b, c, d in CUBE_QUADS for t in ((a, b, c), (a, c, d))]
    bad, bad_nodes = envelope(q.Coords(3), pts, faces)
    with raises(RuntimeError, f"volume: envelope node {bad_nodes[7].id} has a non-finite coordinate"):
        q.volume(bad)


def schonhardt_prism(coords, twist=math.pi / 6):
    """A triangular prism whose top is twisted so that each side quadrangle is
    split along its reflex diagonal: no tetrahedralisation of its six corners
    exists."""
    pts = []
    for level in (0, 1):
        for i in range(3):
            a = 2 * math.pi * i / 3 + (twist if level else 0.0)
            pts.append((math.cos(a), math.sin(a), float(level)))
    faces = [(0, 2, 1), (3, 4, 5)]
    for i in range(3):
        j = (i + 1) % 3
        faces += [(i, j, 3 + j), (i, 3 + j, 3 + i)]
    return envelope(coords, pts, faces)


@pytest.mark.parametrize("size", [None, 0.2])
def test_schonhardt_prism_is_filled_with_interior_points(size):
    coords = q.Coords(3)
    env, nodes = schonhardt_prism(coords)
    P = np.array([n.coord() for n in nodes])
    ids = [n.id for n in nodes]
    triangles = [tuple(ids.index(n.id) for n in cell.nodes()) for sub in env for cell in sub]
    assert not _tetrahedralisable(P.tolist(), triangles)
    mesh = q.volume(env, size)
    check_sound(env, mesh, [n.id for n in nodes])
    # At least one point had to be added, strictly inside.
    assert len(positions(mesh)) > 6


TETRA = [(0, 2, 1), (0, 1, 3), (1, 2, 3), (2, 0, 3)]


def tetra(coords, pts):
    return envelope(coords, pts, TETRA)[0]


@pytest.mark.parametrize("second", [
    [(0.1, 0.1, 0.1), (1.1, 0.1, 0.1), (0.1, 1.1, 0.1), (0.1, 0.1, 1.1)],  # a corner inside the first
    [(0.2, 0.2, -0.5), (0.5, 0.2, -0.5), (0.2, 0.5, -0.5), (0.25, 0.25, 0.2)],  # an apex poking through its base
    [(2, 0, 0), (3, 0, 0), (2, 1, 0), (0.3, 0.3, 0.0)],  # an apex touching its base
    [(0, 0, 0), (-1, 0, 0), (0, -1, 0), (0, 0, -1)],  # a corner on the first's corner: crossing
    [(0.1, 0.1, 0.1), (0.3, 0.1, 0.1), (0.1, 0.3, 0.1), (0.1, 0.1, 0.3)],  # nested: a hollow, accepted
])
def test_self_intersecting_envelopes_are_refused_before_meshing(second):
    coords = q.Coords(3)
    for _ in range(5):  # the envelope's node ids are not its points' order
        coords.add_node([7.0, 7.0, 7.0])
    first = tetra(coords, [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)])
    before = coords.capacity()
    nested = second[1] == (0.3, 0.1, 0.1)
    env = first | tetra(coords, second if not nested else [second[0], second[2], second[1], second[3]])
    if nested:
        mesh = q.volume(env)
        check_sound(env, mesh, [n.id for sub in env for cell in sub for n in cell.nodes()])
        return
    before = coords.capacity()
    with pytest.raises(RuntimeError, match=r"^volume: cannot conform the surface — faces \(\d+, \d+, \d+\) and "
                                           r"\(\d+, \d+, \d+\) intersect \(the envelope crosses itself") as refused:
        q.volume(env, 0.1)
    assert coords.capacity() == before
    # Both faces named are the envelope's, by its node ids.
    faces = {tuple(n.id for n in cell.nodes()) for sub in env for cell in sub}
    named = re.findall(r"\((\d+), (\d+), (\d+)\)", str(refused.value))
    assert len(named) == 2 and all(tuple(map(int, f)) in faces for f in named), str(refused.value)


# A unit cube whose bottom edge (0, 1) is split at its middle node 8 on the
# bottom face only, the T-junction closed by a sliver (0, 8, 1) along the edge.
_T_JUNCTION_POINTS = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1],
                               [0, 1, 1], [0.5, 0, 0]], float)
_T_JUNCTION_FACES = [[0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4], [1, 2, 6], [1, 6, 5], [2, 3, 7],
                     [2, 7, 6], [3, 0, 4], [3, 4, 7], [0, 2, 8], [8, 2, 1], [0, 8, 1]]


@pytest.mark.parametrize("turn", [0, 5, 13])
def test_a_face_without_area_is_refused_as_such(turn):
    # Closed and consistently oriented, but no cell has a face without area:
    # refused by what is wrong, whatever the faces' order, not as a surface
    # that crosses itself (the sliver lies along the side face's edge).
    faces = _T_JUNCTION_FACES[turn:] + _T_JUNCTION_FACES[:turn]
    mesh, refusal = mesh_or_refusal(_T_JUNCTION_POINTS, faces, None)
    assert mesh is None
    assert re.match(r"^volume: face \((\d+), (\d+), (\d+)\) has no area: its nodes lie on one line", refusal), refusal
    named = sorted(map(int, re.findall(r"\d+", refusal.split(":")[1])[:3]))
    assert named == [0, 1, 8], refusal
    # Split at its middle node on both sides instead, the cube is filled.
    split = [f for f in faces if f not in ([0, 8, 1], [0, 1, 5])] + [[0, 8, 5], [8, 1, 5]]
    sound_fill(_T_JUNCTION_POINTS, split, None)


def test_two_overlapping_cubes_are_refused():
    coords = q.Coords(3)
    a, _ = cube(coords)
    b, _ = cube(coords, lo=(0.5, 0.5, 0.5))
    with pytest.raises(RuntimeError, match=r"^volume: cannot conform the surface — faces .* intersect"):
        q.volume(a | b, 0.1)


# --- determinism and interruption ------------------------------------------------------

_SCRIPT = textwrap.dedent("""
    import os, sys
    if len(sys.argv) > 1:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    sys.path.insert(0, sys.argv[-1] if len(sys.argv) > 2 else ".")
    import _quenlith as q
    coords = q.Coords(3)
    pts = [(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    quads = [(0, 2, 6, 4), (1, 5, 7, 3), (0, 4, 5, 1), (2, 3, 7, 6), (0, 1, 3, 2), (4, 6, 7, 5)]
    nodes = [coords.add_node([float(v) for v in p]) for p in pts]
    m = q.Mesh(coords, "TRI3")
    for a, b, c, d in quads:
        m[0].add_cell([nodes[a], nodes[b], nodes[c]])
        m[0].add_cell([nodes[a], nodes[c], nodes[d]])
    r = q.volume(m, 0.1)
    for sub in r:
        for cell in sub:
            print([(n.id, n.coord()) for n in cell.nodes()])
    # A cube skin whose diagonals the Delaunay phase misses: points made on
    # the surface, moved inside, then the quality moves.
    k = 9
    c = q.Coords(3)
    ids = {}
    skin = q.Mesh(c, "TRI3")
    def at(ax, side, a, b):
        p = [0.0, 0.0, 0.0]
        u, v = [x for x in range(3) if x != ax]
        p[ax], p[u], p[v] = side, a / k, b / k
        key = tuple(round(x, 12) for x in p)
        if key not in ids:
            ids[key] = c.add_node(p)
        return ids[key]
    for ax in range(3):
        for side in (0.0, 1.0):
            for i in range(k):
                for j in range(k):
                    q0, q1, q2, q3 = at(ax, side, i, j), at(ax, side, i + 1, j), at(ax, side, i + 1, j + 1), at(ax, side, i, j + 1)
                    tris = [(q0, q1, q2), (q0, q2, q3)]
                    if (side == 1.0) == (ax == 1):
                        tris = [(a, c_, b) for a, b, c_ in tris]
                    for t in tris:
                        skin[0].add_cell(list(t))
    for sub in q.volume(skin, 1.0 / k):
        for cell in sub:
            print([(n.id, n.coord()) for n in cell.nodes()])
    # A lattice large enough to go in by parallel regions (19 x 19 x 19).
    import hashlib
    digest = hashlib.sha256()
    for sub in q.volume(skin, 1.0 / 20):
        for cell in sub:
            digest.update(repr([(n.id, n.coord()) for n in cell.nodes()]).encode())
    print(digest.hexdigest())
""")


def test_one_thread_and_all_threads_give_identical_output():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("a single CPU is available")
    one = subprocess.run([sys.executable, "-c", _SCRIPT, "one"], capture_output=True, text=True, check=True).stdout
    every = subprocess.run([sys.executable, "-c", _SCRIPT], capture_output=True, text=True, check=True).stdout
    assert one.count("\n") > 1000
    assert one == every


_RECOVERY_AND_QUALITY_SCRIPT = textwrap.dedent("""
    import hashlib, os, sys
    if len(sys.argv) > 2:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    sys.path.insert(0, sys.argv[1])
    import _quenlith as q
    from test_volume import cube_skin, sphere

    def digest(mesh):
        h, cells = hashlib.sha256(), 0
        for sub in mesh:
            for cell in sub:
                h.update(repr([(n.id, n.coord()) for n in cell.nodes()]).encode())
                cells += 1
        return cells, h.hexdigest()

    # The 16 x 16 cube skin: some thousand diagonals missing after the
    # Delaunay phase, hundreds of which no flip restores (refills drawn
    # ahead, then points on the surface).
    print(*digest(q.volume(cube_skin(16), 1.0 / 16)))
    # The 2048-triangle sphere at 0.15: thousands of quality moves and
    # smoothing steps, each point's waiting on its neighbours'.
    print(*digest(q.volume(sphere(q.Coords(3), n=16)[0], 0.15)))
    # A long box whose worst cell goes by a point's star grown by layers and
    # refilled by an exact search.
    import envelopes
    name = "jittered-(10.0, 1.0, 1.0)-(4, 4, 4)-1e-07-5"
    ((build, size, _),) = [c[1:] for c in envelopes.cad_cases(4) if c[0] == name]
    print(*digest(q.volume(envelopes.to_mesh(*build(), q.Coords(3)), size)))
    # Fanned caps, whose ways of splitting run side by side on more than one
    # thread: a cylinder conformed by the first way (the others stop); a comb
    # that every first way refuses, then the first of the ways after its
    # planes' flips; and one where the second round of those conforms with
    # its first way (the three after it stop).
    for name in ("cylinder-24-3.0-fan-f64", "extruded-uneven-comb-5-f64", "extruded-drawn-comb-5-f64"):
        ((build, size, _),) = [c[1:] for c in envelopes.cad_cases(4) if c[0] == name]
        print(*digest(q.volume(envelopes.to_mesh(*build(), q.Coords(3)), size)))
""")


def test_recovery_and_quality_moves_give_the_same_cells_with_one_thread_and_all():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("a single CPU is available")
    run = [sys.executable, "-c", _RECOVERY_AND_QUALITY_SCRIPT, os.path.dirname(os.path.abspath(__file__))]
    one = subprocess.run(run + ["one"], capture_output=True, text=True, check=True).stdout.split("\n")
    every = subprocess.run(run, capture_output=True, text=True, check=True).stdout.split("\n")
    assert [int(line.split()[0]) > 1000 for line in one if line] == [True, True, False, False, False, False]
    assert one == every


def test_a_signal_during_meshing_raises_keyboard_interrupt_and_adds_no_node():
    import signal

    coords = q.Coords(3)
    env, _ = cube(coords)
    before = coords.capacity()

    def stop(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        with pytest.raises(KeyboardInterrupt):
            q.volume(env, 0.004)  # some 15 million candidates: far longer than the timer
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert coords.capacity() == before


@pytest.mark.parametrize("after", [0.05, 0.2, 0.5, 1.0])
def test_a_signal_at_any_stage_of_meshing_raises_keyboard_interrupt(after):
    # The stages run on several threads, the signal being seen on the
    # calling thread only: wherever it lands, the call raises it and leaves
    # no node behind.
    import signal

    coords = q.Coords(3)
    env = envelopes.to_mesh(*envelopes.box_skin((1.0, 1.0, 1.0), (2, 2, 2)), coords)
    size = 0.02  # some ten seconds here, far longer than the timer
    before = coords.capacity()

    def stop(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, after)
        with pytest.raises(KeyboardInterrupt):
            q.volume(env, size)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert coords.capacity() == before


def _tetrahedralisable(points, triangles):
    """Whether some set of tetrahedra on `points` alone has exactly `triangles`
    as its boundary: an exhaustive search, each step covering the first open
    face by a positive tetrahedron on its inner side."""
    P = np.array(points, float)

    def six(a, b, c, d):
        return round(float(np.dot(P[d] - P[a], np.cross(P[b] - P[a], P[c] - P[a]))), 9)

    import itertools

    tets = []
    for a, b, c, d in itertools.combinations(range(len(points)), 4):
        s = six(a, b, c, d)
        if s:
            tets.append((a, b, c, d) if s > 0 else (a, c, b, d))
    boundary = {frozenset(t) for t in triangles}
    total = abs(sum(np.dot(P[a], np.cross(P[b], P[c])) for a, b, c in triangles))

    def faces(t):
        return [frozenset(t[:i] + t[i + 1:]) for i in range(4)]

    def cover(open_faces, used, volume):
        if volume > total + 1e-9:
            return False
        if not open_faces:
            return abs(volume - total) < 1e-9
        face = min(open_faces, key=sorted)
        for t in tets:
            if t in used or face not in faces(t):
                continue
            rest = set(open_faces)
            for f in faces(t):
                if f in rest:
                    rest.remove(f)
                elif f in boundary:
                    break
                else:
                    rest.add(f)
            else:
                if cover(rest, used | {t}, volume + six(*t)):
                    return True
        return False

    return cover(set(boundary), frozenset(), 0.0)


def test_a_hexahedron_skin_cut_into_a_twisted_pattern_is_filled_with_interior_points():
    # Its faces cut along each quadrangle's (0, 2) diagonal: the diagonals form
    # two paths of three, a pattern that no tetrahedralisation of the cube's
    # corners has (the exhaustive search says so): a point inside makes one.
    # The split tetrahedra's own skin needs none.
    block = hex_block(1, 1, 1)
    env = q.convert(q.skin(block), "TRI3")
    corners = sorted({n.id for sub in env for cell in sub for n in cell.nodes()})
    X = {n.id: n.coord() for sub in env for cell in sub for n in cell.nodes()}
    index = {i: k for k, i in enumerate(corners)}
    triangles = [tuple(index[n.id] for n in cell.nodes()) for sub in env for cell in sub]
    points = [X[i] for i in corners]
    assert not _tetrahedralisable(points, triangles)
    for size in (None, 0.3):
        check_sound(env, q.volume(env, size), corners)
    good = q.skin(q.convert(block, "TET4"))
    triangles = [tuple(index[n.id] for n in cell.nodes()) for sub in good for cell in sub]
    assert _tetrahedralisable(points, triangles)
    mesh = q.volume(good)
    check_sound(good, mesh, corners)
    assert len(positions(mesh)) == 8


def test_the_output_nodes_are_held_by_their_cells_alone():
    # The new nodes and the cells' references are made in bulk: each node ends
    # with one reference per cell that uses it (besides the envelope's), and
    # the mesh gives them all back when it goes.
    coords = q.Coords(3)
    env, nodes = cube(coords, side=1.0)
    before = {n.id: coords.refcount(n.id) for n in nodes}
    mesh = q.volume(env, 0.25)
    uses = Counter(n.id for sub in mesh for cell in sub for n in cell.nodes())
    assert len(uses) > len(nodes) and set(before) <= set(uses)
    assert all(coords.refcount(i) == before.get(i, 0) + k for i, k in uses.items())
    del mesh
    assert all(coords.refcount(i) == before.get(i, 0) for i in uses)


# --- hostile envelopes ---------------------------------------------------------------
#
# A seeded corpus (tests/envelopes.py): every result is checked as a user could
# (exact signs, faces, volume), and only envelopes that bound no solid may be
# refused, with a "volume:" message.

FUZZ = envelopes.fuzz_cases()
# The same kinds at four more seeds each (the tori have none: they come once).
FUZZ_MORE = [c for base in (1000, 2000, 3000, 4000) for c in envelopes.fuzz_cases(base) if not c[0].startswith("torus")]


# Fills that miss their bound, each with the call that shows it; expected to
# fail, strictly, so that the day one passes is seen.
SHORTFALLS = {
    "stl-bracket-2.0": "worst cell 7.2e-4, below half TetGen's 2.4e-3 (1e-3 at most): the cad_cases(1) entry "
                       "'stl-bracket-2.0', q.volume(envelopes.to_mesh(*build()), 2.0)",
    "box-80x50x8": "worst cell 4.0e-4, below 1e-3 (TetGen's 2.7e-2 at this size): "
                   "q.volume(envelopes.to_mesh(*envelopes.box_skin((80.0, 50.0, 8.0), (1, 1, 1))), 2.0)",
}


def with_shortfalls(cases, key=lambda case: case[0]):
    """`cases` for parametrize (tuples, or single values), those named in
    SHORTFALLS expected to fail."""
    return [pytest.param(*(case if isinstance(case, tuple) else (case,)),
                         marks=pytest.mark.xfail(strict=True, reason=SHORTFALLS[key(case)]))
            if key(case) in SHORTFALLS else case for case in cases]


def mesh_or_refusal(points, faces, size):
    """The mesh of the envelope (nodes numbered from 0 on a new Coords), or the
    refusal's text; a refusal must leave the Coords without new nodes."""
    coords = q.Coords(3)
    env = envelopes.to_mesh(points, faces, coords)
    before = coords.capacity()
    try:
        return q.volume(env, size), None
    except RuntimeError as e:
        assert coords.capacity() == before
        return None, str(e)


def sound_fill(points, faces, size):
    """The mesh of a valid envelope: filled, not refused, and sound."""
    mesh, refusal = mesh_or_refusal(points, faces, size)
    assert refusal is None, refusal
    assert envelopes.soundness(points, faces, mesh, 0) == []
    return mesh


@pytest.mark.parametrize("name,build,size,broken", FUZZ + FUZZ_MORE, ids=[c[0] for c in FUZZ + FUZZ_MORE])
def test_hostile_envelopes_are_meshed_soundly_or_refused(name, build, size, broken):
    points, faces = build()
    mesh, refusal = mesh_or_refusal(points, faces, size)
    if broken:
        assert refusal is not None and refusal.startswith("volume: ") and "internal check" not in refusal
    else:
        assert refusal is None
        assert envelopes.soundness(points, faces, mesh, 0) == []


# Envelopes of the corpus at other seeds once refused though closed and
# embedded, as (base, name): spheres whose nodes moved by up to 25-35 % of the
# radius, and two slabs. The splits of one face kept growing: subfaces
# recovered in one round were cut again by the next round's points, records
# flat on the face's plane piled up, and the face's points were triangulated
# otherwise than its splits. Each names its own seed: fuzz_cases(base) builds it.
ONCE_REFUSED = [(2000, "sphere-10-0.25-2050"), (2000, "sphere-11-0.35-2051-in"), (6000, "slab-6e-09-6e-15-6009"),
                (8000, "sphere-11-0.35-8027-in"), (9000, "sphere-10-0.35-9007-in"),
                (13000, "sphere-11-0.35-13031-in"), (15000, "sphere-11-0.35-15011-in"),
                (16000, "sphere-10-0.35-16027-in"), (22000, "sphere-10-0.35-22003-in"),
                (23000, "slab-0.01-0.0-23011"), (27000, "sphere-11-0.35-27035-in"),
                (28000, "sphere-10-0.35-28015-in"), (28000, "sphere-10-0.35-28051-in"),
                (29000, "sphere-11-0.35-29015-in"), (30000, "sphere-9-0.35-30003-in"),
                (33000, "sphere-10-0.35-33019-in"), (33000, "sphere-10-0.35-33055-in")]


@pytest.mark.parametrize("base,name", ONCE_REFUSED, ids=[f"{b}-{n}" for b, n in ONCE_REFUSED])
def test_wavy_envelopes_once_refused_are_meshed_soundly(base, name):
    ((build, size, broken),) = [c[1:] for c in envelopes.fuzz_cases(base) if c[0] == name]
    assert not broken
    points, faces = build()
    mesh, refusal = mesh_or_refusal(points, faces, size)
    assert refusal is None
    assert envelopes.soundness(points, faces, mesh, 0) == []


def _issue_cases():
    def radial(n, noise, seed, flip=False):
        P, F = envelopes.octa_sphere(n)
        P = P * (1 + noise * np.random.default_rng(seed).uniform(-1, 1, (len(P), 1)))
        return P, envelopes.reversed_faces(F) if flip else F

    def spread(seed):
        P, F = envelopes.octa_sphere(5)
        return P * np.random.default_rng(seed).uniform(0.6, 1.4, (len(P), 1)), F

    def moved_slab():
        P, F = envelopes.box_skin((1.0, 1e-6, 1.0), (8, 8, 8))
        move = np.random.default_rng(5).uniform(-1, 1, P.shape)
        move[:, [0, 2]] *= 6e-9
        move[:, 1] *= 6e-15
        return P + move, F

    def next_to(gap):
        P, F = envelopes.octa_sphere(8)
        a, b = F[10][0], F[10][1]
        P = P.copy()
        P[a] = P[b] + gap * (P[a] - P[b])
        return P, F

    cases = [("sphere-512-radial-0.25", lambda: radial(8, 0.25, 378298135), 0.1, "sound")]
    cases += [(f"torus-{nu}x{nv}", lambda nu=nu, nv=nv: envelopes.torus(nu, nv), 2 * math.pi * 0.4 / nv, "sound")
              for nu, nv in ((8, 4), (8, 6), (12, 6), (36, 14), (60, 24))]
    cases += [(f"sphere-200-spread-{s}", lambda s=s: spread(s), None, "sound") for s in range(8)]
    cases += [(f"sphere-968-radial-0.25-{s}{'-in' if f else ''}", lambda s=s, f=f: radial(11, 0.25, s, f), None, "sound")
              for s in range(3) for f in (False, True)]
    cases += [("box-1x1x0.05-jittered", lambda: envelopes._jittered_box((1.0, 1.0, 0.05), (8, 8, 1), 0.0125, 3), None,
               "sound"),
              ("slab-1x1e-6x1", lambda: envelopes.box_skin((1.0, 1e-6, 1.0), (8, 8, 8)), None, "sound")]
    # Near-degenerate: meshed, or refused at once with a "volume:" message.
    cases += [("slab-moved-6e-9-6e-15", moved_slab, None, "either"), ("sphere-node-1e-12-from-another",
              lambda: next_to(1e-12), None, "either"),
              ("box-100x1x1", lambda: envelopes.box_skin((100.0, 1.0, 1.0), (8, 8, 8)), None, "either")]
    return cases


ISSUE = _issue_cases()


@pytest.mark.parametrize("name,build,size,outcome", ISSUE, ids=[c[0] for c in ISSUE])
def test_envelopes_that_gave_corrupt_flat_or_refused_meshes(name, build, size, outcome):
    # A face on three cells and more volume than enclosed (a 2-vertex rim read
    # past its end); flat cells on the planar quads of tori; refusals of
    # closed, embedded envelopes; minutes spent on near-degenerate ones.
    points, faces = build()
    mesh, refusal = mesh_or_refusal(points, faces, size)
    if outcome == "either" and refusal is not None:
        assert refusal.startswith(("volume: cannot conform the surface without adding a boundary node — face (",
                                   "volume: envelope nodes ")), refusal
        assert "internal check" not in refusal
        return
    assert refusal is None
    assert envelopes.soundness(points, faces, mesh, 0) == []


@pytest.mark.parametrize("apart,refused", [(2e-9, False), (4e-10, False), (3e-10, True), (1e-13, True)])
def test_nodes_closer_than_the_stated_bound_are_refused_up_front(apart, refused):
    # The bound is 1e-10 of the bounding box's diagonal (2 sqrt(3) here):
    # nodes just farther apart are meshed, nearer ones refused at once with
    # a message naming them.
    P, F = envelopes.octa_sphere(4)
    a, b = F[10][0], F[10][1]
    P = P.copy()
    P[a] = P[b] + apart * (P[a] - P[b]) / np.linalg.norm(P[a] - P[b])
    mesh, refusal = mesh_or_refusal(P, F, None)
    if not refused:
        assert refusal is None
        assert envelopes.soundness(P, F, mesh, 0) == []
        return
    lo, hi = sorted((int(a), int(b)))
    assert refusal.startswith(f"volume: envelope nodes {lo} and {hi} are "), refusal
    assert "closer than 1e-10 of the bounding box's diagonal" in refusal
    # The nodes named are the user's, whatever their numbers and the faces' order.
    coords = q.Coords(3)
    for _ in range(7):
        coords.add_node([9.0, 9.0, 9.0])
    ids = [coords.add_node([float(x) for x in p]) for p in P]
    env = q.Mesh(coords, "TRI3")
    for f in F[::-1]:
        env[0].add_cell([ids[i] for i in f])
    with pytest.raises(RuntimeError) as refused_here:
        q.volume(env)
    assert str(refused_here.value).startswith(f"volume: envelope nodes {lo + 7} and {hi + 7} are ")


def _antiprism(height, z0=0.0, turn=0.0):
    """A square antiprism of circumradius 1 and the given height: its top and
    bottom (two triangles each) share no node, and no node is nearer another
    than about 0.77, so only the faces come close as it gets thin."""
    P = [(math.cos(turn + k * math.pi / 2), math.sin(turn + k * math.pi / 2), z0) for k in range(4)]
    P += [(math.cos(turn + (k + 0.5) * math.pi / 2), math.sin(turn + (k + 0.5) * math.pi / 2), z0 + height)
          for k in range(4)]
    F = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7)]
    for k in range(4):
        F += [(k, (k + 1) % 4, 4 + k), (k, 4 + k, 4 + (k - 1) % 4)]
    return np.array(P), F


@pytest.mark.parametrize("share,refused", [(30.0, False), (1.5, False), (0.5, True), (1e-4, True)])
@pytest.mark.parametrize("layout", ["slab", "gap"])
def test_faces_closer_than_the_stated_bound_are_refused_up_front(share, refused, layout):
    # Faces sharing no node that come closer than 1e-12 of the bounding box's
    # diagonal, across a slab's inside or a gap between two parts, are
    # refused at once, naming them; a few times farther apart, both are
    # meshed soundly (the nodes stay far apart throughout).
    if layout == "slab":
        diagonal = math.sqrt(8.0)
        P, F = _antiprism(share * 1e-12 * diagonal)
    else:
        diagonal = math.sqrt(8.0 + 0.02 ** 2)
        P1, F1 = _antiprism(0.01)
        P2, F2 = _antiprism(0.01, 0.01 + share * 1e-12 * diagonal, math.pi / 8)
        P, F = np.vstack([P1, P2]), F1 + [tuple(v + 8 for v in f) for f in F2]
    mesh, refusal = mesh_or_refusal(P, F, None)
    if not refused:
        assert refusal is None, refusal
        assert envelopes.soundness(P, F, mesh, 0) == []
        return
    m = re.match(r"volume: envelope faces \((\d+), (\d+), (\d+)\) and \((\d+), (\d+), (\d+)\) are (\S+) apart, "
                 r"closer than 1e-12 of the bounding box's diagonal \(a near-degenerate envelope", refusal or "")
    assert m, refusal
    named = [tuple(map(int, m.groups()[:3])), tuple(map(int, m.groups()[3:6]))]
    assert all(f in F for f in named) and not set(named[0]) & set(named[1])
    assert float(m.group(7)) < 1e-12 * diagonal


def _bits_script(cases):
    """A script printing a digest of each case's mesh (or refusal) of
    `cases`, an expression over envelopes; pinned to one CPU with an extra
    argument."""
    return textwrap.dedent("""
        import hashlib, os, sys
        if len(sys.argv) > 2:
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        sys.path.insert(0, sys.argv[1])
        import _quenlith as q
        import envelopes
        for case in CASES:
            name, build, size = case[:3]
            points, faces = build()
            h = hashlib.sha256()
            try:
                for sub in q.volume(envelopes.to_mesh(points, faces), size):
                    for cell in sub:
                        h.update(repr([(n.id, n.coord()) for n in cell.nodes()]).encode())
            except RuntimeError as e:
                h.update(str(e).encode())
            print(name, h.hexdigest())
    """).replace("CASES", cases)


def same_bits_on_one_thread_and_all(cases, count):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("a single CPU is available")
    run = [sys.executable, "-c", _bits_script(cases), os.path.dirname(os.path.abspath(__file__))]
    one = subprocess.run(run + ["one"], capture_output=True, text=True, check=True).stdout
    every = subprocess.run(run, capture_output=True, text=True, check=True).stdout
    assert one.count("\n") == count
    assert one == every


def test_hostile_envelopes_give_the_same_bits_with_one_thread_and_all():
    same_bits_on_one_thread_and_all("envelopes.fuzz_cases()", len(FUZZ))


# Combs whose caps (and walls) are flipped in along their planes once every
# way of splitting was refused, coned where no flip will do, split along
# every edge (seed 5), or flipped without cones at first (the drawn comb):
# the same bits on one thread and all.
FLIPPED_COMBS = ("extruded-comb-20-f64", "extruded-comb-33-f64", "extruded-uneven-comb-1-f64",
                 "extruded-uneven-comb-6-f32", "extruded-uneven-comb-5-f64", "extruded-uneven-comb-0-f32",
                 "extruded-drawn-comb-5-f64")


def test_combs_flipped_along_their_planes_give_the_same_bits_with_one_thread_and_all():
    same_bits_on_one_thread_and_all(f"[c for c in envelopes.cad_cases(4) if c[0] in {FLIPPED_COMBS!r}]",
                                    len(FLIPPED_COMBS))


# Fans whose flat cells the cones from one point raise: both fills are made
# and compared, and the one kept must not depend on the threads.
# (The long cylinder's cones are mended without the quality work.)
CONED_FANS = ("cylinder-128-10.0-fan-f64", "cylinder-128-10.0-fan-f32", "revolved-cone-96-f32",
              "cylinder-128-50.0-fan-f32")


def test_fans_refilled_by_cones_give_the_same_bits_with_one_thread_and_all():
    same_bits_on_one_thread_and_all(f"[c for c in envelopes.cad_cases(4) if c[0] in {CONED_FANS!r}]", len(CONED_FANS))


# Fanned cylinders whose points near the hub settle only when moved together
# (each point's own best place lowers a neighbour's cell): no cell is left
# flat that the envelope does not force, and the groups, moved one at a time
# on the calling thread, give the same bits on one thread and all.
JOINTLY_MOVED = ("cylinder-512-1.0-fan-f64", "cylinder-512-1.0-fan-f32", "cylinder-256-3.0-fan-f32")


@pytest.mark.parametrize("name", JOINTLY_MOVED)
def test_fans_whose_points_move_together_keep_half_tetgens_worst_cell(name):
    ((build, size, _),) = [c[1:] for c in envelopes.cad_cases(4) if c[0] == name]
    points, faces = build()
    mesh, refusal = mesh_or_refusal(points, faces, size)
    assert refusal is None
    assert worst_shape(corners_of(mesh)) >= tetgen_bar(name)


@pytest.mark.parametrize("name", JOINTLY_MOVED)
def test_fans_whose_points_move_together_give_the_same_bits_with_one_thread_and_all(name):
    same_bits_on_one_thread_and_all(f"[c for c in envelopes.cad_cases(4) if c[0] == {name!r}]", 1)


# Counterbores of 192 segments whose corner fans, coned to the counterbore's
# ring, are left with unforced flat cells of envelope nodes alone: points
# seeded above those fans and settled by the passes lift them (from 6.8e-4
# without); at size 0.25 (float32) a lattice point cones a corner's bottom
# fan and its top fan at once, each wanting it near the other face, and a
# seed above the top fan lifts them (from 7.6e-4). The seeds, put in one at
# a time on the calling thread, give the same bits on one thread and all.
SEEDED_FANS = ("counterbore-192-None-f64", "counterbore-192-None-f32", "counterbore-192-0.25-f32")


@pytest.mark.parametrize("name", SEEDED_FANS)
def test_counterbore_fans_keep_half_tetgens_worst_cell(name):
    ((build, size, _),) = [c[1:] for c in envelopes.cad_cases(4) if c[0] == name]
    points, faces = build()
    mesh = q.volume(envelopes.to_mesh(np.asarray(points, float), np.asarray(faces, np.int64)), size)
    assert envelopes.soundness(points, faces, mesh, 0) == []
    assert worst_shape(corners_of(mesh)) >= tetgen_bar(name)


def test_seeded_fans_give_the_same_bits_with_one_thread_and_all():
    same_bits_on_one_thread_and_all(f"[c for c in envelopes.cad_cases(4) if c[0] in {SEEDED_FANS!r}]",
                                    len(SEEDED_FANS))


# A cone of 32 segments, whose needles' short edges at the tip held every
# cell about them to points near the axis (6.5e-4): chains of points below
# the tip's cap, turned about the axis away from each needle's far node and
# held still while the passes settle the rest (they take most of them out
# again), lift them, and
# the seeds, put in one at a time on the calling thread, give the same bits
# on one thread and all.
SEEDED_CAPS = ("revolved-cone-32-f64", "revolved-cone-32-f32")


# Mirrored (x to -x), the fill before the chains is another one (5.9e-4 on
# both coordinate types), and the chains, turned away from the far node
# whichever way round the needles run, lift it too.
@pytest.mark.parametrize("name", ["revolved-cone-32-f64", "revolved-cone-32-f32"])
@pytest.mark.parametrize("mirrored", [False, True])
def test_cone_tips_keep_half_tetgens_worst_cell(name, mirrored):
    ((build, size, _),) = [c[1:] for c in envelopes.cad_cases(1) if c[0] == name]
    points, faces = build()
    points = np.asarray(points, float)
    faces = np.asarray(faces, np.int64)
    if mirrored:
        points = points * [-1.0, 1.0, 1.0]
        faces = faces[:, ::-1].copy()
    mesh = q.volume(envelopes.to_mesh(points, faces), size)
    assert envelopes.soundness(points, faces, mesh, 0) == []
    # Whichever way round the needles run.
    assert worst_shape(corners_of(mesh)) >= tetgen_bar(name)


def test_seeded_caps_give_the_same_bits_with_one_thread_and_all():
    same_bits_on_one_thread_and_all(f"[c for c in envelopes.cad_cases(4) if c[0] in {SEEDED_CAPS!r}]",
                                    len(SEEDED_CAPS))


# Sized fills whose worst cells stand on thin envelope triangles: the lattice
# also goes into the unsized fill, kept when better (an STL block, kept; a
# holed plate, kept; a 192-segment counterbore, whose unsized fill is no
# better; a 192-segment holed plate, kept with its lattice left to the
# passes; a thin box as its 12 triangles, whose try with the lattice left to
# the passes starts where the passes of the try before left the walled fill).
SIZED_SECOND_FILLS = ("stl-counterbored_block-2.5", "plate-hole-64-0.25-f32", "counterbore-192-0.25-f64",
                      "plate-hole-192-0.25-f32")
THIN_BOX_12 = '("box-80x50x8", lambda: envelopes.box_skin((80.0, 50.0, 8.0), (1, 1, 1)), 2.0)'


def test_sized_second_fills_give_the_same_bits_with_one_thread_and_all():
    same_bits_on_one_thread_and_all(
        f"[c for c in envelopes.cad_cases(4) if c[0] in {SIZED_SECOND_FILLS!r}] + [{THIN_BOX_12}]",
        len(SIZED_SECOND_FILLS) + 1)


# --- CAD-style tessellations, long and thin skins, unequal components ---------------
#
# Surfaces as CAD programs export them (vertices only on the edges of each
# face, caps as fans from one rim vertex, sides as long strips, extruded
# outlines whose flat caps are slivers across the whole face, float64 and
# float32 coordinates), jittered long boxes and thin plates, and separate
# components of very different sizes (tests/envelopes.py, cad_cases). The full
# corpus (more seeds, sizes and segment counts) runs with
# QUENLITH_VOLUME_CORPUS=full.

FULL = os.environ.get("QUENLITH_VOLUME_CORPUS") == "full"
CAD = envelopes.cad_cases(4 if FULL else 1)
CAD_SHARE = {c[0] for c in envelopes.cad_cases(1)}


# TetGen's worst cell with the surface kept (-pYq, bench/bench_volume_corpus.py)
# on the suite's share of the corpus, rounded down to two digits; the same for
# float64 and float32 coordinates. Where TetGen refuses, no bar.
TETGEN_WORST = {
    'stl-bracket-None': 0.0023, 'stl-bracket-2.0': 0.0023, 'stl-counterbored_block-None': 0.012,
    'stl-counterbored_block-2.5': 0.012, 'stl-shaft-None': 0.0093, 'stl-shaft-1.5': 0.0093,
    'cylinder-16-1.0-fan': 0.031, 'cylinder-16-1.0-centre': 0.19, 'cylinder-16-10.0-fan': 0.0013,
    'cylinder-16-10.0-centre': 0.0053, 'cylinder-64-1.0-fan': 0.0012, 'cylinder-64-1.0-centre': 0.049,
    'cylinder-64-10.0-fan': 4.4e-06, 'cylinder-64-10.0-centre': 0.0013, 'cylinder-128-1.0-fan': 0.00016,
    'cylinder-128-1.0-centre': 0.024, 'cylinder-128-10.0-fan': 5.5e-07, 'cylinder-128-10.0-centre': 0.00068,
    'drawn-revolved-lip-127': 1.4e-06, 'revolved-vase-32': 0.001, 'revolved-vase-96': 3.6e-05, 'revolved-spool-32': 0.0012,
    'revolved-spool-96': 4.6e-06, 'revolved-cone-32': 5.9e-06, 'revolved-cone-96': 1.7e-07,
    'revolved-disc-32': 0.00067, 'revolved-disc-96': 0.00022, 'plate-hole-16-None': 0.015,
    'counterbore-16-None': 0.0098, 'plate-hole-16-0.5': 0.015, 'counterbore-16-0.5': 0.0098,
    'plate-hole-64-None': 0.0033, 'counterbore-64-None': 0.0021, 'plate-hole-64-0.5': 0.0033,
    'counterbore-64-0.5': 0.0021, 'plate-hole-128-None': 0.0016, 'counterbore-128-None': 0.001,
    'plate-hole-128-0.5': 0.0016, 'counterbore-128-0.5': 0.001, 'counterbore-64-1.2': 0.0021,
    'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-1e-07-0': 0.0001, 'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-1e-07-1': 0.0001,
    'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.0001-0': 0.00026,
    'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.0001-1': 3.5e-05, 'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.01-0': 9.7e-07,
    'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.01-1': 9.8e-07, 'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-1e-07-0': 0.0002,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-1e-07-1': 2e-10, 'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.0001-0': 5.2e-08,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.0001-1': 1.4e-08, 'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.01-0': 2.5e-07,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.01-1': 1.2e-06, 'jittered-(1.0, 1e-06, 1.0)-(4, 4, 4)-1e-07-0': 9.6e-16,
    'jittered-(1.0, 1e-06, 1.0)-(4, 4, 4)-1e-07-1': 1.8e-14,
    'jittered-(1.0, 1e-06, 1.0)-(4, 4, 4)-0.0001-0': 1.9e-11, 'jittered-(1.0, 1e-06, 1.0)-(4, 4, 4)-0.0001-1': 1e-11,
    'jittered-(1.0, 1e-06, 1.0)-(4, 4, 4)-0.01-0': 1.7e-09, 'jittered-(1.0, 1e-06, 1.0)-(4, 4, 4)-0.01-1': 7.7e-12,
    'jittered-(10.0, 1.0, 1.0)-(4, 4, 4)-1e-07-0': 0.01, 'jittered-(10.0, 1.0, 1.0)-(4, 4, 4)-1e-07-1': 0.01,
    'jittered-(10.0, 1.0, 1.0)-(4, 4, 4)-0.0001-0': 0.00079, 'jittered-(10.0, 1.0, 1.0)-(4, 4, 4)-0.0001-1': 0.0013,
    'jittered-(10.0, 1.0, 1.0)-(4, 4, 4)-0.01-0': 0.00033, 'jittered-(10.0, 1.0, 1.0)-(4, 4, 4)-0.01-1': 0.00028,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-1e-07-0': 1.8e-10, 'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-1e-07-1': 2.5e-10,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.0001-0': 1.7e-08,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.0001-1': 6.1e-09, 'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.01-0': 3e-07,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.01-1': 3.5e-07, 'jittered-(1.0, 0.01, 1.0)-(8, 1, 8)-1e-07-0': 0.012,
    'jittered-(1.0, 0.01, 1.0)-(8, 1, 8)-1e-07-1': 0.012, 'jittered-(1.0, 0.01, 1.0)-(8, 1, 8)-0.0001-0': 1.6e-05,
    'jittered-(1.0, 0.01, 1.0)-(8, 1, 8)-0.0001-1': 1.5e-05, 'jittered-(1.0, 0.01, 1.0)-(8, 1, 8)-0.01-0': 0.00043,
    'jittered-(1.0, 0.01, 1.0)-(8, 1, 8)-0.01-1': 3.1e-05, 'two-cubes-0.1': 0.27, 'two-cubes-0.001': 0.27,
    'two-cubes-1e-06': 0.27, 'two-cubes-1000.0': 0.27, 'two-cubes-1000000.0': 0.27,
    'long-box-jittered-1pct': 9.7e-07, 'plate-1e-3-moved-1e-5': 2.4e-09, 'cube-beside-1e-3-cube': 0.27,
    'cube-beside-1000-cube': 0.27, 'extruded-gear-30': 6.8e-05, 'extruded-star-16': 0.0011,
    'extruded-comb-10': 0.00047, 'extruded-comb-20': 5.1e-05, 'extruded-uneven-comb-1': 8.1e-05,
    'extruded-uneven-comb-3': 7.9e-05, 'extruded-uneven-comb-0': 2.0e-05, 'extruded-uneven-comb-5': 5.1e-06,
    'extruded-drawn-comb-5': 1.1e-05,

}
# None is below TetGen's now. The STL block filled at a size far below the
# length of its triangles, once below, puts the lattice into its unsized
# fill; the 16-point star extruded in float32 (1.05e-3), where recovery left
# a point low over its caps and the passes coned cap triangles to it, is
# filled by its prisms, which reach the far face.



@pytest.mark.parametrize("name,build,size,outcome", with_shortfalls(CAD), ids=[c[0] for c in CAD])
def test_cad_style_and_near_degenerate_envelopes_are_meshed_soundly(name, build, size, outcome):
    points, faces = build()
    mesh, refusal = mesh_or_refusal(points, faces, size)
    if outcome == "refused":
        assert refusal is not None and "beyond the range of the exact tests" in refusal
        return
    # No valid envelope of the corpus is refused (the last were extruded
    # combs of unequal teeth: a refill closed over an envelope node; a tooth
    # thinner than its walls are tall, which only the way that splits every
    # edge first conforms; and walls 0.06 tall beside a cone's apex).
    assert refusal is None, refusal
    assert envelopes.soundness(points, faces, mesh, 0) == []
    base = name[:-4] if name.endswith(("-f64", "-f32")) else name
    # Quality is judged on the suite's share, where TetGen's worst is recorded.
    if base in TETGEN_WORST:
        assert worst_shape(corners_of(mesh)) >= half_of(TETGEN_WORST[base])


# Beyond the suite's share: envelopes of the full corpus where ours once fell
# below TetGen's worst cell (-pYq, rounded down to three digits): a long box
# and a thin disc whose worst cell's free point stood on a ridge between two
# of its cells' measures, where the steps towards its neighbours' centroid
# stop and the repairs ended; and a long box (seed 5) whose worst cell's
# free point is at its best place, and whose star, grown by a layer or two,
# only a flat cell refills (the envelope's quads there are nearly planar);
# and a thinner disc (160 segments, caps fanned from a rim node), which stood
# barely above TetGen's until its prism fill was taken: the fill doubles the
# worst cell the passes leave, though its own unforced cells (the fan's
# slivers across the rim) stand lower than the few unforced ones they left.
# And the holed plates and counterbores at size 0.25, half the plate's
# thickness: the lattice's points stand halfway across, and a cell on a long
# fan triangle coned to one measured half what the unsized fill gives it
# (down to 0.53 of TetGen's worst, whose volume bound leaves these plates
# unsized); the lattice now goes into the unsized fill, whose cells on such
# faces it leaves whole. On 192 segments the first fill holds the size (a
# tenth of a lattice's points over the volume) and the second's repairs take
# every lattice point out: the plate's second fill keeps its lattice where
# the repairs leave it to the passes, and its worst cell is the unsized
# fill's (the counterbore's unsized fill is no better than its first).
# And the 120-tooth gear, whose cap triangles reach across it 70 times
# longer than wide: the fill cones the worst of them to a point at
# mid-thickness (5.7e-5). Its prisms, each cut into three cells, reach the
# far face (1.1e-4), but the prisms' edges taken by a ranking of the points
# turn three of them round where the ranking wraps along the walls, each
# then coned from its middle (2.6e-5); taken outward from one fat triangle,
# only that triangle's prism turns round.
BEYOND_SHARE = {"extruded-gear-120-f64": 7.03e-5, "extruded-gear-120-f32": 7.03e-5,
                "jittered-(10.0, 1.0, 1.0)-(4, 4, 4)-1e-07-3": 0.0102,
                "jittered-(10.0, 1.0, 1.0)-(4, 4, 4)-0.0001-3": 0.0102,
                "jittered-(10.0, 1.0, 1.0)-(4, 4, 4)-1e-07-5": 0.0103,
                "jittered-(10.0, 1.0, 1.0)-(4, 4, 4)-0.0001-5": 0.0107,
                "revolved-disc-64-f64": 3.45e-4,
                "revolved-disc-160-f64": 2.77e-4,
                "plate-hole-16-0.25-f32": 0.0154, "plate-hole-32-0.25-f64": 0.00706,
                "plate-hole-32-0.25-f32": 0.00706, "plate-hole-64-0.25-f64": 0.00334,
                "plate-hole-64-0.25-f32": 0.00334, "plate-hole-96-0.25-f64": 0.00218,
                "plate-hole-96-0.25-f32": 0.00218, "plate-hole-128-0.25-f64": 0.00162,
                "plate-hole-128-0.25-f32": 0.00162, "counterbore-64-0.25-f64": 0.00212,
                "counterbore-64-0.25-f32": 0.00212, "counterbore-96-0.25-f32": 0.00139,
                "counterbore-128-0.25-f64": 0.00103, "counterbore-128-0.25-f32": 0.00103,
                "plate-hole-192-0.25-f64": 0.00106, "plate-hole-192-0.25-f32": 0.00106}


@pytest.mark.parametrize("name", sorted(BEYOND_SHARE))
def test_envelopes_beyond_the_share_keep_tetgens_worst_cell(name):
    ((build, size, _),) = [c[1:] for c in envelopes.cad_cases(4) if c[0] == name]
    points, faces = build()
    mesh = sound_fill(points, faces, size)
    assert worst_shape(corners_of(mesh)) >= half_of(BEYOND_SHARE[name])


# CAD parts of the shapes most exported (envelopes.FEATURE_SOLIDS: boxes
# with filleted edges and rounded corners, spheres by longitude and latitude
# with fanned poles, tubes, plates with a boss), made after the mesher's
# passes were settled and tuned for none of them. TetGen's worst cell with
# the surface kept (-pYq, bench/bench_volume_corpus.py's settings) on each,
# rounded down to two digits; the same bar holds in every unit.
FEATURE_TETGEN_WORST = {  # float64, float32
    "rounded-box-1x1x1-r0.2-4": (8.6e-4, 1.4e-3),
    "rounded-box-5x5x5-r0.5-8": (2.8e-5, 3.6e-4),
    "rounded-box-50x5x0.5-r0.5-6": (1.7e-5, 3.0e-6),
    "rounded-box-10x10x0.05-r0.02-4": (2.8e-7, 1.6e-6),
    "rounded-box-1x1x1-r0.01-8": (2.7e-7, 1.4e-7),
    "rounded-box-20x1x1-r0.1-12": (7.5e-8, 7.1e-7),
    "rounded-box-0.1x0.1x0.1-r1-6": (0.066, 0.036),
    "rounded-box-100x1x1-r0.3-3": (5.7e-6, 5.2e-6),
    "uv-sphere-32-16": (9.2e-3, 6.9e-3),
    "uv-sphere-128-64": (1.9e-3, 3.2e-3),
    "uv-sphere-256-8": (5.3e-4, 9.4e-4),
    "uv-sphere-64-32-long": (1.2e-18, 6.5e-7),
    "uv-sphere-64-32-flat": (1.0e-3, 1.0e-3),
    "uv-sphere-200-100": (1.1e-3, 1.8e-3),
    "tube-32-0.9-1": (0.023, 0.023),
    "tube-128-0.99-10": (6.8e-6, 6.8e-6),
    "tube-64-0.5-0.01": (2.6e-3, 2.6e-3),
    "tube-256-0.95-50": (6.5e-7, 6.5e-7),
    "tube-16-0.1-1": (0.019, 0.019),
    "tube-512-0.999-1": (1.7e-5, 1.7e-5),
    "bossed-plate-32": (1.5e-3, 1.5e-3),
    "bossed-plate-128": (1.3e-5, 1.1e-6),
    "bossed-plate-64-thin": (3.8e-7, 5.7e-7),
    "bossed-plate-96-low": (6.3e-4, 5.6e-4),
    "bossed-plate-200-wide": (3.1e-6, 6.5e-6),
}

# Above a few seconds a part (the tubes' thousands of flat cells judged
# exactly): the full corpus only.
FEATURE_HEAVY = ("uv-sphere-128-64-", "uv-sphere-200-100-", "rounded-box-1x1x1-r0.01-8-", "tube-256-0.95-50-",
                 "tube-512-0.999-1-")
FEATURES = (envelopes.feature_cases((1.0, 1e-3, 1e3)) if FULL
            else [c for c in envelopes.feature_cases() if not c[0].startswith(FEATURE_HEAVY)])


@pytest.mark.parametrize("name,build", FEATURES, ids=[c[0] for c in FEATURES])
def test_cad_parts_are_filled_no_worse_than_tetgen(name, build):
    points, faces = build()
    mesh = sound_fill(points, faces, None)
    part = re.sub(r"(-x[^-]+)?-f(32|64)$", "", name)
    floor = FEATURE_TETGEN_WORST[part][name.endswith("-f32")]
    assert worst_shape(corners_of(mesh)) >= half_of(floor)


@pytest.mark.parametrize("part,size", [("rounded-box-5x5x5-r0.5-8", 1.8), ("uv-sphere-32-16", 0.33),
                                       ("tube-16-0.1-1", 0.33), ("bossed-plate-32", 0.67)])
def test_cad_parts_take_points_inside_at_a_size(part, size):
    points, faces = envelopes.FEATURE_SOLIDS[part]()
    mesh = sound_fill(points, faces, size)
    assert len(envelopes.mesh_arrays(mesh)[1]) > len(points)


# Spheres by longitude and latitude stretched into a needle and an ellipsoid
# (drawn parts), whose splits, once their points moved inside, left over a
# third of the fill's cells flat, for the quality passes to spend seconds
# (minutes on larger ones) over them. TetGen's worst cell (-pYq) on each,
# rounded down to two digits.
STRETCHED_SPHERES = {397: 4.2e-9, 33: 1.6e-5}


@pytest.mark.parametrize("seed", sorted(STRETCHED_SPHERES))
def test_stretched_spheres_keep_half_tetgens_worst_cell(seed):
    _, build, size = envelopes.drawn_part(seed)
    points, faces = build()
    mesh = sound_fill(points, faces, size)
    assert worst_shape(corners_of(mesh)) >= half_of(STRETCHED_SPHERES[seed])


@pytest.mark.parametrize("seed", sorted(STRETCHED_SPHERES))
def test_stretched_spheres_give_the_same_bits_with_one_thread_and_all(seed):
    same_bits_on_one_thread_and_all(f"[envelopes.drawn_part({seed})]", 1)


# Envelopes drawn at random beyond the corpus, every one valid: each must
# be filled soundly. envelopes.drawn_case draws solids of revolution, holed
# and counterbored plates, extruded stars and jittered boxes (the suite takes
# the first 32 seeds, the full corpus 1500); envelopes.drawn_part draws CAD
# parts, filleted boxes, spheres by longitude and latitude stretched along
# their axes, tubes and bossed plates (the first 8, the full corpus 50, of
# the 600 searched); both in three units, float64 and float32. Their cells
# are not judged here: a fifth of the first keep unforced flat cells
# (README, limits).
DRAWN = [(envelopes.drawn_case, seed) for seed in range(1500 if FULL else 32)]
DRAWN += [(envelopes.drawn_part, seed) for seed in range(50 if FULL else 8)]


@pytest.mark.parametrize("draw,seed", DRAWN, ids=[f"{d.__name__[6:]}-{s}" for d, s in DRAWN])
def test_drawn_envelopes_are_filled_soundly(draw, seed):
    _, build, size = draw(seed)
    points, faces = build()
    sound_fill(points, faces, size)


# Extruded stars drawn beyond the suite's share, whose fill coned each long
# cap triangle to a point at mid-height, half what the far face gives: their
# prisms reach the far face. TetGen's worst cell (-pYq) on each, rounded
# down to three digits; the unforced flat cells the prisms bring (on the side
# faces at the thinnest cap triangles' rim edges, their apexes above those
# triangles' far corners, as close to the side's plane as the corners to the
# edges) measure exactly as the forced ones beside them.
DRAWN_STARS_TETGEN = {46: 2.31e-4, 58: 7.93e-4, 134: 7.84e-4, 306: 9.81e-4, 342: 8.09e-4, 354: 6.47e-4,
                      394: 3.66e-4}


@pytest.mark.parametrize("seed", with_shortfalls(sorted(DRAWN_STARS_TETGEN), lambda seed: f"drawn-case-{seed}"))
def test_drawn_stars_keep_tetgens_worst_cell(seed):
    _, build, size = envelopes.drawn_case(seed)
    points, faces = build()
    mesh = sound_fill(points, faces, size)
    worst = worst_shape(corners_of(mesh))
    assert worst >= half_of(DRAWN_STARS_TETGEN[seed])


def test_drawn_envelopes_give_the_same_bits_with_one_thread_and_all():
    same_bits_on_one_thread_and_all("envelopes.drawn_cases(32)[::4]", 8)


# Thin solids filled at a size whose first fill holds it and whose worst cell
# stands on a thin face: a 192-segment holed plate at half its thickness, and
# a box skin of twelve triangles 8 thick at a quarter of it. The unsized
# fill's cells are better there, and the lattice put into it must stay
# (a tenth of a lattice's points over the volume at least): its repairs,
# left free, took out every point of the plate's and all but a sixth of the
# box's, and the fill at the size then kept the worse first cells. Floors:
# the unsized fill's worst cell on the plate, and on the box what the
# second fill reaches, half again the first's.
def _corpus_case(name):
    ((build,),) = [c[1:2] for c in envelopes.cad_cases(4) if c[0] == name]
    return build()


THIN_SIZED = [
    ("plate-hole-192-0.25-f64", lambda: _corpus_case("plate-hole-192-0.25-f64"), 0.25, 0.00106),
    ("box-80x50x8", lambda: envelopes.box_skin((80.0, 50.0, 8.0), (1, 1, 1)), 2.0, 0.003),
]


@pytest.mark.parametrize("name,build,size,floor", with_shortfalls(THIN_SIZED), ids=[c[0] for c in THIN_SIZED])
def test_thin_solids_filled_at_a_size_keep_the_lattice_and_the_better_cells(name, build, size, floor):
    points, faces = build()
    mesh = sound_fill(points, faces, size)
    cells = corners_of(mesh)
    assert worst_shape(cells) >= half_of(floor)
    T, _ = envelopes.mesh_arrays(mesh)
    inside = len(np.unique(T)) - len(np.unique(np.asarray(faces)))
    volume = float(np.sum(np.abs(np.einsum("ij,ij->i", cells[:, 3] - cells[:, 0],
                                           np.cross(cells[:, 1] - cells[:, 0], cells[:, 2] - cells[:, 0]))))) / 6.0
    assert inside >= 0.1 * volume / size ** 3


def _drawn_part(seed):
    _, build, size = envelopes.drawn_part(seed)
    return build, size


# Solids at a size coarser than they are thick, where the lattice of that
# spacing has no point inside: the size asks for nothing the fill without
# one lacks, and the fill is that one to the last bit (neither puts a
# lattice point inside). Drawn tubes (float32, float64, float32) so take
# their prisms, each wall triangle's cell reaching the far face: TetGen's
# worst cell, where the sized fill had coned them halfway across, at 0.44,
# 0.52 and 0.46 of it. A cylinder with caps fanned from a rim node, 2.5 a
# size where it is 2 wide: its bar is TetGen's worst, as for the fanned
# cylinders of the corpus.
COARSE_SIZED = [("part-34", *_drawn_part(34), 7.06e-5), ("part-38", *_drawn_part(38), 2.85e-4),
                ("part-134", *_drawn_part(134), 2.49e-7),
                ("cylinder-128-10-fan", lambda: envelopes.cylinder(128, 10.0, fan_caps=True), 2.5, 5.5e-7)]


@pytest.mark.parametrize("name,build,size,floor", COARSE_SIZED, ids=[c[0] for c in COARSE_SIZED])
def test_a_size_that_puts_no_lattice_point_inside_gives_the_fill_without_one(name, build, size, floor):
    points, faces = build()
    sized = sound_fill(points, faces, size)
    assert np.array_equal(corners_of(sized), corners_of(sound_fill(points, faces, None)))
    assert worst_shape(corners_of(sized)) >= half_of(floor)


@pytest.mark.parametrize("n,height,coords", [(256, 50.0, "f64"), (256, 50.0, "f32")])
def test_long_centre_capped_cylinders_keep_the_cells_coned_to_the_far_centre(n, height, coords):
    # Every cell on a side triangle is flat because the envelope makes it
    # so: its longest edge at least the height, its apex at most a diameter
    # from the triangle. Coned to the far cap's centre (at cos(pi / n) from
    # the side's plane, its longest edge from there to the near rim, of
    # sqrt(height^2 + 1)) a side triangle of chord 2 sin(pi / n) measures
    # 2 sqrt(2) A cos(pi / n) / (height^2 + 1)^(3/2). The fill makes those
    # cells; the quality work must not trade them for worse ones.
    points, faces = envelopes.cylinder(n, height, fan_caps=False)
    if coords == "f32":
        points = envelopes.float32(points)
    chord = 2.0 * math.sin(math.pi / n)
    coned = 2.0 * math.sqrt(2.0) * (chord * height / 2.0) * math.cos(math.pi / n) / (height ** 2 + 1.0) ** 1.5
    mesh = sound_fill(points, faces, None)
    assert worst_shape(corners_of(mesh)) >= half_of(coned)


def fan_capped_cylinder_mesh(n, height, coords):
    """A cylinder of `n` segments with caps fanned from a rim node, meshed
    soundly, and what one of its side cells measures coned to the axis."""
    points, faces = envelopes.cylinder(n, height, fan_caps=True)
    if coords == "f32":
        points = envelopes.float32(points)
    chord = 2.0 * math.sin(math.pi / n)
    coned = 2.0 * math.sqrt(2.0) * (chord * height / 2.0) * math.cos(math.pi / n) / (height ** 2 + chord ** 2) ** 1.5
    mesh = sound_fill(points, faces, None)
    return points, faces, mesh, coned


@pytest.mark.parametrize("n,coords", [(128, "f64"), (128, "f32"), (96, "f32")])
def test_fan_capped_cylinders_keep_half_tetgens_worst_cell(n, coords):
    # Ten radii long, a cylinder's side triangles want their apex far off:
    # at the axis a side cell measures 2 sqrt(2) A cos(pi / n) / l^3 (l its
    # triangle's diagonal), what the centre-capped twin reaches. Caps fanned
    # from a rim node must not leave them worse: points that share the side
    # between them, each a little off the axis, make the cells between two of
    # them flat as well. The caps' own cells may not fall below that either.
    points, faces, mesh, coned = fan_capped_cylinder_mesh(n, 10.0, coords)
    assert worst_shape(corners_of(mesh)) >= tetgen_bar(f"cylinder-{n}-10.0-fan-{coords}")


@pytest.mark.parametrize("n,coords", [(96, "f32"), (128, "f64"), (128, "f32")])
def test_long_fan_capped_cylinders_keep_half_tetgens_worst_cell(n, coords):
    # Fifty radii long, every side cell is flat wherever its apex: coned to
    # one point on the axis, a side cell reaches about half of what the
    # centre-capped twin's do (1.4e-5 on 128 segments), but the caps' chords,
    # recovered by flips on their plane, leave cells between the two caps'
    # points flatter than that (6e-7 on 128 segments in float64). The bar is
    # half of what a fill that keeps the surface reaches.
    points, faces, mesh, side = fan_capped_cylinder_mesh(n, 50.0, coords)
    assert worst_shape(corners_of(mesh)) >= tetgen_bar(f"cylinder-{n}-50.0-fan-{coords}")


@pytest.mark.parametrize("jitter,seed", [(1e-7, 2), (1e-7, 3), (1e-7, 8), (1e-7, 11), (1e-4, 1), (1e-4, 2),
                                         (1e-4, 6), (1e-4, 8), (1e-4, 10), (1e-4, 11), (1e-2, 7), (1e-2, 9),
                                         (1e-2, 10)])
def test_long_jittered_boxes_keep_half_tetgens_worst_cell(jitter, seed):
    # Each segment coned from a point on its axis at its middle, each end
    # square fanned from a point just inside it: every cell that the
    # envelope does not force flat then measures some 8e-4 to 1.1e-3. An end
    # square coned whole to a far point of the axis measures 4e-4 at best,
    # and a segment's point held off its middle by its side cells (each
    # at a height the jitter sets, forced flat) leaves the cells between it
    # and the far ring flat: it slides to its middle along the plane of the
    # side cell that holds it, and a ring's corner triangle coned to the two
    # segments' points on either side goes to the ring's centre. The larger
    # jitter moves an end's nodes by up to a quarter along the axis. The cells
    # whose new point or jump does that come last among the flat cells (an
    # end square's triangles about its middle node, a ring's corner
    # triangles): with a quarter of the work bound for the passes after the
    # first, 1e-7 seeds 2 and 3 and 1e-4 seed 6 kept 16 to 32 flat cells
    # about a ring or an end. A ring fanned from points about its centre
    # (1e-4 seed 8: three a hair apart; 1e-2 seed 7: one either side of a
    # ring the jitter bent along the bar) held the next segment's point off
    # its middle, its cells to them just below 1e-3, until they became one.
    points, faces = envelopes.jittered_skin((100.0, 1.0, 1.0), (4, 4, 4), jitter, seed)
    mesh = sound_fill(points, faces, None)
    assert worst_shape(corners_of(mesh)) >= tetgen_bar(f"jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-{jitter!r}-{seed}")


# The worst cells once the optimiser's looks end: each point is smoothed a
# few times at most in the whole run (past that a star only creeps up by
# margins), however its star changes afterwards, so a point of a worst cell
# could be left where one more smoothing lifts it; the worst few are looked
# at again at the end with that cap lifted for the points that carry no size.
# In the long jittered boxes filled without a size every point inside is the
# mesher's own (a lattice at the envelope's mean edge has no room in a bar
# one wide). An independent search, Nelder-Mead over one point's place with
# its star's worst cell as the objective, then finds no place for a point of
# the worst cells that raises its star's worst by a tenth (seeds 1 and 3 at
# 1e-2 rose 3.4 and 1.3 times before; the others are where it was already).
@pytest.mark.parametrize("jitter,seed", [(1e-2, 0), (1e-2, 1), (1e-2, 3), (1e-4, 1), (1e-7, 0)])
def test_the_worst_cells_points_stand_where_their_stars_are_best(jitter, seed):
    from scipy.optimize import minimize

    points, faces = envelopes.jittered_skin((100.0, 1.0, 1.0), (4, 4, 4), jitter, seed)
    mesh = sound_fill(points, faces, None)
    X = positions(mesh)
    ids = sorted(X)
    at = {i: k for k, i in enumerate(ids)}
    P = np.array([X[i] for i in ids])
    T = np.array([[at[i] for i in c] for c in cells(mesh)])
    inside = np.array([i >= len(points) for i in ids])

    def shapes(P, T):
        a, b, c, d = (P[T[:, k]] for k in range(4))
        six = np.einsum("ij,ij->i", d - a, np.cross(b - a, c - a))
        longest = np.max([np.linalg.norm(y - x, axis=1) for x, y in ((a, b), (a, c), (a, d), (b, c), (b, d), (c, d))],
                         axis=0)
        return math.sqrt(2) * six / longest ** 3

    for v in sorted({int(v) for t in T[np.argsort(shapes(P, T))[:4]] for v in t if inside[v]}):
        star = T[(T == v).any(axis=1)]
        moved = P.copy()

        def worst_at(x):
            moved[v] = x
            return float(shapes(moved, star).min())

        now = worst_at(P[v])
        reach = min(np.linalg.norm(P[u] - P[v]) for u in np.unique(star) if u != v)
        simplex = P[v] + np.vstack([np.zeros(3), 0.2 * reach * np.eye(3)])
        best = minimize(lambda x: -worst_at(x), P[v], method="Nelder-Mead",
                        options={"initial_simplex": simplex, "xatol": 1e-9 * reach, "fatol": 1e-14, "maxiter": 2000})
        assert -best.fun <= 1.1 * now, (v, now, -best.fun)


# Thin plates 1e-3 thick: a cell on a rim triangle (a quarter or an eighth
# long, a share of the thickness high) reaches about 1.1e-3 only with its
# apex some three quarters of a rim segment in from the rim, and the face
# cells coned to a point halfway across measure 1e-3. The fill's points near
# the middle of the face squares, half as far in, left the rim's cells at
# 7.07e-4; a row of points, one per rim segment (one per corner), lifts them
# to within a hair of the bar.
THIN_PLATES = [((4, 4, 4), 1e-7, 0), ((4, 4, 4), 1e-4, 0), ((8, 8, 8), 1e-7, 0), ((8, 8, 8), 1e-4, 1)]
# Plates whose nodes' jitter in their plane is a large share of their
# thickness (1e-2 of a quarter segment is a quarter of it), or whose passes
# after the rows took another course: the rows and the plain passes both
# left their rim strips at 7e-4 to 8e-4; the rows laid once more, each point
# at the best of four depths, lift the first four to 9.3e-4 and above. The
# others (7.1e-4 to 8.7e-4 before) stood on points of the fill that the
# passes left off the plate's mid-thickness, or whose rows' points the
# passes took: brought back towards the middle, or the rows' points put back
# by jumps, they reach 9e-4.
SHAKEN_PLATES = [((4, 4, 4), 1e-2, 3), ((4, 4, 4), 1e-4, 10), ((8, 8, 8), 1e-4, 7), ((8, 8, 8), 1e-4, 8),
                 ((4, 4, 4), 1e-4, 9), ((4, 4, 4), 1e-2, 1), ((4, 4, 4), 1e-2, 2), ((4, 4, 4), 1e-2, 5),
                 ((4, 4, 4), 1e-2, 6), ((4, 4, 4), 1e-2, 10), ((8, 8, 8), 1e-4, 9), ((8, 8, 8), 1e-2, 5),
                 ((8, 8, 8), 1e-2, 6)]


def plate_keeps_half_tetgens_worst_cell(cuts, jitter, seed):
    """A 1 x 1e-3 x 1 jittered plate filled soundly, its worst cell at least
    half TetGen's."""
    points, faces = envelopes.jittered_skin((1.0, 1e-3, 1.0), cuts, jitter, seed)
    mesh = sound_fill(points, faces, None)
    assert worst_shape(corners_of(mesh)) >= tetgen_bar(f"jittered-(1.0, 0.001, 1.0)-{cuts}-{jitter!r}-{seed}")


@pytest.mark.parametrize("cuts,jitter,seed", THIN_PLATES + SHAKEN_PLATES, ids=str)
def test_thin_plates_rims_are_filled(cuts, jitter, seed):
    plate_keeps_half_tetgens_worst_cell(cuts, jitter, seed)


# A plate's corner: every cell about a segment of the corner's edge across
# the thickness holds that edge, and the first and the last of them a rim
# triangle (a segment long) each, so they reach 1e-3 only together, on one
# apex on the corner's bisector exactly a rim segment from the corner (the
# jitter sets the last hair). The moves, along the plate's axes alone and in
# steps of a hundredth of the nearest neighbour's distance, left such points
# a few thousandths short of it (9.4e-4 to 9.96e-4 on these seeds; on the
# 1e-2 ones, 7.9e-4 to 9.1e-4); the last moves along the plane's diagonals,
# in finer steps, settle them there.
CORNER_PLATES = [((4, 4, 4), 1e-7, 0), ((4, 4, 4), 1e-7, 3), ((4, 4, 4), 1e-7, 5),
                 ((4, 4, 4), 1e-7, 9), ((4, 4, 4), 1e-7, 11), ((4, 4, 4), 1e-4, 1),
                 ((4, 4, 4), 1e-4, 6), ((8, 8, 8), 1e-4, 0), ((4, 4, 4), 1e-2, 0),
                 ((4, 4, 4), 1e-2, 4), ((4, 4, 4), 1e-2, 6)]


@pytest.mark.parametrize("cuts,jitter,seed", CORNER_PLATES, ids=str)
def test_thin_plates_corners_are_filled(cuts, jitter, seed):
    plate_keeps_half_tetgens_worst_cell(cuts, jitter, seed)


# What the last moves of a plate's points cannot lift. About a rim node, the
# cells of its edges across the thickness may reach a face node one segment
# in between the two points of the fill that flank it, rather than span from
# one to the other: a flip takes such a cell out (its new cells above the one
# it takes out, its forced ones above the mesh's worst), and the points
# settle again after it (seeds 1e-7 2 and 3, 1e-4 9: left to the moves,
# 9.95e-4, 9.70e-4 and 9.824e-4). Two points of the fill stacked across the
# thickness beside a rim node hold the rim segment's point back from its
# strip (seed 1e-7 11: 9.18e-4); they are taken out, and the points settle
# again.
HELD_PLATES = [((8, 8, 8), 1e-7, 2), ((8, 8, 8), 1e-7, 3), ((4, 4, 4), 1e-4, 9),
               ((8, 8, 8), 1e-7, 11)]


@pytest.mark.parametrize("cuts,jitter,seed", HELD_PLATES, ids=str)
def test_thin_plates_whose_points_are_held_back_are_filled(cuts, jitter, seed):
    plate_keeps_half_tetgens_worst_cell(cuts, jitter, seed)


# Plates of 1e-2 whose worst unforced cells stood on a kink among three
# cells, or about a rim edge across the thickness with a face node one
# segment in (8.1e-4 to 8.3e-4 before): their points of the fill ascend
# together, after a flip where they stall alone (seeds 3 and 8 of 8 x 8
# then re-spaced, as below).
ASCENDED_PLATES = [((4, 4, 4), 1e-2, 4), ((8, 8, 8), 1e-2, 1), ((8, 8, 8), 1e-2, 2),
                   ((8, 8, 8), 1e-2, 3), ((8, 8, 8), 1e-2, 7), ((8, 8, 8), 1e-2, 8),
                   ((8, 8, 8), 1e-2, 11)]
# Plates of 1e-2 whose worst unforced cell the ascents and flips leave
# between two points of the fill flanking a rim node (8.7e-4 before): the
# two become one or get a third between them; and one whose lone point
# stood on the kink between a face triangle's cell and a rim triangle's
# (8.98e-4): a second point serves the rim triangle.
RESPACED_PLATES = [((8, 8, 8), 1e-2, 9), ((4, 4, 4), 1e-2, 7)]
# Plates of 1e-2 whose worst unforced cell, after all that, held a rim
# point, a rim node's edge across the thickness and a face node one segment
# in, on a wall of such faces that the next rim point's cells hold too
# (9.046e-4 and 9.447e-4 before): the wall is opened and the points ascend.
OPENED_PLATES = [((8, 8, 8), 1e-2, 0), ((4, 4, 4), 1e-2, 0)]
LIFTED_PLATES = ASCENDED_PLATES + RESPACED_PLATES + OPENED_PLATES


@pytest.mark.parametrize("cuts,jitter,seed", LIFTED_PLATES, ids=str)
def test_thin_plates_with_walls_about_their_worst_cells_are_filled(cuts, jitter, seed):
    plate_keeps_half_tetgens_worst_cell(cuts, jitter, seed)


def test_thin_plates_ascents_respacings_and_walls_opened_give_the_same_bits_with_one_thread_and_all():
    plates = [f"jittered-(1.0, 0.001, 1.0)-{c}-{j}-{s}" for c, j, s in LIFTED_PLATES]
    same_bits_on_one_thread_and_all(f"[c for c in envelopes.cad_cases(4) if c[0] in {plates!r}]", len(plates))


def test_thin_plates_flips_and_removals_give_the_same_bits_with_one_thread_and_all():
    plates = [f"jittered-(1.0, 0.001, 1.0)-{c}-{j!r}-{s}" for c, j, s in HELD_PLATES]
    same_bits_on_one_thread_and_all(f"[c for c in envelopes.cad_cases(4) if c[0] in {plates!r}]", len(plates))


def test_thin_plates_rows_give_the_same_bits_with_one_thread_and_all():
    plates = [f"jittered-(1.0, 0.001, 1.0)-{c}-{j}-{s}" for c, j, s in THIN_PLATES + SHAKEN_PLATES]
    same_bits_on_one_thread_and_all(f"[c for c in envelopes.cad_cases(4) if c[0] in {plates!r}]", len(plates))


@pytest.mark.parametrize("jitter,seed", [(1e-7, 0), (1e-7, 1), (1e-7, 2), (1e-7, 3),
                                               (1e-7, 4), (1e-7, 6), (1e-7, 9), (1e-4, 1),
                                               (1e-2, 0), (1e-2, 1), (1e-2, 2), (1e-2, 3),
                                               (1e-2, 5), (1e-2, 7), (1e-2, 10)])
def test_long_bars_are_filled_soundly(jitter, seed):
    # A 10^4 x 1 x 1 bar, 8 segments: every cell along a segment, from its
    # point on the axis to a side or a ring triangle, is forced flat (the bar
    # is too narrow across its length). Where the cones of two segments
    # triangulated a ring differently, or a segment's cones the end square
    # otherwise than the envelope does, cells of four ring or end nodes
    # (from 5.7e-6 to 8.6e-5 on these seeds) filled the difference, flat
    # only for the jitter along the bar; the flips that take them out make
    # forced cones only, none below the mesh's worst cell. The new points and
    # removals for the ring's and end's cells judge the cones along a segment
    # as forced too (only the segment cells near the mesh's worst are lifted
    # for themselves): judged as unforced, those cones held back the plans
    # that leave a ring to the flips (seeds 1e-7 6, 1e-2 1, 2 and 7 kept an
    # end or ring cell from 1.1e-4 to 7e-4), and the worst cell must not
    # drop for it (some seeds' worst came from a segment cell lifted).
    # Where an end square was left to one cell whose two triangles the first
    # segment's cones could not part (1e-7 seeds 1 and 4, 3e-4), or coned
    # whole to a point of the axis 197 in (seed 2, 9.1e-6), a point on the
    # axis near the end fans it; where the jitter crumpled the end along the
    # bar (1e-2 seed 3, 8.3e-4), a point among its nodes, which lifts seed
    # 10's from 2.7e-4 (its point cannot cone every triangle of the crumpled
    # end above FLAT). TetGen gives these bars no mesh: no bar on the worst
    # cell, the fill sound.
    points, faces = envelopes.jittered_skin((10000.0, 1.0, 1.0), (8, 2, 2), jitter, seed)
    sound_fill(points, faces, None)


def test_long_bars_end_points_give_the_same_bits_with_one_thread_and_all():
    # The bars whose ends the last pass's points fan or lift.
    bars = [f"jittered-(10000.0, 1.0, 1.0)-(8, 2, 2)-{j}-{s}" for j, s in (("1e-07", 1), ("1e-07", 2), ("0.01", 3),
                                                                            ("0.01", 10))]
    same_bits_on_one_thread_and_all(f"[c for c in envelopes.cad_cases(4) if c[0] in {bars!r}]", len(bars))


@pytest.mark.parametrize("n,height", with_shortfalls([(512, 1.0), (256, 10.0)],
                                                   lambda case: f"cylinder-{case[0]}-{case[1]}-fan"))
def test_fan_capped_cylinders_with_hubs_keep_half_tetgens_worst_cell(n, height):
    # About a cap's rim node, where the fan's first triangles are nearly
    # straight, the side triangles all cone to one point of the fill a little
    # inside: its star is larger than the ordinary moves take, and it must
    # still move (its neighbours after it) until those side cells and the
    # cells about the fan's first triangles balance. Left where the fill put
    # it, the worst unforced cells stood at 8.7e-4 and 5.8e-4. Ten radii
    # long, the moves stall at 6.9e-4, where the cap's long fan triangles and
    # the hub's rim edges share a few points low by the hub: apexes seeded
    # above the long fan triangles and a chain graded about each rim edge
    # take them to 8.0e-4.
    points, faces = envelopes.cylinder(n, height, fan_caps=True)
    mesh = sound_fill(points, faces, None)
    assert worst_shape(corners_of(mesh)) >= tetgen_bar(f"cylinder-{n}-{height}-fan-f64")


@pytest.mark.parametrize("name", ["cylinder-256-10.0-fan-f64", "cylinder-256-10.0-fan-f32"])
def test_long_fan_capped_cylinders_give_the_same_bits_with_one_thread_and_all(name):
    same_bits_on_one_thread_and_all(f"[c for c in envelopes.cad_cases(4) if c[0] == {name!r}]", 1)


# Cylinders fifty radii long, fan-capped, on single-precision coordinates: the
# cells at both caps cone from afar to one point about the middle, which the
# side cells (forced flat, the mesh's worst) share. A step along the axis
# changes those side cells by roundings only, and the moves left the point a
# few tenths off the middle: the farther cap's cells stood at 8.4e-4 and
# 5.6e-4, a few hundredths below the nearer one's. Slid along the worst side
# cell's face, the point balances them, a hair below the centre-capped twins
# (8.64e-4 and 5.84e-4).
LENGTHY_FANS = [16, 24]


@pytest.mark.parametrize("n", LENGTHY_FANS, ids=str)
def test_lengthy_fan_cylinders_keep_half_tetgens_worst_cell(n):
    points, faces = envelopes.cylinder(n, 50.0, fan_caps=True)
    points = envelopes.float32(points)
    mesh = sound_fill(points, faces, None)
    assert worst_shape(corners_of(mesh)) >= tetgen_bar(f"cylinder-{n}-50.0-fan-f32")


def test_lengthy_fan_cylinders_give_the_same_bits_with_one_thread_and_all():
    names = [f"cylinder-{n}-50.0-fan-{coords}" for n in LENGTHY_FANS for coords in ("f64", "f32")]
    same_bits_on_one_thread_and_all(f"[c for c in envelopes.cad_cases(4) if c[0] in {names!r}]", len(names))

# --- the worst cell: at least TetGen's, and near-flat cells only where forced ------
#
# A cell is "forced" below a measure bar (6 sqrt(2) V / l_max^3) when the
# envelope leaves no room for a better one of its kind, by one of these upper
# bounds on every cell inside the envelope (all of whose nodes lie in the
# envelope nodes' hull), each decided exactly in fractions:
# - it holds an envelope face f (area A, longest edge l), and every apex
#   gives at most 2 sqrt(2) A min(l, H) / l^3, H the farthest an envelope node
#   lies from f's plane on the cell's side (the apex's height is at most H
#   and at most the cell's longest edge, itself at least l): a thin envelope
#   triangle, or one across a thin inside;
# - it holds an envelope edge e: V = |e| A' / 3 with A' the area of the
#   cell's projection on the plane across e, at most r^2 / 2 with r the
#   farthest an envelope node lies from e's line, so at most sqrt(2) r^2/|e|^2;
# - along the normal of some envelope face the envelope is W thick: every
#   cross-section of the cell is at most l_max^2 / 2, so it measures at most
#   3 sqrt(2) W / l_max (a plate some four thousand times thinner than its
#   cells are long);
# - the envelope is narrow across the cell's longest edge e: projected along
#   e, the cell is a triangle of area A' with V = |e| A' / 3, and that
#   triangle lies in the projection of the envelope nodes' hull, so within a
#   rectangle of sides w_v, w_w (the hull's extents along any two directions
#   square to each other and to e): A' <= w_v w_w / 2, and the cell measures
#   at most sqrt(2) w_v w_w / |e|^2 (a bar whose cells run along it much
#   farther than it is wide).

FLAT = 1e-3


def half_of(reference):
    """The least measure a fill's cells must keep against a reference figure
    (TetGen's worst cell with the surface kept, -pYq, or what the best mesh
    known of the envelope reaches): half of it, and FLAT at most. It bounds
    the outcome, whatever way a fill reaches it."""
    return min(0.5 * reference, FLAT)


# TetGen's worst cell with the surface kept (-pYq, bench/bench_volume_targets.py)
# on the envelopes of the corpus (envelopes.cad_cases(4), by name) that the
# tests below fill, rounded down to two digits; None where TetGen gives no
# mesh.
TETGEN_CORPUS = {
    'counterbore-192-0.25-f32': 0.00068, 'counterbore-192-None-f32': 0.00068, 'counterbore-192-None-f64': 0.00068,
    'cylinder-128-10.0-fan-f32': 5.5e-07, 'cylinder-128-10.0-fan-f64': 5.5e-07, 'cylinder-128-50.0-fan-f32': 2.2e-08,
    'cylinder-128-50.0-fan-f64': 2.2e-08, 'cylinder-16-50.0-fan-f32': 5.8e-05, 'cylinder-24-50.0-fan-f32': 3.3e-06,
    'cylinder-256-10.0-fan-f64': None, 'cylinder-256-3.0-fan-f32': 7.7e-07, 'cylinder-512-1.0-fan-f32': None,
    'cylinder-512-1.0-fan-f64': None, 'cylinder-96-10.0-fan-f32': 1.3e-06, 'cylinder-96-50.0-fan-f32': 5.2e-08,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.0001-0': 5.2e-08,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.0001-1': 1.4e-08,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.0001-10': 1.5e-08,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.0001-6': 2.4e-08,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.0001-9': 1.2e-08, 'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.01-0': 2.5e-07,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.01-1': 1.2e-06, 'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.01-10': 1.1e-06,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.01-2': 1.9e-06, 'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.01-3': 1e-06,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.01-4': 9.9e-07, 'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.01-5': 5e-07,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.01-6': 1.4e-06, 'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-0.01-7': 7.6e-08,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-1e-07-0': 0.0002, 'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-1e-07-11': 1.6e-10,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-1e-07-3': 3.2e-05, 'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-1e-07-5': 0.00036,
    'jittered-(1.0, 0.001, 1.0)-(4, 4, 4)-1e-07-9': 0.00011, 'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.0001-0': 1.7e-08,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.0001-1': 6.1e-09,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.0001-7': 9.1e-09, 'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.0001-8': 1e-08,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.0001-9': 2e-08, 'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.01-0': 3e-07,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.01-1': 3.5e-07, 'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.01-11': 7.8e-07,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.01-2': 3.1e-07, 'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.01-3': 3.8e-07,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.01-5': 6.4e-07, 'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.01-6': 1.2e-07,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.01-7': 4.5e-07, 'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.01-8': 6.6e-07,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-0.01-9': 6.8e-07, 'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-1e-07-0': 1.8e-10,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-1e-07-11': 0.00022, 'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-1e-07-2': 1.8e-10,
    'jittered-(1.0, 0.001, 1.0)-(8, 8, 8)-1e-07-3': 4.1e-10, 'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.0001-1': 3.5e-05,
    'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.0001-10': 0.0001,
    'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.0001-11': 0.00014,
    'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.0001-2': 3.5e-05,
    'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.0001-6': 3.3e-05,
    'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.0001-8': 3.5e-05, 'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.01-10': 1.3e-06,
    'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.01-7': 1.2e-06, 'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-0.01-9': 5.6e-07,
    'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-1e-07-11': 0.0001, 'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-1e-07-2': 0.0001,
    'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-1e-07-3': 9.7e-05, 'jittered-(100.0, 1.0, 1.0)-(4, 4, 4)-1e-07-8': 0.0001,
    'revolved-cone-32-f32': 5.9e-06, 'revolved-cone-32-f64': 5.1e-06,
}


def tetgen_bar(name):
    """half_of TetGen's worst cell on the corpus envelope `name`; no bar
    where TetGen gives no mesh."""
    worst = TETGEN_CORPUS[name]
    return 0.0 if worst is None else half_of(worst)


def unforced_at_least(points, faces, mesh, reference):
    """Every cell of `mesh` that the envelope does not force flat measures
    half_of(reference) at least."""
    unforced = unforced_flat_cells(points, faces, mesh)
    assert all(measure >= half_of(reference) for measure, _ in unforced), min(unforced)
    return unforced


def _fr(p):
    from fractions import Fraction
    return tuple(Fraction(float(x)) for x in p)


def _sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def _dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def _cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def _farthest(P, approx, exact, scale):
    """The largest of exact(node) over the nodes P, exactly: taken among the
    nodes whose floating-point value approx (one per node, its terms at most
    `scale`) is near the largest."""
    near = approx >= approx.max() - 1e-9 * scale
    return max(exact(_fr(p)) for p in P[near])


def _narrow_across(P, c, b2):
    """Whether the envelope nodes P are too narrow across the longest edge of
    the cell c (exact corners) for the cell to reach sqrt(b2): 2 w_v^2 w_w^2
    < b2 |e|^4, with v = e x a and w = e x v for a coordinate axis a."""
    i, j = max(((i, j) for i in range(4) for j in range(i + 1, 4)), key=lambda k: _dot(_sub(c[k[0]], c[k[1]]), _sub(c[k[0]], c[k[1]])))
    e = _sub(c[j], c[i])
    e4 = _dot(e, e) ** 2
    reach = 2 * np.abs(P).max()
    for axis in range(3):
        v = _cross(e, tuple(1 if k == axis else 0 for k in range(3)))
        w = _cross(e, v)
        if not any(v) or not any(w):
            continue
        spans = []
        for u in (v, w):
            uf = np.array([float(x) for x in u])
            along, scale = P @ uf, reach * np.abs(uf).sum()
            span = _farthest(P, along, lambda p: _dot(u, p), scale) + _farthest(P, -along, lambda p: -_dot(u, p), scale)
            spans.append(span * span / _dot(u, u))
        if 2 * spans[0] * spans[1] < b2 * e4:
            return True
    return False


def least_face_ceiling(points, faces):
    """The most the worst cell of any mesh of the envelope can measure. A
    cell on face f (area A, longest edge l) whose fourth node stands h from
    f's plane measures at most 2 sqrt(2) A min(h, l) / l^3 (6 sqrt(2) V /
    l_max^3, with V = A h / 3 and l_max at least l and h); h is at most H,
    the farthest node of the envelope from that plane; and every mesh has a
    cell on every face."""
    P = np.asarray(points, float)
    F = np.asarray(faces, np.int64)
    normal = np.cross(P[F[:, 1]] - P[F[:, 0]], P[F[:, 2]] - P[F[:, 0]])
    twice_area = np.linalg.norm(normal, axis=1)
    unit = normal / twice_area[:, None]
    longest = np.max([np.linalg.norm(P[F[:, i]] - P[F[:, (i + 1) % 3]], axis=1) for i in range(3)], axis=0)
    reach = np.abs(P @ unit.T - np.einsum("ij,ij->i", P[F[:, 0]], unit)).max(axis=0)
    return float(np.min(math.sqrt(2) * twice_area * np.minimum(reach, longest) / longest ** 3))


def unforced_flat_cells(points, faces, mesh, bar=FLAT):
    """The cells of `mesh` below `bar` that the envelope (points, faces, its
    nodes numbered from 0) does not force there, as (measure, node ids)."""
    from fractions import Fraction
    P = np.asarray(points, float)
    F = np.asarray(faces, np.int64)
    T, X = envelopes.mesh_arrays(mesh)
    ids = np.array(sorted(X))
    C = np.array([X[i] for i in ids])[np.searchsorted(ids, T)]
    six = np.einsum("ij,ij->i", C[:, 3] - C[:, 0], np.cross(C[:, 1] - C[:, 0], C[:, 2] - C[:, 0]))
    longest = np.max([np.linalg.norm(C[:, i] - C[:, j], axis=1) for i in range(4) for j in range(i + 1, 4)], axis=0)
    low = np.nonzero(math.sqrt(2) * six < 2 * bar * longest ** 3)[0]
    if len(low) == 0:
        return []
    env_faces = {tuple(sorted(f)) for f in F.tolist()}
    env_edges = {tuple(sorted(e)) for f in F.tolist() for e in ((f[0], f[1]), (f[1], f[2]), (f[2], f[0]))}
    b2 = Fraction(bar) ** 2
    # The envelope's thinnest extent along a face normal (that face's normal
    # and the nodes at both ends, found in floating point, taken exactly).
    normals = np.cross(P[F[:, 1]] - P[F[:, 0]], P[F[:, 2]] - P[F[:, 0]])
    normals /= np.linalg.norm(normals, axis=1)[:, None]
    heights = normals @ P.T
    thin = int(np.argmin(heights.max(axis=1) - heights.min(axis=1)))
    n = _cross(_sub(_fr(P[F[thin, 1]]), _fr(P[F[thin, 0]])), _sub(_fr(P[F[thin, 2]]), _fr(P[F[thin, 0]])))
    nf = np.array([float(x) for x in n])
    along, scale = P @ nf, np.abs(P).max() * np.abs(nf).sum()
    width = _farthest(P, along, lambda p: _dot(n, p), scale) + _farthest(P, -along, lambda p: -_dot(n, p), scale)
    width2 = width * width / _dot(n, n)
    out = []
    for k in low:
        cell = [int(i) for i in T[k]]
        c = [_fr(X[i]) for i in cell]
        s6 = _dot(_sub(c[3], c[0]), _cross(_sub(c[1], c[0]), _sub(c[2], c[0])))
        l2 = max(_dot(_sub(c[i], c[j]), _sub(c[i], c[j])) for i in range(4) for j in range(i + 1, 4))
        if not 2 * s6 * s6 < b2 * l2 ** 3:
            continue
        if 18 * width2 < b2 * l2:
            continue
        forced = False
        for drop in range(4):
            if tuple(sorted(cell[j] for j in range(4) if j != drop)) not in env_faces:
                continue
            a, b, e = (c[j] for j in range(4) if j != drop)
            m = _cross(_sub(b, a), _sub(e, a))
            side = 1 if _dot(m, _sub(c[drop], a)) > 0 else -1
            mf = np.array([float(x) for x in m]) * side
            reach = _farthest(P, P @ mf, lambda p: side * _dot(m, _sub(p, a)), 2 * np.abs(P).max() * np.abs(mf).sum())
            lf2 = max(_dot(_sub(b, a), _sub(b, a)), _dot(_sub(e, b), _sub(e, b)), _dot(_sub(a, e), _sub(a, e)))
            # 8 A^2 min(l, H)^2 < bar^2 l^6, with (2A)^2 = m.m and H = reach / |m|.
            if 2 * min(_dot(m, m) * lf2, reach * reach) < b2 * lf2 ** 3:
                forced = True
                break
        for i in range(4):
            for j in range(i + 1, 4):
                if forced or tuple(sorted((cell[i], cell[j]))) not in env_edges:
                    continue
                a, d = c[i], _sub(c[j], c[i])
                # sqrt(2) r^2 / |e|^2 < bar, with r^2 |e|^2 the largest |(x - a) x e|^2.
                df = np.array([float(x) for x in d])
                off = np.cross(P - np.array([float(x) for x in a]), df)
                far = _farthest(P, np.einsum("ij,ij->i", off, off),
                                lambda p: _dot(_cross(_sub(p, a), d), _cross(_sub(p, a), d)),
                                (4 * np.abs(P).max() * np.abs(df).sum()) ** 2)
                forced = 2 * far * far < b2 * _dot(d, d) ** 4
        if not forced:
            forced = _narrow_across(P, c, b2)
        if not forced:
            out.append((float(math.sqrt(2) * six[k] / longest[k] ** 3), cell))
    return out


def test_the_least_face_ceiling_is_reached_by_a_lone_regular_tetrahedron_and_bounds_a_plate():
    # A regular tetrahedron's one cell measures 1, the most any cell can.
    tet = np.array([[1, 1, 1], [1, -1, -1], [-1, 1, -1], [-1, -1, 1]], float)
    faces = [(0, 1, 2), (0, 3, 1), (0, 2, 3), (1, 3, 2)]
    assert least_face_ceiling(tet, faces) == pytest.approx(1.0, rel=1e-12)
    # A 1 x 0.01 x 1 plate cut 2 x 2 a face: a cell on a big face's right
    # triangle (legs 0.5) reaches 0.01 across it at most, and its fill's
    # worst cell stays below that.
    points, faces = envelopes.box_skin((1.0, 0.01, 1.0), (2, 1, 2))
    mesh, _ = mesh_or_refusal(points, faces, None)
    ceiling = least_face_ceiling(points, faces)
    assert ceiling == pytest.approx(0.01, rel=1e-12)
    assert worst_shape(corners_of(mesh)) <= ceiling


def test_the_forced_rule_tells_a_thin_envelope_from_a_needless_sliver():
    # A plate a millionth as thick as wide: every cell is flat, and forced.
    points, faces = envelopes.box_skin((1.0, 1e-6, 1.0), (2, 1, 2))
    mesh, _ = mesh_or_refusal(points, faces, None)
    assert worst_shape(corners_of(mesh)) < FLAT
    assert unforced_flat_cells(points, faces, mesh) == []
    # A sliver on the four nearly coplanar corners of a pyramid's base: the
    # base's triangles are sound and the apex is far, so it is not forced.
    square = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 1e-5], [0, 1, 0], [0.5, 0.5, 1.0]])
    coords = q.Coords(3)
    nodes = [coords.add_node(list(p)) for p in square]
    sliver = q.Mesh(coords, "TET4")
    sliver[0].add_cell([nodes[i] for i in (0, 1, 3, 2)])
    assert worst_shape(corners_of(sliver)) < FLAT
    hull = ConvexHull(square).simplices.tolist()
    assert unforced_flat_cells(square, hull, sliver) == [(pytest.approx(worst_shape(corners_of(sliver))), [0, 1, 3, 2])]


@pytest.mark.parametrize("cell,forced", [
    # From one end of a 100 x 1 x 1 bar to the other, through its middle: no
    # cell that long fits in the bar's cross-section without being flat.
    ([(0, 0, 0), (100, 1, 1), (30, 1, 0), (60, 0, 1)], True),
    # Across the bar in one cross-section: a needless sliver.
    ([(50, 0, 0), (50, 1, 0), (50, 1, 1), (50.001, 0, 1)], False),
])
def test_the_forced_rule_knows_a_bar_too_narrow_for_long_cells(cell, forced):
    corners = [(x, y, z) for x in (0, 100) for y in (0, 1) for z in (0, 1)]
    points = np.array(corners + cell, float)
    hull = ConvexHull(np.array(corners, float)).simplices.tolist()
    coords = q.Coords(3)
    nodes = [coords.add_node(list(p)) for p in points]
    mesh = q.Mesh(coords, "TET4")
    mesh[0].add_cell([nodes[i] for i in (8, 9, 10, 11)])
    if worst_shape(corners_of(mesh)) < 0:
        mesh = q.Mesh(coords, "TET4")
        mesh[0].add_cell([nodes[i] for i in (8, 9, 11, 10)])
    assert 0 < worst_shape(corners_of(mesh)) < FLAT
    assert (unforced_flat_cells(points, hull, mesh) == []) == forced


def _thin_disc(n, fan, scale=(1.0, 1.0), cast=lambda P: P, nudge=0.0):
    points, faces = envelopes.revolved([(5.0, 0.0), (5.0, 0.1)], n, fan, scale)
    points = cast(points)
    points[n + 1, 2] += nudge  # a top point off the bottom's copy: no sweep
    return points, faces


@pytest.mark.parametrize("n,fan,scale,cast,nudge", [
    (12, True, (1.0, 1.0), lambda P: P, 0.0),
    (24, True, (1.0, 1.0), envelopes.float32, 0.0),
    (40, True, (1.0, 1.0), lambda P: P, 0.0),
    (24, False, (1.0, 0.4), lambda P: P, 0.0),
    (64, False, (1.0, 1.0), envelopes.float32, 0.0),
    (32, True, (1.0, 1.0), lambda P: P, 1e-3),
], ids=["fan-12", "fan-24-f32", "fan-40", "centre-24-elliptic", "centre-64-f32", "fan-32-nudged"])
def test_thin_extruded_discs_have_no_needless_flat_cells(n, fan, scale, cast, nudge):
    # A disc fifty times thinner than wide, its caps the same triangulation
    # on both faces: each cap triangle's cell finds its apex on the far face
    # (a point of the fill between the faces halves its height). Caps
    # fanned from a rim point, whose walls' diagonals all turn one way,
    # leave one prism that no three cells fill: it needs a point inside.
    # Nudged, the top is no copy of the bottom, and the mesh is only sound.
    points, faces = _thin_disc(n, fan, scale, cast, nudge)
    mesh, refusal = mesh_or_refusal(points, faces, None)
    assert refusal is None
    assert envelopes.soundness(points, faces, mesh, 0) == []
    _, X = envelopes.mesh_arrays(mesh)
    if nudge == 0.0:
        unforced_at_least(points, faces, mesh, FLAT)
    if fan:
        assert len(X) > len(points)


@pytest.mark.parametrize("build,size,bar", [
    (lambda: envelopes.octa_sphere(16), None, 0.22),
    (lambda: envelopes.box_skin((1.0, 1.0, 1.0), (16, 16, 16)), None, 0.22),
    (lambda: envelopes.box_skin((1.0, 1.0, 1.0), (16, 16, 16)), 0.05, 0.26),
], ids=["sphere", "cube skin", "cube skin at 0.05"])
def test_points_inside_are_taken_out_where_no_cell_around_them_is_good(build, size, bar):
    # The worst cells of these lay around points inside that no flip, move,
    # merge into a neighbour or new point mended (they measured 0.17, 0.21
    # and 0.20): taken out, their stars refilled without them, they go.
    points, faces = build()
    mesh, refusal = mesh_or_refusal(points, faces, size)
    assert refusal is None
    assert envelopes.soundness(points, faces, mesh, 0) == []
    assert worst_shape(corners_of(mesh)) >= half_of(bar)


@pytest.mark.parametrize("kind", ["plate-hole", "counterbore", "cylinder-fan", "cylinder-centre"])
def test_a_size_asked_for_is_the_spacing_inside_whatever_the_faces(kind):
    # Without a size the fill keeps away from long thin faces (a plate's
    # fans, a cylinder's side strips), so their cells reach the far side; a
    # size asked for is the spacing the user wants inside and is kept: the
    # mesh keeps a good share of the points of a lattice of that spacing,
    # here at least a tenth (none is taken within half a size of the faces,
    # and the repairs take some out): without a size, one to five.
    if kind.startswith("cylinder"):
        points, faces = envelopes.cylinder(64, height=4.0, fan_caps=kind.endswith("fan"))
        inside, size = math.pi * 4.0, 0.25
    else:
        points, faces = envelopes.holed_plate(64, counterbore=(1.0, 0.2) if kind == "counterbore" else None)
        inside, size = 16.0 * 0.5 - math.pi * 0.25 * 0.5, 0.1
    mesh, refusal = mesh_or_refusal(points, faces, size)
    assert refusal is None
    assert envelopes.soundness(points, faces, mesh, 0) == []
    T, X = envelopes.mesh_arrays(mesh)
    assert len(X) - len(points) >= 0.1 * inside / size ** 3


@pytest.mark.parametrize("m,float32,tetgen", [(32, False, 0.0070), (96, False, 0.0021), (128, False, 0.0016),
                                               (64, True, 0.0033), (96, True, 0.0021), (128, True, 0.0016)])
def test_a_holed_plate_keeps_no_point_of_recovery_between_its_fans(m, float32, tetgen):
    # Recovery splits its way through the wedges between the fans (the
    # walls' diagonals all turn one way), and one point per plate was left
    # halfway across it, the apex of the worst cells (0.0057 on 32 segments
    # against TetGen's 0.0071, which adds no point). Its star alone has no
    # refill without it (a twisted prism stays); grown by the records
    # beyond, whose end faces may then turn, it has: no point is left and
    # the cells reach the far face. In float32 the last point's star ends on
    # one side in a face whose diagonal turns with the walls' and on the
    # other in one that turns against them, a dozen wedges from any that
    # turn back: the star grown by those wedges whole is coned from a corner
    # of the plate. TetGen's worst (bench_volume_corpus.py) is the bar.
    points, faces = envelopes.holed_plate(m)
    if float32:
        points = envelopes.float32(points)
    mesh, refusal = mesh_or_refusal(points, faces, None)
    assert refusal is None
    assert envelopes.soundness(points, faces, mesh, 0) == []
    T, X = envelopes.mesh_arrays(mesh)
    assert len(X) == len(points)
    assert worst_shape(corners_of(mesh)) >= half_of(tetgen)


@pytest.mark.parametrize("n,height,float32,tetgen", [(64, 50.0, True, 5.5e-5), (64, 50.0, False, 5.5e-5)])
def test_a_tall_cylinders_worst_cell_is_refilled_past_a_greedy_peel(n, height, float32, tetgen):
    # The worst cell's repair takes a point out with its star grown; the
    # grown star has a refill, but taking its boundary points out best first
    # found none (3.2e-5 in float32 against TetGen's 5.5e-5): the peel goes
    # back to a step's next best choice. TetGen's worst
    # (bench_volume_corpus.py) is the bar.
    points, faces = envelopes.cylinder(n, height, fan_caps=False)
    if float32:
        points = envelopes.float32(points)
    mesh, refusal = mesh_or_refusal(points, faces, None)
    assert refusal is None
    assert envelopes.soundness(points, faces, mesh, 0) == []
    assert worst_shape(corners_of(mesh)) >= half_of(tetgen)


@pytest.mark.parametrize("ratio", [1e-3, 1e-6, 1e3, 1e6])
def test_components_of_very_different_sizes_are_each_filled(ratio):
    # No tolerance is taken from the whole envelope: the small cube's cells
    # are judged on their own (they once fell under a volume bound of the
    # large one's size, and the check found its faces on no cell).
    points, faces = envelopes.two_cubes(ratio)
    mesh, refusal = mesh_or_refusal(points, faces, None)
    assert refusal is None
    assert envelopes.soundness(points, faces, mesh, 0) == []
    T, X = envelopes.mesh_arrays(mesh)
    # Both components hold cells: some centroids lie in the smaller cube.
    lo, side = (1.5, ratio) if ratio < 1 else (0.0, 1.0)
    centres = np.array([np.mean([X[i] for i in t], axis=0) for t in T])
    assert ((centres[:, 0] > lo) & (centres[:, 0] < lo + side)).any()


# Solids of revolution on an elliptic section narrowing to a small waist,
# found by a seeded random search (a few in 500 drawn). The refills of the
# flips stalled on the long strips converging on the waist, and the splits
# ran away in every way; the flips that shrink each missing edge's pipe
# restore enough that the splits conform. On "waist-172" those stall too,
# some pipes three records about one edge that no flip among them can
# remove, until the edges that block that edge's ring are removed first.
# On "waist-167" even that leaves 173 of its 2505 edges missing, most of
# them diagonals of strip quads that are planar but for rounding, under the
# other diagonal, and the splits ran away on the point where the two cross:
# the faces about each missing edge are refilled whole. TetGen fills them, its worst
# cells 7.5e-7, 2.3e-6, 1.6e-7 and 1.2e-7. The first two have no flat cell;
# the others' worst are cones from a point left by the waist to the strips,
# 7.75e-4 and 3.5e-4, where no mesh's worst can pass 1.4e-3 on "waist-167"
# (least_face_ceiling): not known whether a mesh raises them.
# On "waist-188-fan" (full corpus only: its fill takes 40 s) the
# fans of both caps stay missing after all that: each cap is coned from one
# point inside (see the fanned caps below). TetGen fills it, its worst cell
# 2.1e-8; ours is 1.5e-4, cones from those points.
@pytest.mark.parametrize("name, tetgen", [
    ("waist-173", 7.5e-7), ("waist-101-fan", 2.3e-6), ("waist-172", 1.6e-7), ("waist-167", 1.2e-7),
    pytest.param("waist-188-fan", 2.1e-8, marks=[
        pytest.mark.skipif(not FULL, reason="full corpus only")])])
def test_a_waist_on_an_elliptic_section_is_filled(name, tetgen):
    points, faces = envelopes.drawn_revolved(name)
    mesh = sound_fill(points, faces, None)
    assert worst_shape(corners_of(mesh)) >= half_of(tetgen)


# Solids of revolution drawn with both caps fanned from a rim node over a
# narrow neck or a flat cone (the first six), refused until their caps were
# coned: every other step left the caps' spokes missing under records that
# reach across the neck. A cap is one planar patch, restored whole by its
# cavity before any flip; flipped in chord by chord, its chords need the
# records across the whole part changed, and split, they were split round
# after round: seeds 336, 372, 584 and 620 ran for minutes or were refused
# so. TetGen fills them all, its worst cells as below. The suite takes the
# first and the last four (a few seconds each), the full corpus all.
FANNED_CAPS = [(1120, 1.0e-6, True), (744, 5.9e-7, False), (832, 1.2e-6, False), (872, 9.7e-11, False),
               (1032, 2.0e-7, False), (1172, 1.6e-6, False), (336, 4.5e-7, True), (372, 1.4e-6, True),
               (584, 1.3e-5, True), (620, 3.3e-5, True)]


@pytest.mark.parametrize("seed, tetgen", [
    c[:2] if c[2] else pytest.param(*c[:2], marks=pytest.mark.skipif(
        not FULL, reason="full corpus only"))
    for c in FANNED_CAPS])
def test_caps_fanned_from_a_rim_node_are_filled(seed, tetgen):
    _, build, size = envelopes.drawn_case(seed)
    points, faces = build()
    mesh = sound_fill(points, faces, size)
    assert worst_shape(corners_of(mesh)) >= half_of(tetgen)


def test_waists_give_the_same_bits_with_one_thread_and_all():
    # waist-167 conforms only after its faces about missing edges are
    # refilled, drawn seed 1120 only after its caps are coned.
    same_bits_on_one_thread_and_all(
        '[(n, lambda n=n: envelopes.drawn_revolved(n), None) for n in ("waist-173", "waist-167")]'
        ' + [envelopes.drawn_case(1120)]', 3)


@pytest.mark.parametrize("scale", [1e103, 1e-108, 1e61, 1e-61])
def test_coordinates_beyond_the_exact_tests_range_are_refused_as_such(scale):
    # Products of coordinate differences overflow (or their tails underflow)
    # beyond this range, and an exact test would be wrong: refused with a
    # message that says so, not "crosses itself" or a failed check.
    points, faces = envelopes.box_skin((1.0, 1.0, 1.0), (2, 2, 2))
    mesh, refusal = mesh_or_refusal(points * scale, faces, None)
    assert refusal is not None
    assert refusal.startswith("volume: the envelope's coordinates are beyond the range of the exact tests")


@pytest.mark.parametrize("scale", [1e59, 1e-59])
def test_coordinates_within_the_range_are_filled(scale):
    points, faces = envelopes.box_skin((1.0, 1.0, 1.0), (2, 2, 2))
    mesh, refusal = mesh_or_refusal(points * scale, faces, None)
    assert refusal is None
    assert envelopes.soundness(points * scale, faces, mesh, 0) == []


# Units: the same part in metres, millimetres or micrometres. A scale by a
# power of two is exact, so every decision the mesher makes must be the same
# and the fill the same cells on the same nodes, scaled; a decimal scale
# rounds the input itself into another envelope, which must still be filled.
UNIT_PARTS = [("box at 0.3", lambda: envelopes.box_skin((1.0, 1.0, 1.0), (4, 4, 4)), 0.3),
              ("thin jittered plate", lambda: envelopes.jittered_skin((1.0, 1e-3, 1.0), (8, 8, 8), 0.01, 5), None),
              ("fanned cylinder", lambda: envelopes.cylinder(64, 1.0), None),
              ("cylinder f32", lambda: (envelopes.float32(envelopes.cylinder(16, 10.0)[0]),
                                        envelopes.cylinder(16, 10.0)[1]), 2.5)]


def scaled_fill(build, size, scale):
    points, faces = build()
    points = np.asarray(points, float) * scale
    mesh = sound_fill(points, faces, None if size is None else size * scale)
    cells, nodes = envelopes.mesh_arrays(mesh)
    ids = sorted(nodes)
    return np.searchsorted(ids, np.asarray(cells)), np.array([nodes[i] for i in ids])


@pytest.mark.parametrize("name,build,size", UNIT_PARTS, ids=[c[0] for c in UNIT_PARTS])
def test_a_part_in_other_units_is_filled_the_same_way(name, build, size):
    cells, nodes = scaled_fill(build, size, 1.0)
    for scale in (2.0 ** -20, 2.0 ** 30):
        other_cells, other_nodes = scaled_fill(build, size, scale)
        assert np.array_equal(other_cells, cells)
        assert np.array_equal(other_nodes, nodes * scale)
    for scale in (1e-3, 1e3, 1e-6):
        scaled_fill(build, size, scale)


@pytest.mark.parametrize("cuts", [(6, 6, 6), (6, 6, 1)])
def test_a_box_ten_millionth_as_thick_as_wide_is_filled(cuts):
    # Its cells are about 1e-21 of the box's volume: a volume bound taken
    # from the box's size once left no cell to seed the fill.
    points, faces = envelopes.box_skin((1.0, 1.0, 1e-7), cuts)
    mesh, refusal = mesh_or_refusal(points, faces, None)
    assert refusal is None
    assert envelopes.soundness(points, faces, mesh, 0) == []


def test_cad_style_envelopes_give_the_same_bits_with_one_thread_and_all():
    same_bits_on_one_thread_and_all("envelopes.cad_cases()[::4]", len(envelopes.cad_cases()[::4]))


# Jittered thin plates and a long box once refused (no two faces coplanar:
# every way of splitting stalled), each seen whole from a point inside and
# filled by the cones of its faces from there: sound, adding nodes only
# inside, the same bits on one thread and all. The last plate the first way
# conformed after some thirty rounds of splits: a third of its edges missing
# from the Delaunay tetrahedralisation, it now goes to the cones first.
CONED = [((1.0, 1e-3, 1.0), (8, 8, 8), 1e-4, 0), ((1.0, 1e-3, 1.0), (8, 8, 8), 1e-2, 1),
         ((100.0, 1.0, 1.0), (4, 4, 4), 1e-2, 2), ((1.0, 1e-3, 1.0), (8, 8, 8), 1e-2, 0)]


@pytest.mark.parametrize("args", CONED, ids=[str(a) for a in CONED])
def test_envelopes_seen_whole_from_a_point_inside_are_filled(args):
    points, faces = envelopes.jittered_skin(*args)
    mesh, refusal = mesh_or_refusal(points, faces, None)
    assert refusal is None
    assert envelopes.soundness(points, faces, mesh, 0) == []


def _two_parts(args, shift):
    points, faces = envelopes.jittered_skin(*args)
    points = np.asarray(points, float)
    return (np.vstack([points, points + np.asarray(shift)]),
            list(faces) + [tuple(int(v) + len(points) for v in f) for f in faces])


# Two of them in one envelope, side by side or end to end: each part is seen
# whole from a point of its own.
@pytest.mark.parametrize("args,shift", [(CONED[1], (0.0, 0.5, 0.0)), (CONED[2], (0.0, 3.5, 0.0)),
                                        (CONED[0], (3.0, 0.0, 0.0))])
def test_envelopes_of_parts_each_seen_whole_are_filled(args, shift):
    points, faces = _two_parts(args, shift)
    mesh, refusal = mesh_or_refusal(points, faces, None)
    assert refusal is None
    assert envelopes.soundness(points, faces, mesh, 0) == []


def test_envelopes_seen_whole_from_a_point_inside_give_the_same_bits_with_one_thread_and_all():
    cases = f"[(str(a), lambda a=a: envelopes.jittered_skin(*a), None) for a in {CONED!r}]"
    same_bits_on_one_thread_and_all(cases, len(CONED))
