"""Closed triangulated envelopes for the volume mesher's tests and benchmarks:
plain numpy (points (n, 3) and faces as index triples), made from a seed, so
that a failing case is rebuilt from its name alone.

`fuzz_cases()` lists the seeded corpus: perturbed spheres, tori, jittered box
skins, thin slabs, near-duplicate points, nested shells, and broken or
self-crossing skins (which must be refused)."""
import math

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
