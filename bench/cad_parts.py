"""CAD parts of the kinds users bring, made with gmsh's OpenCASCADE kernel and
tessellated as closed TRI3 envelopes for the volume mesher's yardstick
(bench_volume_targets.py).

Each part is tessellated twice: "coarse" as a CAD program exports it (flat
faces cut into large triangles between their boundary nodes, curved faces
by angle only) and "fine" (the surface meshed at 1/30 of the bounding box's
diagonal); each in float64 and in float32 (coordinates rounded as a binary
STL stores them, coincident corners welded again). An envelope is kept only
when it is closed, consistently oriented, free of crossing faces (checked
here with numpy) and TetGen with the surface kept (-pY) fills it; the
others are listed with the reason in the manifest.

The files go to a cache directory outside git (build/cad-parts by default),
one .npz (P: points, F: faces, outward) per envelope and manifest.json;
they are made on demand and again when this file changes.

Run: .venv-bench/bin/python bench/cad_parts.py [--out DIR] [--match TEXT] [--jobs 4] [--force]"""
import argparse
import concurrent.futures as cf
import hashlib
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DIR = os.path.join(HERE, "..", "build", "cad-parts")

# --- the parts ----------------------------------------------------------------------------
# Each builder makes one solid in the current gmsh model (millimetres).


def occ():
    import gmsh

    return gmsh.model.occ


def sync():
    occ().synchronize()


def edges_in(box, dim=1):
    """Tags of the entities of `dim` inside the box (xmin, ymin, zmin, xmax, ymax, zmax)."""
    import gmsh

    sync()
    return [t for _, t in gmsh.model.getEntitiesInBoundingBox(*box, dim=dim)]


def all_edges(volume):
    import gmsh

    sync()
    faces = gmsh.model.getBoundary([(3, volume)], oriented=False)
    curves = gmsh.model.getBoundary(faces, combined=False, oriented=False)
    return sorted({abs(t) for _, t in curves})


def one_volume(dim_tags):
    vols = [t for d, t in dim_tags if d == 3]
    if len(vols) != 1:
        raise RuntimeError(f"expected one volume, got {len(vols)}")
    return vols[0]


def cut(a, tools):
    return one_volume(occ().cut([(3, a)], [(3, t) for t in tools])[0])


def fuse(a, others):
    return one_volume(occ().fuse([(3, a)], [(3, t) for t in others])[0])


def fillet(volume, curves, r):
    return one_volume(occ().fillet([volume], curves, [r]))


def polygon_prism(points, z0, height):
    """A prism over the closed polygon `points` [(x, y), ...] from z0 up by height."""
    o = occ()
    p = [o.addPoint(x, y, z0) for x, y in points]
    lines = [o.addLine(p[i], p[(i + 1) % len(p)]) for i in range(len(p))]
    surface = o.addPlaneSurface([o.addCurveLoop(lines)])
    return one_volume(o.extrude([(2, surface)], 0, 0, height))


def shelled_box(dx, dy, dz, wall, r, closed=False):
    """A box with rounded edges (radius r), hollowed to walls `wall` thick,
    open at the top unless `closed` (then a cavity inside)."""
    o = occ()
    box = o.addBox(0, 0, 0, dx, dy, dz)
    if r > 0:
        box = fillet(box, all_edges(box), r)
    top = dz - wall if closed else dz + 2 * r + 1
    inner = o.addBox(wall, wall, wall, dx - 2 * wall, dy - 2 * wall, top - wall)
    if r > wall:
        inner = fillet(inner, all_edges(inner), r - wall)
    return cut(box, [inner])


def l_bracket(a, b, width, thick, r, hole):
    o = occ()
    base = o.addBox(0, 0, 0, a, width, thick)
    up = o.addBox(0, 0, 0, thick, width, b)
    v = fuse(base, [up])
    # The inner corner's edge along y.
    inner = edges_in((thick - 1e-6, -1, thick - 1e-6, thick + 1e-6, width + 1, thick + 1e-6))
    v = fillet(v, inner, r)
    holes = [o.addCylinder(a * f, width / 2, -1, 0, 0, thick + 2, hole) for f in (0.55, 0.85)]
    holes += [o.addCylinder(-1, width / 2, b * f, thick + 2, 0, 0, hole) for f in (0.55, 0.85)]
    return cut(v, holes)


def u_bracket(a, b, width, thick, r, hole):
    o = occ()
    base = o.addBox(0, 0, 0, a, width, thick)
    left = o.addBox(0, 0, 0, thick, width, b)
    right = o.addBox(a - thick, 0, 0, thick, width, b)
    v = fuse(base, [left, right])
    inner = edges_in((thick - 1e-6, -1, thick - 1e-6, thick + 1e-6, width + 1, thick + 1e-6))
    inner += edges_in((a - thick - 1e-6, -1, thick - 1e-6, a - thick + 1e-6, width + 1, thick + 1e-6))
    v = fillet(v, inner, r)
    holes = [o.addCylinder(a / 2 + s * a / 5, width / 2, -1, 0, 0, thick + 2, hole) for s in (-1, 0, 1)]
    holes += [o.addCylinder(-1, width / 2, b * 0.7, a + 2, 0, 0, hole)]
    return cut(v, holes)


def wire_of(points):
    o = occ()
    p = [o.addPoint(*q) for q in points]
    return o.addWire([o.addLine(p[i], p[(i + 1) % len(p)]) for i in range(len(p))])


def loft(kind):
    o = occ()
    if kind == "circle-square":
        # The circle in four arcs, one under each side of the square.
        c = o.addPoint(0, 0, 0)
        p = [o.addPoint(10 * math.cos(a), 10 * math.sin(a), 0) for a in np.arange(4) * math.pi / 2 - 3 * math.pi / 4]
        w0 = o.addWire([o.addCircleArc(p[i], c, p[(i + 1) % 4]) for i in range(4)])
        w1 = wire_of([(-8, -8, 30), (8, -8, 30), (8, 8, 30), (-8, 8, 30)])
        return one_volume(o.addThruSections([w0, w1], makeSolid=True))
    # A vase through three sections off one axis (ellipse, circle, circle).
    w0 = o.addWire([o.addEllipse(0, 0, 0, 20, 12)])
    w1 = o.addWire([o.addCircle(5, 0, 25, 7)])
    w2 = o.addWire([o.addCircle(0, 3, 50, 14)])
    return one_volume(o.addThruSections([w0, w1, w2], makeSolid=True))


def disk_facing(center, normal, r, inner=0.0):
    """A disk (an annulus when inner > 0) of radius r at `center`, facing `normal`."""
    o = occ()
    d = o.addDisk(0, 0, 0, r, r)
    if inner > 0:
        h = o.addDisk(0, 0, 0, inner, inner)
        d = [t for dim, t in o.cut([(2, d)], [(2, h)])[0] if dim == 2][0]
    n = np.asarray(normal, float) / np.linalg.norm(normal)
    axis = np.cross([0, 0, 1], n)
    if np.linalg.norm(axis) > 1e-12:
        o.rotate([(2, d)], 0, 0, 0, *axis, math.acos(max(-1.0, min(1.0, n[2]))))
    o.translate([(2, d)], *center)
    return d


def bent_pipe(hollow, trihedron="DiscreteTrihedron"):
    """A disk (a ring when hollow) swept along an S-shaped spline."""
    o = occ()
    pts = [(0, 0, 0), (0, 0, 20), (10, 0, 45), (30, 0, 60), (40, 5, 85), (40, 5, 100)]
    path = o.addWire([o.addSpline([o.addPoint(*q) for q in pts])])
    disk = disk_facing((0, 0, 0), (0, 0, 1), 8, 6 if hollow else 0)
    return one_volume(o.addPipe([(2, disk)], path, trihedron))


def helix_points(radius, pitch, turns, per_turn=24, z0=0.0):
    t = np.linspace(0, 2 * math.pi * turns, int(per_turn * turns) + 1)
    return np.stack([radius * np.cos(t), radius * np.sin(t), z0 + pitch * t / (2 * math.pi)], axis=1)


def coil_spring(radius, pitch, turns, wire):
    o = occ()
    pts = helix_points(radius, pitch, turns)
    path = o.addWire([o.addSpline([o.addPoint(*q) for q in pts])])
    disk = disk_facing(pts[0], (0, radius, pitch / (2 * math.pi)), wire)
    return one_volume(o.addPipe([(2, disk)], path, "Frenet"))


def pipe_tee(r1, r2, wall, hollow, cross=False):
    o = occ()
    main = o.addCylinder(0, 0, -50, 0, 0, 100, r1)
    branch = o.addCylinder(0, 0, 0, 50, 0, 0, r2) if not cross else o.addCylinder(-50, 0, 0, 100, 0, 0, r2)
    v = fuse(main, [branch])
    if not hollow:
        return v
    a = o.addCylinder(0, 0, -51, 0, 0, 102, r1 - wall)
    b = o.addCylinder(0, 0, 0, 51, 0, 0, r2 - wall) if not cross else o.addCylinder(-51, 0, 0, 102, 0, 0, r2 - wall)
    return cut(v, [a, b])


def gear(teeth, module, width, bore):
    """A spur gear with straight flanks and arcs at root and tip, a bore and a keyway."""
    o = occ()
    rp = module * teeth / 2
    ra, rf = rp + module, rp - 1.25 * module
    c = o.addPoint(0, 0, 0)
    pts, curves = [], []
    step = 2 * math.pi / teeth
    for k in range(teeth):
        a = k * step
        for r, t in ((rf, a - 0.30 * step), (ra, a - 0.12 * step), (ra, a + 0.12 * step), (rf, a + 0.30 * step)):
            pts.append(o.addPoint(r * math.cos(t), r * math.sin(t), 0))
    n = len(pts)
    for i in range(0, n, 4):
        curves += [o.addLine(pts[i], pts[i + 1]), o.addCircleArc(pts[i + 1], c, pts[i + 2]),
                   o.addLine(pts[i + 2], pts[i + 3]), o.addCircleArc(pts[i + 3], c, pts[(i + 4) % n])]
    s = o.addPlaneSurface([o.addCurveLoop(curves)])
    v = one_volume(o.extrude([(2, s)], 0, 0, width))
    hole = o.addCylinder(0, 0, -1, 0, 0, width + 2, bore)
    key = o.addBox(-bore * 0.25, 0, -1, bore * 0.5, bore * 1.25, width + 2)
    return cut(v, [hole, key])


def finned_block(fins, fin_thick, fin_height, length=60.0, base=6.0):
    o = occ()
    width = 40.0
    v = o.addBox(0, 0, 0, length, width, base)
    gap = (length - fins * fin_thick) / (fins - 1) if fins > 1 else 0
    others = [o.addBox(i * (fin_thick + gap), 0, base, fin_thick, width, fin_height) for i in range(fins)]
    return fuse(v, others)


def grooved_shaft(grooves):
    o = occ()
    v = o.addCylinder(0, 0, 0, 0, 0, 100, 10)
    tools = [o.addTorus(0, 0, 15 + i * 70 / max(grooves - 1, 1), 10, 1.5) for i in range(grooves)]
    return chamfer_bottom(cut(v, tools), 11, 1.0)


def threaded_shaft(turns):
    o = occ()
    core = o.addCylinder(0, 0, -5, 0, 0, 10 + 4 * turns, 8)
    pts = helix_points(8.3, 4.0, turns)
    path = o.addWire([o.addSpline([o.addPoint(*q) for q in pts])])
    p = [o.addPoint(*q) for q in ((7.0, 0, -1.6), (9.8, 0, 0), (7.0, 0, 1.6))]
    tri = o.addPlaneSurface([o.addCurveLoop([o.addLine(p[0], p[1]), o.addLine(p[1], p[2]), o.addLine(p[2], p[0])])])
    thread = one_volume(o.addPipe([(2, tri)], path, "Frenet"))
    return fuse(core, [thread])


def chamfer_bottom(volume, r, d):
    """The outer rim of the face at z = 0 (of radius r) chamfered by d."""
    rims = [c for c in edges_in((-r, -r, -1e-6, r, r, 1e-6))
            if np.ptp(np.array(occ().getBoundingBox(1, c))[[0, 3]]) > r]
    faces = edges_in((-r, -r, -1e-6, r, r, 1e-6), dim=2)
    return one_volume(occ().chamfer([volume], rims, faces * len(rims), [d]))


def stepped_shaft():
    o = occ()
    a = o.addCylinder(0, 0, 0, 0, 0, 40, 12)
    b = o.addCylinder(0, 0, 40, 0, 0, 50, 8)
    c = o.addCylinder(0, 0, 90, 0, 0, 20, 5)
    v = fuse(a, [b, c])
    key = o.addBox(-2, 5, 55, 4, 4, 25)
    v = cut(v, [key])
    return fillet(v, edges_in((-9, -9, 40 - 1e-6, 9, 9, 40 + 1e-6)), 1.0)


def ribbed_plate(cross):
    o = occ()
    v = o.addBox(0, 0, 0, 120, 80, 4)
    ribs = [o.addBox(10 + i * 25, 0, 4, 3, 80, 12) for i in range(5)]
    if cross:
        ribs += [o.addBox(0, 20 + j * 40, 4, 120, 3, 12) for j in range(2)]
    return fuse(v, ribs)


def hexagon(cx, cy, r):
    return [(cx + r * math.cos(k * math.pi / 3 + math.pi / 6), cy + r * math.sin(k * math.pi / 3 + math.pi / 6))
            for k in range(6)]


def honeycomb_plate(through):
    o = occ()
    thick = 6.0
    v = o.addBox(0, 0, 0, 100, 70, thick)
    r, wall = 6.0, 1.5
    dx, dy = math.sqrt(3) * r + wall, 1.5 * r + wall * math.sqrt(3) / 2
    tools = []
    for j in range(int((70 - 2 * r) / dy)):
        for i in range(int((100 - 2 * r) / dx)):
            x, y = 2 * r + i * dx + (dx / 2 if j % 2 else 0), 2 * r + j * dy
            if x + r < 98 and y + r < 68:
                z0 = -1.0 if through else 1.5
                tools.append(polygon_prism(hexagon(x, y, r), z0, thick + 2 - z0))
    return cut(v, tools)


def pocketed_block(deep):
    o = occ()
    v = o.addBox(0, 0, 0, 100, 60, 30)
    depth = 25 if deep else 8
    tools = []
    for i in range(3):
        for j in range(2):
            s = o.addRectangle(6 + i * 31.5, 6 + j * 25, 30 - depth, 26, 20, roundedRadius=4)
            tools.append(one_volume(o.extrude([(2, s)], 0, 0, depth + 1)))
    return cut(v, tools)


def flange(bolts, raised):
    o = occ()
    v = o.addCylinder(0, 0, 0, 0, 0, 12, 60)
    hub = o.addCylinder(0, 0, 12, 0, 0, 25, 30)
    v = fuse(v, [hub])
    if raised:
        face = o.addCylinder(0, 0, -2, 0, 0, 2, 40)
        v = fuse(v, [face])
    v = fillet(v, edges_in((-31, -31, 12 - 1e-6, 31, 31, 12 + 1e-6)), 4.0)
    tools = [o.addCylinder(0, 0, -5, 0, 0, 50, 20)]
    for k in range(bolts):
        a = 2 * math.pi * k / bolts
        tools.append(o.addCylinder(47 * math.cos(a), 47 * math.sin(a), -5, 0, 0, 30, 4.5))
    return cut(v, tools)


def hex_nut():
    o = occ()
    v = polygon_prism(hexagon(0, 0, 10), 0, 8)
    # Both faces' corners chamfered at 30 degrees by cones.
    cone = o.addCone(0, 0, 0, 0, 0, 8, 9.5, 9.5 + 8 * math.sqrt(3))
    cone2 = o.addCone(0, 0, 8, 0, 0, -8, 9.5, 9.5 + 8 * math.sqrt(3))
    v = one_volume(o.intersect([(3, v)], [(3, cone)])[0])
    v = one_volume(o.intersect([(3, v)], [(3, cone2)])[0])
    return cut(v, [o.addCylinder(0, 0, -1, 0, 0, 10, 5)])


def clevis():
    o = occ()
    body = o.addBox(0, -10, 0, 40, 20, 20)
    end = o.addCylinder(40, -10, 10, 0, 20, 0, 10)
    v = fuse(body, [end])
    slot = o.addBox(15, -4, -1, 40, 8, 22)
    pin = o.addCylinder(40, -11, 10, 0, 22, 0, 4)
    return cut(v, [slot, pin])


def filleted_box():
    v = occ().addBox(0, 0, 0, 50, 30, 20)
    return fillet(v, all_edges(v), 3.0)


def sphere_holes():
    o = occ()
    v = o.addSphere(0, 0, 0, 20)
    tools = [o.addCylinder(-25, 0, 0, 50, 0, 0, 6), o.addCylinder(0, -25, 0, 0, 50, 0, 4),
             o.addCylinder(0, 0, -25, 0, 0, 50, 8)]
    return cut(v, tools)


def cone_frustum():
    o = occ()
    v = o.addCone(0, 0, 0, 0, 0, 40, 25, 10)
    v = cut(v, [o.addCylinder(0, 0, -1, 0, 0, 42, 5)])
    return chamfer_bottom(v, 26, 2.0)


def bearing_housing():
    o = occ()
    base = o.addBox(-45, -20, 0, 90, 40, 12)
    boss = o.addCylinder(0, -20, 35, 0, 40, 0, 28)
    web = o.addBox(-28, -20, 0, 56, 40, 35)
    v = fuse(base, [boss, web])
    tools = [o.addCylinder(0, -21, 35, 0, 42, 0, 18)]
    tools += [o.addCylinder(x, 0, -1, 0, 0, 14, 5) for x in (-37, 37)]
    return cut(v, tools)


def revolved_profile(points):
    o = occ()
    p = [o.addPoint(r, 0, z) for r, z in points]
    lines = [o.addLine(p[i], p[(i + 1) % len(p)]) for i in range(len(p))]
    s = o.addPlaneSurface([o.addCurveLoop(lines)])
    return one_volume(o.revolve([(2, s)], 0, 0, 0, 0, 0, 1, 2 * math.pi))


def pulley():
    return revolved_profile([(6, 0), (40, 0), (40, 4), (30, 12), (40, 20), (40, 24), (6, 24)])


def perforated_sheet():
    o = occ()
    v = o.addBox(0, 0, 0, 100, 50, 1.0)
    tools = [o.addCylinder(8 + i * 9.3, 7 + j * 9, -1, 0, 0, 3, 2.5) for i in range(10) for j in range(5)]
    return cut(v, tools)


def spoked_wheel(spokes):
    o = occ()
    rim = cut(o.addCylinder(0, 0, 0, 0, 0, 15, 50), [o.addCylinder(0, 0, -1, 0, 0, 17, 42)])
    hub = cut(o.addCylinder(0, 0, 0, 0, 0, 15, 12), [o.addCylinder(0, 0, -1, 0, 0, 17, 6)])
    bars = []
    for k in range(spokes):
        b = o.addBox(10, -3, 4, 34, 6, 7)
        o.rotate([(3, b)], 0, 0, 0, 0, 0, 1, 2 * math.pi * k / spokes)
        bars.append(b)
    return fuse(rim, [hub] + bars)


def torus_ring():
    return occ().addTorus(0, 0, 0, 30, 6)


def boss_plate():
    o = occ()
    v = o.addBox(-40, -40, 0, 80, 80, 8)
    v = fuse(v, [o.addCylinder(0, 0, 8, 0, 0, 20, 15)])
    v = fillet(v, edges_in((-16, -16, 8 - 1e-6, 16, 16, 8 + 1e-6)), 3.0)
    return cut(v, [o.addCylinder(0, 0, -1, 0, 0, 30, 8)])


def knurled_knob(flutes):
    o = occ()
    outline = []
    for k in range(2 * flutes):
        a = math.pi * k / flutes
        r = 20 if k % 2 == 0 else 17
        outline.append((r * math.cos(a), r * math.sin(a)))
    return cut(polygon_prism(outline, 0, 15), [o.addCylinder(0, 0, 3, 0, 0, 13, 4)])


PARTS = {
    "shelled-box-open": lambda: shelled_box(100, 60, 40, 3, 5),
    "shelled-box-thin": lambda: shelled_box(80, 80, 30, 1.0, 2),
    "shelled-box-closed": lambda: shelled_box(60, 40, 30, 2.5, 0, closed=True),
    "l-bracket": lambda: l_bracket(60, 50, 30, 6, 5, 3.5),
    "l-bracket-thin": lambda: l_bracket(120, 80, 25, 2, 3, 2.5),
    "u-bracket": lambda: u_bracket(80, 50, 30, 5, 4, 3.0),
    "u-bracket-long": lambda: u_bracket(160, 40, 20, 3, 2, 2.0),
    "loft-circle-square": lambda: loft("circle-square"),
    "loft-three-sections": lambda: loft("three"),
    "sweep-bent-bar": lambda: bent_pipe(False),
    "sweep-bent-tube": lambda: bent_pipe(True),
    "pipe-tee-solid": lambda: pipe_tee(12, 9, 2, False),
    "pipe-tee-hollow": lambda: pipe_tee(12, 9, 2, True),
    "pipe-cross-hollow": lambda: pipe_tee(10, 10, 1.5, True, cross=True),
    "gear-20": lambda: gear(20, 3.0, 12, 8),
    "gear-48": lambda: gear(48, 2.0, 8, 10),
    "finned-block-8": lambda: finned_block(8, 3.0, 30),
    "finned-block-24-thin": lambda: finned_block(24, 1.0, 40),
    "grooved-shaft": lambda: grooved_shaft(5),
    "threaded-shaft": lambda: threaded_shaft(8),
    "stepped-shaft-keyway": stepped_shaft,
    "ribbed-plate": lambda: ribbed_plate(False),
    "ribbed-plate-cross": lambda: ribbed_plate(True),
    "honeycomb-plate-through": lambda: honeycomb_plate(True),
    "honeycomb-plate-blind": lambda: honeycomb_plate(False),
    "pocketed-block": lambda: pocketed_block(False),
    "pocketed-block-deep": lambda: pocketed_block(True),
    "coil-spring": lambda: coil_spring(12, 6, 6, 1.2),
    "coil-spring-tight": lambda: coil_spring(8, 3.2, 10, 1.4),
    "flange-6": lambda: flange(6, False),
    "flange-12-raised": lambda: flange(12, True),
    "hex-nut": hex_nut,
    "clevis": clevis,
    "filleted-box": filleted_box,
    "sphere-holes": sphere_holes,
    "cone-frustum-chamfered": cone_frustum,
    "bearing-housing": bearing_housing,
    "pulley-v-groove": pulley,
    "perforated-sheet": perforated_sheet,
    "spoked-wheel-5": lambda: spoked_wheel(5),
    "torus-ring": torus_ring,
    "boss-plate-filleted": boss_plate,
    "knurled-knob-24": lambda: knurled_knob(24),
}
# The family of a part in the yardstick's tables: its name up to the first
# variant word.
FAMILIES = {"shelled": "shelled boxes", "l": "brackets", "u": "brackets", "loft": "lofts", "sweep": "sweeps",
            "pipe": "pipe tees", "gear": "gears", "finned": "finned blocks", "grooved": "shafts",
            "threaded": "shafts", "stepped": "shafts", "ribbed": "ribbed plates", "honeycomb": "honeycomb plates",
            "pocketed": "pocketed blocks", "coil": "coil springs", "flange": "flanges"}


def family(part):
    return "cad " + FAMILIES.get(part.split("-")[0], "others")


# --- tessellation ---------------------------------------------------------------------------


def tessellate(volume, fine, diagonal):
    """(points, faces) of the volume's boundary, meshed coarse or fine."""
    import gmsh

    gmsh.model.mesh.clear()
    if fine:
        options = {"Mesh.MeshSizeMax": diagonal / 30, "Mesh.MeshSizeMin": 0, "Mesh.MeshSizeFromCurvature": 0,
                   "Mesh.MeshSizeExtendFromBoundary": 1, "Mesh.Algorithm": 6}
    else:
        # As CAD programs export: curved faces cut by angle (about 30 degrees
        # a segment), flat ones into triangles between their boundary nodes.
        options = {"Mesh.MeshSizeMax": 10 * diagonal, "Mesh.MeshSizeMin": diagonal / 1000,
                   "Mesh.MeshSizeFromCurvature": 12,
                   "Mesh.MeshSizeExtendFromBoundary": 0, "Mesh.Algorithm": 5}
    for k, v in options.items():
        gmsh.option.setNumber(k, v)
    gmsh.model.mesh.generate(2)
    tags, X, _ = gmsh.model.mesh.getNodes()
    X = X.reshape(-1, 3)
    surfaces = sorted({abs(t) for _, t in gmsh.model.getBoundary([(3, volume)], oriented=False)})
    node_tags = np.concatenate([gmsh.model.mesh.getElementsByType(2, s)[1] for s in surfaces])
    index = np.zeros(int(tags.max()) + 1, np.int64)
    index[tags.astype(np.int64)] = np.arange(len(tags))
    F = index[node_tags.astype(np.int64)].reshape(-1, 3)
    used = np.unique(F)
    remap = np.zeros(len(X), np.int64)
    remap[used] = np.arange(len(used))
    return X[used], remap[F]


def welded(P, F):
    """Coincident points taken as one (as an STL reader does)."""
    P, inverse = np.unique(P, axis=0, return_inverse=True)
    return P, inverse.reshape(-1)[F]


def orient(P, F):
    """Faces turned consistently across shared edges, each shell facing away
    from the solid: outward, or inward where it bounds a cavity (lies inside
    an odd number of others)."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    import envelopes

    F = np.asarray(envelopes.oriented(P, F.tolist()), np.int64)
    labels = components(F)
    for c, depth in enumerate(nesting(P, F, labels)):
        if depth % 2:
            F[labels == c] = F[labels == c][:, [0, 2, 1]]
    return F


def components(F):
    """The label of each face's connected shell (faces joined through shared corners)."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    n = int(F.max()) + 1
    rows = np.concatenate([F[:, 0], F[:, 1]])
    cols = np.concatenate([F[:, 1], F[:, 2]])
    _, point_label = connected_components(coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n)),
                                          directed=False)
    _, labels = np.unique(point_label[F[:, 0]], return_inverse=True)
    return labels


def winding(point, T):
    """The winding number of the closed triangles T (m, 3, 3) about `point`."""
    a, b, c = (T[:, k] - point for k in range(3))
    la, lb, lc = (np.linalg.norm(v, axis=1) for v in (a, b, c))
    num = np.einsum("ij,ij->i", a, np.cross(b, c))
    den = (la * lb * lc + np.einsum("ij,ij->i", a, b) * lc + np.einsum("ij,ij->i", b, c) * la
           + np.einsum("ij,ij->i", c, a) * lb)
    return float(2 * np.arctan2(num, den).sum() / (4 * math.pi))


def nesting(P, F, labels):
    """For each shell, how many of the others enclose it."""
    count = int(labels.max()) + 1
    if count == 1:
        return [0]
    depth = []
    for c in range(count):
        point = P[F[labels == c][0, 0]]
        depth.append(sum(abs(winding(point, P[F[labels == d]])) > 0.5 for d in range(count) if d != c))
    return depth


# --- checks ---------------------------------------------------------------------------------


def _orient3d(a, b, c, d):
    """Six times the signed volume of (a, b, c, d), zeroed where it is within
    rounding of flat (a bound relative to the edges' lengths): a crossing is
    reported only where it is clear."""
    u, v, w = b - a, c - a, d - a
    six = np.einsum("ij,ij->i", u, np.cross(v, w))
    scale = np.linalg.norm(u, axis=1) * np.linalg.norm(v, axis=1) * np.linalg.norm(w, axis=1)
    return np.where(np.abs(six) > 1e-10 * scale, six, 0.0)


def crossing_pairs(P, F, limit=1):
    """Pairs of faces that cross (an edge of one through the other's inside),
    at most `limit` of them; faces sharing an edge are not tested (they meet
    along it), faces sharing a corner only through their far edges."""
    T = P[F]
    lo, hi = T.min(axis=1), T.max(axis=1)
    pad = 1e-12 * float(np.linalg.norm(P.max(axis=0) - P.min(axis=0)))
    lo, hi = lo - pad, hi + pad
    order = np.argsort(lo[:, 0])
    lo, hi, Fs = lo[order], hi[order], F[order]
    ends = np.searchsorted(lo[:, 0], hi[:, 0], side="right")
    found = []
    start = 0
    n = len(F)
    while start < n and len(found) < limit:
        # Pairs (i, j > i) whose x ranges overlap, a block of i at a time.
        stop = start
        total = 0
        while stop < n and total < 2_000_000:
            total += max(ends[stop] - stop - 1, 0)
            stop += 1
        counts = np.maximum(ends[start:stop] - np.arange(start, stop) - 1, 0)
        i = np.repeat(np.arange(start, stop), counts)
        offsets = np.arange(len(i)) - np.repeat(np.cumsum(counts) - counts, counts)
        j = i + 1 + offsets
        start = stop
        keep = np.all((lo[i, 1:] <= hi[j, 1:]) & (lo[j, 1:] <= hi[i, 1:]), axis=1)
        i, j = i[keep], j[keep]
        shared = (Fs[i][:, :, None] == Fs[j][:, None, :]).sum(axis=(1, 2))
        keep = shared < 2
        i, j = i[keep], j[keep]
        for a, b in ((i, j), (j, i)):
            tri = Fs[b]
            for k in range(3):
                p, q = Fs[a][:, k], Fs[a][:, (k + 1) % 3]
                free = ~((tri == p[:, None]).any(axis=1) | (tri == q[:, None]).any(axis=1))
                A, B, C = P[tri[:, 0]], P[tri[:, 1]], P[tri[:, 2]]
                sp, sq = _orient3d(A, B, C, P[p]), _orient3d(A, B, C, P[q])
                s1 = _orient3d(P[p], P[q], A, B)
                s2 = _orient3d(P[p], P[q], B, C)
                s3 = _orient3d(P[p], P[q], C, A)
                hit = free & (sp * sq < 0) & (((s1 > 0) & (s2 > 0) & (s3 > 0)) | ((s1 < 0) & (s2 < 0) & (s3 < 0)))
                for x, y in zip(a[hit][:limit], b[hit][:limit]):
                    found.append((int(order[x]), int(order[y])))
    return found[:limit]


def problems(P, F):
    """Why (points, faces) is no valid envelope: a list of texts, empty when it is one."""
    out = []
    if (F[:, 0] == F[:, 1]).any() or (F[:, 1] == F[:, 2]).any() or (F[:, 0] == F[:, 2]).any():
        out.append("a face with a repeated corner")
        return out
    directed = np.concatenate([F[:, [0, 1]], F[:, [1, 2]], F[:, [2, 0]]])
    if len(np.unique(directed, axis=0)) != len(directed):
        out.append("a directed edge used twice (inconsistent orientation or non-manifold)")
    reverse = {tuple(e) for e in directed[:, ::-1].tolist()}
    if any(tuple(e) not in reverse for e in directed.tolist()):
        out.append("an edge without its opposite (open)")
    area = np.linalg.norm(np.cross(P[F[:, 1]] - P[F[:, 0]], P[F[:, 2]] - P[F[:, 0]]), axis=1)
    if (area == 0).any():
        out.append("a face of zero area")
    if out:
        return out
    labels = components(F)
    for c, depth in enumerate(nesting(P, F, labels)):
        volume = np.einsum("ij,ij->i", P[F[labels == c][:, 0]],
                           np.cross(P[F[labels == c][:, 1]], P[F[labels == c][:, 2]])).sum()
        if (volume > 0) == bool(depth % 2):
            out.append(f"shell {c} faces {'out of' if volume > 0 else 'into'} the solid")
    from scipy.spatial import cKDTree

    diagonal = float(np.linalg.norm(P.max(axis=0) - P.min(axis=0)))
    if cKDTree(P).query_pairs(1e-10 * diagonal):
        out.append("two points closer than 1e-10 of the diagonal")
    pairs = crossing_pairs(P, F)
    if pairs:
        out.append(f"faces {F[pairs[0][0]].tolist()} and {F[pairs[0][1]].tolist()} cross")
    return out


def tetgen_fills(P, F):
    import tetgen

    try:
        out = tetgen.TetGen(P, F.astype(np.int32)).tetrahedralize(order=1, quality=False, nobisect=True,
                                                                   verbose=0)
    except Exception as e:  # noqa: BLE001 (any failure of the peer is its refusal)
        return str(e)[:120]
    return None if len(out[1]) else "no cells"


# --- making the files -----------------------------------------------------------------------


def source_digest():
    with open(__file__, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()[:12]


def make_part(name, out_dir):
    """Builds part `name`, writes its kept envelopes, returns its manifest entries."""
    import gmsh

    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", 1)
    entries = []
    t0 = time.perf_counter()
    try:
        gmsh.model.add(name)
        volume = PARTS[name]()
        sync()
        box = np.array(gmsh.model.getBoundingBox(3, volume))
        diagonal = float(np.linalg.norm(box[3:] - box[:3]))
        for fine in (False, True):
            P, F = tessellate(volume, fine, diagonal)
            F = orient(P, F)
            for coords in ("f64", "f32"):
                key = f"{name}-{'fine' if fine else 'coarse'}-{coords}"
                Q, G = (P, F) if coords == "f64" else welded(P.astype(np.float32).astype(np.float64), F)
                why = problems(Q, G)
                if not why:
                    refusal = tetgen_fills(Q, G)
                    if refusal:
                        why.append("TetGen -pY: " + refusal)
                entry = {"key": key, "part": name, "family": family(name), "faces": int(len(G)),
                         "points": int(len(Q)), "diagonal": diagonal, "kept": not why, "why": why}
                if not why:
                    np.savez(os.path.join(out_dir, key + ".npz"), P=Q, F=G.astype(np.int32))
                entries.append(entry)
        for e in entries:
            e["seconds"] = round(time.perf_counter() - t0, 2)
    finally:
        gmsh.finalize()
    return entries


def make_one_child(args):
    name, out_dir, timeout = args
    cmd = [sys.executable, os.path.abspath(__file__), "--one", name, "--out", out_dir]
    try:
        run = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return name, [{"key": name, "part": name, "family": family(name), "kept": False,
                       "why": [f"not made in {timeout} s"]}]
    try:
        return name, json.loads(run.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return name, [{"key": name, "part": name, "family": family(name), "kept": False,
                       "why": ["failed: " + run.stderr.strip()[-300:]]}]


def ensure(out_dir=DEFAULT_DIR, jobs=4, force=False, match="", quiet=False):
    """The manifest of the CAD parts in out_dir, made first where missing or
    out of date. Returns {key: entry} for every envelope, kept or not."""
    out_dir = os.path.abspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "manifest.json")
    digest = source_digest()
    manifest = {}
    if os.path.exists(path) and not force:
        with open(path) as f:
            manifest = json.load(f)
        if manifest.get("source") != digest:
            manifest = {}
    parts = manifest.get("parts", {})
    todo = [n for n in PARTS if match in n and n not in parts]
    if todo:
        if not quiet:
            print(f"making {len(todo)} CAD parts in {out_dir}", file=sys.stderr, flush=True)
        with cf.ThreadPoolExecutor(jobs) as pool:
            for name, entries in pool.map(make_one_child, [(n, out_dir, 600) for n in todo]):
                parts[name] = entries
                if not quiet:
                    kept = sum(e["kept"] for e in entries)
                    print(f"  {name}: {kept} of {len(entries)} kept "
                          + "; ".join(f"{e['key']}: {e['why'][0]}" for e in entries if not e["kept"]),
                          file=sys.stderr, flush=True)
        with open(path, "w") as f:
            json.dump({"source": digest, "parts": parts}, f, indent=1)
    return {e["key"]: dict(e, path=os.path.join(out_dir, e["key"] + ".npz"))
            for name, entries in parts.items() if match in name for e in entries}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=DEFAULT_DIR)
    ap.add_argument("--match", default="")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--force", action="store_true")
    ap.add_argument("--one", default="")
    args = ap.parse_args()
    if args.one:
        print(json.dumps(make_part(args.one, args.out)))
        return
    entries = ensure(args.out, args.jobs, args.force, args.match)
    kept = [e for e in entries.values() if e["kept"]]
    print(f"{len(kept)} of {len(entries)} envelopes kept")
    for e in entries.values():
        if not e["kept"]:
            print(f"  dropped {e['key']}: {'; '.join(e['why'])}")


if __name__ == "__main__":
    main()
