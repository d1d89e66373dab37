// The linear solvers: solve(matrix, rhs, ...), the sparse direct solve of a
// finalized matrix; solve_eliminate(model, matrix, rhs, ...), the master/slave
// elimination of its linear constraints; solve_unilateral(model, matrix, rhs, ...),
// the active-set solve of its inequality constraints. Each call keeps its thread
// attached to the interpreter; the interruption check is polled between phases.
#include "py/solver.hpp"

#include <cmath>

#include <fmt/format.h>

#include "containers/matrix/matrix.hpp"
#include "containers/node_field/node_field.hpp"
#include "ops/solver/eliminate.hpp"
#include "ops/solver/lu.hpp"
#include "ops/solver/unilateral.hpp"
#include "py/bind/class.hpp"
#include "py/classes.hpp"

namespace quenlith::py {

using containers::node_field::NodeField;

namespace {

// A float as Python's repr writes it ("nan", "-1.0", "1e-10"): the argument as the
// caller typed or computed it.
std::string float_repr(double value) {
  // Format 'r' gives the shortest text that reads back as the same double, and it requires the
  // precision 0. The flag adds ".0" to whole numbers, so -1 prints as "-1.0".
  char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!text) throw ErrorAlreadySet();
  // The text is copied before it is released, and it must go back through PyMem_Free because
  // Python's allocator made it.
  std::string out(text);
  PyMem_Free(text);
  return out;
}

// The default texts belong to the signature only. The value really used when `cache` is absent is
// the value_or(true) in the function body, so the two must be changed together.
constexpr Param solve_params[] = {{"matrix"}, {"rhs"}, {"method", "None"}, {"cache", "True"}};
const Signature solve_sig{
    "solve", nullptr, Receiver::None, solve_params,
    "Solve `matrix · x = rhs` by a sparse direct factorisation and return `x` as a new\n"
    "`NodeField` over the matrix's column degrees of freedom (multipliers included).\n"
    "\n"
    "`matrix` must be finalized and square. `rhs` is read at every row degree of\n"
    "freedom (0.0 where no zone defines one). `method` is None, \"lu\" or \"LU\". With\n"
    "`cache=True` the factorisation is kept in the matrix and reused by the next\n"
    "solves, which then only run the substitution; any change of the matrix drops it.\n"
    "\n"
    "A NaN or an infinity in the matrix or in `rhs` is refused before anything is\n"
    "factorised, naming its place; a singular matrix is refused naming (up to three of)\n"
    "the unknowns left without a pivot, and a solution that does not fit in a double\n"
    "names its first infinite unknown. The same matrix gives the same bits on every\n"
    "solve with the same number of threads.\n"
    "\n"
    "Ctrl+C is honoured at the solver's phase boundaries (before and after the\n"
    "analysis, the factorisation and the substitution); the factorisation itself is\n"
    "one uninterruptible call."};

NodeField solve(const Borrowed<MatrixClass>& matrix, const Borrowed<NodeFieldClass>& rhs,
                const std::optional<std::string>& method, const std::optional<bool>& cache) {
  // Called only for its refusal: the method is not passed on, and a bad name raises before the
  // solver is entered.
  parse_solver_method(method);
  // An absent `cache` counts as true; an explicit False is a present value and is kept. The
  // interruption check is handed to the solver, which polls it between its phases.
  return ops::solver::solve(*matrix, *rhs, cache.value_or(true), interrupt_check());
}

constexpr Param eliminate_params[] = {{"model"}, {"matrix"}, {"rhs"}, {"method", "None"}, {"cache", "True"}};
const Signature eliminate_sig{
    "solve_eliminate", nullptr, Receiver::None, eliminate_params,
    "Solve the constrained system of `model` by master/slave elimination instead of\n"
    "Lagrange multipliers, and return a new `NodeField`.\n"
    "\n"
    "`matrix` is the model's assembled (saddle-point) matrix, of which only the physics\n"
    "block is used; `rhs` holds the loads and, at each relation's multiplier node, its\n"
    "imposed value. Every linear relation picks one slave degree of freedom (its term of\n"
    "largest coefficient not yet constrained, the later one on a tie) and expresses it\n"
    "through the others; the reduced matrix Tᵀ·K·T is factorised. Inequalities and\n"
    "chained relations (a slave used again) are refused.\n"
    "\n"
    "The result holds the primal values at every physics degree of freedom and, at each\n"
    "slave's node under its dual variable, the reaction f_s − (K·u)_s. A model without\n"
    "constraint falls back to `solve`. `method` is None, \"lu\" or \"LU\". With\n"
    "`cache=True` the condensation is kept in the matrix and reused by the next calls\n"
    "(whatever model they pass) until the matrix changes. Ctrl+C is honoured between\n"
    "phases; the factorisation itself is one uninterruptible call."};

// Three of these defaults are repeated as real values in solve_unilateral: true for `cache`, 100
// for `max_iter` and 1e-10 for `tol`. Changing only the text here would make the displayed
// signature disagree with the behaviour.
constexpr Param unilateral_params[] = {{"model"},          {"matrix"},        {"rhs"},
                                       {"method", "None"}, {"active_set", "None"}, {"cache", "True"},
                                       {"max_iter", "100"}, {"tol", "1e-10"}};
const Signature unilateral_sig{
    "solve_unilateral", nullptr, Receiver::None, unilateral_params,
    "Solve the saddle-point system of `model`, whose constraints include inequalities\n"
    "(relations of sense \">=\" or \"<=\"), by the active-set method, and return the\n"
    "solution as a new `NodeField` over the matrix's columns (multipliers included).\n"
    "\n"
    "Each inequality is either active (enforced as an equality) or released (its\n"
    "multiplier fixed at 0, so inactive relations report λ = 0); the status system is\n"
    "solved, an active relation whose multiplier has the wrong sign beyond `tol` is\n"
    "released and a released one whose gap is violated beyond `tol` activated, until\n"
    "no status changes, at most `max_iter` times. A model without inequality falls\n"
    "back to `solve`. `tol` must be a finite number ≥ 0 (NaN, infinities and negative\n"
    "values are refused with ValueError before any work).\n"
    "\n"
    "`active_set` chooses how a status is solved: None, \"schur\" or \"Schur\" factorise\n"
    "once the system with every inequality released and correct its solutions for\n"
    "the active ones through a small dense system (falling back to refactorizing when\n"
    "that system is singular or too large); \"refactorize\" or \"Refactorize\"\n"
    "factorise the status system after every change. With `cache=True` the collected\n"
    "relations, the factors and the last converged status are kept in the matrix: a\n"
    "later call starts from that status (a warm start, one iteration when nothing\n"
    "changed); any change of the matrix clears them. `method` is None, \"lu\" or \"LU\".\n"
    "Ctrl+C is honoured at each iteration boundary."};

// Differs from `solve` in taking the model as well, from which the constraints are known. The
// checks and defaults of `method` and `cache` are the same, so the two calls refuse the same
// names.
NodeField solve_eliminate(const Borrowed<ModelClass>& model, const Borrowed<MatrixClass>& matrix,
                          const Borrowed<NodeFieldClass>& rhs, const std::optional<std::string>& method,
                          const std::optional<bool>& cache) {
  parse_solver_method(method);
  return ops::solver::solve_eliminate(*model, *matrix, *rhs, cache.value_or(true), interrupt_check());
}

// The options are checked in a fixed order, method, then active_set, then tol, and the first bad
// one is reported. With method "qr" and a NaN tol, the error is about the method. The solver runs
// only once all three have passed.
NodeField solve_unilateral(const Borrowed<ModelClass>& model, const Borrowed<MatrixClass>& matrix,
                           const Borrowed<NodeFieldClass>& rhs, const std::optional<std::string>& method,
                           const std::optional<std::string>& active_set, const std::optional<bool>& cache,
                           const std::optional<std::uint64_t>& max_iter, const std::optional<double>& tol) {
  parse_solver_method(method);
  ops::solver::UnilateralOptions options;
  // None and the two spellings of schur skip this block and leave `refactorize` at its default.
  // Other text must be one of the two spellings of refactorize, which set the flag. Matching is
  // exact: "SCHUR" passes the outer test, fails the inner one and raises.
  if (active_set && *active_set != "schur" && *active_set != "Schur") {
    if (*active_set != "refactorize" && *active_set != "Refactorize")
      raise_value_error(
          fmt::format("unknown active-set method '{}' (expected 'schur' or 'refactorize')", *active_set));
    options.refactorize = true;
  }
  options.cache = cache.value_or(true);
  // value_or replaces only an absent argument, so an explicit 0 reaches the solver as 0 and does
  // not turn into 100.
  options.max_iter = max_iter.value_or(100);
  // The default is filled in first, so the test below sees the value that will really be used. An
  // explicit 0.0 is kept and passes that test, while -1.0 is refused and printed in the message as
  // "-1.0".
  options.tol = tol.value_or(1e-10);
  // Every test of a status compares with tol strictly: NaN would make every
  // comparison false (the first status returned as converged) and a negative tol
  // would keep releasing and activating until max_iter.
  if (!(std::isfinite(options.tol) && options.tol >= 0.0))
    raise_value_error(fmt::format("solve_unilateral: tol must be a finite number ≥ 0, got {}", float_repr(options.tol)));
  // The options travel as one structure, complete and checked by this point; the model, matrix and
  // right-hand side are passed as borrowed from the caller's objects.
  return ops::solver::solve_unilateral(*model, *matrix, *rhs, options, interrupt_check());
}

}  // namespace

// Returns nothing: coming back at all means the name was accepted. An absent method passes, and
// the comparison is exact, so "Lu" is refused although "lu" and "LU" are not.
void parse_solver_method(const std::optional<std::string>& method) {
  if (method && *method != "lu" && *method != "LU")
    raise_value_error(fmt::format("unknown solver method '{}' (expected 'lu')", *method));
}

// The converters are matched by position with solve_params and with the parameters of `solve`:
// matrix, rhs, method, cache. Adding or moving an argument means changing all three. The opt<>
// ones correspond to the parameters that have a default and arrive as std::optional.
PyMethodDef solve_def =
    function<solve_sig, solve, borrow<MatrixClass>, borrow<NodeFieldClass>, opt<to_str>, opt<to_bool>>();

// The model comes first here, before the matrix, so this list is that of `solve` with one more
// borrow in front.
PyMethodDef solve_eliminate_def =
    function<eliminate_sig, solve_eliminate, borrow<ModelClass>, borrow<MatrixClass>, borrow<NodeFieldClass>,
             opt<to_str>, opt<to_bool>>();

// `method` and `active_set` are neighbours with the same converter, so swapping them in one of the
// three places would still compile and would send each text to the other's check. `max_iter` is
// converted as an unsigned integer and `tol` as a double.
PyMethodDef solve_unilateral_def =
    function<unilateral_sig, solve_unilateral, borrow<ModelClass>, borrow<MatrixClass>, borrow<NodeFieldClass>,
             opt<to_str>, opt<to_str>, opt<to_bool>, opt<to_u64>, opt<to_f64>>();

}  // namespace quenlith::py
