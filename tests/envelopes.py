"""Closed triangulated envelopes for the volume mesher's tests and benchmarks:
plain numpy (points (n, 3) and faces as index triples), made from a seed, so
that a failing case is rebuilt from its name alone.

`fuzz_cases()` lists the seeded corpus: perturbed spheres, tori, jittered box
skins, thin slabs, near-duplicate points, nested shells, and broken or
self-crossing skins (which must be refused). `cad_cases()` lists surfaces as
CAD programs export them (fan caps, long strips, revolved profiles, plates
with holes and counterbores, float64 and float32 coordinates), jittered long
boxes and thin plates, components of very different sizes, coordinates
beyond the exact tests' range, and STL files written by a CAD-capable
mesher (tests/data/stl, each made from the .geo beside it). `feature_cases()`
lists CAD parts of the shapes most exported (filleted boxes, spheres by
longitude and latitude, tubes, plates with a boss) in float64 and float32,
in any units."""
import math
import os
import struct

import numpy as np

import _quenlith as q


def octa_sphere(n):
    """The octahedron's 8 faces each cut into n x n triangles, projected to the
    unit sphere (8 n^2 faces), outward."""
    base = [(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)]
    octa = [(0, 2, 4), (2, 1, 4), (1, 3, 4), (3, 0, 4), (2, 0, 5), (1, 2, 5), (3, 1, 5), (0, 3, 5)]
    pts, index, faces = [], {}, []

    def point(p):
        u = np.array(p) / np.linalg.norm(p)
        key = tuple(np.round(u, 9))
        if key not in index:
            index[key] = len(pts)
            pts.append(u)
        return index[key]

    for a, b, c in octa:
        A, B, C = (np.array(base[i], float) for i in (a, b, c))

        def at(i, j):
            return point(A + (B - A) * i / n + (C - A) * j / n)

        for i in range(n):
            for j in range(n - i):
                faces.append((at(i, j), at(i + 1, j), at(i, j + 1)))
                if i + j + 1 < n:
                    faces.append((at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)))
    return np.array(pts), faces


def torus(nu, nv, big=1.0, small=0.4):
    """nu x nv quads about the z axis, each cut into two triangles, outward."""
    pts = [[(big + small * math.cos(2 * math.pi * j / nv)) * math.cos(2 * math.pi * i / nu),
            (big + small * math.cos(2 * math.pi * j / nv)) * math.sin(2 * math.pi * i / nu),
            small * math.sin(2 * math.pi * j / nv)] for i in range(nu) for j in range(nv)]

    def at(i, j):
        return (i % nu) * nv + j % nv

    faces = []
    for i in range(nu):
        for j in range(nv):
            faces += [(at(i, j), at(i + 1, j), at(i + 1, j + 1)), (at(i, j), at(i + 1, j + 1), at(i, j + 1))]
    return np.array(pts), faces


def box_skin(dims, cuts):
    """The skin of [0, dims] with cuts[a] squares along axis a, each cut into two
    triangles, outward."""
    pts, index, faces = [], {}, []

    def node(p):
        key = tuple(p)
        if key not in index:
            index[key] = len(pts)
            pts.append(p)
        return index[key]

    for ax in range(3):
        u, v = [a for a in range(3) if a != ax]
        for side in (0, 1):
            for i in range(cuts[u]):
                for j in range(cuts[v]):
                    def at(a, b):
                        p = [0.0, 0.0, 0.0]
                        p[ax], p[u], p[v] = side * dims[ax], a / cuts[u] * dims[u], b / cuts[v] * dims[v]
                        return node(tuple(p))

                    quad = [at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)]
                    # As listed, the quad turns about +x, -y or +z (e_u x e_v).
                    if (side == 0) != (ax == 1):
                        quad = quad[::-1]
                    faces += [(quad[0], quad[1], quad[2]), (quad[0], quad[2], quad[3])]
    return np.array(pts, float), faces


def reversed_faces(faces):
    return [(a, c, b) for a, b, c in faces]


def enclosed_volume(points, faces):
    """Signed volume by the divergence theorem (positive for outward faces)."""
    P = np.asarray(points)
    F = np.asarray(faces)
    a, b, c = P[F[:, 0]], P[F[:, 1]], P[F[:, 2]]
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)


def to_mesh(points, faces, coords=None):
    """A TRI3 mesh of the envelope on `coords` (a new Coords(3) by default)."""
    coords = coords if coords is not None else q.Coords(3)
    nodes = [coords.add_node([float(x) for x in p]) for p in points]
    mesh = q.Mesh(coords, "TRI3")
    for f in faces:
        mesh[0].add_cell([nodes[i] for i in f])
    return mesh


def _radial(n, noise, seed):
    P, F = octa_sphere(n)
    return P * (1.0 + noise * np.random.default_rng(seed).uniform(-1.0, 1.0, (len(P), 1))), F


def _jittered_box(dims, cuts, jitter, seed):
    """A box skin whose nodes move by up to `jitter` of a square in each
    direction (across the faces too)."""
    P, F = box_skin(dims, cuts)
    step = min(d / c for d, c in zip(dims, cuts))
    return P + jitter * step * np.random.default_rng(seed).uniform(-1.0, 1.0, P.shape), F


def _slab(along, across, seed, thin=1e-6, cuts=8):
    """The 1 x thin x 1 slab's skin, its nodes moved by up to `along` in its
    plane and `across` through its thickness."""
    P, F = box_skin((1.0, thin, 1.0), (cuts, 1, cuts))
    rng = np.random.default_rng(seed)
    move = rng.uniform(-1.0, 1.0, P.shape)
    move[:, [0, 2]] *= along
    move[:, 1] *= across
    return P + move, F


def _near_duplicate(n, gap, seed):
    """A sphere with one node moved to within `gap` of a neighbour (along the
    edge joining them)."""
    P, F = octa_sphere(n)
    rng = np.random.default_rng(seed)
    f = F[rng.integers(len(F))]
    a, b = f[0], f[1]
    P = P.copy()
    P[a] = P[b] + gap * (P[a] - P[b]) / np.linalg.norm(P[a] - P[b])
    return P, F


def _nested(n, inner_scale, reverse_inner, seed):
    """A sphere inside a larger one: a hollow when the inner one faces inward,
    two shells filled alike otherwise."""
    P, F = _radial(n, 0.05, seed)
    Q, G = _radial(max(2, n - 1), 0.05, seed + 1)
    Q = Q * inner_scale + 0.01 * np.random.default_rng(seed).uniform(-1, 1, 3)
    if reverse_inner:
        G = reversed_faces(G)
    return np.vstack([P, Q]), F + [(a + len(P), b + len(P), c + len(P)) for a, b, c in G]


def _broken(kind, seed):
    """A skin that bounds no solid: a face missing, a face turned over, two
    overlapping spheres, a node pushed through the far side."""
    rng = np.random.default_rng(seed)
    P, F = _radial(int(rng.integers(3, 7)), 0.1, seed)
    F = list(F)
    if kind == "open":
        del F[int(rng.integers(len(F)))]
    elif kind == "turned":
        k = int(rng.integers(len(F)))
        F[k] = F[k][::-1]
    elif kind == "overlapping":
        Q = P * 0.8 + np.array([0.7, 0.1, -0.05])
        F = F + [(a + len(P), b + len(P), c + len(P)) for a, b, c in F]
        P = np.vstack([P, Q])
    elif kind == "pushed":
        P = P.copy()
        k = int(rng.integers(len(P)))
        P[k] = -1.5 * P[k]
    return P, F


def fuzz_cases(base=0):
    """The corpus: (name, builder, size, broken) with builder() -> (points,
    faces); `size` None takes the mean edge; broken envelopes must be refused
    with a "volume:" message. `base` shifts every seed (another corpus of the
    same kinds)."""
    cases = []
    for seed in range(base, base + 60):
        n = 3 + seed % 9
        noise = (0.05, 0.15, 0.25, 0.35)[seed % 4]
        flip = seed % 2 == 1
        cases.append((f"sphere-{n}-{noise}-{seed}{'-in' if flip else ''}",
                      lambda n=n, noise=noise, seed=seed, flip=flip: (
                          lambda P, F: (P, reversed_faces(F) if flip else F))(*_radial(n, noise, seed)),
                      (None, 0.3, 0.15)[seed % 3], False))
    for seed in range(base, base + 12):
        cases.append((f"sphere-200-{seed}", lambda seed=seed: (
            lambda P, F: (P * np.random.default_rng(seed).uniform(0.6, 1.4, (len(P), 1)), F))(*octa_sphere(5)),
            None, False))
    for nu in range(6, 41, 2):
        for nv in range(4, 17, 3):
            cases.append((f"torus-{nu}x{nv}", lambda nu=nu, nv=nv: torus(nu, nv), 2 * math.pi * 0.4 / nv, False))
    for seed in range(base, base + 24):
        dims = [(1.0, 1.0, 0.05), (1.0, 1.0, 1.0), (2.0, 0.5, 1.0), (10.0, 1.0, 1.0)][seed % 4]
        cuts = [(8, 8, 1), (4, 4, 4), (6, 3, 4), (20, 2, 2)][seed % 4]
        jitter = (0.0, 0.005, 0.0125, 0.02)[seed // 4 % 4]
        cases.append((f"box-{dims}-{jitter}-{seed}", lambda d=dims, c=cuts, j=jitter, s=seed: _jittered_box(d, c, j, s),
                      None, False))
    for seed in range(base, base + 12):
        along, across = [(0.0, 0.0), (6e-9, 6e-15), (1e-3, 1e-8), (0.01, 0.0)][seed % 4]
        cases.append((f"slab-{along}-{across}-{seed}", lambda a=along, x=across, s=seed: _slab(a, x, s), None, False))
    for seed in range(base, base + 12):
        gap = (1e-3, 1e-6, 1e-9)[seed % 3]
        cases.append((f"near-duplicate-{gap}-{seed}", lambda g=gap, s=seed: _near_duplicate(4 + seed % 4, g, s),
                      (None, 0.3)[seed % 2], False))
    for seed in range(base, base + 8):
        # Facing the same way, the inner shell's inside is wound twice: refused.
        hollow = seed % 2 == 0
        cases.append((f"nested-{'hollow' if hollow else 'same-way'}-{seed}",
                      lambda s=seed, h=hollow: _nested(3 + s % 3, 0.4, h, s), (None, 0.25)[seed // 2 % 2], not hollow))
    for seed in range(base, base + 16):
        kind = ("open", "turned", "overlapping", "pushed")[seed % 4]
        cases.append((f"broken-{kind}-{seed}", lambda k=kind, s=seed: _broken(k, s), None, True))
    return cases


def mesh_arrays(mesh):
    """Cells as an (n, 4) array of node ids and the nodes' positions by id, in
    one pass."""
    ids, X = [], {}
    for sub in mesh:
        for cell in sub:
            nodes = cell.nodes()
            ids.append([n.id for n in nodes])
            for n in nodes:
                X.setdefault(n.id, n.coord())
    return np.array(ids, dtype=np.int64).reshape(-1, 4), X


def _exact_six_volume(a, b, c, d):
    from fractions import Fraction

    a, b, c, d = ([Fraction(float(x)) for x in p] for p in (a, b, c, d))
    u, v, w = ([p[i] - a[i] for i in range(3)] for p in (b, c, d))
    return w[0] * (u[1] * v[2] - u[2] * v[1]) + w[1] * (u[2] * v[0] - u[0] * v[2]) + w[2] * (u[0] * v[1] - u[1] * v[0])


def soundness(points, faces, mesh, first_node):
    """What is wrong with `mesh` as a tetrahedralisation of the envelope
    (points, faces) whose nodes have the ids first_node, first_node + 1, ...:
    a list of texts, empty when it is sound. Every cell positive in exact
    arithmetic (a floating-point filter, then fractions); every face that is
    not an envelope face on exactly two cells; every envelope face on one
    cell, or on two (a shell filled on both sides); the cells' volume that of
    the faces used once; every node within the envelope's box."""
    problems = []
    T, X = mesh_arrays(mesh)
    ids = np.array(sorted(X))
    pos = np.array([X[i] for i in ids])
    C = pos[np.searchsorted(ids, T)]
    u, v, w = C[:, 1] - C[:, 0], C[:, 2] - C[:, 0], C[:, 3] - C[:, 0]
    six = np.einsum("ij,ij->i", w, np.cross(u, v))
    # A bound on the rounding of the triple product (as the robust predicates'
    # static filter): below it the sign is decided exactly.
    perm = np.einsum("ij,ij->i", np.abs(w), np.abs(u[:, [1, 2, 0]] * v[:, [2, 0, 1]]) +
                     np.abs(u[:, [2, 0, 1]] * v[:, [1, 2, 0]]))
    for k in np.nonzero(six <= 1e-14 * perm)[0]:
        if _exact_six_volume(*C[k]) <= 0:
            problems.append(f"cell {T[k].tolist()} is flat or inverted")
            break
    env = np.sort(np.asarray(faces, dtype=np.int64) + first_node, axis=1)
    env_keys = {tuple(f) for f in env.tolist()}
    F = np.sort(T[:, [[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2]]].reshape(-1, 3), axis=1)
    keys, counts = np.unique(F, axis=0, return_counts=True)
    for key, count in zip(keys.tolist(), counts.tolist()):
        on_envelope = tuple(key) in env_keys
        if count > 2 or (count == 1 and not on_envelope):
            problems.append(f"face {key} on {count} cells")
            break
    used = {tuple(k) for k in keys.tolist()}
    missing = env_keys - used
    if missing:
        problems.append(f"envelope face {sorted(missing)[0]} on no cell")
    once = {tuple(k) for k, c in zip(keys.tolist(), counts.tolist()) if c == 1}
    free = [f for f, s in zip(faces, env.tolist()) if tuple(s) in once]
    if free:
        want = abs(enclosed_volume(points, free))
        got = six.sum() / 6.0
        if abs(got - want) > 1e-9 * max(want, 1e-300) + 1e-15 * np.abs(points).max() ** 3 * len(T):
            problems.append(f"volume {got!r} against {want!r}")
    lo, hi = np.min(points, axis=0), np.max(points, axis=0)
    if ((pos < lo) | (pos > hi)).any():
        problems.append("a node outside the envelope's box")
    return problems


# --- CAD-style tessellations and near-degenerate skins -------------------------------
#
# Surfaces as CAD programs export them: vertices only on the edges of each
# face, caps as fans from one rim vertex, sides as long strips, coordinates
# in float64 or rounded to float32. Each builder returns (points, faces),
# faces outward.


def oriented(points, faces):
    """`faces` turned consistently across shared edges, each connected
    surface outward (positive enclosed volume). For builders that list
    triangles without caring for their turn."""
    faces = [list(f) for f in faces]
    edge_faces = {}
    for i, f in enumerate(faces):
        for k in range(3):
            edge_faces.setdefault(frozenset((f[k], f[(k + 1) % 3])), []).append(i)
    seen = [False] * len(faces)
    for start in range(len(faces)):
        if seen[start]:
            continue
        seen[start] = True
        component, stack = [start], [start]
        while stack:
            i = stack.pop()
            f = faces[i]
            for k in range(3):
                a, b = f[k], f[(k + 1) % 3]
                for j in edge_faces[frozenset((a, b))]:
                    if seen[j]:
                        continue
                    g = faces[j]
                    # A neighbour turned alike runs the shared edge the other way.
                    if any(g[m] == a and g[(m + 1) % 3] == b for m in range(3)):
                        g[1], g[2] = g[2], g[1]
                    seen[j] = True
                    component.append(j)
                    stack.append(j)
        if enclosed_volume(points, [faces[i] for i in component]) < 0:
            for i in component:
                faces[i][1], faces[i][2] = faces[i][2], faces[i][1]
    return [tuple(f) for f in faces]


def float32(points):
    return np.asarray(points, np.float32).astype(np.float64)


def revolved(profile, n, fan_caps=True, scale=(1.0, 1.0)):
    """The solid swept by the profile [(r, z), ...] (r > 0 at both ends, z
    rising) about the z axis in n steps: one ring of n points per profile
    point, strips of 2n long triangles between rings, each end closed by a
    fan from one rim vertex (`fan_caps`) or from a centre point. `scale`
    stretches x and y (an elliptic section)."""
    pts, faces = [], []
    for r, z in profile:
        for i in range(n):
            t = 2 * math.pi * i / n
            pts.append((scale[0] * r * math.cos(t), scale[1] * r * math.sin(t), z))
    rings = len(profile)
    for k in range(rings - 1):
        for i in range(n):
            a, b = k * n + i, k * n + (i + 1) % n
            faces += [(a, b, b + n), (a, b + n, a + n)]
    for ring in (0, rings - 1):
        base = ring * n
        if fan_caps:
            faces += [(base, base + i, base + i + 1) for i in range(1, n - 1)]
        else:
            c = len(pts)
            pts.append((0.0, 0.0, profile[ring][1]))
            faces += [(c, base + i, base + (i + 1) % n) for i in range(n)]
    P = np.array(pts, float)
    return P, oriented(P, faces)


def cylinder(n, height=1.0, radius=1.0, fan_caps=True):
    return revolved([(radius, 0.0), (radius, height)], n, fan_caps)


def _annulus_to_square(ring, corners):
    """Triangles between a closed polygon `ring` (point indices, counter-
    clockwise about the centre, its count a multiple of 4, its first point
    on the +x axis) and the four `corners` of a square about it (at 45, 135,
    225 and 315 degrees, counter-clockwise): each ring segment joins the
    corner of its quadrant, and each corner pair the ring point between them."""
    m = len(ring)
    q = m // 4
    faces = []
    for i in range(m):
        c = corners[((i * 4) // m) % 4]
        faces.append((c, ring[i], ring[(i + 1) % m]))
    for k in range(4):
        faces.append((corners[k - 1], ring[(k * q) % m], corners[k]))
    return faces


def holed_plate(m, side=4.0, thick=0.5, radius=0.5, counterbore=None):
    """A side x side x thick plate with a central hole of `radius` through it
    (m segments, a multiple of 4), tessellated with vertices only on its
    edges: each face of the square a fan to the hole's rim, the hole's wall
    one strip. With counterbore = (radius2, depth) the hole widens to radius2
    over its top `depth`: a second strip and a flat ring between them."""
    pts = []

    def ring(r, z):
        start = len(pts)
        for i in range(m):
            t = 2 * math.pi * i / m
            pts.append((r * math.cos(t), r * math.sin(t), z))
        return list(range(start, start + m))

    def square(z):
        start = len(pts)
        h = side / 2
        for x, y in ((h, h), (-h, h), (-h, -h), (h, -h)):
            pts.append((x, y, z))
        return list(range(start, start + 4))

    bottom_sq, top_sq = square(0.0), square(thick)
    faces = []
    for k in range(4):
        a, b = bottom_sq[k], bottom_sq[(k + 1) % 4]
        faces += [(a, b, top_sq[(k + 1) % 4]), (a, top_sq[(k + 1) % 4], top_sq[k])]

    def strip(lo, hi):
        return [f for i in range(m) for f in ((lo[i], lo[(i + 1) % m], hi[(i + 1) % m]),
                                              (lo[i], hi[(i + 1) % m], hi[i]))]

    # Ring points at angles 2 pi i / m; corner k at 45 + 90 k degrees, so
    # ring point k m / 4 (at 90 k degrees) lies between corners k - 1 and k.
    # _annulus_to_square takes the corner of segment i as corner (4 i // m):
    # segments 0 .. m/4 - 1 (0 to 90 degrees) go to the corner at 45 degrees.
    hole_lo = ring(radius, 0.0)
    faces += _annulus_to_square(hole_lo, bottom_sq)
    if counterbore is None:
        hole_hi = ring(radius, thick)
        faces += _annulus_to_square(hole_hi, top_sq)
        faces += strip(hole_lo, hole_hi)
    else:
        r2, depth = counterbore
        step_in, step_out, top = ring(radius, thick - depth), ring(r2, thick - depth), ring(r2, thick)
        faces += strip(hole_lo, step_in) + strip(step_in, step_out) + strip(step_out, top)
        faces += _annulus_to_square(top, top_sq)
    P = np.array(pts, float)
    return P, oriented(P, faces)


def _ear_clip(outline):
    """Triangles of a simple polygon (counter-clockwise, points (x, y)) by
    ear clipping, on its own points: long thin triangles across the polygon,
    as CAD programs export a flat face whose points all lie on its edges."""
    def turn(a, b, c):
        return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])

    left, tris = list(range(len(outline))), []
    while len(left) > 3:
        for k in range(len(left)):
            i, j, l = left[k - 1], left[k], left[(k + 1) % len(left)]
            a, b, c = outline[i], outline[j], outline[l]
            if turn(a, b, c) <= 0.0:
                continue
            if any(turn(a, b, outline[v]) >= 0.0 and turn(b, c, outline[v]) >= 0.0 and turn(c, a, outline[v]) >= 0.0
                   for v in left if v not in (i, j, l)):
                continue
            tris.append((i, j, l))
            del left[k]
            break
        else:
            raise ValueError("no ear: the outline is not simple")
    return tris + [tuple(left)]


def extruded(outline, height):
    """The prism of a simple polygon (counter-clockwise (x, y) points) over
    [0, height]: each side a rectangle of two triangles, each cap the
    polygon's ear clipping (see _ear_clip)."""
    n = len(outline)
    pts = [(x, y, 0.0) for x, y in outline] + [(x, y, height) for x, y in outline]
    tris = _ear_clip(outline)
    faces = [(c, b, a) for a, b, c in tris] + [(a + n, b + n, c + n) for a, b, c in tris]
    for i in range(n):
        j = (i + 1) % n
        faces += [(i, j, j + n), (i, j + n, i + n)]
    P = np.array(pts, float)
    return P, oriented(P, faces)


def gear_outline(teeth, root=1.0, tip=1.1):
    """A gear's outline: per tooth a point at the root, two at the tip and
    one at the root again, a quarter of the pitch apart."""
    pts = []
    for t in range(teeth):
        for s, r in enumerate((root, tip, tip, root)):
            a = 2 * math.pi * (t + s / 4) / teeth
            pts.append((r * math.cos(a), r * math.sin(a)))
    return pts


def comb_outline(teeth, width=0.1, length=2.0, back=0.2):
    """A comb's outline: a back `back` deep, `teeth` teeth `width` wide and
    `length` long, gaps as wide as the teeth (no point sees all of it)."""
    pts = [(0.0, 0.0), (2 * width * teeth - width, 0.0)]
    for t in range(teeth - 1, -1, -1):
        x = 2 * width * t
        pts += [(x + width, back + length), (x, back + length)]
        if t > 0:
            pts += [(x, back), (x - width, back)]
    return pts


def uneven_comb_outline(seed):
    """A comb whose teeth, gaps and lengths vary (seeded): long walls of
    unequal length side by side, as a machined part's profile has them.
    Returns the outline and a thickness to extrude it by."""
    rng = np.random.default_rng(seed)
    teeth = int(rng.integers(3, 30))
    # The edges of the teeth along x: tooth t spans edges 2t to 2t + 1.
    xs = np.concatenate([[0.0], np.cumsum(rng.uniform(0.05, 0.3, 2 * teeth - 1))])
    back, lengths = float(rng.uniform(0.05, 0.5)), rng.uniform(0.3, 3.0, teeth)
    pts = [(0.0, 0.0), (float(xs[-1]), 0.0)]
    for t in range(teeth - 1, -1, -1):
        x0, x1, top = float(xs[2 * t]), float(xs[2 * t + 1]), back + float(lengths[t])
        pts += [(x1, top), (x0, top)]
        if t > 0:
            pts += [(x0, back), (float(xs[2 * t - 1]), back)]
    return pts, float(rng.uniform(0.02, 0.5))


def drawn_comb(seed):
    """A comb whose teeth, gaps, lengths and thickness are drawn otherwise
    than `uneven_comb_outline`'s for the same seed (two spare widths drawn,
    the thickness from a seed of its own). Returns the outline and the
    thickness."""
    rng = np.random.default_rng(seed)
    teeth = int(rng.integers(3, 30))
    xs = np.concatenate([[0.0], np.cumsum(rng.uniform(0.05, 0.3, 2 * teeth + 1))])
    back, lengths = float(rng.uniform(0.05, 0.5)), rng.uniform(0.3, 3.0, teeth)
    pts = [(0.0, 0.0), (float(xs[2 * teeth - 1]), 0.0)]
    for t in range(teeth - 1, -1, -1):
        x0, x1, top = float(xs[2 * t]), float(xs[2 * t + 1]), back + float(lengths[t])
        pts += [(x1, top), (x0, top)]
        if t > 0:
            pts += [(x0, back), (float(xs[2 * t - 1]), back)]
    return pts, float(np.random.default_rng(seed + 1000).uniform(0.02, 0.5))


def star_outline(points, outer=1.0, inner=0.5):
    return [((outer if i % 2 == 0 else inner) * math.cos(math.pi * i / points),
             (outer if i % 2 == 0 else inner) * math.sin(math.pi * i / points)) for i in range(2 * points)]


def jittered_skin(dims, cuts, jitter, seed):
    """A box skin whose nodes move by up to `jitter` of a square's side along
    each axis (the side along that axis), across the faces too."""
    P, F = box_skin(dims, cuts)
    step = np.array([d / c for d, c in zip(dims, cuts)])
    return P + jitter * step * np.random.default_rng(seed).uniform(-1.0, 1.0, P.shape), F


def two_cubes(ratio, gap=0.5):
    """A unit cube and a cube of side `ratio` beside it (or, for ratio > 1,
    the large one beside the unit cube), each a 2 x 2 skin a face."""
    P, F = box_skin((1.0, 1.0, 1.0), (2, 2, 2))
    Q, G = box_skin((ratio,) * 3, (2, 2, 2))
    Q = Q + np.array([1.0 + gap * max(ratio, 1.0), 0.0, 0.0])
    return np.vstack([P, Q]), F + [(a + len(P), b + len(P), c + len(P)) for a, b, c in G]


def rounded_box(half, radius, k):
    """The box [-half, half] grown by a ball of `radius` (every edge filleted,
    every corner rounded), as CAD programs export it: each flat face two
    triangles, each fillet one strip of k long triangle pairs along its edge,
    each corner an octant of k segments a side (the octahedron's subdivision,
    its points pushed onto the ball)."""
    index, pts, faces, octants = {}, [], [], {}

    def node(p):
        if p not in index:
            index[p] = len(pts)
            pts.append(p)
        return index[p]

    for signs in [(sx, sy, sz) for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)]:
        centre, turn = np.multiply(signs, half), np.array(signs, float)
        ids = {}
        for i in range(k + 1):
            for j in range(k + 1 - i):
                d = np.array([i, j, k - i - j], float)
                ids[(i, j, k - i - j)] = node(tuple(centre + radius * turn * (d / np.linalg.norm(d))))
        for i in range(k):
            for j in range(k - i):
                l = k - i - j
                faces.append((ids[(i, j, l)], ids[(i + 1, j, l - 1)], ids[(i, j + 1, l - 1)]))
                if l >= 2:
                    faces.append((ids[(i + 1, j, l - 1)], ids[(i + 1, j + 1, l - 2)], ids[(i, j + 1, l - 1)]))
        octants[signs] = ids

    def corner(axis, along, s1, s2):
        signs = [0, 0, 0]
        others = [a for a in range(3) if a != axis]
        signs[axis], signs[others[0]], signs[others[1]] = along, s1, s2
        return octants[tuple(signs)], others

    for axis in range(3):
        for s1 in (-1, 1):
            for s2 in (-1, 1):
                (lo, others), (hi, _) = corner(axis, -1, s1, s2), corner(axis, 1, s1, s2)
                arc = []
                for t in range(k + 1):
                    c = [0, 0, 0]
                    c[others[0]], c[others[1]] = t, k - t
                    arc.append(tuple(c))
                for a, b in zip(arc, arc[1:]):
                    faces += [(lo[a], lo[b], hi[b]), (lo[a], hi[b], hi[a])]
        for along in (-1, 1):
            tip = [0, 0, 0]
            tip[axis] = k
            quad = [corner(axis, along, s1, s2)[0][tuple(tip)] for s1, s2 in ((-1, -1), (1, -1), (1, 1), (-1, 1))]
            faces += [(quad[0], quad[1], quad[2]), (quad[0], quad[2], quad[3])]
    P = np.array(pts, float)
    return P, oriented(P, faces)


def uv_sphere(meridians, parallels, stretch=(1.0, 1.0, 1.0)):
    """The unit sphere by longitude and latitude, `stretch`ed along the axes:
    `parallels` - 1 rings of `meridians` points, quads split into two
    triangles, each pole a fan of thin triangles."""
    pts = [(0.0, 0.0, -1.0)]
    for j in range(1, parallels):
        phi = -math.pi / 2 + math.pi * j / parallels
        pts += [(math.cos(phi) * math.cos(t), math.cos(phi) * math.sin(t), math.sin(phi))
                for t in (2 * math.pi * i / meridians for i in range(meridians))]
    pts.append((0.0, 0.0, 1.0))

    def at(j, i):
        return 1 + (j - 1) * meridians + i % meridians

    faces = [(0, at(1, i + 1), at(1, i)) for i in range(meridians)]
    faces += [(len(pts) - 1, at(parallels - 1, i), at(parallels - 1, i + 1)) for i in range(meridians)]
    for j in range(1, parallels - 1):
        for i in range(meridians):
            faces += [(at(j, i), at(j, i + 1), at(j + 1, i + 1)), (at(j, i), at(j + 1, i + 1), at(j + 1, i))]
    P = np.array(pts, float) * np.array(stretch, float)
    return P, oriented(P, faces)


def tube(n, inner, outer, height, twist=0.0, slant=0.0):
    """A tube (a hollow cylinder, n segments) from radius `inner` to `outer`
    over [0, height]: each wall one strip of long triangles, each end one
    ring strip between the two circles. The top end turned by `twist`
    radians; with `slant`, the bottom cut along z = -slant y and the top
    along z = height + slant x (the walls' quads then no longer planar)."""
    def at(r, i, top):
        a = 2 * math.pi * i / n + (twist if top else 0.0)
        x, y = r * math.cos(a), r * math.sin(a)
        return x, y, height + slant * x if top else (-slant * y if slant else 0.0)

    pts = [at(r, i, top) for top in (False, True) for r in (inner, outer) for i in range(n)]

    def strip(a, b):
        return [f for i in range(n)
                for f in ((a + i, a + (i + 1) % n, b + (i + 1) % n), (a + i, b + (i + 1) % n, b + i))]

    faces = strip(0, 2 * n) + strip(n, 3 * n) + strip(0, n) + strip(2 * n, 3 * n)
    P = np.array(pts, float)
    return P, oriented(P, faces)


def bossed_plate(m, side, thick, radius, height):
    """A side x side x thick plate with a cylindrical boss (m segments, a
    multiple of 4) of `radius` standing `height` on its middle, with vertices
    only on edges: the plate's top a fan from its corners to the boss's foot,
    the boss's wall one strip, its top a fan from one rim vertex."""
    h = side / 2
    pts = [(x, y, z) for z in (0.0, thick) for x, y in ((h, h), (-h, h), (-h, -h), (h, -h))]
    foot = list(range(8, 8 + m))
    top = list(range(8 + m, 8 + 2 * m))
    pts += [(radius * math.cos(2 * math.pi * i / m), radius * math.sin(2 * math.pi * i / m), z)
            for z in (thick, thick + height) for i in range(m)]
    faces = [(0, 1, 2), (0, 2, 3)]
    for a in range(4):
        b = (a + 1) % 4
        faces += [(a, b, b + 4), (a, b + 4, a + 4)]
    faces += _annulus_to_square(foot, [4, 5, 6, 7])
    for i in range(m):
        j = (i + 1) % m
        faces += [(foot[i], foot[j], top[j]), (foot[i], top[j], top[i])]
    faces += [(top[0], top[i], top[i + 1]) for i in range(1, m - 1)]
    P = np.array(pts, float)
    return P, oriented(P, faces)


# CAD parts of the shapes most exported, none tuned for: (name, builder) with
# the builders above. Each is also run in float32 and in other units.
FEATURE_SOLIDS = {
    "rounded-box-1x1x1-r0.2-4": lambda: rounded_box((1.0, 1.0, 1.0), 0.2, 4),
    "rounded-box-5x5x5-r0.5-8": lambda: rounded_box((5.0, 5.0, 5.0), 0.5, 8),
    "rounded-box-50x5x0.5-r0.5-6": lambda: rounded_box((50.0, 5.0, 0.5), 0.5, 6),
    "rounded-box-10x10x0.05-r0.02-4": lambda: rounded_box((10.0, 10.0, 0.05), 0.02, 4),
    "rounded-box-1x1x1-r0.01-8": lambda: rounded_box((1.0, 1.0, 1.0), 0.01, 8),
    "rounded-box-20x1x1-r0.1-12": lambda: rounded_box((20.0, 1.0, 1.0), 0.1, 12),
    "rounded-box-0.1x0.1x0.1-r1-6": lambda: rounded_box((0.1, 0.1, 0.1), 1.0, 6),
    "rounded-box-100x1x1-r0.3-3": lambda: rounded_box((100.0, 1.0, 1.0), 0.3, 3),
    "uv-sphere-32-16": lambda: uv_sphere(32, 16),
    "uv-sphere-128-64": lambda: uv_sphere(128, 64),
    "uv-sphere-256-8": lambda: uv_sphere(256, 8),
    "uv-sphere-64-32-long": lambda: uv_sphere(64, 32, (10.0, 1.0, 1.0)),
    "uv-sphere-64-32-flat": lambda: uv_sphere(64, 32, (1.0, 1.0, 0.01)),
    "uv-sphere-200-100": lambda: uv_sphere(200, 100),
    "tube-32-0.9-1": lambda: tube(32, 0.9, 1.0, 1.0),
    "tube-128-0.99-10": lambda: tube(128, 0.99, 1.0, 10.0),
    "tube-64-0.5-0.01": lambda: tube(64, 0.5, 1.0, 0.01),
    "tube-256-0.95-50": lambda: tube(256, 0.95, 1.0, 50.0),
    "tube-16-0.1-1": lambda: tube(16, 0.1, 1.0, 1.0),
    "tube-512-0.999-1": lambda: tube(512, 0.999, 1.0, 1.0),
    "bossed-plate-32": lambda: bossed_plate(32, 4.0, 0.5, 0.5, 1.0),
    "bossed-plate-128": lambda: bossed_plate(128, 4.0, 0.5, 0.5, 1.0),
    "bossed-plate-64-thin": lambda: bossed_plate(64, 10.0, 0.1, 1.0, 5.0),
    "bossed-plate-96-low": lambda: bossed_plate(96, 4.0, 2.0, 1.5, 0.05),
    "bossed-plate-200-wide": lambda: bossed_plate(200, 3.0, 0.3, 1.4, 3.0),
}


def feature_cases(units=(1.0,)):
    """(name, builder) for FEATURE_SOLIDS in float64 and float32, in each of
    `units` (a scale of the coordinates; 1 leaves the name as it is)."""
    cases = []
    for name, build in FEATURE_SOLIDS.items():
        for unit in units:
            for coords, cast in (("f64", lambda P: P), ("f32", float32)):
                tag = f"{name}{'' if unit == 1.0 else f'-x{unit:g}'}-{coords}"
                cases.append((tag, lambda b=build, u=unit, c=cast: (lambda P, F: (c(P * u), F))(*b())))
    return cases


def drawn_part(seed):
    """(name, builder, size) of a CAD part drawn for `seed` (by seed % 4 a
    filleted box, a sphere by longitude and latitude stretched along its
    axes, a tube or a plate with a boss, each at random proportions), in
    metres, millimetres or kilometres, float64 or float32, at a random size
    or none (a size fills the part with at most some 60 cells along its
    bounding box's diagonal). Every one is closed, embedded and consistently
    oriented."""
    rng = np.random.default_rng(10_000 + seed)  # apart from drawn_case's draws
    kind = ("rounded-box", "uv-sphere", "tube", "bossed-plate")[seed % 4]
    if kind == "rounded-box":
        half = tuple(float(10 ** rng.uniform(-2, 2)) for _ in range(3))
        if rng.integers(2):
            radius = float(10 ** rng.uniform(-2.5, 0.5)) * min(half)
        else:
            radius = float(10 ** rng.uniform(-2, 1))
        k = int(rng.integers(1, 13))
        build, what, extent = (lambda: rounded_box(half, radius, k)), f"{k}", 2 * min(h + radius for h in half)
    elif kind == "uv-sphere":
        meridians, parallels = int(rng.integers(3, 257)), int(rng.integers(2, 129))
        stretch = tuple(float(10 ** rng.uniform(-2, 1)) if rng.integers(2) else 1.0 for _ in range(3))
        build, what = (lambda: uv_sphere(meridians, parallels, stretch)), f"{meridians}-{parallels}"
        extent = 2 * min(stretch)
    elif kind == "tube":
        n, inner = int(rng.integers(3, 513)), float(1 - 10 ** rng.uniform(-3.5, -0.05))
        height = float(10 ** rng.uniform(-2, 2))
        build, what, extent = (lambda: tube(n, inner, 1.0, height)), f"{n}", min(1.0 - inner, height)
    else:
        m, side = 4 * int(rng.integers(3, 65)), float(rng.uniform(1, 10))
        thick, radius = float(10 ** rng.uniform(-2, 0.5)), float(rng.uniform(0.05, 0.49) * side)
        height = float(10 ** rng.uniform(-2, 1))
        build, what, extent = (lambda: bossed_plate(m, side, thick, radius, height)), f"{m}", min(thick, side)
    unit = (1e-3, 1.0, 1e3)[int(rng.integers(3))]
    cast = float32 if rng.integers(2) else (lambda P: P)
    size = float(extent * 10 ** rng.uniform(-0.3, 1.0)) * unit if rng.integers(2) else None

    def made():
        P, F = build()
        return cast(P * unit), F

    if size is not None:
        size = max(size, float(np.linalg.norm(np.ptp(made()[0], axis=0))) / 60)
    return f"part-{seed}-{kind}-{what}-{'f32' if cast is float32 else 'f64'}", made, size


# Solids of revolution drawn by a seeded random search (profiles of up to six
# rings with waists and lips, elliptic sections, caps fanned from a rim node
# or from their centre, in millimetres as metres): (profile, segments, fan
# caps, the section's y scale, the unit's scale).
DRAWN_REVOLVED = {
    # A lip 0.027 high and 0.75 deep under a waist: points on the diagonals
    # of side quads folded only by rounding had a sliver for their inside.
    "lip-127": ([(1.8130983227964512, 0.0), (1.0647036868960953, 0.02697432442138028),
                 (0.2725430903919614, 2.6034623664168737), (2.958651369808682, 5.3377683803097105)],
                127, False, 0.8674745161759123, 1e-3),
    # Two waists and fanned caps: the last flips of recovery took minutes.
    "waists-66-fan": ([(2.2720255098793514, 0.0), (0.45244918338643414, 1.7663800956330424),
                       (2.561419605895507, 4.466199947177776), (1.0947748010064688, 7.171241267592457),
                       (2.001505702227577, 7.83306698571492)], 66, True, 0.48596747071406887, 1e-3),
    # A waist 0.14 across between two cones: splits near it run away.
    "waist-173": ([(2.2229208827479634, 0.0), (1.8302014239217346, 2.3318505999290053),
                   (1.906370232213761, 3.7320835284719203), (0.14018681055058627, 4.309881323162384),
                   (1.5196453146434483, 4.8226323622731), (1.6919222160654792, 7.372664146827741)],
                  173, False, 0.6768813703181527, 1e-3),
    # A waist of radius 0.19, strips of 101 segments, caps fanned from a rim node.
    "waist-101-fan": ([(2.3074130609508305, 0.0), (1.1476846359457942, 0.13592542903452492),
                       (0.1907794551337677, 2.744672127682159), (1.279768786580518, 4.287564068007861),
                       (2.9463626713334303, 4.6983170307671145)], 101, True, 0.7805227230631161, 1e-3),
    # A waist of radius 0.11 over a cone, strips of 172 segments, in metres as
    # millimetres: flips within the pipes of its missing edges stall.
    "waist-172": ([(0.9143873983583061, 0.0), (2.0145760250741294, 2.3462877686034704),
                   (0.11308684390287845, 2.9524945647317313), (0.2601266042575461, 3.778851859669685),
                   (1.4885849976882601, 4.504067496560376), (1.2035918725485701, 7.428931070124868)],
                  172, False, 0.6494685936733704, 1e3),
    # A waist of radius 0.15 over a flat cone (0.36 high, 1.6 wide), strips of
    # 167 segments (drawn_case(444)): planar strip quads bent a hair by
    # rounding, under whose other diagonal no flip makes their own.
    "waist-167": ([(1.7136232924039043, 0.0), (0.14607270704878036, 0.35924037025673305),
                   (1.2147225708132128, 2.479963917204309), (1.0267998488897971, 4.994491484699451),
                   (2.3938437951820073, 6.39494777116039)], 167, False, 0.42825256631626546, 1.0),
    # A waist of radius 0.1 under a flat cone, strips of 188 segments, both caps
    # fanned from a rim node: still refused (the fans' edges on its flat caps
    # and the strips' edges stay missing).
    "waist-188-fan": ([(1.6853111626356738, 0.0), (0.9173619635620707, 1.9158663536024965),
                       (2.2745412560260068, 3.7761151530837864), (0.7144517430272398, 6.668648205409786),
                       (0.1009916373826602, 8.854418980264306), (2.362541310945131, 9.459271521886652)],
                      188, True, 0.5216260956994165, 1.0),
}


def drawn_revolved(name):
    profile, n, fan, squeeze, unit = DRAWN_REVOLVED[name]
    P, F = revolved(profile, n, fan, (1.0, squeeze))
    return P * unit, F


def cad_cases(scale=1):
    """(name, builder, size, outcome) for the CAD-style and near-degenerate
    corpus: outcome "sound" (must be meshed soundly) or "refused" (must be
    refused with a true "volume:" message). `scale` 1 is the suite's share;
    larger values add seeds and sizes (the full corpus)."""
    cases = []
    for coords in ("f64", "f32"):
        cast = float32 if coords == "f32" else (lambda P: P)

        # The cast is bound when the case is made: looked up when it runs, it
        # would be the last loop's (float32) for every case.
        def add(name, build, size, outcome="sound", coords=coords, cast=cast):
            cases.append((f"{name}-{coords}", lambda b=build, c=cast: (lambda P, F: (c(P), F))(*b()), size, outcome))

        ns = (16, 64, 128) if scale == 1 else (16, 24, 32, 48, 64, 96, 128, 256)
        heights = (1.0, 10.0) if scale == 1 else (1.0, 3.0, 10.0, 50.0)
        for n in ns:
            for height in heights:
                for fan in (True, False):
                    add(f"cylinder-{n}-{height}-{'fan' if fan else 'centre'}",
                        lambda n=n, h=height, f=fan: cylinder(n, h, fan_caps=f), None)
        profiles = {
            "vase": [(1.0, 0.0), (1.3, 0.4), (0.6, 1.2), (0.8, 2.0)],
            "spool": [(1.0, 0.0), (1.0, 0.2), (0.4, 0.25), (0.4, 1.75), (1.0, 1.8), (1.0, 2.0)],
            "cone": [(2.0, 0.0), (0.05, 3.0)],
            "disc": [(5.0, 0.0), (5.0, 0.1)],
        }
        for pname, prof in profiles.items():
            for n in ((32, 96) if scale == 1 else (16, 32, 64, 96, 160)):
                add(f"revolved-{pname}-{n}", lambda p=prof, n=n: revolved(p, n), None)
        for m in ((16, 64, 128) if scale == 1 else (16, 32, 64, 96, 128, 192)):
            for size in ((None, 0.5) if scale == 1 else (None, 0.25, 0.5, 1.2)):
                add(f"plate-hole-{m}-{size}", lambda m=m: holed_plate(m), size)
                add(f"counterbore-{m}-{size}", lambda m=m: holed_plate(m, counterbore=(1.0, 0.2)), size)
        if scale == 1:
            add("counterbore-64-1.2", lambda: holed_plate(64, counterbore=(1.0, 0.2)), 1.2)
        # Extruded profiles, each cap its outline's ear clipping: slivers
        # across the whole face, as CAD programs export flat faces.
        extrusions = {
            "gear-30": lambda: extruded(gear_outline(30), 0.3),
            "star-16": lambda: extruded(star_outline(16, 1.0, 0.8), 0.2),
            "comb-10": lambda: extruded(comb_outline(10), 0.1),
            "comb-20": lambda: extruded(comb_outline(20), 0.1),
            "uneven-comb-1": lambda: extruded(*uneven_comb_outline(1)),
            "uneven-comb-3": lambda: extruded(*uneven_comb_outline(3)),
            # Seed 0: a refill closed over an envelope node; seed 5: a tooth
            # so thin that only splits of every edge conform its walls.
            "uneven-comb-0": lambda: extruded(*uneven_comb_outline(0)),
            "uneven-comb-5": lambda: extruded(*uneven_comb_outline(5)),
            # Walls 2.6 long and 0.06 tall: filled once the planes' first
            # flips are made without cones.
            "drawn-comb-5": lambda: extruded(*drawn_comb(5)),
        }
        if scale > 1:
            extrusions.update({
                "gear-60": lambda: extruded(gear_outline(60), 0.3),
                "gear-120": lambda: extruded(gear_outline(120), 0.3),
                "star-32": lambda: extruded(star_outline(32, 1.0, 0.8), 0.2),
                "star-64-thin": lambda: extruded(star_outline(64, 1.0, 0.95), 0.05),
                "comb-5": lambda: extruded(comb_outline(5), 0.1),
                "comb-33": lambda: extruded(comb_outline(33), 0.1),
                "comb-50-fine": lambda: extruded(comb_outline(50, 0.02, 1.0, 0.05), 0.02),
            })
            for seed in (2, 4, 6, 9, 10):
                extrusions[f"uneven-comb-{seed}"] = lambda seed=seed: extruded(*uneven_comb_outline(seed))
        for ename, build in extrusions.items():
            add(f"extruded-{ename}", build, None)
    # Jittered long boxes and thin plates, every node moved by up to a share
    # of its square along each axis.
    shapes = [((100.0, 1.0, 1.0), (4, 4, 4)), ((1.0, 1e-3, 1.0), (4, 4, 4)), ((1.0, 1e-6, 1.0), (4, 4, 4)),
              ((10.0, 1.0, 1.0), (4, 4, 4)), ((1.0, 1e-3, 1.0), (8, 8, 8)), ((1.0, 1e-2, 1.0), (8, 1, 8)),
              ((1e4, 1.0, 1.0), (8, 2, 2))]
    jitters = (1e-7, 1e-4, 1e-2)
    seeds = range(2) if scale == 1 else range(12)
    for dims, cuts in shapes:
        for jitter in jitters:
            for seed in seeds:
                cases.append((f"jittered-{dims}-{cuts}-{jitter}-{seed}",
                              lambda d=dims, c=cuts, j=jitter, s=seed: jittered_skin(d, c, j, s), None, "sound"))
    for ratio in (1e-1, 1e-3, 1e-6, 1e3, 1e6):
        cases.append((f"two-cubes-{ratio}", lambda r=ratio: two_cubes(r), None, "sound"))
    # The reported envelopes by name.
    cases += [
        ("long-box-jittered-1pct", lambda: jittered_skin((100.0, 1.0, 1.0), (4, 4, 4), 0.01, 0), None, "sound"),
        ("plate-1e-3-moved-1e-5", lambda: jittered_skin((1.0, 1e-3, 1.0), (8, 8, 8), 1e-5, 0), None, "sound"),
        ("thin-box-1e-7-6x6", lambda: box_skin((1.0, 1.0, 1e-7), (6, 6, 6)), None, "sound"),
        ("thin-box-1e-7-6x6x1", lambda: box_skin((1.0, 1.0, 1e-7), (6, 6, 1)), None, "sound"),
        ("cube-beside-1e-3-cube", lambda: two_cubes(1e-3), None, "sound"),
        ("cube-beside-1000-cube", lambda: two_cubes(1e3), None, "sound"),
        ("cube-scaled-1e103", lambda: (lambda P, F: (P * 1e103, F))(*box_skin((1.0,) * 3, (2, 2, 2))), None,
         "refused"),
        ("cube-scaled-1e-108", lambda: (lambda P, F: (P * 1e-108, F))(*box_skin((1.0,) * 3, (2, 2, 2))), None,
         "refused"),
    ]
    cases.append(("drawn-revolved-lip-127", lambda: drawn_revolved("lip-127"), None, "sound"))
    if scale > 1:
        cases.append(("drawn-revolved-waists-66-fan", lambda: drawn_revolved("waists-66-fan"), None, "sound"))
    # Caps fanned from one rim node with many segments (edges at tiny angles
    # at the hub): one in the suite's share, 512 segments in the full corpus.
    cases.append(("cylinder-256-2.0-fan", lambda: cylinder(256, 2.0), None, "sound"))
    if scale > 1:
        for height in (1.0, 10.0):
            for coords, cast in (("f64", lambda P: P), ("f32", float32)):
                cases.append((f"cylinder-512-{height}-fan-{coords}",
                              lambda h=height, c=cast: (lambda P, F: (c(P), F))(*cylinder(512, h)), None, "sound"))
    return cases + stl_cases()


# --- surfaces written by a CAD-capable mesher as STL --------------------------------------
STL_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "stl")


def read_stl(path):
    """Nodes and faces of an STL file, ASCII or binary (float32), with
    corners at the same coordinates taken as one node, as a user would load
    one."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"solid") and b"facet" in data[:512]:
        corners = [[float(t) for t in line.split()[1:4]]
                   for line in data.decode("ascii").splitlines() if line.strip().startswith("vertex")]
        corners = np.array(corners, dtype=np.float64)
    else:
        (n,) = struct.unpack_from("<I", data, 80)
        record = np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")])
        corners = np.frombuffer(data, dtype=record, count=n, offset=84)["corners"].reshape(-1, 3).astype(np.float64)
    points, index = np.unique(corners, axis=0, return_inverse=True)
    return points, [tuple(int(v) for v in f) for f in index.reshape(-1, 3)]


def stl_cases():
    """(name, builder, size, outcome) for the STL fixtures: each at the default
    size and at a size that fills it with thousands of cells."""
    sizes = {"bracket": 2.0, "counterbored_block": 2.5, "shaft": 1.5}
    return [(f"stl-{stem}-{size}", lambda s=stem: read_stl(os.path.join(STL_DIR, s + ".stl")), size, "sound")
            for stem, fine in sizes.items() for size in (None, fine)]


# --- envelopes drawn at random, beyond the corpus --------------------------------------
DRAWN_KINDS = ("revolved", "plate", "star", "box")


def drawn_case(seed):
    """(name, builder, size) of the envelope drawn for `seed`: by seed % 4 a
    solid of revolution (two to six rings, waists and lips, circular or
    elliptic sections, caps fanned from a rim node or from a centre), a
    holed or counterbored plate at a random size, an extruded star, or a
    jittered box of any proportions; in metres, millimetres or kilometres,
    float64 or float32. Every one is closed, embedded and consistently
    oriented, so a refusal is a fault of the mesher."""
    rng = np.random.default_rng(seed)
    kind = DRAWN_KINDS[seed % 4]
    size = None
    if kind == "revolved":
        rings = int(rng.integers(2, 7))
        z = np.concatenate([[0.0], np.cumsum(rng.uniform(0.02, 3.0, rings - 1))])
        profile = [(float(r), float(h)) for r, h in zip(rng.uniform(0.1, 3.0, rings), z)]
        n, fan = int(rng.integers(12, 201)), bool(rng.integers(2))
        squeeze = float(rng.uniform(0.3, 1.0)) if rng.integers(2) else 1.0
        build = lambda: revolved(profile, n, fan, (1.0, squeeze))
        what = f"{rings}-rings-{n}{'-fan' if fan else ''}"
    elif kind == "plate":
        m, side = 4 * int(rng.integers(4, 49)), float(rng.uniform(2.0, 8.0))
        thick, radius = float(rng.uniform(0.05, 2.0)), float(rng.uniform(0.1, 0.4 * side))
        bore = None
        if rng.integers(2):
            bore = (float(rng.uniform(1.1 * radius, 0.45 * side)), float(rng.uniform(0.1, 0.9) * thick))
        size = float(rng.uniform(0.25, 1.5)) if rng.integers(2) else None
        build = lambda: holed_plate(m, side, thick, radius, bore)
        what = f"{'counterbore' if bore else 'hole'}-{m}"
    elif kind == "star":
        points, inner, height = int(rng.integers(5, 65)), float(rng.uniform(0.3, 0.95)), float(rng.uniform(0.02, 1.0))
        build = lambda: extruded(star_outline(points, 1.0, inner), height)
        what = f"{points}"
    else:
        dims = tuple(float(10.0 ** rng.uniform(-6.0, 4.0)) if rng.integers(2) else 1.0 for _ in range(3))
        cuts = tuple(int(c) for c in rng.integers(1, 9, 3))
        jitter = float(10.0 ** rng.uniform(-7.0, -2.0))
        build = lambda: jittered_skin(dims, cuts, jitter, seed)
        what = "x".join(map(str, cuts))
    unit = (1e-3, 1.0, 1e3)[int(rng.integers(3))]
    cast = float32 if rng.integers(2) else (lambda P: P)
    if size is not None:
        size *= unit
    name = f"drawn-{seed}-{kind}-{what}-{'f32' if cast is float32 else 'f64'}"
    return name, (lambda: (lambda P, F: (cast(P * unit), F))(*build())), size


def drawn_cases(count, first=0):
    """drawn_case for `count` seeds from `first`, as (name, builder, size, outcome)."""
    return [(*drawn_case(seed), "sound") for seed in range(first, first + count)]
