"""Seeded contours for triangulate_surface's fuzz test: valid ones with
near-collinear and near-duplicate points, close holes, 3-D loops at random
orientations and loops that touch at points, and broken ones of every kind the
mesher refuses.

`case(seed)` gives (loops, dim, element_type, size, expected, shared):
`expected` is None for a valid contour, else a regular expression for the
refusal; `shared`: points at one place in different loops are one node (else
every point is a node of its own). `node_ids(loops, shared)` numbers the nodes
as `mesh_case` creates them.

Run as a script it meshes every case and prints one line per case (the cells
with their node ids and every node's coordinates, or the error): the test runs
it pinned to one CPU and on all of them and compares the two outputs.
"""
import math
import random
import sys

N_CASES = 400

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


def _diamond(cx, cy, r, clockwise):
    pts = [(cx, cy - r), (cx + r, cy), (cx, cy + r), (cx - r, cy)]
    return pts[:1] + pts[:0:-1] if clockwise else pts


def _touching_grid(rng):
    """An 8 x 8 square with diamond holes in a grid of 2 x 2 cells: diamonds in
    neighbouring cells share a corner, those along the border touch the square's
    side at a point that is a corner of the square's loop or lies on one of its
    sides; some holes hold an island touching them at a corner. Exact binary
    fractions throughout."""
    sides = [(0.0, 0.0), (8.0, 0.0), (8.0, 8.0), (0.0, 8.0)]
    outer = []
    for k in range(4):
        (ax, ay), (bx, by) = sides[k], sides[(k + 1) % 4]
        for i in range(8):
            if i == 0 or rng.random() < 0.4:  # some side points where a diamond touches, some not
                outer.append((ax + (bx - ax) * i / 8, ay + (by - ay) * i / 8))
    loops = [outer]
    for i in range(4):
        for j in range(4):
            if rng.random() < 0.55:
                cx, cy = 1.0 + 2 * i, 1.0 + 2 * j
                loops.append(_diamond(cx, cy, 1.0, True))
                if rng.random() < 0.3:
                    loops.append([(cx, cy - 1.0), (cx + 0.25, cy), (cx, cy + 0.5), (cx - 0.25, cy)])
    if rng.random() < 0.3:  # a second domain sharing a corner with the first
        loops.append(_square(8.0, 8.0, 9.5, 9.0))
    rng.shuffle(loops)
    return loops


def _inverted_hole(rng):
    """One loop around a square that runs round a hole touching one of its
    corners on the way, passing twice through that corner by two nodes."""
    w = rng.choice([1.0, 2.0, 3.0])
    corner = rng.randint(0, 3)
    square = _square(0.0, 0.0, 4.0, 4.0)
    square = square[corner:] + square[:corner]
    (px, py), (ax, ay), (bx, by) = square[0], square[1], square[-1]
    ux, uy = (ax - px) / 4, (ay - py) / 4  # along the first side
    vx, vy = (bx - px) / 4, (by - py) / 4  # along the last
    hole = [(px + w * vx + 0.5 * ux, py + w * vy + 0.5 * uy), (px + w * (ux + vx), py + w * (uy + vy)),
            (px + w * ux + 0.5 * vx, py + w * uy + 0.5 * vy)]  # clockwise between the two sides
    return [square + [square[0]] + hole]


def _placed(rng, loops):
    """Scaled by a power of two and moved by binary fractions (exact), or laid
    on a tilted plane z = a x + b y (exact too): points on sides stay on them."""
    s = 2.0 ** rng.randint(-4, 4)
    ox, oy = rng.choice([0.0, 0.5, -1024.0, 2.0 ** 20]), rng.choice([0.0, 3.25])
    loops = [[(ox + s * x, oy + s * y) for x, y in loop] for loop in loops]
    if rng.random() < 0.4:
        a, b = rng.choice([0.5, -1.0, 2.0, 0.0]), rng.choice([0.25, -0.5, 3.0])
        return [[(x, y, a * x + b * y) for x, y in loop] for loop in loops], 3
    return loops, 2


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
    if kind == "hole_touches_outer_by_its_own_node":
        return ([sq(0, 0, 4, 4), [(0, 0), (s, 2 * s), (2 * s, s)]],
                r"loops 0 and 1 touch at " + POINT + r" through distinct nodes 0 and 4: merge them \(merge_nodes\)")
    if kind == "hole_outside_touches":  # shared node
        return [sq(0, 0, 2, 2), sq(2, 2, 3, 3, True)], r"a hole \(clockwise\) loop is not contained in any outer loop"
    if kind == "holes_share_a_side":  # shared nodes
        return [sq(0, 0, 4, 4), sq(1, 1, 2, 2, True), sq(2, 1, 3, 2, True)], r"loops 1 and 2 overlap at " + POINT
    if kind == "domains_share_a_side":  # shared nodes
        return [sq(0, 0, 1, 1), sq(1, 0, 2, 1)], r"loops 0 and 1 overlap at " + POINT
    if kind == "cross_at_shared_nodes":  # one runs through the other's corners
        return ([[(0, 0), (2 * s, 0), (s, s)], [(s, s), (s, 2 * s), (-s, 2 * s), (-s, 0), (0, 0), (s, s / 2)]],
                r"loops 0 and 1 cross at \(0, 0\)")
    if kind == "bow_tie_by_two_nodes":
        return ([[(0, 0), (s, 0), (s, s), (2 * s, s), (2 * s, 2 * s), (s, 2 * s), (s, s), (0, s)]],
                r"loop 0 touches itself at " + POINT + r" through distinct nodes 2 and 6: give it as two loops that "
                r"share one node there")
    if kind == "outer_touches_inside_a_domain":  # shared node
        return [sq(0, 0, 4, 4), [(0, 0), (2 * s, s), (s, 2 * s)]], r"loops 0 and 1 overlap at " + POINT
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
VALID = ["near_collinear", "near_duplicate", "issue_quadrilateral", "close_holes", "star_with_holes",
         "touching_grid", "inverted_hole"]
BROKEN = ["spike", "self_crossing", "loops_cross", "hole_crosses_outer", "hole_touches_outer_by_its_own_node",
          "hole_outside_touches", "holes_share_a_side", "domains_share_a_side", "cross_at_shared_nodes",
          "bow_tie_by_two_nodes", "outer_touches_inside_a_domain", "outer_in_outer", "hole_in_hole", "hole_outside"]
# Broken kinds given with shared nodes.
SHARED = {"hole_outside_touches", "holes_share_a_side", "domains_share_a_side", "cross_at_shared_nodes",
          "outer_touches_inside_a_domain"}


def case(seed):
    rng = random.Random(seed)
    if seed % 4 == 3:
        kind = BROKEN[(seed // 4) % len(BROKEN)]
        loops, pattern = _broken(rng, kind)
        dim = 2
        if rng.random() < 0.3 and kind in ROBUST:
            loops, dim = _transform3d(rng, loops), 3
        return (loops, dim, rng.choice(["TRI3", "QUA4"]), None, "^triangulate_surface: " + pattern + "$",
                kind in SHARED)
    kind = VALID[seed % len(VALID)]
    shared = False
    if kind == "touching_grid":
        loops, dim = _placed(rng, _touching_grid(rng))
        shared = True
    elif kind == "inverted_hole":
        loops, dim = _placed(rng, _inverted_hole(rng))
    else:
        loops = _valid(rng, kind)
        dim = 2
        if rng.random() < 0.4 and kind in ROBUST:
            loops, dim = _transform3d(rng, loops), 3
    xs = [p[k] for loop in loops for p in loop for k in range(dim)]
    extent = max(xs) - min(xs)
    size = rng.choice([None, None, 0.2 * extent, 0.1 * extent])
    return loops, dim, rng.choice(["TRI3", "QUA4"]), size, None, shared


def node_ids(loops, shared):
    """Per loop, the node id of each point as `mesh_case` creates them."""
    ids, made = [], {}
    for loop in loops:
        row = []
        for p in loop:
            key = tuple(float(x) for x in p)
            if not shared or key not in made:
                made[key] = sum(len(r) for r in ids) + len(row) if not shared else len(made)
            row.append(made[key])
        ids.append(row)
    return ids


def contour_mesh(q, loops, dim=2, shared=False):
    """A Mesh of one SEG2 submesh per loop, on a new Coords; `shared`: points at
    one place are one node (numbered as node_ids numbers them)."""
    coords = q.Coords(dim)
    mesh = None
    made = {}
    for points in loops:
        nodes = []
        for p in points:
            key = tuple(float(x) for x in p)
            if not shared or key not in made:
                made[key] = coords.add_node(list(key))
            nodes.append(made[key])
        m = q.Mesh(coords, "SEG2")
        for i in range(len(nodes)):
            m[0].add_cell([nodes[i], nodes[(i + 1) % len(nodes)]])
        mesh = m if mesh is None else mesh | m
    return mesh


def mesh_case(q, seed):
    """The output of one case: (cells, {node id: coordinates}) or the error's text."""
    loops, dim, element_type, size, _, shared = case(seed)
    mesh = contour_mesh(q, loops, dim, shared)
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
