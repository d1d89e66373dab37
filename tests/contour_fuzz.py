"""Seeded contours for triangulate_surface's fuzz test: valid ones with
near-collinear and near-duplicate points, close holes and 3-D loops at random
orientations, and broken ones of every kind the mesher refuses.

`case(seed)` gives (loops, dim, element_type, size, expected): `expected` is
None for a valid contour, else a regular expression for the refusal.

Run as a script it meshes every case and prints one line per case (the cells
with their node ids and every node's coordinates, or the error): the test runs
it pinned to one CPU and on all of them and compares the two outputs.
"""
import math
import random
import sys

N_CASES = 320

POINT = r"\(-?[0-9.]+(, -?[0-9.]+){1,2}\)"


def _star(rng, n, r_lo=0.4, r_hi=1.0, cx=0.0, cy=0.0, scale=1.0, even=False):
    """A polygon star-shaped about its centre (so simple), counter-clockwise;
    `even`: its angles nearly evenly spaced (its sides then keep off the centre)."""
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    gaps = [b - a for a, b in zip(angles, angles[1:] + [angles[0] + 2 * math.pi])]
    if even or max(gaps) >= math.pi * 0.9:  # keep the centre inside
        angles = [2 * math.pi * (i + rng.random() * 0.5) / n for i in range(n)]
    radii = [scale * rng.uniform(r_lo, r_hi) for _ in angles]
    return [(cx + r * math.cos(t), cy + r * math.sin(t)) for r, t in zip(radii, angles)]


def _near_collinear(rng):
    """A star with points inserted on (or a hair off) its edges, and pairs of
    points a hair apart."""
    pts = _star(rng, rng.randint(4, 9), even=True)
    out = []
    for i, a in enumerate(pts):
        b = pts[(i + 1) % len(pts)]
        out.append(a)
        # Points along the edge in order, each on it or a hair off it (far less
        # than their spacing): the polygon stays simple.
        ts = sorted({rng.choice([0.5, rng.random(), 1e-9, 1 - 1e-9]) for _ in range(rng.randint(0, 3))})
        for t in ts:
            off = rng.choice([0.0, 1e-16, -1e-16, 1e-14, -1e-14, 1e-11, -1e-11, 1e-12, -1e-12])
            nx, ny = a[1] - b[1], b[0] - a[0]  # left normal (into the star), of the edge's length
            out.append((a[0] + t * (b[0] - a[0]) + off * nx, a[1] + t * (b[1] - a[1]) + off * ny))
    return out


def _near_duplicate(rng):
    pts = _star(rng, rng.randint(5, 10), even=True)
    out = []
    for i, a in enumerate(pts):
        b = pts[(i + 1) % len(pts)]
        out.append(a)
        if rng.random() < 0.5:
            f = rng.choice([1e-15, 1e-13, 1e-10, 1e-7])
            nx, ny = a[1] - b[1], b[0] - a[0]
            bend = rng.choice([0.0, 1e-3, -1e-3]) * f
            q = (a[0] + f * (b[0] - a[0]) + bend * nx, a[1] + f * (b[1] - a[1]) + bend * ny)
            if q != a:
                out.append(q)
    return out


def _issue_quadrilateral(rng):
    """A counter-clockwise quadrilateral with a reflex corner a hair from its
    neighbour (the smallest case once cut along a diagonal outside it)."""
    a = (rng.uniform(0.5, 0.8), rng.uniform(0.3, 0.5))
    d = rng.choice([1e-11, 1e-12, 1e-13, 1e-14])
    b = (a[0] - d, a[1] + d * rng.uniform(0.5, 1.5))
    quad = [a, b, (rng.uniform(0.2, 0.4), rng.uniform(0.7, 0.9)), (rng.uniform(0.6, 0.7), rng.uniform(-0.2, 0.0))]
    twice_area = sum(p[0] * r[1] - r[0] * p[1] for p, r in zip(quad, quad[1:] + quad[:1]))
    return quad if twice_area > 0 else quad[::-1]


def _square(x0, y0, x1, y1, clockwise=False):
    pts = [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    return [pts[0]] + pts[:0:-1] if clockwise else pts


def _close_holes(rng):
    g = rng.choice([1e-9, 1e-10, 1e-12, 1e-6])
    loops = [_square(0.0, 0.0, 1.0, 1.0)]
    loops.append(_square(0.2, 0.2, 0.5, 0.6, True))
    loops.append(_square(0.5 + g, 0.2 + rng.random() * 0.1, 0.8, 0.6, True))
    loops.append(_square(g, 0.7, 0.3, 0.9, True))  # a hair from the outer loop
    return loops


def _transform3d(rng, loops):
    """Loops of the plane placed on a random plane in 3-D, far or near."""
    u = [rng.gauss(0, 1) for _ in range(3)]
    n = math.sqrt(sum(x * x for x in u))
    u = [x / n for x in u]
    w = [rng.gauss(0, 1) for _ in range(3)]
    d = sum(a * b for a, b in zip(u, w))
    v = [b - d * a for a, b in zip(u, w)]
    n = math.sqrt(sum(x * x for x in v))
    v = [x / n for x in v]
    o = [rng.choice([0.0, 10.0, -1e3]) * rng.random() for _ in range(3)]
    return [[tuple(o[k] + x * u[k] + y * v[k] for k in range(3)) for x, y in loop] for loop in loops]


def _moved(rng, loops):
    """Turned, scaled and moved in the plane, or left as they are."""
    if rng.random() < 0.5:
        return loops
    t = rng.uniform(0, 2 * math.pi)
    s = rng.choice([1.0, 1e-3, 1e3])
    ox, oy = rng.choice([0.0, 5.0, -1e4]), rng.choice([0.0, 3.0])
    c, sn = math.cos(t) * s, math.sin(t) * s
    return [[(ox + c * x - sn * y, oy + sn * x + c * y) for x, y in loop] for loop in loops]


def _valid(rng, kind):
    # The near-degenerate shapes stay where they were made: turning or moving
    # them would round their hair-wide features away.
    if kind == "near_collinear":
        return [_near_collinear(rng)]
    if kind == "near_duplicate":
        return [_near_duplicate(rng)]
    if kind == "issue_quadrilateral":
        return [_issue_quadrilateral(rng)]
    if kind == "close_holes":
        return _close_holes(rng)
    if kind == "star_with_holes":
        loops = [_star(rng, rng.randint(6, 14), 0.8, 1.0, even=True)]  # its sides at least 0.56 from the centre
        hole = _star(rng, rng.randint(5, 8), 0.5, 1.0, scale=0.3, even=True)  # sides at least 0.08 from the centre
        loops.append(hole[::-1])
        if rng.random() < 0.5:  # an island inside the hole
            loops.append(_star(rng, 3, 0.9, 1.0, scale=0.05))
        return _moved(rng, loops)
    raise ValueError(kind)


# Broken contours: (kind, loops, pattern of the refusal).
def _broken(rng, kind):
    s = 2.0 ** rng.randint(-3, 3)  # powers of two keep the touching points exact
    sq = lambda x0, y0, x1, y1, cw=False: _square(x0 * s, y0 * s, x1 * s, y1 * s, cw)
    if kind == "spike":
        loop = sq(0, 0, 4, 4)
        at = rng.randint(0, 3)
        a, b = loop[at], loop[(at + 1) % 4]
        mid = ((a[0] + b[0]) / 2, (a[1] + b[1]) / 2)
        tip = (mid[0] + (b[1] - a[1]) / 4, mid[1] - (b[0] - a[0]) / 4)  # outwards, or inwards reversed
        if rng.random() < 0.5:
            tip = (2 * mid[0] - tip[0], 2 * mid[1] - tip[1])
        loop[at + 1:at + 1] = [mid, tip, ((mid[0] + tip[0]) / 2, (mid[1] + tip[1]) / 2)]
        return [loop], r"loop 0 has a zero-width spike at " + POINT
    if kind == "self_crossing":
        return [[(0, 0), (3 * s, 2 * s), (3 * s, 0), (0, s)]], r"loop 0 crosses itself at " + POINT
    if kind == "loops_cross":
        return [sq(0, 0, 2, 2), sq(1, 1, 3, 3)], r"loops 0 and 1 cross at " + POINT
    if kind == "hole_crosses_outer":
        return [sq(0, 0, 4, 4), sq(3, 1, 5, 2, True)], r"loops 0 and 1 cross at " + POINT
    if kind == "hole_touches_outer":
        touch = rng.choice([(0, 0), (2, 0)])
        return ([sq(0, 0, 4, 4), [(touch[0] * s, touch[1] * s), (touch[0] * s + s, 2 * s), (touch[0] * s + 2 * s, s)]],
                r"loops 0 and 1 touch at " + POINT)
    if kind == "holes_touch":
        return ([sq(0, 0, 4, 4), sq(1, 1, 2, 2, True), sq(2, 1, 3, 2, True)],
                r"loops 1 and 2 (touch|overlap) at " + POINT)
    if kind == "domains_share_a_side":
        return [sq(0, 0, 1, 1), sq(1, 0, 2, 1)], r"loops 0 and 1 (touch|overlap) at " + POINT
    if kind == "loop_touches_itself":
        return ([[(0, 0), (4 * s, 0), (4 * s, 4 * s), (2 * s, 0), (0, 4 * s)]],
                r"loop 0 touches itself at " + POINT)
    if kind == "outer_in_outer":
        return [sq(0, 0, 4, 4), sq(1, 1, 2, 2)], r"loops 0 and 1 overlap at " + POINT
    if kind == "hole_in_hole":
        return ([sq(0, 0, 4, 4), sq(1, 1, 3, 3, True), sq(1.5, 1.5, 2.5, 2.5, True)],
                r"loop 2 lies inside hole 1, in no domain, at " + POINT)
    if kind == "hole_outside":
        return [sq(0, 0, 1, 1), sq(2, 2, 3, 3, True)], r"a hole \(clockwise\) loop is not contained in any outer loop"
    raise ValueError(kind)


# Kinds whose defects or margins survive the rounding of a placement in 3-D
# (touching points would no longer touch exactly).
ROBUST = {"close_holes", "star_with_holes", "self_crossing", "loops_cross", "hole_crosses_outer", "outer_in_outer",
          "hole_in_hole", "hole_outside"}
VALID = ["near_collinear", "near_duplicate", "issue_quadrilateral", "close_holes", "star_with_holes"]
BROKEN = ["spike", "self_crossing", "loops_cross", "hole_crosses_outer", "hole_touches_outer", "holes_touch",
          "domains_share_a_side", "loop_touches_itself", "outer_in_outer", "hole_in_hole", "hole_outside"]


def case(seed):
    rng = random.Random(seed)
    if seed % 4 == 3:
        kind = BROKEN[(seed // 4) % len(BROKEN)]
        loops, pattern = _broken(rng, kind)
        dim = 2
        if rng.random() < 0.3 and kind in ROBUST:
            loops, dim = _transform3d(rng, loops), 3
        return loops, dim, rng.choice(["TRI3", "QUA4"]), None, "^triangulate_surface: " + pattern + "$"
    kind = VALID[seed % len(VALID)]
    loops = _valid(rng, kind)
    dim = 2
    if rng.random() < 0.4 and kind in ROBUST:
        loops, dim = _transform3d(rng, loops), 3
    xs = [p[k] for loop in loops for p in loop for k in range(dim)]
    extent = max(xs) - min(xs)
    size = rng.choice([None, None, 0.2 * extent, 0.1 * extent])
    return loops, dim, rng.choice(["TRI3", "QUA4"]), size, None


def mesh_case(q, seed):
    """The output of one case: (cells, {node id: coordinates}) or the error's text."""
    loops, dim, element_type, size, _ = case(seed)
    coords = q.Coords(dim)
    mesh = None
    for points in loops:
        nodes = [coords.add_node(list(p)) for p in points]
        m = q.Mesh(coords, "SEG2")
        for i in range(len(nodes)):
            m[0].add_cell([nodes[i], nodes[(i + 1) % len(nodes)]])
        mesh = m if mesh is None else mesh | m
    try:
        result = q.triangulate_surface(mesh, element_type, size)
    except RuntimeError as e:
        return str(e)
    cells = [(sub.element_type, [n.id for n in cell.nodes()]) for sub in result for cell in sub]
    xyz = {n.id: tuple(n.coord()) for sub in result for cell in sub for n in cell.nodes()}
    return cells, xyz


if __name__ == "__main__":
    import os
    if len(sys.argv) > 1 and sys.argv[1] == "one":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    import _quenlith as q
    for seed in range(N_CASES):
        print(seed, repr(mesh_case(q, seed)))
