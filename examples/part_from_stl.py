"""A part from CAD: a filleted bar read from an STL file, filled with tetrahedra, clamped, bent.

examples/data/filleted_bar.stl was written by gmsh from filleted_bar.geo beside it: a steel
bar L = 200 mm long of 12 x 20 mm section whose long edges are rounded (r = 2 mm), made with
the OpenCASCADE kernel, its surface meshed at 4 mm. A binary STL is a soup of triangles with
three corners each: numpy reads it, `merge_nodes` welds the corners into a closed TRI3 surface
and `volume` fills it with TET4 cells. `volume` keeps the surface as given, so the surface is
meshed at the analysis size beforehand. `skin` splits the boundary of the tetrahedra into its
flat faces, and the end faces (x = 0 and x = L) are picked out by their nodes. They are promoted
with the tetrahedra in one call to `to_quadratic`, so the TRI6 faces and the TET10 cells share
their mid-edge nodes. The end at x = 0 is clamped (u_x, u_y and u_z held). The end at x = L
carries a uniform shear traction whose resultant is P, pointing down (-z).

The tip deflection (the mean of u_z over the end face, weighted by the load) is printed beside
Timoshenko's P L^3 / (3 E I) + P L / (k G A) with k = 5/6. The section is taken as meshed, with
the facets cutting into the round fillets; the round section's values are printed too. The
fully clamped end face also holds its Poisson contraction, which beam theory's clamp leaves
free: the solid comes out 0.56 % stiffer, of which the mesh makes 0.06 % (at 2 mm, -0.51 %). The
bending stress sigma_xx = P (L - x) z / I, fitted over the Gauss points of the middle third,
matches beam theory at mid-span on the top face to 1e-5. The displacements and the stresses
(their mean per cell) are written as legacy VTK files (filleted_bar.vtk and
filleted_bar_stress.vtk) in the directory given as first argument, or the current directory.
"""
import math
import os
import sys

import numpy as np

import _quenlith as q

STL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "filleted_bar.stl")
SIZE = 4.0  # element size (mm), the size the surface was meshed at
E, NU = 210000.0, 0.3  # steel, in MPa
P = 1000.0  # tip load (N), downwards
B, H, R = 12.0, 20.0, 2.0  # the section's width, depth and fillet radius, for the round values


def read_stl(path):
    """The corners of a binary STL's triangles, as an array of shape (triangles, 3, 3)."""
    data = open(path, "rb").read()
    count = int(np.frombuffer(data, "<u4", 1, offset=80)[0])  # after an 80-byte header
    record = np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")])
    return np.frombuffer(data, record, count, offset=84)["corners"].astype(float)


def nodes_of(mesh):
    """Every node of a mesh, once each, in the order met."""
    return list({node.id: node for sub in mesh for cell in sub for node in cell}.values())


def clamp(coords, nodes, variable, dual):
    """A Dirichlet model holding `variable` at `nodes`, through one multiplier node each."""
    multipliers = [coords.add_node([0.0, 0.0, 0.0]) for _ in nodes]
    return q.Model.dirichlet(variable, dual, q.poi1_from_nodes(nodes), q.poi1_from_nodes(multipliers))


def section(face):
    """Area and second moment about the y axis of a flat face of triangles (exact for them)."""
    area = inertia = 0.0
    for cell in face[0]:
        a, b, c = (np.array(node.coord()) for node in cell)
        s = np.linalg.norm(np.cross(b - a, c - a)) / 2
        z = a[2], b[2], c[2]
        area += s
        inertia += s / 6 * (z[0] ** 2 + z[1] ** 2 + z[2] ** 2 + z[0] * z[1] + z[1] * z[2] + z[2] * z[0])
    return area, inertia


def round_section():
    """Area and second moment of the 12 x 20 rectangle with round corners of radius R."""
    c = H / 2 - R  # height of the fillets' centres
    square = R * ((H / 2) ** 3 - c ** 3) / 3  # ∫ z² dA of an R x R corner square
    quarter = c ** 2 * math.pi * R ** 2 / 4 + 2 * c * R ** 3 / 3 + math.pi * R ** 4 / 16  # of a quarter disc
    return B * H - (4 - math.pi) * R ** 2, B * H ** 3 / 12 - 4 * (square - quarter)


def main(directory="."):
    # The STL's triangles, their corners welded into a closed surface.
    triangles = read_stl(STL)
    coords = q.Coords(3)
    soup = q.Mesh(coords, "TRI3")
    for corners in triangles:
        soup[0].add_cell([coords.add_node(list(corner)) for corner in corners])
    low, high = triangles.min(axis=(0, 1)), triangles.max(axis=(0, 1))
    surface = q.merge_nodes(soup, 1e-6 * np.linalg.norm(high - low))
    L = high[0] - low[0]
    print(f"read {os.path.basename(STL)}: {len(triangles)} triangles, "
          f"{3 * len(triangles)} corners welded into {len(nodes_of(surface))} nodes")

    # Tetrahedra inside; the end faces from the skin, promoted with them.
    solid = q.volume(surface, SIZE)
    faces = q.skin(solid)  # one TRI3 submesh per flat face of the part

    def face_at(x):
        (i,) = [i for i, face in enumerate(faces)
                if all(abs(node.coord()[0] - x) < 1e-6 * L for cell in face for node in cell)]
        return faces[i:i + 1]  # a slice of a Mesh is a Mesh

    root, tip = face_at(0.0), face_at(L)
    mesh = q.to_quadratic(solid | root | tip)  # TET10, TRI6, TRI6 sharing their mid-edge nodes
    body, root6, tip6 = mesh[0:1], mesh[1:2], mesh[2:3]

    space = q.FiniteElementSpace(body, "LAGRANGE2")
    held = nodes_of(root6)
    model = (q.Model.elasticity(space, "solid") | clamp(coords, held, "u_x", "f_x")
             | clamp(coords, held, "u_y", "f_y") | clamp(coords, held, "u_z", "f_z"))
    materials = q.material_field(model, [("E", E), ("nu", NU)])
    K = q.stiffness(model, materials)
    area, inertia = section(root)
    load = q.flux(q.FiniteElementSpace(tip6, "LAGRANGE2")[0], -P / area, "f_z")
    u = q.solve(K, load)
    print(f"{K.n_rows()} equations, {solid.cell_count()} TET10 elements, load {load.sum('f_z'):.1f} N")

    deflection = sum(load.value(node, "f_z") * u.value(node, "u_z") for node in nodes_of(tip6)) / -P
    round_area, round_inertia = round_section()
    print(f"section as meshed: A = {area:.4f} mm², I = {inertia:.3f} mm⁴ "
          f"(round fillets: A = {round_area:.4f} mm², I = {round_inertia:.3f} mm⁴)")
    shear = E / (2 * (1 + NU))
    exact = -(P * L ** 3 / (3 * E * inertia) + P * L / (5 / 6 * shear * area))
    print(f"tip deflection: computed {deflection:.6f} mm, Timoshenko {exact:.6f} mm "
          f"({100 * (deflection / exact - 1):+.2f} %)")

    path = os.path.join(directory, "filleted_bar.vtk")
    q.export_vtk(body, path, q.filter_components(u, ["u_x", "u_y", "u_z"]))
    print(f"written: {path}")

    # Stresses at the Gauss points: the strain of the displacements, through the law.
    strain = q.deformation(q.filter_components(u, ["u_x", "u_y", "u_z"]), space)
    stress = q.integrate_behavior(model, strain, materials)
    where = q.interp_to_gauss(q.coordinates(body), space)  # X, Y, Z at the Gauss points
    # sigma_xx = c (L - x) z by least squares over the middle third, away from both ends.
    sums = np.zeros(2)
    for cell in range(stress[0].cell_count()):
        for g in range(stress[0].gauss_count()):
            x, z = where[0].value(cell, g, "X"), where[0].value(cell, g, "Z")
            if L / 3 < x < 2 * L / 3:
                s = (L - x) * z
                sums += s * stress[0].value(cell, g, "sigma_xx"), s * s
    fitted = sums[0] / sums[1] * (L / 2) * (H / 2)
    print(f"bending stress at mid-span, top face: fitted {fitted:.4f} MPa, "
          f"beam theory {P * (L / 2) * (H / 2) / inertia:.4f} MPa")
    path = os.path.join(directory, "filleted_bar_stress.vtk")
    q.export_vtk(body, path, stress)
    print(f"written: {path}")
    return deflection, exact


if __name__ == "__main__":
    main(*sys.argv[1:2])
