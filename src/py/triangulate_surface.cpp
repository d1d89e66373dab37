// triangulate_surface(contour, element_type, size=None): the surface mesher.
#include "py/triangulate_surface.hpp"

#include <optional>
#include <string>

#include "containers/mesh/element_type.hpp"
#include "containers/mesh/mesh.hpp"
#include "ops/mesher/triangulate_surface/triangulate_surface.hpp"
#include "py/bind/class.hpp"
#include "py/classes.hpp"

namespace quenlith::py {

namespace {

using containers::mesh::Mesh;

// Only `size` has a default. Its None stands for a length worked out per domain, which a fixed
// number here could not express.
constexpr Param triangulate_surface_params[] = {{"contour"}, {"element_type"}, {"size", "None"}};
const Signature triangulate_surface_sig{
    "triangulate_surface", nullptr, Receiver::None, triangulate_surface_params,
    "Mesh the interior of a closed SEG2 `contour` with `element_type` cells using a\n"
    "constrained-Delaunay and Ruppert-refinement mesher.\n"
    "\n"
    "`contour` holds one or more closed SEG2 loops, each oriented by the caller: a\n"
    "counter-clockwise loop is a domain's outer boundary, a clockwise loop a hole\n"
    "contained in an outer loop; several disjoint counter-clockwise loops mesh several\n"
    "independent domains at once. `size` sets the target element edge length; `None`\n"
    "uses the mean boundary edge length per domain. `element_type` is \"TRI3\" or\n"
    "\"QUA4\" (QUA4 is quad-dominant: the result may also carry a few boundary\n"
    "triangles). The contour may be 2-D or a planar loop in 3-D (meshed in its\n"
    "best-fit plane, lifted back). Loops may meet at isolated points, through a\n"
    "shared node or a node lying on a segment (split there). Loops that cross,\n"
    "overlap along a length or make a zero-width spike, two distinct nodes at one\n"
    "place (merge them with merge_nodes), and loops that bound no proper domain\n"
    "(an outer loop inside another domain, a hole in no domain) are refused,\n"
    "naming the loops and a point."};

// The contour stays held (no add_sub meanwhile) while the mesher runs.
Mesh triangulate(Borrowed<MeshClass> contour, std::string name, std::optional<double> size) {
  // The name is resolved before any meshing, so a misspelt element type fails at once and not
  // after a long run.
  const auto type = containers::mesh::element_type_from_name(name);
  // The message repeats the name as the caller wrote it. This call must not return, because the
  // next line dereferences `type`.
  if (!type) raise_value_error(fmt::format("unknown element type: {}", name));
  // An empty `size` goes on unchanged, so the mean edge length is worked out in the mesher. It
  // also receives the result of interrupt_check(), made anew for each call, which the topology
  // tools do not take.
  return ops::mesher::triangulate_surface(*contour, *type, size, interrupt_check());
}

}  // namespace

// The three converters match contour, element_type and size in that order; only the last is
// wrapped in opt<>, in line with its None default.
PyMethodDef triangulate_surface_def =
    function<triangulate_surface_sig, triangulate, borrow<MeshClass>, to_str, opt<to_f64>>();

}  // namespace quenlith::py
