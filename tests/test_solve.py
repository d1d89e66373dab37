"""The module function solve: sparse direct solutions of literal-block matrices
checked against scipy's spsolve on the same compressed rows (symmetric, unsymmetric,
saddle-point, lumped and composed matrices), the reading of the right-hand side and
the shape of the solution, the factorisation kept in the matrix, every error in its
order, NaN and infinite values refused and singular systems named by their unknowns
without pivot, ill-conditioned but regular systems still solved, the same bits on
every solve, and a real signal honoured between the solver's phases."""

import math
import os
import re
import signal

import numpy as np
import pytest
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


# --- mechanisms at every size, regular systems however scaled --------------------
#
# A mechanism's pivot is rounding alone, and the rounding grows with the size: the
# held-line cube below left 2e-11 of the scaled matrix at 24³ cells, where a regular
# system's smallest pivot is set by its scaling, not its size (5e-9 for a stiffness
# contrast of 1e8). The sizes that take more than a few seconds run only with
# QUENLITH_LARGE_SOLVES=1.

LARGE = pytest.mark.skipif(not os.environ.get("QUENLITH_LARGE_SOLVES"),
                           reason="large solves: set QUENLITH_LARGE_SOLVES=1")
XYZ = (("u_x", "f_x"), ("u_y", "f_y"), ("u_z", "f_z"))
CORNERS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
TETS = [(0, 1, 2, 6), (0, 5, 1, 6), (0, 3, 7, 6), (0, 2, 3, 6), (0, 4, 5, 6), (0, 7, 4, 6)]


def hold(model, c, nodes, variables):
    """Dirichlet multipliers on `nodes` for each (variable, dual) pair."""
    for variable, dual in variables:
        origin = [-1.0 - len(model)] + [0.0] * (c.dim - 1)
        mult = [c.add_node([origin[0] - 10.0 * i] + origin[1:]) for i in range(len(nodes))]
        model = model | q.Model.dirichlet(variable, dual, q.poi1_from_nodes(nodes), q.poi1_from_nodes(mult))
    return model


def held_line_cube(kind, n):
    """A steel cube of n³ HEX8 cells (or six TET4 each) held on u_x, u_y, u_z only
    along the line y = z = 1/2: it turns freely about that line. Returns the matrix,
    a corner load and a pattern for the DOFs the turn moves (u_y, u_z off the line)."""
    c = q.Coords(3)
    r = range(n + 1)
    g = {(i, j, k): c.add_node([i / n, j / n, k / n]) for k in r for j in r for i in r}
    mesh = q.Mesh(c, kind)
    for i, j, k in [(i, j, k) for k in range(n) for j in range(n) for i in range(n)]:
        corner = [g[i + a, j + b, k + d] for a, b, d in CORNERS]
        for cell in [corner] if kind == "HEX8" else [[corner[t] for t in tet] for tet in TETS]:
            mesh[0].add_cell(cell)
    line = [g[i, n // 2, n // 2] for i in r]
    model = hold(q.Model.elasticity(q.FiniteElementSpace(mesh), "solid"), c, line, XYZ)
    K = q.stiffness(model, q.material_field(model, [("E", 2.1e11), ("nu", 0.3)]))
    f = q.NodeField(q.poi1_from_nodes([g[n, n, n]]), ["f_x"])
    f[0].set_value(g[n, n, n], "f_x", 1.0)
    off_line = [p.id for (i, j, k), p in g.items() if (j, k) != (n // 2, n // 2)]
    return K, f, dof(off_line, ["u_y", "u_z"])


def plate_held_at_one_point(n):
    """A steel plate of n² QUA4 plane-stress cells held on u_x, u_y at its centre
    only: it turns freely about it. 2 (n + 1)² + 2 rows."""
    c = q.Coords(2)
    g = {(i, j): c.add_node([i / n, j / n]) for j in range(n + 1) for i in range(n + 1)}
    mesh = q.Mesh(c, "QUA4")
    for i, j in [(i, j) for j in range(n) for i in range(n)]:
        mesh[0].add_cell([g[i, j], g[i + 1, j], g[i + 1, j + 1], g[i, j + 1]])
    centre = g[n // 2, n // 2]
    model = hold(q.Model.elasticity(q.FiniteElementSpace(mesh), "plane_stress"), c, [centre], XYZ[:2])
    K = q.stiffness(model, q.material_field(model, [("E", 2.1e11), ("nu", 0.3)]))
    f = q.NodeField(q.poi1_from_nodes([g[n, n]]), ["f_x"])
    f[0].set_value(g[n, n], "f_x", 1.0)
    return K, f, dof([p.id for p in g.values() if p is not centre], ["u_x", "u_y"])


def lattice_truss(n, areas=None):
    """A planar truss of n × n squares, each cut by one diagonal (3 n² + 2 n bars of
    steel). Without `areas` it floats (three rigid-body modes); with (lo, hi) it is
    held at two corners and its bars take areas from lo to hi, chosen at random."""
    c = q.Coords(2)
    g = {(i, j): c.add_node([float(i), float(j)]) for j in range(n + 1) for i in range(n + 1)}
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
        materials = q.material_field(model, [("E", 2.1e11), ("A", 1e-4)])
    else:
        model = hold(hold(model, c, [g[0, 0]], XYZ[:2]), c, [g[n, 0]], XYZ[1:2])
        materials = q.material_field_per_sub_model(
            model, [[("E", 2.1e11), ("A", a)] for a in np.geomspace(*areas, groups)] + [[]] * 3)
    K = q.stiffness(model, materials)
    f = q.NodeField(q.poi1_from_nodes([g[n, n]]), ["f_y"])
    f[0].set_value(g[n, n], "f_y", -1.0)
    return K, f, dof([p.id for p in g.values()], ["u_x", "u_y"])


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
    f = q.NodeField(q.poi1_from_nodes([nodes[-1]]), ["f_x"])
    f[0].set_value(nodes[-1], "f_x", 1.0)
    return K, f, dof([p.id for p in nodes[count // 2 + 1:]], ["u_x"])


MECHANISMS = [
    pytest.param(lambda: held_line_cube("HEX8", 16), id="held_line_hex8_16"),
    pytest.param(lambda: held_line_cube("HEX8", 24), id="held_line_hex8_24"),  # slipped through before
    pytest.param(lambda: held_line_cube("TET4", 16), id="held_line_tet4_16"),
    pytest.param(lambda: plate_held_at_one_point(100), id="plate_2e4_rows"),
    pytest.param(lambda: lattice_truss(58), id="floating_truss_1e4_bars"),
    # At the edge of double precision (condition 2e14): its pivot, 1e-12 of the scaled
    # matrix, is a hundred times below what a mechanism of 10⁶ rows leaves by rounding
    # alone, so it is refused with the bars past the soft one.
    pytest.param(lambda: soft_bar_chain(1e-12), id="chain_one_bar_1e-12_softer"),
    pytest.param(lambda: held_line_cube("HEX8", 32), id="held_line_hex8_32", marks=LARGE),
    pytest.param(lambda: held_line_cube("HEX8", 48), id="held_line_hex8_48", marks=LARGE),
    pytest.param(lambda: held_line_cube("TET4", 32), id="held_line_tet4_32", marks=LARGE),
    pytest.param(lambda: plate_held_at_one_point(223), id="plate_1e5_rows", marks=LARGE),
    pytest.param(lambda: plate_held_at_one_point(706), id="plate_1e6_rows", marks=LARGE),
]


@pytest.mark.parametrize("make", MECHANISMS)
def test_a_mechanism_is_refused_at_any_size_naming_dofs_of_its_free_mode(make):
    K, f, free = make()
    with pytest.raises(RuntimeError, match=rf"^solve: LU failed \(matrix is singular\): no pivot for {free}"
                                           rf"(, {free})*( and \d+ more)?$"):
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


def frame_cantilever(slenderness, count=100, length=100.0):
    """A steel planar frame cantilever of square section (side h, L/h = slenderness),
    a unit tip load: its tip deflection against P L³ / (3 E I) (1 − 1/(4 n²)) + P L / (G A_s)
    (one-point shear: the bending part of n cells falls short by 1/(4 n²))."""
    h, e, shear = length / slenderness, 2.1e11, 8.1e10
    c = q.Coords(2)
    nodes = [c.add_node([length * i / count, 0.0]) for i in range(count + 1)]
    m = q.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        m[0].add_cell([a, b])
    model = hold(q.Model.frame(q.FiniteElementSpace(m)), c, [nodes[0]], (*XYZ[:2], ("rz", "m_z")))
    inertia, area_s = h ** 4 / 12, 5 / 6 * h * h
    section = [("E", e), ("A", h * h), ("I", inertia), ("G", shear), ("A_s", area_s)]
    K = q.stiffness(model, q.material_field_per_sub_model(model, [section] + [[]] * 3))
    f = q.NodeField(q.poi1_from_nodes([nodes[-1]]), ["f_y"])
    f[0].set_value(nodes[-1], "f_y", 1.0)
    exact = length ** 3 / (3 * e * inertia) * (1 - 1 / (4 * count ** 2)) + length / (shear * area_s)
    return q.solve(K, f).value(nodes[-1], "u_y"), exact


def timoshenko_cantilever(slenderness, count=100, length=100.0):
    """The same cantilever as a (w, θ) Timoshenko beam along x."""
    h, e, shear = length / slenderness, 2.1e11, 8.1e10
    c = q.Coords(1)
    nodes = [c.add_node([length * i / count]) for i in range(count + 1)]
    m = q.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        m[0].add_cell([a, b])
    model = hold(q.Model.timoshenko(q.FiniteElementSpace(m)), c, [nodes[0]], (("w", "f_w"), ("theta", "m_theta")))
    inertia, area_s = h ** 4 / 12, 5 / 6 * h * h
    K = q.stiffness(model, q.material_field_per_sub_model(
        model, [[("E", e), ("I", inertia), ("G", shear), ("A_s", area_s)]] + [[]] * 2))
    f = q.NodeField(q.poi1_from_nodes([nodes[-1]]), ["f_w"])
    f[0].set_value(nodes[-1], "f_w", 1.0)
    exact = length ** 3 / (3 * e * inertia) * (1 - 1 / (4 * count ** 2)) + length / (shear * area_s)
    return q.solve(K, f).value(nodes[-1], "w"), exact


def checkerboard_plate(n, contrast):
    """A steel plate of n² QUA4 cells whose cells alternate between E and E / contrast,
    clamped on x = 0 by multipliers, a unit load along y over the edge x = 1."""
    c = q.Coords(2)
    g = {(i, j): c.add_node([i / n, j / n]) for j in range(n + 1) for i in range(n + 1)}
    parts = [q.Mesh(c, "QUA4"), q.Mesh(c, "QUA4")]
    for i, j in [(i, j) for j in range(n) for i in range(n)]:
        parts[(i + j) % 2][0].add_cell([g[i, j], g[i + 1, j], g[i + 1, j + 1], g[i, j + 1]])
    model = hold(q.Model.elasticity(q.FiniteElementSpace(parts[0] | parts[1]), "plane_stress"), c,
                 [g[0, j] for j in range(n + 1)], XYZ[:2])
    K = q.stiffness(model, q.material_field_per_sub_model(
        model, [[("E", 2.1e11), ("nu", 0.3)], [("E", 2.1e11 / contrast), ("nu", 0.3)], [], []]))
    right = [g[n, j] for j in range(n + 1)]
    f = q.NodeField(q.poi1_from_nodes(right), ["f_y"])
    for p in right:
        f[0].set_value(p, "f_y", 1.0 / (n + 1))
    return K, f


def slender_strip(slenderness, cells=2000):
    """A cantilever of one row of QUA4 plane-stress cells, L = 1 and h = L /
    slenderness, clamped by multipliers, a small load across its tip."""
    h = 1.0 / slenderness
    c = q.Coords(2)
    g = {(i, j): c.add_node([i / cells, h * j]) for j in range(2) for i in range(cells + 1)}
    m = q.Mesh(c, "QUA4")
    for i in range(cells):
        m[0].add_cell([g[i, 0], g[i + 1, 0], g[i + 1, 1], g[i, 1]])
    model = hold(q.Model.elasticity(q.FiniteElementSpace(m), "plane_stress"), c, [g[0, 0], g[0, 1]], XYZ[:2])
    K = q.stiffness(model, q.material_field(model, [("E", 1.0), ("nu", 0.3)]))
    f = q.NodeField(q.poi1_from_nodes([g[cells, 1]]), ["f_y"])
    f[0].set_value(g[cells, 1], "f_y", 1e-12)
    return K, f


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


REGULAR_SCALED = [
    pytest.param(lambda: checkerboard_plate(30, 1e8), id="contrast_1e8"),
    # Pivots below 1e-9 whose null vectors the matrix does not annul: factorised again
    # at the strict threshold.
    pytest.param(lambda: checkerboard_plate(30, 1e9), id="contrast_1e9"),
    pytest.param(lambda: slender_strip(3000), id="strip_L/h_3000"),
    pytest.param(lambda: lattice_truss(30, (1e-6, 1e2))[:2], id="truss_areas_1e-6_to_1e2"),
    pytest.param(lambda: clamped_cube(6, [2.1e11], nu=0.49999)[:2], id="nu_0.49999"),
    pytest.param(lambda: clamped_cube(6, [2.1e11], side=1000.0)[:2], id="steel_pascals_on_millimetres"),
    pytest.param(lambda: clamped_cube(45, [2.1e11, 2.1e3])[:2], id="contrast_1e8_3e5_rows", marks=LARGE),
    pytest.param(lambda: checkerboard_plate(706, 1e8), id="contrast_1e8_1e6_rows", marks=LARGE),
]


@pytest.mark.parametrize("make", REGULAR_SCALED)
def test_regular_but_badly_scaled_systems_solve(make):
    # Their smallest pivots (down to 5e-9 of the scaled matrix for the contrast) stay
    # above what counts as null, or their null vectors are not the matrix's; the
    # solution balances the load to rounding. (Against scipy the multipliers of these
    # saddle points agree to 1e-4 only: both solvers are that far from the exact
    # reactions at these conditions.)
    K, f = make()
    x, loads = by_dof(q.solve(K, f)), by_dof(f)
    got = np.array([x[d] for d in K.col_dofs()])
    assert np.isfinite(got).all()
    if K.n_rows() > 10_000:
        return  # no dense copy of the large ones: solved, and finite
    b = np.array([loads.get(d, 0.0) for d in K.row_dofs()])
    a = csr_of(K)
    assert np.abs(a @ got - b).max() <= 1e-12 * abs(a).max() * np.abs(got).max()


REGULAR = [
    pytest.param(lambda: frame_cantilever(1e4), id="frame_L/h_1e4"),
    pytest.param(lambda: timoshenko_cantilever(1e4), id="timoshenko_L/h_1e4"),
]


@pytest.mark.parametrize("make", REGULAR)
def test_slender_members_solve_to_beam_theory(make):
    # A condition near 1e13 leaves about five digits (scipy's LU keeps as many).
    deflection, exact = make()
    assert deflection == pytest.approx(exact, rel=1e-4)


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

    def heat():
        # k = 1e-308 (a normal double): regular, every temperature beyond 1e308.
        K, f = heat_square(conductivity=1e-308, cells=4)
        return K, f, dof([node for node, var in K.col_dofs() if var == "T"], ["T"])

    return {"1x1": one_by_one, "2x2": two_by_two, "heat": heat}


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
