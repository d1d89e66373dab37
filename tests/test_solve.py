"""The module function solve: sparse direct solutions of literal-block matrices
checked against scipy's spsolve on the same compressed rows (symmetric, unsymmetric,
saddle-point, lumped and composed matrices), the reading of the right-hand side and
the shape of the solution, the factorisation kept in the matrix, every error in its
order, NaN and infinite values refused and singular systems named by their unknowns
without pivot, ill-conditioned but regular systems still solved, mechanisms refused
and regular models solved alike in pascals, megapascals on millimetres and E = 1
(and under seeded power-of-two scalings of the physics and multiplier blocks), the
same bits on every solve, and a real signal honoured between the solver's phases."""

import math
import os
import re
import signal

import numpy as np
import pytest
import scipy.linalg as sla
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import _quenlith as q
from helpers import raises

NOT_FINALIZED = "Matrix has not been finalized; call finalize() before solving"
INTERRUPTED = "computation interrupted"


def poi1(c, nodes):
    m = q.Mesh(c, "POI1")
    for x in nodes:
        m[0].add_cell([x])
    return m


def nodes_and_cloud(n, dim=1):
    c = q.Coords(dim)
    nodes = [c.add_node([float(i)] + [0.0] * (dim - 1)) for i in range(n)]
    return c, nodes, poi1(c, nodes)


def csr_of(matrix):
    """The matrix's finalized values as scipy compressed rows."""
    return sp.csr_matrix(np.array(matrix.dense()).reshape(matrix.n_rows(), matrix.n_cols()))


def rhs_field(matrix, support, values):
    """A field on `support` holding values[i] at row DOF i (its dual variables)."""
    names = []
    for _, var in matrix.row_dofs():
        if var not in names:
            names.append(var)
    f = q.NodeField(support, names)
    for (node, var), v in zip(matrix.row_dofs(), values):
        f[0].set_value(node, var, v)
    return f


def solution_vector(matrix, x):
    return np.array([x.value(node, var) for node, var in matrix.col_dofs()])


def laplacian_1d(nodes, block, dual="f", primal="u", k=1.0):
    for i in range(len(nodes)):
        block.add_entry(nodes[i], dual, nodes[i], primal, 2.0 * k)
        if i:
            block.add_entry(nodes[i], dual, nodes[i - 1], primal, -k)
            block.add_entry(nodes[i - 1], dual, nodes[i], primal, -k)


# --- matrices of every kind against scipy ---------------------------------------
# Each case returns the finalized matrix and its row supports as (mesh, nodes) pairs.


def symmetric_case():
    c, n, m = nodes_and_cloud(12)
    a = q.Matrix.block(m, m, ["f"], ["u"], symmetric=True)
    laplacian_1d(n, a[0])
    a[0].add_entry(n[0], "f", n[0], "u", 1.0)  # anchored: positive definite
    a.finalize()
    return a, [(m, n)]


def unsymmetric_case():
    # Two variables per node with convection-like unsymmetric couplings.
    c, n, m = nodes_and_cloud(9)
    a = q.Matrix.block(m, m, ["f", "g"], ["u", "v"], ordering="vars_then_nodes")
    rng = np.random.default_rng(7)
    for i in range(9):
        a[0].add_entry(n[i], "f", n[i], "u", 4.0 + rng.random())
        a[0].add_entry(n[i], "g", n[i], "v", 3.0 + rng.random())
        a[0].add_entry(n[i], "f", n[i], "v", rng.random())
        if i:
            a[0].add_entry(n[i], "f", n[i - 1], "u", -1.5)
            a[0].add_entry(n[i - 1], "g", n[i], "v", -0.5)
    a.finalize()
    return a, [(m, n)]


def saddle(c, n, m):
    """A floating Laplacian held by multipliers at both ends (zero diagonal block)."""
    k = q.Matrix.block(m, m, ["f"], ["u"], symmetric=True)
    laplacian_1d(n, k[0])
    lam_nodes = [c.add_node([-1.0]), c.add_node([float(len(n))])]
    lam = poi1(c, lam_nodes)
    con = q.Matrix.block(lam, m, ["g"], ["u"])
    con_t = q.Matrix.block(m, lam, ["f"], ["lambda"])
    for lm, node in zip(lam_nodes, [n[0], n[-1]]):
        con[0].add_entry(lm, "g", node, "u", 1.0)
        con_t[0].add_entry(node, "f", lm, "lambda", 1.0)
    a = k | con | con_t
    a.finalize()
    return a, lam, lam_nodes


def saddle_case():
    c, n, m = nodes_and_cloud(10)
    a, lam, lam_nodes = saddle(c, n, m)
    return a, [(m, n), (lam, lam_nodes)]


def lumped_case():
    c, n, m = nodes_and_cloud(8)
    mass = q.Matrix.block(m, m, ["f"], ["u"], symmetric=True)
    for i in range(1, 8):  # consistent two-node masses c·[[2, 1], [1, 2]]
        for a_, b_, v in [(i - 1, i - 1, 2.0), (i, i, 2.0), (i - 1, i, 1.0), (i, i - 1, 1.0)]:
            mass[0].add_entry(n[a_], "f", n[b_], "u", v * (1.0 + 0.1 * i))
    mass.finalize()
    return q.lump(mass), [(m, n)]


def implicit_step_case():
    # lump(M) / dt | K: the lumped matrix, which holds no block, joins the union with
    # its values.
    c, n, m = nodes_and_cloud(8)
    mass = q.Matrix.block(m, m, ["f"], ["u"], symmetric=True)
    for i in range(8):
        mass[0].add_entry(n[i], "f", n[i], "u", 1.0 + i)
        if i:
            mass[0].add_entry(n[i], "f", n[i - 1], "u", 0.5)
            mass[0].add_entry(n[i - 1], "f", n[i], "u", 0.5)
    mass.finalize()
    k = q.Matrix.block(m, m, ["f"], ["u"], symmetric=True)
    laplacian_1d(n, k[0], k=3.0)
    a = (q.lump(mass) / 0.01) | k
    a.finalize()
    return a, [(m, n)]


CASES = {
    "symmetric": symmetric_case,
    "unsymmetric": unsymmetric_case,
    "saddle_point": saddle_case,
    "lumped": lumped_case,
    "lumped_over_dt_with_stiffness": implicit_step_case,
}


def rhs_field(matrix, supports, values):
    """One zone per row support holding values[i] at row DOF i."""
    by_id = {}
    field = None
    rows = matrix.row_dofs()
    for mesh, nodes in supports:
        ids = {x.id: x for x in nodes}
        names = list(dict.fromkeys(var for node, var in rows if node in ids))
        zone = q.NodeField(mesh, names)
        for (node, var), v in zip(rows, values):
            if node in ids:
                zone[0].set_value(ids[node], var, v)
        by_id.update(ids)
        field = zone if field is None else field | zone
    return field, by_id


def solution_vector(matrix, x, by_id):
    return np.array([x.value(by_id[node], var) for node, var in matrix.col_dofs()])


@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
def test_solution_equals_scipy_spsolve_on_the_same_csr(make):
    a, supports = make()
    b = np.random.default_rng(3).standard_normal(a.n_rows())
    rhs, by_id = rhs_field(a, supports, b)
    got = solution_vector(a, q.solve(a, rhs), by_id)
    expected = spla.spsolve(csr_of(a).tocsc(), b)
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12 * np.abs(expected).max())
    np.testing.assert_allclose(a.mul_dense(list(got)), b, atol=1e-10 * np.abs(b).max())


# --- right-hand side and solution shape ---------------------------------------


def test_rhs_missing_pairs_count_zero_and_foreign_pairs_are_ignored():
    c, n, m = nodes_and_cloud(10)
    a, lam, lam_nodes = saddle(c, n, m)
    # Only u-rows on half of the nodes, plus a component and nodes no row names.
    extra = [c.add_node([50.0]), c.add_node([51.0])]
    zone_mesh = poi1(c, n[:5] + extra)
    rhs = q.NodeField(zone_mesh, ["f", "junk"])
    b = np.zeros(a.n_rows())
    rows = a.row_dofs()
    for i, x in enumerate(n[:5]):
        rhs[0].set_value(x, "f", float(i + 1))
        rhs[0].set_value(x, "junk", 1e9)
        b[rows.index((x.id, "f"))] = float(i + 1)
    for x in extra:
        rhs[0].set_value(x, "f", 1e9)
    x = q.solve(a, rhs)
    # The solution covers every column DOF: one zone per column support, the
    # multipliers on theirs although the right-hand side has no zone there.
    assert len(x) == 2
    assert x[0].components() == ["u"] and x[0].node_count() == 10
    assert x[1].components() == ["lambda"] and x[1].node_count() == 2
    by_id = {p.id: p for p in n + lam_nodes}
    got = solution_vector(a, x, by_id)
    np.testing.assert_allclose(got, spla.spsolve(csr_of(a).tocsc(), b), rtol=1e-10, atol=1e-12)
    # The multipliers balance the loads (the floating Laplacian's rows sum to 0).
    assert got[-2] + got[-1] == pytest.approx(sum(range(1, 6)))


def test_first_zone_that_defines_a_pair_gives_its_value():
    c, n, m = nodes_and_cloud(3)
    a = q.Matrix.block(m, m, ["f"], ["u"], symmetric=True)
    for x in n:
        a[0].add_entry(x, "f", x, "u", 2.0)
    a.finalize()
    two = poi1(c, n[:2])
    two.add_sub(poi1(c, n)[0])
    rhs = q.NodeField(two, ["f"])
    for x in n:
        rhs[1].set_value(x, "f", 10.0)
    rhs[0].set_value(n[0], "f", 4.0)  # n[1] holds 0.0 in the first zone: it wins too
    x = q.solve(a, rhs)
    assert [x.value(p, "u") for p in n] == pytest.approx([2.0, 0.0, 5.0], rel=1e-14)


# --- the factorisation kept in the matrix ---------------------------------------


def test_cached_factors_give_the_same_solution_and_follow_matrix_changes():
    c, n, m = nodes_and_cloud(6)
    a = q.Matrix.block(m, m, ["f"], ["u"], symmetric=True)
    laplacian_1d(n, a[0])
    a.finalize()
    rhs = q.NodeField(m, ["f"])
    rhs[0].set_value(n[2], "f", 1.0)
    first = [q.solve(a, rhs).value(p, "u") for p in n]
    assert [q.solve(a, rhs).value(p, "u") for p in n] == first
    assert [q.solve(a, rhs, cache=False).value(p, "u") for p in n] == first
    assert [q.solve(a, rhs, "LU", True).value(p, "u") for p in n] == first
    # Editing a block changes no finalized matrix: its factors still stand.
    a[0].add_entry(n[0], "f", n[0], "u", 100.0)
    assert [q.solve(a, rhs).value(p, "u") for p in n] == first
    # A new block drops the finalized form and the cache; the next solve factorises
    # the new matrix (stale factors would give the old solution).
    extra = q.Matrix.block(m, m, ["f"], ["u"])
    extra[0].add_entry(n[5], "f", n[5], "u", 7.0)
    a.add_sub(extra[0])
    with raises(RuntimeError, NOT_FINALIZED):
        q.solve(a, rhs)
    a.finalize()
    expected = spla.spsolve(csr_of(a).tocsc(), [0, 0, 1.0, 0, 0, 0])
    got = [q.solve(a, rhs).value(p, "u") for p in n]
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert got != first


# --- errors, in their order -------------------------------------------------------


def square(n_nodes=2, finalized=True, value=1.0):
    c, n, m = nodes_and_cloud(n_nodes)
    a = q.Matrix.block(m, m, ["f"], ["u"])
    for x in n:
        a[0].add_entry(x, "f", x, "u", value)
    if finalized:
        a.finalize()
    return a, q.NodeField(m, ["f"]), n


def test_argument_errors_come_before_any_work():
    a, rhs, _ = square(finalized=False)
    # The method is checked after every conversion, before the matrix is looked at.
    for text in ["Lu", "lU", " lu", "lu ", ""]:
        with raises(ValueError, f"unknown solver method '{text}' (expected 'lu')"):
            q.solve(a, rhs, text)
    with pytest.raises(TypeError, match="^argument 'method': "):
        q.solve(a, rhs, 1)
    with pytest.raises(TypeError, match="^argument 'cache': "):
        q.solve(a, rhs, "Lu", 1)  # the conversion fails before the method is checked
    with pytest.raises(TypeError, match="^argument 'matrix': "):
        q.solve(rhs, rhs)
    with pytest.raises(TypeError, match="^argument 'rhs': "):
        q.solve(a, a)
    with pytest.raises(TypeError):
        q.solve(a)
    with pytest.raises(TypeError):
        q.solve(a, rhs, methd="lu")
    b, rhs_b, _ = square()
    for method in [None, "lu", "LU"]:
        assert q.solve(matrix=b, rhs=rhs_b, method=method, cache=False)


def rectangular(finalized):
    c, n, m = nodes_and_cloud(3)
    a = q.Matrix.block(poi1(c, n[:2]), m, ["f"], ["u"])
    a[0].add_entry(n[0], "f", n[0], "u", 1.0)
    if finalized:
        a.finalize()
    return a, q.NodeField(m, ["f"])


def empty_finalized():
    a = q.Matrix()
    a.finalize()
    c, n, m = nodes_and_cloud(1)
    return a, q.NodeField(m, ["f"])


@pytest.mark.parametrize("make, text", [
    (lambda: empty_finalized(), "solve: matrix is empty"),
    (lambda: rectangular(False), "solve: matrix must be square; got 2×3"),
    (lambda: rectangular(True), "solve: matrix must be square; got 2×3"),
    (lambda: square(finalized=False)[:2], NOT_FINALIZED),
], ids=["empty", "rectangular_unfinalized", "rectangular", "unfinalized"])
def test_shape_errors(make, text):
    a, rhs = make()
    with raises(RuntimeError, text):
        q.solve(a, rhs)


# --- singular systems and values that are no numbers -------------------------------


def dof(ids, variables):
    """A regex for one degree of freedom as the solvers print it, its node among `ids`."""
    return r"\(NodeId\((?:{})\), '(?:{})'\)".format("|".join(str(i) for i in ids), "|".join(variables))


def literal_matrix(n_nodes, entries):
    """A finalized (n × n) literal matrix from (row, column, value) entries by node index."""
    c, n, m = nodes_and_cloud(n_nodes)
    a = q.Matrix.block(m, m, ["f"], ["u"])
    for i, j, v in entries:
        a[0].add_entry(n[i], "f", n[j], "u", v)
    a.finalize()
    rhs = q.NodeField(m, ["f"])
    rhs[0].set_value(n[0], "f", 1.0)
    return a, rhs, n


def truss(holds=()):
    """Three nodes on a bar of two SEG2 trusses (E·A = 6), each node index in `holds`
    held on u_x by a Dirichlet of its own (an index given twice is held twice), and a
    load of 6 on the last node. Returns the model, its matrix, the load, the nodes
    and the multiplier nodes."""
    c = q.Coords(1)
    n = [c.add_node([float(i)]) for i in range(3)]
    m = q.Mesh(c, "SEG2")
    m[0].add_cell([n[0], n[1]])
    m[0].add_cell([n[1], n[2]])
    model = q.Model.truss(q.FiniteElementSpace(m))
    multipliers = []
    for i in holds:
        multipliers.append(c.add_node([-1.0 - len(multipliers)]))
        model = model | q.Model.dirichlet("u_x", "f_x", q.poi1_from_nodes([n[i]]),
                                          q.poi1_from_nodes([multipliers[-1]]))
    K = q.stiffness(model, q.material_field(model, [("E", 2.0), ("A", 3.0)]))
    f = q.NodeField(q.poi1_from_nodes([n[2]]), ["f_x"])
    f[0].set_value(n[2], "f_x", 6.0)
    return model, K, f, n, multipliers


def floating_cube():
    """Eight HEX8 cells of a free elastic cube: six rigid-body modes."""
    c = q.Coords(3)
    g = {(i, j, k): c.add_node([i / 2, j / 2, k / 2]) for i in range(3) for j in range(3) for k in range(3)}
    m = q.Mesh(c, "HEX8")
    for i, j, k in [(i, j, k) for i in range(2) for j in range(2) for k in range(2)]:
        m[0].add_cell([g[i, j, k], g[i + 1, j, k], g[i + 1, j + 1, k], g[i, j + 1, k],
                       g[i, j, k + 1], g[i + 1, j, k + 1], g[i + 1, j + 1, k + 1], g[i, j + 1, k + 1]])
    model = q.Model.elasticity(q.FiniteElementSpace(m), "solid")
    K = q.stiffness(model, q.material_field(model, [("E", 1.0), ("nu", 0.3)]))
    f = q.NodeField(q.poi1_from_nodes([g[2, 2, 2]]), ["f_x"])
    f[0].set_value(g[2, 2, 2], "f_x", 1.0)
    return K, f, [p.id for p in g.values()]


def singular_cases():
    def empty_row():
        # An explicit zero keeps the row of n[1], which holds nothing else.
        a, rhs, n = literal_matrix(3, [(0, 0, 1.0), (1, 1, 0.0), (2, 2, 1.0)])
        return a, rhs, dof([n[1].id], ["u"])

    def cancelling(off):
        def make():
            a, rhs, n = literal_matrix(2, [(0, 0, 1.0), (0, 1, off[0]), (1, 0, off[1]), (1, 1, off[0] * off[1])])
            return a, rhs, dof([p.id for p in n], ["u"])
        return make

    def floating_truss():
        # Nothing holds the bar: before, u came back near -4.5e15 at every node.
        model, K, f, n, _ = truss()
        return K, f, dof([p.id for p in n], ["u_x"])

    def held_twice():
        # Two relations on one DOF: their rows are equal, a multiplier has no pivot.
        model, K, f, n, mult = truss(holds=(0, 0))
        return K, f, dof([p.id for p in mult], ["lambda_u_x"])

    def cube():
        K, f, ids = floating_cube()
        one = dof(ids, ["u_x", "u_y", "u_z"])
        return K, f, f"{one}, {one}, {one} and 3 more"

    def plate():
        # Its rotation leaves a pivot near the threshold, found or not by ordering;
        # the two translations always are.
        K, f, g = stretched_plate(PLATE_CELLS, held=False)
        one = dof([p.id for p in g.values()], ["u_x", "u_y"])
        return K, f, f"{one}, {one}(, {one})?"

    return {"empty_row": empty_row, "cancelling_symmetric": cancelling((1.0, 1.0)),
            "cancelling_unsymmetric": cancelling((2.0, 0.5)), "floating_truss": floating_truss,
            "held_twice": held_twice, "floating_cube": cube,
            "floating_plate": plate}


@pytest.mark.parametrize("make", singular_cases().values(), ids=singular_cases().keys())
@pytest.mark.parametrize("cache", [True, False])
def test_singular_matrices_name_the_unknowns_without_pivot(make, cache):
    a, rhs, named = make()
    singular = r"^solve: LU failed \(matrix is singular\): no pivot for " + named + "$"
    for _ in range(2):  # nothing was kept: the second call fails the same way
        with pytest.raises(RuntimeError, match=singular):
            q.solve(a, rhs, cache=cache)


@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan], ids=["inf", "-inf", "nan"])
@pytest.mark.parametrize("method", [None, "lu"])
def test_non_finite_matrix_values_are_refused_before_factorising(value, method):
    # The library's symmetric analysis read these out of bounds and killed the process.
    a, rhs, n = literal_matrix(2, [(0, 0, 1.0), (0, 1, value), (1, 0, value), (1, 1, 1.0)])
    with raises(RuntimeError, f"solve: the matrix holds a non-finite value at row (NodeId({n[0].id}), 'f'), "
                f"column (NodeId({n[1].id}), 'u')"):
        q.solve(a, rhs, method=method)
    # Tridiagonal with one pair: the first in row order is named, not the mirror.
    entries = [(i, i, 2.0) for i in range(3)] + [(0, 1, -1.0), (1, 0, -1.0), (1, 2, value), (2, 1, value)]
    a, rhs, n = literal_matrix(3, entries)
    with raises(RuntimeError, f"solve: the matrix holds a non-finite value at row (NodeId({n[1].id}), 'f'), "
                f"column (NodeId({n[2].id}), 'u')"):
        q.solve(a, rhs, method=method)


def test_non_finite_right_hand_side_names_its_dof():
    model, K, f, n, mult = truss(holds=(0,))
    x = q.solve(K, f)
    assert x.value(n[2], "u_x") == pytest.approx(2.0, rel=1e-14)  # 6 / (E·A / 1) over two bars
    bad = q.NodeField(q.poi1_from_nodes(n), ["f_x"])
    bad[0].set_value(n[1], "f_x", math.inf)
    bad[0].set_value(n[2], "f_x", math.nan)
    for cache in (True, False):
        with raises(RuntimeError, f"solve: the right-hand side holds a non-finite value at (NodeId({n[1].id}), 'f_x')"):
            q.solve(K, bad, cache=cache)
    # A value the matrix has no row for is not read.
    foreign = q.NodeField(q.poi1_from_nodes(n), ["f_x", "junk"])
    foreign[0].set_value(n[2], "f_x", 6.0)
    foreign[0].set_value(n[2], "junk", math.nan)
    assert q.solve(K, foreign).value(n[2], "u_x") == x.value(n[2], "u_x")


# --- regular systems that are merely ill-conditioned -------------------------------


def slender_frame():
    """A Timoshenko cantilever of 100 planar frame elements, L = 100, I = 1e-6 (a
    condition number near 3e13), a unit tip load: its tip deflection against
    P L³ / (3 E I) + P L / (G A_s)."""
    c = q.Coords(2)
    length, count, inertia, shear = 100.0, 100, 1e-6, 0.4
    nodes = [c.add_node([length * i / count, 0.0]) for i in range(count + 1)]
    m = q.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        m[0].add_cell([a, b])
    model = q.Model.frame(q.FiniteElementSpace(m))
    for variable, dual in (("u_x", "f_x"), ("u_y", "f_y"), ("rz", "m_z")):
        model = model | q.Model.dirichlet(variable, dual, q.poi1_from_nodes([nodes[0]]),
                                          q.poi1_from_nodes([c.add_node([-1.0, float(len(model))])]))
    section = [("E", 1.0), ("A", 1.0), ("I", inertia), ("G", shear), ("A_s", 1.0)]
    K = q.stiffness(model, q.material_field_per_sub_model(model, [section] + [[]] * 3))
    f = q.NodeField(q.poi1_from_nodes([nodes[-1]]), ["f_y"])
    f[0].set_value(nodes[-1], "f_y", 1.0)
    return q.solve(K, f).value(nodes[-1], "u_y"), length ** 3 / (3 * inertia) + length / shear


def stretched_plate(n, held=True):
    """The unit square in n² QUA4 plane-stress cells (E = 1, nu = 0.3) pulled along x by
    a unit traction on the edge x = 1 as consistent nodal loads. Held by multipliers on
    u_x along x = 0 and on u_y at the origin, it stretches uniformly: u_x = x, u_y =
    -0.3 y, which bilinear cells hold exactly; unheld, it keeps its three rigid-body
    modes. Returns the matrix, the load and the grid's nodes by (i, j)."""
    c = q.Coords(2)
    g = {(i, j): c.add_node([i / n, j / n]) for j in range(n + 1) for i in range(n + 1)}
    m = q.Mesh(c, "QUA4")
    for i, j in [(i, j) for j in range(n) for i in range(n)]:
        m[0].add_cell([g[i, j], g[i + 1, j], g[i + 1, j + 1], g[i, j + 1]])
    model = q.Model.elasticity(q.FiniteElementSpace(m), "plane_stress")
    if held:
        left = [g[0, j] for j in range(n + 1)]
        model = model | q.Model.dirichlet("u_x", "f_x", q.poi1_from_nodes(left), q.poi1_from_nodes(
            [c.add_node([-1.0, float(k)]) for k in range(len(left))]))
        model = model | q.Model.dirichlet("u_y", "f_y", q.poi1_from_nodes([g[0, 0]]),
                                          q.poi1_from_nodes([c.add_node([-2.0, 0.0])]))
    K = q.stiffness(model, q.material_field(model, [("E", 1.0), ("nu", 0.3)]))
    right = [g[n, j] for j in range(n + 1)]
    f = q.NodeField(q.poi1_from_nodes(right), ["f_x"])
    for j, p in enumerate(right):
        f[0].set_value(p, "f_x", (0.5 if j in (0, n) else 1.0) / n)
    return K, f, g


# A plate large enough (over 10 000 unknowns) for the ordering the solver keeps for
# planar meshes.
PLATE_CELLS = 72


def test_planar_saddle_point_matrix_gives_the_exact_uniform_stretch():
    K, f, g = stretched_plate(PLATE_CELLS)
    assert K.n_rows() > 10_000
    x = q.solve(K, f)
    for p in g.values():
        px, py = p.coord()
        assert x.value(p, "u_x") == pytest.approx(px, abs=1e-11)
        assert x.value(p, "u_y") == pytest.approx(-0.3 * py, abs=1e-11)


def clamped_cube(n, youngs, nu=0.3, side=1.0):
    """The cube of side `side` in n³ HEX8 cells, face x = 0 held by multipliers, a unit
    load along x on every node of face x = 1. Cell (i, j, k) takes E = youngs[(i + j +
    k) % len(youngs)] and Poisson's ratio nu. Returns the matrix, the load and the
    grid's nodes."""
    c = q.Coords(3)
    r = range(n + 1)
    g = {(i, j, k): c.add_node([side * i / n, side * j / n, side * k / n]) for i in r for j in r for k in r}
    parts = [q.Mesh(c, "HEX8") for _ in youngs]
    for i, j, k in [(i, j, k) for i in range(n) for j in range(n) for k in range(n)]:
        parts[(i + j + k) % len(youngs)][0].add_cell(
            [g[i, j, k], g[i + 1, j, k], g[i + 1, j + 1, k], g[i, j + 1, k],
             g[i, j, k + 1], g[i + 1, j, k + 1], g[i + 1, j + 1, k + 1], g[i, j + 1, k + 1]])
    mesh = parts[0]
    for part in parts[1:]:
        mesh = mesh | part
    model = q.Model.elasticity(q.FiniteElementSpace(mesh), "solid")
    left = [g[0, j, k] for j in r for k in r]
    for variable, dual in (("u_x", "f_x"), ("u_y", "f_y"), ("u_z", "f_z")):
        model = model | q.Model.dirichlet(variable, dual, q.poi1_from_nodes(left), q.poi1_from_nodes(
            [c.add_node([-1.0 - len(model), float(k), 0.0]) for k in range(len(left))]))
    K = q.stiffness(model, q.material_field_per_sub_model(
        model, [[("E", e), ("nu", nu)] for e in youngs] + [[]] * 3))
    right = [g[n, j, k] for j in r for k in r]
    f = q.NodeField(q.poi1_from_nodes(right), ["f_x"])
    for p in right:
        f[0].set_value(p, "f_x", 1.0)
    return K, f, g


def stiff_and_soft():
    """A clamped cube of 3³ cells in a checkerboard of E = 1 and E = 1e10, pulled
    along x: the solution against scipy's on the same matrix."""
    K, f, g = clamped_cube(3, [1.0, 1e10])
    x = q.solve(K, f)
    by_id = {p.id: p for p in g.values()}
    loaded = {p.id for (i, _, _), p in g.items() if i == 3}
    b = np.array([1.0 if node in loaded and var == "f_x" else 0.0 for node, var in K.row_dofs()])
    expected = spla.spsolve(csr_of(K).tocsc(), b)
    got = [x.value(by_id[node], var) for node, var in K.col_dofs() if node in by_id]
    return np.array(got), expected[[i for i, (node, _) in enumerate(K.col_dofs()) if node in by_id]]


def test_ill_conditioned_regular_systems_still_solve():
    deflection, exact = slender_frame()
    assert deflection == pytest.approx(exact, rel=1e-3)
    got, expected = stiff_and_soft()
    np.testing.assert_allclose(got, expected, rtol=1e-8, atol=1e-8 * np.abs(expected).max())


# --- mechanisms at every size, regular systems in any units ------------------------
#
# A mechanism's pivot is rounding alone, and the rounding grows with the size: the
# held-line cube below leaves pivots near 1e-11 of the equilibrated matrix at 24³
# cells, where a regular system's smallest pivot is set by its conditioning, not its
# size. Every table runs in three unit systems, the decision and the unknowns named
# the same in each. The sizes that take more than a few seconds run only with
# QUENLITH_LARGE_SOLVES=1.

LARGE = pytest.mark.skipif(not os.environ.get("QUENLITH_LARGE_SOLVES"),
                           reason="large solves: set QUENLITH_LARGE_SOLVES=1")
XYZ = (("u_x", "f_x"), ("u_y", "f_y"), ("u_z", "f_z"))
CORNERS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
TETS = [(0, 1, 2, 6), (0, 5, 1, 6), (0, 3, 7, 6), (0, 2, 3, 6), (0, 4, 5, 6), (0, 7, 4, 6)]
# A unit system: Young's modulus of steel in it and the length of one metre. Loads
# are one newton in all three, so u · E / metre is the same number in each.
UNITS = {"Pa-m": (2.1e11, 1.0), "MPa-mm": (2.1e5, 1e3), "E=1": (1.0, 1.0)}
PA_M = UNITS["Pa-m"]


def hold(model, c, nodes, variables):
    """Dirichlet multipliers on `nodes` for each (variable, dual) pair."""
    for variable, dual in variables:
        origin = [-1.0 - len(model)] + [0.0] * (c.dim - 1)
        mult = [c.add_node([origin[0] - 10.0 * i] + origin[1:]) for i in range(len(nodes))]
        model = model | q.Model.dirichlet(variable, dual, q.poi1_from_nodes(nodes), q.poi1_from_nodes(mult))
    return model


def point_load(nodes, dual, value=1.0):
    f = q.NodeField(q.poi1_from_nodes(nodes), [dual])
    for p in nodes:
        f[0].set_value(p, dual, value)
    return f


def plane_grid(c, nx, ny, lx, ly):
    return {(i, j): c.add_node([lx * i / nx, ly * j / ny]) for j in range(ny + 1) for i in range(nx + 1)}


def quads(c, g, nx, ny, part=None, parts=1):
    """QUA4 cells over a plane grid, cell (i, j) in submesh part(i, j)."""
    meshes = [q.Mesh(c, "QUA4") for _ in range(parts)]
    for j in range(ny):
        for i in range(nx):
            meshes[part(i, j) if part else 0][0].add_cell([g[i, j], g[i + 1, j], g[i + 1, j + 1], g[i, j + 1]])
    mesh = meshes[0]
    for m in meshes[1:]:
        mesh = mesh | m
    return mesh


def held_line_cube(kind, n, units=PA_M):
    """A steel cube of n³ HEX8 cells (or six TET4 each, or those made TET10) held on
    u_x, u_y, u_z only at the corner nodes along the line y = z = 1/2: it turns freely
    about that line. Returns the matrix, a corner load and a pattern for the DOFs the
    turn moves (u_y, u_z off the line)."""
    youngs, metre = units
    c = q.Coords(3)
    r = range(n + 1)
    g = {(i, j, k): c.add_node([metre * i / n, metre * j / n, metre * k / n]) for k in r for j in r for i in r}
    mesh = q.Mesh(c, "HEX8" if kind == "HEX8" else "TET4")
    for i, j, k in [(i, j, k) for k in range(n) for j in range(n) for i in range(n)]:
        corner = [g[i + a, j + b, k + d] for a, b, d in CORNERS]
        for cell in [corner] if kind == "HEX8" else [[corner[t] for t in tet] for tet in TETS]:
            mesh[0].add_cell(cell)
    if kind == "TET10":
        mesh = q.to_quadratic(mesh)
    line = [g[i, n // 2, n // 2] for i in r]
    space = q.FiniteElementSpace(mesh, "LAGRANGE2" if kind == "TET10" else "LAGRANGE1")
    model = hold(q.Model.elasticity(space, "solid"), c, line, XYZ)
    K = q.stiffness(model, q.material_field(model, [("E", youngs), ("nu", 0.3)]))
    half = metre * (n // 2) / n
    off_line = {p.id for cell in mesh[0] for p in cell if p.coord()[1:] != [half, half]}
    return K, point_load([g[n, n, n]], "f_x"), dof(off_line, ["u_y", "u_z"])


def plate_held_at_one_point(n, units=PA_M):
    """A steel plate of n² QUA4 plane-stress cells held on u_x, u_y at its centre
    only: it turns freely about it. 2 (n + 1)² + 2 rows."""
    youngs, metre = units
    c = q.Coords(2)
    g = plane_grid(c, n, n, metre, metre)
    centre = g[n // 2, n // 2]
    model = hold(q.Model.elasticity(q.FiniteElementSpace(quads(c, g, n, n)), "plane_stress"), c, [centre], XYZ[:2])
    K = q.stiffness(model, q.material_field(model, [("E", youngs), ("nu", 0.3)]))
    free = dof([p.id for p in g.values() if p is not centre], ["u_x", "u_y"])
    return K, point_load([g[n, n]], "f_x"), free, model


def lattice_truss(n, areas=None, units=PA_M):
    """A planar truss of n × n squares of one metre, each cut by one diagonal (3 n² +
    2 n bars of steel). Without `areas` it floats (three rigid-body modes); with (lo,
    hi) it is held at two corners and its bars take areas from lo to hi m², chosen at
    random."""
    youngs, metre = units
    c = q.Coords(2)
    g = {(i, j): c.add_node([metre * i, metre * j]) for j in range(n + 1) for i in range(n + 1)}
    bars = [(g[i, j], g[i + di, j + dj]) for (i, j) in g for di, dj in ((1, 0), (0, 1), (1, 1))
            if i + di <= n and j + dj <= n]
    groups = 1 if areas is None else 9
    meshes = [q.Mesh(c, "SEG2") for _ in range(groups)]
    rng = np.random.default_rng(7)
    for bar in bars:
        meshes[rng.integers(groups)][0].add_cell(list(bar))
    mesh = meshes[0]
    for m in meshes[1:]:
        mesh = mesh | m
    model = q.Model.truss(q.FiniteElementSpace(mesh))
    if areas is None:
        materials = q.material_field(model, [("E", youngs), ("A", 1e-4 * metre ** 2)])
    else:
        model = hold(hold(model, c, [g[0, 0]], XYZ[:2]), c, [g[n, 0]], XYZ[1:2])
        materials = q.material_field_per_sub_model(
            model, [[("E", youngs), ("A", a * metre ** 2)] for a in np.geomspace(*areas, groups)] + [[]] * 3)
    K = q.stiffness(model, materials)
    return K, point_load([g[n, n]], "f_y", -1.0), dof([p.id for p in g.values()], ["u_x", "u_y"])


def soft_bar_chain(softness, count=100):
    """A chain of bars held at one end, the middle bar `softness` times softer."""
    c = q.Coords(1)
    nodes = [c.add_node([float(i)]) for i in range(count + 1)]
    stiff, soft = q.Mesh(c, "SEG2"), q.Mesh(c, "SEG2")
    for i, (a, b) in enumerate(zip(nodes, nodes[1:])):
        (soft if i == count // 2 else stiff)[0].add_cell([a, b])
    model = hold(q.Model.truss(q.FiniteElementSpace(stiff | soft)), c, [nodes[0]], XYZ[:1])
    K = q.stiffness(model, q.material_field_per_sub_model(
        model, [[("E", 2.1e11), ("A", 1e-4)], [("E", 2.1e11 * softness), ("A", 1e-4)], []]))
    return K, point_load([nodes[-1]], "f_x"), dof([p.id for p in nodes[count // 2 + 1:]], ["u_x"])


def steel_section(units, h):
    """A square steel section of side h metres: E, A, I, G, A_s in the units."""
    youngs, metre = units
    h *= metre
    return [("E", youngs), ("A", h * h), ("I", h ** 4 / 12), ("G", youngs * 8.1 / 21), ("A_s", 5 / 6 * h * h)]


def hinged_frame(units, count=20, length=10.0):
    """A steel frame cantilever whose far half hangs on a hinge at mid-span (two nodes
    tied on u_x and u_y, not on rz): the far half turns freely about it."""
    metre = units[1]
    c = q.Coords(2)
    half = count // 2
    near = [c.add_node([length * metre * i / count, 0.0]) for i in range(half + 1)]
    far = [c.add_node([length * metre * i / count, 0.0]) for i in range(half, count + 1)]
    m = q.Mesh(c, "SEG2")
    for a, b in list(zip(near, near[1:])) + list(zip(far, far[1:])):
        m[0].add_cell([a, b])
    model = hold(q.Model.frame(q.FiniteElementSpace(m)), c, [near[0]], (*XYZ[:2], ("rz", "m_z")))
    for variable, dual in XYZ[:2]:
        tie = [(q.poi1_from_nodes([near[-1]]), variable, dual, 1.0), (q.poi1_from_nodes([far[0]]), variable, dual, -1.0)]
        model = model | q.Model.mpc(tie, q.poi1_from_nodes([c.add_node([-50.0 * metre, float(len(model))])]))
    K = q.stiffness(model, q.material_field_per_sub_model(model, [steel_section(units, 0.1)] + [[]] * (len(model) - 1)))
    return K, point_load([far[-1]], "f_y"), dof([p.id for p in far], ["u_y", "rz"])


def heat_body(units, film=None, n=20):
    """A steel plate of n² QUA4 cells conducting heat (k = 45 W/(m·K), in the units'
    ratio to steel's E), with no Dirichlet: held by nothing, or by a film of
    coefficient `film` · k per metre on its edge y = 0. A flux at one corner."""
    youngs, metre = units
    c = q.Coords(2)
    g = plane_grid(c, n, n, metre, metre)
    model = q.Model.heat_conduction(q.FiniteElementSpace(quads(c, g, n, n)))
    conductivity = 45.0 * youngs / 2.1e11 / metre
    materials = [[("k", conductivity)]]
    if film is not None:
        edge = q.Mesh(c, "SEG2")
        for i in range(n):
            edge[0].add_cell([g[i, 0], g[i + 1, 0]])
        model = model | q.Model.convection(q.FiniteElementSpace(edge))
        materials.append([("h", film * conductivity / metre)])
    K = q.stiffness(model, q.material_field_per_sub_model(model, materials))
    return K, point_load([g[n, n]], "q"), dof([p.id for p in g.values()], ["T"])


def plate_held_twice(units, n=4):
    """A steel plate of n² QUA4 cells clamped on x = 0 whose far corner is held on
    u_x by two Dirichlet models: the difference of their multipliers is free."""
    youngs, metre = units
    c = q.Coords(2)
    g = plane_grid(c, n, n, metre, metre)
    model = q.Model.elasticity(q.FiniteElementSpace(quads(c, g, n, n)), "plane_stress")
    model = hold(hold(hold(model, c, [g[0, j] for j in range(n + 1)], XYZ[:2]), c, [g[n, n]], XYZ[:1]),
                 c, [g[n, n]], XYZ[:1])
    K = q.stiffness(model, q.material_field_per_sub_model(model, [[("E", youngs), ("nu", 0.3)]] + [[]] * 4))
    twice = [node for node, var in K.col_dofs() if var == "lambda_u_x"][-2:]
    return K, point_load([g[n, n]], "f_x"), dof(twice, ["lambda_u_x"])


MECHANISMS = [
    pytest.param(lambda u: held_line_cube("HEX8", 16, u), id="held_line_hex8_16"),
    pytest.param(lambda u: held_line_cube("HEX8", 24, u), id="held_line_hex8_24"),  # slipped through once
    pytest.param(lambda u: held_line_cube("TET4", 16, u), id="held_line_tet4_16"),
    pytest.param(lambda u: held_line_cube("TET10", 6, u), id="held_line_tet10_6"),
    pytest.param(lambda u: plate_held_at_one_point(100, u)[:3], id="plate_2e4_rows"),
    pytest.param(lambda u: lattice_truss(58, units=u), id="floating_truss_1e4_bars"),
    pytest.param(hinged_frame, id="frame_hinged_at_mid_span"),
    pytest.param(heat_body, id="heat_without_dirichlet_or_film"),
    # The free mode is the difference of the two multipliers: they alone are named.
    pytest.param(plate_held_twice, id="dof_held_twice"),
    pytest.param(lambda u: held_line_cube("HEX8", 32, u), id="held_line_hex8_32", marks=LARGE),
    pytest.param(lambda u: held_line_cube("HEX8", 48, u), id="held_line_hex8_48", marks=LARGE),
    pytest.param(lambda u: held_line_cube("TET4", 32, u), id="held_line_tet4_32", marks=LARGE),
    pytest.param(lambda u: held_line_cube("TET10", 16, u), id="held_line_tet10_16", marks=LARGE),
    pytest.param(lambda u: plate_held_at_one_point(223, u)[:3], id="plate_1e5_rows", marks=LARGE),
    pytest.param(lambda u: plate_held_at_one_point(706, u)[:3], id="plate_1e6_rows", marks=LARGE),
]


@pytest.mark.parametrize("make", MECHANISMS)
def test_a_mechanism_is_refused_in_every_unit_system_naming_dofs_of_its_free_mode(make):
    texts = {}
    for name, units in UNITS.items():
        K, f, free = make(units)
        with pytest.raises(RuntimeError, match=rf"^solve: LU failed \(matrix is singular\): no pivot for {free}"
                                               rf"(, {free})*( and \d+ more)?$") as failure:
            q.solve(K, f, cache=False)
        texts[name] = str(failure.value)
    assert len(set(texts.values())) == 1, texts


def test_a_chain_past_double_precision_is_refused():
    # One bar 1e-12 times softer than the rest (condition 2e14): its pivot's vector is
    # annulled as well as rounding annuls a mechanism's, so the bars past it are named.
    K, f, free = soft_bar_chain(1e-12)
    with pytest.raises(RuntimeError, match=rf"^solve: LU failed \(matrix is singular\): no pivot for {free}$"):
        q.solve(K, f, cache=False)


@pytest.mark.parametrize("seed", range(300))
def test_random_symmetric_systems_are_solved_or_refused_by_their_rank(seed):
    # Q·diag(λ)·Qᵀ scaled by a random diagonal of 1e-4 to 1e4 on both sides: of full
    # rank (λ from 1e-9 to 1) it solves, to rounding; of rank r < n (n − r zero λ) it
    # is refused naming exactly n − r unknowns.
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 26))
    rank = int(rng.integers(1, n)) if seed % 2 else n
    basis, _ = np.linalg.qr(rng.standard_normal((n, n)))
    lam = np.concatenate([10 ** rng.uniform(-9 if rank == n else -4, 0, rank), np.zeros(n - rank)])
    scale = 10 ** rng.uniform(-4, 4, n)
    a = (basis * lam) @ basis.T
    a = scale[:, None] * (a + a.T) / 2 * scale[None, :]
    matrix, rhs, nodes = literal_matrix(n, [(i, j, float(a[i, j])) for i in range(n) for j in range(n)])
    b = rng.standard_normal(n)
    for i, p in enumerate(nodes):
        rhs[0].set_value(p, "f", float(b[i]))
    if rank == n:
        x = q.solve(matrix, rhs, cache=False)
        u = np.array([x.value(p, "u") for p in nodes])
        assert np.abs(a @ u - b).max() <= 1e-10 * np.abs(a).max() * np.abs(u).max()
        return
    with pytest.raises(RuntimeError, match=r"^solve: LU failed \(matrix is singular\): no pivot for ") as failure:
        q.solve(matrix, rhs, cache=False)
    text = str(failure.value)
    more = re.search(r" and (\d+) more$", text)
    assert text.count("NodeId") + (int(more.group(1)) if more else 0) == n - rank



def cantilever(kind, slenderness, count=100, length=100.0, units=PA_M):
    """A steel cantilever of square section (side h, L/h = slenderness) in `count`
    planar `frame` or (w, θ) `timoshenko` elements, a unit tip load. Returns the
    matrix, the load, the tip's deflection DOF and its closed form P L³ / (3 E I)
    (1 − 1/(4 n²)) + P L / (G A_s) (one-point shear: the bending part of n cells falls
    short by 1/(4 n²))."""
    metre = units[1]
    section = dict(steel_section(units, length / slenderness))
    c = q.Coords(2 if kind == "frame" else 1)
    nodes = [c.add_node([length * metre * i / count] + [0.0] * (c.dim - 1)) for i in range(count + 1)]
    m = q.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        m[0].add_cell([a, b])
    if kind == "frame":
        model = hold(q.Model.frame(q.FiniteElementSpace(m)), c, [nodes[0]], (*XYZ[:2], ("rz", "m_z")))
        dual, variable = "f_y", "u_y"
    else:
        model = hold(q.Model.timoshenko(q.FiniteElementSpace(m)), c, [nodes[0]], (("w", "f_w"), ("theta", "m_theta")))
        dual, variable = "f_w", "w"
        del section["A"]
    K = q.stiffness(model, q.material_field_per_sub_model(model, [list(section.items())] + [[]] * (len(model) - 1)))
    span = length * metre
    exact = (span ** 3 / (3 * section["E"] * section["I"]) * (1 - 1 / (4 * count ** 2))
             + span / (section["G"] * section["A_s"]))
    return K, point_load([nodes[-1]], dual), (nodes[-1], variable), exact


def layered_plate(n, contrast, units=PA_M, checkerboard=False):
    """A steel plate of n² QUA4 cells whose rows of cells (or cells, in a
    checkerboard) alternate between E and E / contrast, clamped on x = 0 by
    multipliers, a unit load along y spread over the edge x = 1."""
    youngs, metre = units
    c = q.Coords(2)
    g = plane_grid(c, n, n, metre, metre)
    mesh = quads(c, g, n, n, (lambda i, j: (i + j) % 2) if checkerboard else (lambda i, j: j % 2), 2)
    model = hold(q.Model.elasticity(q.FiniteElementSpace(mesh), "plane_stress"), c,
                 [g[0, j] for j in range(n + 1)], XYZ[:2])
    K = q.stiffness(model, q.material_field_per_sub_model(
        model, [[("E", youngs), ("nu", 0.3)], [("E", youngs / contrast), ("nu", 0.3)], [], []]))
    return K, point_load([g[n, j] for j in range(n + 1)], "f_y", 1.0 / (n + 1))


def slender_strip(slenderness, cells=1000, units=PA_M):
    """A steel cantilever of one row of QUA4 plane-stress cells, L = 1 m and h = L /
    slenderness, clamped by multipliers, a unit load across its tip."""
    youngs, metre = units
    c = q.Coords(2)
    g = plane_grid(c, cells, 1, metre, metre / slenderness)
    model = hold(q.Model.elasticity(q.FiniteElementSpace(quads(c, g, cells, 1)), "plane_stress"), c,
                 [g[0, 0], g[0, 1]], XYZ[:2])
    K = q.stiffness(model, q.material_field(model, [("E", youngs), ("nu", 0.3)]))
    return K, point_load([g[cells, 1]], "f_y")


def soft_bar_square(units=PA_M, area=1e-9):
    """One QUA4 steel cell, a unit square held on u_y along y = 0 and on u_x only
    through a steel bar of `area` m² to a held anchor. Returns the matrix, a load
    along x at the top corner and the model."""
    youngs, metre = units
    c = q.Coords(2)
    g = plane_grid(c, 1, 1, metre, metre)
    anchor = c.add_node([-metre, 0.0])
    bar = q.Mesh(c, "SEG2")
    bar[0].add_cell([anchor, g[0, 0]])
    model = q.Model.elasticity(q.FiniteElementSpace(quads(c, g, 1, 1)), "plane_stress")
    model = hold(hold(model | q.Model.truss(q.FiniteElementSpace(bar)), c, [g[0, 0], g[1, 0]], XYZ[1:2]), c, [anchor],
                 XYZ[:2])
    K = q.stiffness(model, q.material_field_per_sub_model(
        model, [[("E", youngs), ("nu", 0.3)], [("E", youngs), ("A", area * metre ** 2)]] + [[]] * 3))
    return K, point_load([g[1, 1]], "f_x"), model


def by_dof(field):
    """{(node id, component): value} of a node field, the first zone defining a pair
    winning."""
    out = {}
    for zone in field:
        ids = list(dict.fromkeys(p.id for cell in zone.support_submesh() for p in cell))
        for i, node in enumerate(ids):
            for name, v in zip(zone.components(), zone.node_values(i)):
                out.setdefault((node, name), v)
    return out


REGULAR = [
    pytest.param(lambda u: slender_strip(1000, units=u), id="strip_L/h_1000"),
    pytest.param(lambda u: slender_strip(3000, units=u), id="strip_L/h_3000"),
    pytest.param(lambda u: cantilever("frame", 1e3, 1000, 10.0, u)[:2], id="frame_L/h_1e3_1000_cells"),
    pytest.param(lambda u: cantilever("frame", 1e4, 10, 10.0, u)[:2], id="frame_L/h_1e4_10_cells"),
    pytest.param(lambda u: cantilever("frame", 1e4, 1000, 10.0, u)[:2], id="frame_L/h_1e4_1000_cells"),
    pytest.param(lambda u: cantilever("timoshenko", 1e3, 1000, 10.0, u)[:2], id="timoshenko_L/h_1e3_1000_cells"),
    pytest.param(lambda u: cantilever("timoshenko", 1e4, 1000, 10.0, u)[:2], id="timoshenko_L/h_1e4_1000_cells"),
    pytest.param(lambda u: clamped_cube(6, [u[0]], nu=0.49999, side=u[1])[:2], id="nu_0.49999"),
    pytest.param(lambda u: clamped_cube(6, [u[0]], nu=0.499999, side=u[1])[:2], id="nu_0.499999"),
    pytest.param(lambda u: clamped_cube(6, [u[0]], side=1000.0 * u[1])[:2], id="steel_on_millimetres"),
    pytest.param(lambda u: layered_plate(30, 1e8, u, checkerboard=True), id="checkerboard_contrast_1e8"),
    pytest.param(lambda u: layered_plate(100, 1e10, u), id="layers_contrast_1e10"),
    pytest.param(lambda u: layered_plate(100, 1e12, u), id="layers_contrast_1e12"),
    pytest.param(lambda u: layered_plate(30, 1e9, u, checkerboard=True), id="checkerboard_contrast_1e9"),
    pytest.param(lambda u: lattice_truss(30, (1e-6, 1e2), u)[:2], id="truss_areas_1e-6_to_1e2"),
    pytest.param(lambda u: soft_bar_square(u)[:2], id="held_by_a_soft_bar"),
    pytest.param(lambda u: heat_body(u, film=1e-7)[:2], id="held_by_a_thin_film"),
    pytest.param(lambda u: clamped_cube(45, [u[0], u[0] * 1e-8], side=u[1])[:2], id="contrast_1e8_3e5_rows",
                 marks=LARGE),
    pytest.param(lambda u: layered_plate(706, 1e10, u), id="layers_contrast_1e10_1e6_rows", marks=LARGE),
    pytest.param(lambda u: layered_plate(706, 1e8, u, checkerboard=True), id="checkerboard_contrast_1e8_1e6_rows",
                 marks=LARGE),
]


def variable_scale(values, dofs):
    """For each entry, the largest magnitude of its variable's values."""
    names = np.array([var for _, var in dofs])
    out = np.empty(len(names))
    for var in set(names):
        part = names == var
        out[part] = max(np.abs(values[part]).max(), np.finfo(float).tiny)
    return out


def dense_reference(a, b):
    """scipy's solution of a·x = b (SuperLU) on the matrix equilibrated by ten
    symmetric sweeps of 1 / sqrt(largest entry) over rows and columns: the solution,
    the factors d of the sweeps and the equilibrated matrix's condition (1-norm,
    the inverse's estimated from the same factors)."""
    m = sp.csr_matrix(a)
    d = np.ones(len(b))
    for _ in range(10):
        d /= np.sqrt(abs(sp.diags(d) @ m @ sp.diags(d)).max(axis=1).toarray().ravel())
    scaled = (sp.diags(d) @ m @ sp.diags(d)).tocsc()
    lu = spla.splu(scaled)
    inverse = spla.LinearOperator(scaled.shape, matvec=lu.solve, rmatvec=lambda y: lu.solve(y, trans="T"))
    condition = spla.norm(scaled, 1) * spla.onenormest(inverse)
    return d * lu.solve(d * b), d, condition


@pytest.mark.parametrize("make", REGULAR)
def test_regular_models_solve_in_every_unit_system_as_scipy_does(make):
    # Against scipy on the same matrix, the solution keeps the digits the
    # conditioning leaves, each unknown measured in the equilibrated system's own
    # units (x_i / d_i, over the largest of them). The large ones, with no dense
    # copy, are compared with each other: each variable over its largest value is
    # one set of numbers in every unit system, to the four digits a condition near
    # 1e12 leaves.
    shapes = {}
    for name, units in UNITS.items():
        K, f = make(units)
        x = by_dof(q.solve(K, f))
        got = np.array([x[d] for d in K.col_dofs()])
        assert np.isfinite(got).all()
        if K.n_rows() > 5000:
            names = np.array([var for _, var in K.col_dofs()])
            shapes[name] = np.concatenate([got[names == v] / np.abs(got[names == v]).max() for v in sorted(set(names))])
            continue
        loads = by_dof(f)
        expected, d, condition = dense_reference(np.array(K.dense()).reshape(K.n_rows(), -1),
                                                 np.array([loads.get(dof, 0.0) for dof in K.row_dofs()]))
        error = np.abs(got - expected) / d / np.abs(expected / d).max()
        assert error.max() <= 1e-14 * condition, (name, error.max(), condition)
    for name, shape in shapes.items():
        np.testing.assert_allclose(shape, shapes["E=1"], rtol=0, atol=1e-4, err_msg=name)


@pytest.mark.parametrize("kind, slenderness, count", [("frame", 1e3, 1000), ("frame", 1e4, 10),
                                                      ("timoshenko", 1e3, 1000), ("timoshenko", 1e4, 10)])
@pytest.mark.parametrize("units", UNITS.values(), ids=UNITS.keys())
def test_slender_members_solve_to_beam_theory(kind, slenderness, count, units):
    # A condition near 1e13 leaves about five digits (scipy's LU keeps as many).
    K, f, (tip, variable), exact = cantilever(kind, slenderness, count, 10.0, units)
    assert q.solve(K, f).value(tip, variable) == pytest.approx(exact, rel=1e-4)


# Small systems for the scalings below, in units where E = 1.
E_IS_1 = UNITS["E=1"]
SCALING_CASES = [
    lambda: slender_strip(1000, 100, E_IS_1),
    lambda: cantilever("frame", 1e3, 100, 10.0, E_IS_1)[:2],
    lambda: soft_bar_square(E_IS_1)[:2],
    lambda: layered_plate(8, 1e10, E_IS_1),
    lambda: heat_body(E_IS_1, film=1e-7, n=8)[:2],
    lambda: lattice_truss(6, (1e-6, 1e2), E_IS_1)[:2],
    lambda: plate_held_twice(E_IS_1),
    lambda: hinged_frame(E_IS_1),
    lambda: lattice_truss(6, units=E_IS_1),
    lambda: heat_body(E_IS_1, n=8),
    lambda: plate_held_at_one_point(10, E_IS_1),
    lambda: held_line_cube("HEX8", 4, E_IS_1),
]


def solve_or_refuse(a, b):
    """Solves a literal copy of the dense matrix `a` for `b`: the solution, or the
    refusal's text."""
    n = len(b)
    matrix, rhs, nodes = literal_matrix(n, [(i, j, float(a[i, j])) for i, j in zip(*np.nonzero(a))])
    for i, p in enumerate(nodes):
        rhs[0].set_value(p, "f", float(b[i]))
    try:
        x = q.solve(matrix, rhs, cache=False)
    except RuntimeError as e:
        return str(e)
    return np.array([x.value(p, "u") for p in nodes])


@pytest.mark.parametrize("seed", range(96))
def test_scaling_the_physics_and_multiplier_blocks_changes_no_decision(seed):
    # The physics equations, the physics unknowns, the multipliers' relations and the
    # multipliers each scaled by a power of two from 2^-40 to 2^40: the system is
    # decided the same, the same unknowns named, and the solution scales back to the
    # digits the conditioning leaves, to the same bits when the physics block's two
    # exponents add up to an even number. E taken 10^k times (k from -6 to 12), the
    # physics block alone: the same decision and unknowns named, the solution to the
    # same digits.
    rng = np.random.default_rng(seed)
    K, f = SCALING_CASES[seed % len(SCALING_CASES)]()[:2]
    a = np.array(K.dense()).reshape(K.n_rows(), -1)
    loads = by_dof(f)
    b = np.array([loads.get(d, 0.0) + 1e-3 * rng.standard_normal() for d in K.row_dofs()])
    physics = np.array([not var.startswith("lambda") for _, var in K.col_dofs()])
    multiplier_nodes = {node for (node, _), phys in zip(K.col_dofs(), physics) if not phys}
    equations = np.array([node not in multiplier_nodes for node, _ in K.row_dofs()])
    exponents = rng.integers(-40, 41, 4)
    if seed % 2:
        exponents[1] += exponents[0] % 2  # an even sum for the physics block
    p_rows, p_cols, r_rows, r_cols = 2.0 ** exponents
    left, right = np.where(equations, p_rows, r_rows), np.where(physics, p_cols, r_cols)
    s = 10.0 ** int(rng.integers(-6, 13))
    plain = solve_or_refuse(a, b)
    powers = solve_or_refuse(left[:, None] * a * right[None, :], left * b)
    # The imposed values follow the displacements, 1/s times the plain ones.
    youngs = solve_or_refuse(np.where(equations[:, None] & physics[None, :], a * s, a), np.where(equations, b, b / s))
    if isinstance(plain, str):
        assert plain.startswith("solve: LU failed (matrix is singular): no pivot for ")
        assert powers == plain and youngs == plain
        return
    assert not isinstance(powers, str) and not isinstance(youngs, str), (powers, youngs)
    back = powers * right
    _, d, condition = dense_reference(a, b)
    bound = 1e-14 * condition * np.abs(plain / d).max()
    # Where every row without a diagonal couples to one with, the equilibrated matrix
    # is the same to the bit, and so is the solution scaled back; a block of rows
    # without any diagonal (a DOF of no stiffness held by its own multiplier) is
    # equilibrated to rounding only.
    bare = np.diag(a) == 0
    if (a[bare][:, ~bare] != 0).any(axis=1).all() and (exponents[0] + exponents[1]) % 2 == 0:
        assert np.array_equal(back, plain)
    assert (np.abs(back - plain) / d).max() <= bound
    # E taken s times is the matrix scaled by 1/sqrt(s) on the physics unknowns and
    # sqrt(s) on the multipliers, with its entries rounded anew: the same solution to
    # the digits the conditioning leaves.
    back = np.where(physics, youngs * s, youngs)
    assert (np.abs(back - plain) / d).max() <= bound


# --- the same bits every time -------------------------------------------------------


def heat_square(conductivity=2.0, cells=31):
    """A heat problem (about 1000 rows with 31 cells a side) held on one edge by
    multipliers."""
    coords = q.Coords(2)
    corners = [coords.add_node(x) for x in ([0, 0], [1, 0], [1, 1], [0, 1])]
    sides = [q.line(corners[i], corners[(i + 1) % 4], cells) for i in range(4)]
    mesh = q.transfinite(*sides)
    edge = list({node.id: node for cell in sides[0][0] for node in cell}.values())
    space = q.FiniteElementSpace(mesh)
    multipliers = q.poi1_from_nodes([coords.add_node([-1.0, float(k)]) for k in range(len(edge))])
    model = q.Model.heat_conduction(space) | q.Model.dirichlet("T", "q", q.poi1_from_nodes(edge), multipliers)
    K = q.stiffness(model, q.material_field(model, [("k", conductivity)]))
    return K, q.flux(space[0], 8.0, "q")


@pytest.mark.parametrize("make", [heat_square, lambda: clamped_cube(8, [1.0])[:2],
                                  lambda: stretched_plate(PLATE_CELLS)[:2]],
                         ids=["heat_2d", "elastic_cube", "elastic_plate"])
def test_repeated_solves_give_the_same_bits(make):
    # Every factorisation orders the matrix anew (cache off), and every one must give
    # the same bits. The ordering once drew on a generator shared by the process and
    # on its own threads; the cube's fronts are large enough for the threaded dense
    # kernels, whose sums must split the same way on every call.
    K, f = make()

    def bits(x):
        return b"".join(np.array([zone.node_values(i) for i in range(zone.node_count())]).tobytes() for zone in x)

    first = bits(q.solve(K, f, cache=False))
    assert all(bits(q.solve(K, f, cache=False)) == first for _ in range(19))
    assert bits(q.solve(K, f)) == first


def overflow_cases():
    def one_by_one():
        a, rhs, n = square(n_nodes=1, value=1e-308)
        rhs[0].set_value(n[0], "f", 1e308)
        return a, rhs, dof([n[0].id], ["u"])

    def two_by_two():
        # The substitution turns the infinity of one unknown into a NaN in the other:
        # the infinity is named.
        a, rhs, n = square(n_nodes=2, value=1e-300)
        rhs[0].set_value(n[1], "f", 1e300)
        return a, rhs, dof([n[1].id], ["u"])

    def heat(conductivity):
        # k = 1e-308 (a normal double) or 1e-310 (a subnormal, which the equilibration
        # lifts as well): regular, every temperature beyond 1e308.
        def make():
            K, f = heat_square(conductivity=conductivity, cells=4)
            return K, f, dof([node for node, var in K.col_dofs() if var == "T"], ["T"])
        return make

    return {"1x1": one_by_one, "2x2": two_by_two, "heat": heat(1e-308), "heat_subnormal": heat(1e-310)}


@pytest.mark.parametrize("make", overflow_cases().values(), ids=overflow_cases().keys())
def test_a_regular_system_whose_solution_overflows_says_so(make):
    # Every pivot was found: what is not finite is the solution.
    a, rhs, named = make()
    text = r"^solve: LU failed \(matrix is singular or the solution overflows\): u at " + named + " is -?inf$"
    with pytest.raises(RuntimeError, match=text):
        q.solve(a, rhs)
    # The factors stored before the failure are met again.
    with pytest.raises(RuntimeError, match=text):
        q.solve(a, rhs)


def test_a_system_without_any_entry_is_named_empty():
    c, n, m = nodes_and_cloud(3)
    a = q.Matrix.block(m, m, ["f"], ["u"])
    a.finalize()
    assert a.n_rows() == 3
    for cache in (True, False):
        with raises(RuntimeError, "solve: the system has no equation (the matrix has no entry)"):
            q.solve(a, q.NodeField(m, ["f"]), cache=cache)


# --- interruption -----------------------------------------------------------------


def laplacian_3d(n):
    """The 7-point Laplacian on n³ nodes, anchored at one corner."""
    c = q.Coords(3)
    nodes = [c.add_node([float(i), float(j), float(k)]) for k in range(n) for j in range(n) for i in range(n)]
    m = poi1(c, nodes)
    a = q.Matrix.block(m, m, ["f"], ["u"], symmetric=True)
    blk = a[0]
    idx = lambda i, j, k: (k * n + j) * n + i
    for k in range(n):
        for j in range(n):
            for i in range(n):
                p = nodes[idx(i, j, k)]
                blk.add_entry(p, "f", p, "u", 6.0 + (p is nodes[0]))
                for di, dj, dk in [(1, 0, 0), (0, 1, 0), (0, 0, 1)]:
                    if i + di < n and j + dj < n and k + dk < n:
                        o = nodes[idx(i + di, j + dj, k + dk)]
                        blk.add_entry(p, "f", o, "u", -1.0)
                        blk.add_entry(o, "f", p, "u", -1.0)
    a.finalize()
    return a, m, nodes


def test_a_signal_during_the_factorisation_interrupts_after_it(request):
    a, m, nodes = laplacian_3d(30)
    rhs = q.NodeField(m, ["f"])
    rhs[0].set_value(nodes[-1], "f", 1.0)
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    request.addfinalizer(lambda: signal.signal(signal.SIGALRM, previous))
    # The alarm rings while the factorisation runs; it is seen at the next phase
    # boundary. (Rung before the call, it would raise a bare KeyboardInterrupt.)
    # The expectation (its pattern compiled) is made before the alarm is armed, so that
    # the alarm cannot ring in the test's own code.
    expected = raises(KeyboardInterrupt, INTERRUPTED)
    signal.setitimer(signal.ITIMER_REAL, 0.002)
    try:
        with expected:
            q.solve(a, rhs)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    # The call ended cleanly: the matrix is usable and the next solve succeeds.
    x = q.solve(a, rhs)
    assert x.value(nodes[-1], "u") > 0.0


@pytest.mark.parametrize("n, rows, length", [(100_000, 1, 99_999), (130_000, 4, 32_000)],
                         ids=["one_full_border", "four_long_rows"])
def test_rows_coupled_to_most_unknowns_solve(n, rows, length):
    # A diagonal bordered by a few long rows and columns, as a multiplier tying a whole
    # face gives: the default ordering ended the process on the first and left the
    # second to dense fronts for minutes.
    c, nodes, cloud = nodes_and_cloud(n)
    a = q.Matrix.block(cloud, cloud, ["f"], ["u"])
    b = a[0]
    diagonal = float(length + 1)
    for i in range(n):
        b.add_entry(nodes[i], "f", nodes[i], "u", diagonal)
    border = []
    for j in range(rows):
        for i in range(rows + j * length, min(n, rows + (j + 1) * length)):
            b.add_entry(nodes[j], "f", nodes[i], "u", 1.0)
            b.add_entry(nodes[i], "f", nodes[j], "u", 1.0)
            border.append((j, i))
    a.finalize()
    rhs = q.NodeField(cloud, ["f"])
    for j in range(rows):
        rhs[0].set_value(nodes[j], "f", 1.0 + j)
    x = q.solve(a, rhs)
    u = np.array([x.value(node, "u") for node in nodes])
    j_, i_ = np.array(border).T
    residual = diagonal * u
    np.add.at(residual, j_, u[i_])
    np.add.at(residual, i_, u[j_])
    residual[:rows] -= 1.0 + np.arange(rows)
    assert np.abs(residual).max() < 1e-12 * diagonal
