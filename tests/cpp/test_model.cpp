// Models in the core: the kinds' answers and defaults, the construction rules, the
// model container's queries and pattern cells, and the swap records of all 13 kinds
// (also as the sub-model a computed matrix block names).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "containers/element_field/sub_element_field.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/finite_element_space/sub_finite_element_space.hpp"
#include "containers/matrix/sub_matrix.hpp"
#include "containers/mesh/coords.hpp"
#include "containers/mesh/mesh.hpp"
#include "containers/mesh/submesh.hpp"
#include "models/model/model.hpp"
#include "models/model/sub_model.hpp"
#include "models/contact/contact.hpp"
#include "models/convection/convection.hpp"
#include "models/dirichlet/dirichlet.hpp"
#include "models/elasticity/elasticity.hpp"
#include "models/embedded/embedded.hpp"
#include "models/frame/frame.hpp"
#include "models/frame3d/frame3d.hpp"
#include "models/heat_conduction/heat_conduction.hpp"
#include "models/mazars/mazars.hpp"
#include "models/mpc/mpc.hpp"
#include "models/plasticity/plasticity.hpp"
#include "models/timoshenko/timoshenko.hpp"
#include "models/truss/truss.hpp"
#include "store/guard.hpp"
#include "store/record_reader.hpp"
#include "store/record_writer.hpp"
#include "store/store.hpp"
#include "test_support.hpp"

namespace {

namespace store = quenlith::store;
using namespace quenlith::models;
using quenlith::containers::element_field::SubElementField;
using quenlith::containers::finite_element_space::FiniteElementSpace;
using quenlith::containers::finite_element_space::Interpolation;
using quenlith::containers::finite_element_space::QuadratureRule;
using quenlith::containers::finite_element_space::SubFiniteElementSpace;
using quenlith::containers::matrix::ComputedRecipe;
using quenlith::containers::matrix::ErasedHandle;
using quenlith::containers::mesh::Coords;
using quenlith::containers::mesh::ElementType;
using quenlith::containers::mesh::Mesh;
using quenlith::containers::mesh::SubMesh;
using quenlith::containers::model::Model;
using quenlith::containers::model::SubModel;
using quenlith::testing::error_text;
using store::Handle;
using Names = std::vector<std::string>;

// A Coords of `dim` dimensions with `n` nodes along the first axis.
Handle<Coords> line_coords(std::uint8_t dim, std::uint32_t n) {
  // The node loop writes x[0], so `dim` has to be at least 1. Node i lands at (i, 0, ...), which
  // makes the nodes collinear: triangles and tetrahedra built on them have no area or volume.
  // Tests of names, counts and records don't mind that, and DefaultsFailWithTheirTexts relies on
  // it to reach a singular matrix.
  Handle<Coords> h = store::insert(Coords(dim));
  store::WriteGuard<Coords> g = store::write(h);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<double> x(dim, 0.0);
    x[0] = i;
    // The reference for the id that add_node returns is given back at once, so this helper holds
    // no claim on the nodes it made. The cells added later name them by index, 0 to n - 1.
    g->decref(g->add_node(x));
  }
  return h;
}

// A submesh of `type` over `coords` whose cells are the given id lists.
MeshHandle submesh(const Handle<Coords>& coords, ElementType type, const std::vector<std::vector<NodeId>>& cells) {
  // The submesh is filled while it is still a local value and only then moved into the store, so
  // no write guard is needed here. The cell ids must name nodes that `coords` already has.
  SubMesh s(type, coords);
  for (const auto& c : cells) s.add_cell(c);
  return store::insert(std::move(s));
}

// Each call inserts a new subspace, even for the same submesh and rule. Tests that compare handles
// therefore build one space and pass it around instead of calling this twice.
SpaceHandle space(const MeshHandle& m, QuadratureRule q = QuadratureRule::GAUSS) {
  return store::insert(SubFiniteElementSpace::create(m, Interpolation::LAGRANGE1, q));
}

// Two SEG2 cells over three nodes of a `dim`-D Coords.
SpaceHandle bars(std::uint8_t dim) { return space(submesh(line_coords(dim, 3), ElementType::SEG2, {{0, 1}, {1, 2}})); }
// Two triangles over four nodes of a 2-D Coords.
SpaceHandle triangles() { return space(submesh(line_coords(2, 4), ElementType::TRI3, {{0, 1, 2}, {1, 3, 2}})); }
// One tetrahedron of a 3-D Coords.
SpaceHandle tetrahedron() { return space(submesh(line_coords(3, 4), ElementType::TET4, {{0, 1, 2, 3}})); }

// Entries minus free slots gives the occupied slots. Other live handles count too, so the number
// only means something as a difference between two moments of the same test.
std::size_t live_sub_models() {
  auto& s = store::Store<SubModel>::instance();
  return s.n_entries() - s.n_free();
}

// Takes a kind that is already built. The constraint kinds come this way, straight from their
// Fields structs, which lets a test hold field values that no create call has looked at.
Handle<SubModel> stored(std::unique_ptr<ModelKind> kind) { return store::insert(SubModel(std::move(kind))); }

// One stored sub-model of every kind, in kind order, on small meshes; the
// constraint kinds carry every field of their records.
std::vector<Handle<SubModel>> one_of_each_kind() {
  // The four constraint kinds share this Coords and the two point submeshes on it: nodes 0 and 1
  // for the constrained side, nodes 2 and 3 for the multipliers. Sharing the `mult` handle is what
  // lets a later test see one submesh listed twice.
  const Handle<Coords> c = line_coords(2, 4);
  const MeshHandle poi = submesh(c, ElementType::POI1, {{0}, {1}});
  const MeshHandle mult = submesh(c, ElementType::POI1, {{2}, {3}});
  // The push order below must follow the kinds' kIndex values. Tests pick entries with
  // kinds[X::kIndex], and the swap test checks that position i holds variant index i, so a new
  // kind has to be inserted at its own index.
  std::vector<Handle<SubModel>> out;
  out.push_back(store::insert(SubModel::of(HeatConduction::create(triangles()))));
  out.push_back(store::insert(SubModel::of(Convection::create(bars(2)))));
  out.push_back(stored(std::make_unique<Dirichlet>(
      Dirichlet::Fields{"T", "q", "lambda_T", "imposed_T", {poi}, {mult}, Sense::LessEqual})));
  // The coefficient, the names and the sense are all spelled out, with a sense other than Equal,
  // so that a field lost in a round trip would show up as a changed record or text.
  Mpc::Fields mpc;
  mpc.terms.push_back(MpcTerm{{poi}, "u_x", "f_x", -0.25});
  mpc.multiplier_mesh = {mult};
  mpc.multiplier = "lambda_mpc";
  mpc.imposed_value = "mpc_rhs";
  mpc.sense = Sense::GreaterEqual;
  out.push_back(stored(std::make_unique<Mpc>(std::move(mpc))));
  // Two bindings, on nodes {0, 1} and {1, 2}, and two components make 2 x 2 = 4 relations, the
  // count that DefaultsFailWithTheirTexts expects. Node 2 in the second binding is deliberate for
  // the recipe table, which expects the stiffness request to fail on it.
  out.push_back(stored(std::make_unique<Embedded>(
      Embedded::Fields{{poi}, {mult}, {poi},
                       {{{0, 1}, {0.25, 0.75}}, {{1, 2}, {0.5, 0.5}}},
                       {{"u_x", "f_x", "lambda_u_x", "imposed_u_x"}, {"u_y", "f_y", "lambda_u_y", "imposed_u_y"}}})));
  out.push_back(stored(std::make_unique<Contact>(Contact::Fields{{poi},
                                                                 {mult},
                                                                 {poi, mult},
                                                                 {{{0, 1}, {0.5, 0.5}, {0.0, 1.0}, -0.125}},
                                                                 {{"u_x", "f_x"}, {"u_y", "f_y"}},
                                                                 "lambda_contact",
                                                                 "contact_gap"})));
  out.push_back(store::insert(SubModel::of(Truss::create(bars(3)))));
  out.push_back(store::insert(SubModel::of(Elasticity::create(triangles(), ContinuumModel::PlaneStress))));
  out.push_back(store::insert(SubModel::of(Plasticity::create(tetrahedron(), ContinuumModel::Solid))));
  out.push_back(store::insert(SubModel::of(Mazars::create(triangles(), ContinuumModel::PlaneStrain))));
  // The beam kinds differ in the space they accept: Timoshenko needs 1-D, Frame 2-D and Frame3d
  // 3-D. Swapping these arguments would make create throw and break each test that uses this list.
  out.push_back(store::insert(SubModel::of(Timoshenko::create(bars(1)))));
  out.push_back(store::insert(SubModel::of(Frame::create(bars(2)))));
  out.push_back(store::insert(SubModel::of(Frame3d::create(bars(3)))));
  return out;
}

// Encodes under a read guard that lasts for the one statement. Reading also brings a swapped-out
// sub-model back into memory, so calling this changes residency, though not the bytes.
std::vector<std::uint8_t> record_of(const Handle<SubModel>& h) {
  store::RecordWriter w;
  store::read(h)->encode(w);
  return w.take();
}

// ---------------------------------------------------------------------------
// Swap records

using SwapDir = quenlith::testing::SwapDirTest;

// Everything observable is captured as plain strings and bytes before the swap, then compared
// after the sub-model has been read back. Nothing captured points into the stored object, so the
// comparison can't be satisfied by the old copy.
TEST_F(SwapDir, EveryKindReadsBackWithItsRecordTextsAndCounts) {
  const std::vector<Handle<SubModel>> kinds = one_of_each_kind();
  ASSERT_EQ(kinds.size(), 13u);
  auto& subs = store::Store<SubModel>::instance();
  auto& meshes = store::Store<SubMesh>::instance();
  for (std::uint32_t i = 0; i < kinds.size(); ++i) {
    const Handle<SubModel>& h = kinds[i];
    SCOPED_TRACE(std::string(store::read(h)->kind().name()));
    // Ties list position to variant index, which is what makes indexing the list by kIndex valid
    // in the other tests.
    EXPECT_EQ(store::read(h)->kind().variant_index(), i);
    const std::vector<std::uint8_t> record = record_of(h);
    const std::string label = store::read(h)->display_text();
    const std::string debug = store::read(h)->debug_text();
    const std::string described = store::read(h)->dump_text({});
    const Names primal = store::read(h)->kind().primal_vars();
    // The first submesh the record names keeps its count across the round trip.
    std::optional<MeshHandle> first_mesh;
    // A constraint kind supplies its first multiplier submesh, a domain kind the submesh under its
    // behaviour space. Each kind in the list answers one of the two, so `first_mesh` is set before
    // it is dereferenced below; a kind with neither would need its own branch here.
    if (const MultiplierConstraint* mc = store::read(h)->kind().constraint()) first_mesh = mc->multiplier_mesh()[0];
    if (const Behaviour* b = store::read(h)->kind().behaviour())
      first_mesh = store::read(b->behaviour_fespace())->submesh();
    // Taken before the swap as the baseline. If the round trip dropped a reference the submesh
    // could be freed too early, and if it added one the submesh would never be freed.
    const std::uint32_t mesh_count = meshes.use_count(*first_mesh);

    // The guards used above were temporaries that ended with their statements, so this test holds
    // no guard on the sub-model at this point.
    subs.swap_out(h);
    // Asserted rather than expected: if the sub-model were still resident, the comparisons below
    // would pass without any record having been decoded.
    ASSERT_EQ(subs.residency(h), store::ResidencyKind::SwappedOut);
    // This read is what triggers the reload, which the next line confirms. The later checks then
    // work on the decoded object.
    EXPECT_EQ(store::read(h)->display_text(), label);
    EXPECT_EQ(subs.residency(h), store::ResidencyKind::Resident);
    EXPECT_EQ(store::read(h)->debug_text(), debug);
    EXPECT_EQ(store::read(h)->dump_text({}), described);
    EXPECT_EQ(store::read(h)->kind().primal_vars(), primal);
    // Encoding the decoded object must give the same bytes, which also covers fields that none of
    // the texts print.
    EXPECT_EQ(record_of(h), record);
    EXPECT_EQ(meshes.use_count(*first_mesh), mesh_count);
  }
}

TEST(SubModelRecord, SizesOfTheFixedRecords) {
  const std::vector<Handle<SubModel>> kinds = one_of_each_kind();
  // The sum is 4 bytes of index, 2 x 8 of handles, 8 of dimension and 4 of model: 32. The
  // dimension thus starts at byte 20 and the model at byte 28, the offsets that the damage tests
  // below patch. A change of layout has to update them together.
  EXPECT_EQ(record_of(kinds[Mazars::kIndex]).size(), 32u);    // index, 2 handles, dim, model
  EXPECT_EQ(record_of(kinds[Frame3d::kIndex]).size(), 20u);   // index, 2 handles
  // The third handle is the shear subspace, which create makes in addition to the bending space
  // and the support: 4 + 3 x 8 = 28.
  EXPECT_EQ(record_of(kinds[Timoshenko::kIndex]).size(), 28u);  // index, 3 handles
}

// Gives the text of the decoding error, or "<no error>" when the bytes decode. The decoded
// sub-model is a temporary that dies at the end of its statement, while `neutral` is still in
// force, so neither making nor destroying it may disturb the counts of handles owned by the stored
// sub-model.
std::string decode_error(const std::vector<std::uint8_t>& bytes) {
  return error_text([&] {
    store::RecordReader r(bytes);
    store::detail::OwnershipNeutralScope neutral;  // the handles belong to the record
    SubModel::decode(r);
  });
}

TEST(SubModelRecord, DamagedRecordsAreRefused) {
  const std::vector<Handle<SubModel>> kinds = one_of_each_kind();
  std::vector<std::uint8_t> bytes = record_of(kinds[Mazars::kIndex]);
  // The untouched record must decode first; otherwise the errors below could come from something
  // other than the patched byte.
  EXPECT_EQ(decode_error(bytes), "<no error>");
  // Byte 28 is the low byte of the little-endian model index. Valid values are 0, 1 and 2, so 3 is
  // the first one out of range.
  bytes[28] = 3;  // the continuum model
  EXPECT_EQ(decode_error(bytes), "serialization error: invalid value: integer `3`, expected variant index 0 <= i < 3");
  // Byte 28 is still 3 from the step above, yet the error names 13: the kind index is read first
  // and stops the decoding before the model is reached.
  bytes[0] = 13;  // the kind
  EXPECT_EQ(decode_error(bytes),
            "serialization error: invalid value: integer `13`, expected variant index 0 <= i < 13");
  std::vector<std::uint8_t> dirichlet = record_of(kinds[Dirichlet::kIndex]);
  EXPECT_EQ(decode_error(dirichlet), "<no error>");
  // The sense is the last 4-byte field, so its low byte is found by counting from the end. The
  // names and mesh lists ahead of it have variable length and give no fixed offset.
  dirichlet[dirichlet.size() - 4] = 3;  // the sense, little-endian
  EXPECT_EQ(decode_error(dirichlet),
            "serialization error: invalid value: integer `3`, expected variant index 0 <= i < 3");
  // Dropping a single byte has to fail for each kind, so no decoder may accept a short record.
  // Only the presence of an error is checked, since the text depends on the field that was cut.
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::vector<std::uint8_t> cut = record_of(kinds[k]);
    cut.pop_back();
    EXPECT_NE(decode_error(cut), "<no error>") << "kind " << k;
  }
}

// The space dimension and the continuum model size the kernels' element tables: a
// record that pairs them otherwise than construction allows is refused before any
// kernel sees it.
TEST(SubModelRecord, SpaceDimAndModelAreCheckedBeforeTheySizeAKernel) {
  const std::vector<Handle<SubModel>> kinds = one_of_each_kind();
  // Patches a fresh record per call, so cases don't influence each other. It suits only kinds
  // whose record has the dimension at byte 20, as the Truss and continuum records do.
  auto with = [&](std::size_t kind, std::uint64_t dim, std::optional<std::uint32_t> model) {
    std::vector<std::uint8_t> bytes = record_of(kinds[kind]);
    std::memcpy(bytes.data() + 20, &dim, 8);  // after the index and the two handles
    // Skipped for Truss, whose cases pass no model, so nothing after the dimension is overwritten
    // there.
    if (model) std::memcpy(bytes.data() + 28, &*model, 4);
    return decode_error(bytes);
  };
  // The model numbers are 0 for PlaneStress, 1 for PlaneStrain and 2 for Solid. Plane models go
  // with dimension 2 and Solid with 3. The case 1 << 40 has only zeros in its low 32 bits, so the
  // full number in the error shows that the check sees all 64 bits and not a narrowed value.
  const struct {
    std::size_t kind;
    std::uint64_t dim;
    std::optional<std::uint32_t> model;
    const char* error;
  } cases[] = {
      {Truss::kIndex, 3, std::nullopt, "<no error>"},
      {Truss::kIndex, 1, std::nullopt, "<no error>"},
      {Truss::kIndex, 0, std::nullopt, "serialization error: Truss record: space dim 0 is not 1, 2 or 3"},
      {Truss::kIndex, 4, std::nullopt, "serialization error: Truss record: space dim 4 is not 1, 2 or 3"},
      {Truss::kIndex, std::uint64_t{1} << 40, std::nullopt,
       "serialization error: Truss record: space dim 1099511627776 is not 1, 2 or 3"},
      {Elasticity::kIndex, 2, 1, "<no error>"},
      {Elasticity::kIndex, 3, 2, "<no error>"},
      {Elasticity::kIndex, 3, 0, "serialization error: continuum record: model PlaneStress with a 3-D space"},
      {Plasticity::kIndex, 2, 2, "serialization error: continuum record: model Solid with a 2-D space"},
      {Mazars::kIndex, 1, 1, "serialization error: continuum record: model PlaneStrain with a 1-D space"},
      {Mazars::kIndex, 255, 2, "serialization error: continuum record: model Solid with a 255-D space"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.kind, c.dim, c.model), c.error) << c.kind << " " << c.dim;
}

// A computed block stores no numbers here but a recipe that names its sub-model and material zone
// through type-erased handles. The test swaps the block itself, not the sub-model, and checks that
// the handles come back with the right type and identity.
TEST_F(SwapDir, ComputedBlockReadsItsSubModelAndZonesBack) {
  const SpaceHandle s = triangles();
  const Handle<SubModel> sub = store::insert(SubModel::of(Elasticity::create(s, ContinuumModel::PlaneStress)));
  const ZoneHandle material = store::insert(SubElementField::create(s, {"E", "nu"}));
  const std::optional<BlockLayout> layout = store::read(sub)->kind().stiffness_layout();
  ASSERT_TRUE(layout);
  // The recipe takes its spaces from the sub-model's own layout, and the block below takes its
  // support, names and ordering from the same layout, so the two descriptions agree.
  ComputedRecipe recipe{ErasedHandle(sub), layout->fespaces, ErasedHandle(material), OperatorKind::Stiffness,
                        std::nullopt};
  const Handle<SubMatrix> block = store::insert(SubMatrix::computed(
      layout->support, layout->support, layout->dual_vars, layout->primal_vars, layout->ordering, true,
      std::move(recipe)));
  // Read after the block exists, so the count already includes the reference the recipe holds.
  // Equality at the end means that swapping out and reading back left that reference exactly once.
  const std::uint32_t sub_count = store::Store<SubModel>::instance().use_count(sub);
  store::Store<SubMatrix>::instance().swap_out(block);
  // The guard is kept to the end of the test because `named` points into the block's recipe.
  store::ReadGuard<SubMatrix> back = store::read(block);
  ASSERT_TRUE(back->recipe());
  // The typed access yields a pointer that is null when the handle is of another type, hence the
  // assertion before it is dereferenced.
  const Handle<SubModel>* named = back->recipe()->submodel.as<SubModel>();
  ASSERT_NE(named, nullptr);
  EXPECT_TRUE(*named == sub);
  EXPECT_EQ(store::read(*named)->kind().name(), "Elasticity");
  ASSERT_TRUE(back->recipe()->material);
  EXPECT_TRUE(*back->recipe()->material->as<SubElementField>() == material);
  EXPECT_EQ(store::Store<SubModel>::instance().use_count(sub), sub_count);
}

// ---------------------------------------------------------------------------
// Kinds

TEST(ModelKind, ParseSense) {
  // A sense that is not given means equality, which is different from a text that can't be parsed:
  // that one throws.
  EXPECT_EQ(parse_sense(std::nullopt), Sense::Equal);
  const std::pair<const char*, Sense> accepted[] = {{"=", Sense::Equal},          {"==", Sense::Equal},
                                                    {">=", Sense::GreaterEqual},  {"\u2265", Sense::GreaterEqual},
                                                    {"<=", Sense::LessEqual},     {"\u2264", Sense::LessEqual}};
  for (const auto& [text, sense] : accepted) EXPECT_EQ(parse_sense(text), sense) << text;
  // Matching is exact: "=>" is no alias of ">=", and a leading space is not trimmed. The rejected
  // text is quoted back in the message.
  for (const char* text : {"=>", " >=", "", "GE"})
    EXPECT_EQ(error_text([&] { parse_sense(text); }),
              fmt::format("unknown relation sense '{}' (expected '=', '>=' or '<=')", text));
}

// What block_recipes gives: "computed:N" (a layout of N subspaces), "empty", or the error.
std::string recipes_of(const Handle<SubModel>& h, OperatorKind op) {
  // Condenses a result into one string so that the table below can mix layouts, literal blocks and
  // failures. "literal:N" stands for one recipe holding N ready-made blocks. The operator is asked
  // without a material, which listing the recipes doesn't need.
  try {
    const std::vector<BlockRecipe> r = store::read(h)->kind().block_recipes(op, std::nullopt);
    if (r.empty()) return "empty";
    if (r.size() == 1 && std::holds_alternative<LiteralBlocks>(r[0]))
      return fmt::format("literal:{}", std::get<LiteralBlocks>(r[0]).size());
    // "other" appears nowhere in the expected table, so several recipes or an unlisted alternative
    // make the comparison fail instead of passing unnoticed.
    if (r.size() != 1 || !std::holds_alternative<BlockLayout>(r[0])) return "other";
    return fmt::format("computed:{}", std::get<BlockLayout>(r[0]).fespaces.size());
  } catch (const quenlith::Error& e) {
    return e.text();
  }
}

TEST(ModelKind, BlockRecipesFollowTheLayoutsOfEachKind) {
  const std::vector<Handle<SubModel>> k = one_of_each_kind();
  // Stiffness, Mass, Geometric, Tangent for each kind in kind order.
  const std::vector<std::vector<std::string>> expected = {
      {"computed:1", "computed:1", "empty", "empty"},  // HeatConduction
      {"computed:1", "empty", "empty", "empty"},       // Convection
      {"literal:2", "empty", "empty", "empty"},  // Dirichlet: C, Cᵀ of its one submesh pair
      {"literal:2", "empty", "empty", "empty"},  // Mpc: C, Cᵀ of its one term
      // Embedded: this record binds host node 2, which its constrained list lacks.
      {"add_entry: col node 2 not in col_support", "empty", "empty", "empty"},
      {"literal:2", "empty", "empty", "empty"},  // Contact: one C, Cᵀ for all components
      {"computed:1", "computed:1", "computed:1", "empty"},       // Truss
      {"computed:1", "computed:1", "computed:1", "computed:1"},  // Elasticity
      {"computed:1", "computed:1", "computed:1", "computed:1"},  // Plasticity
      {"computed:1", "computed:1", "computed:1", "empty"},       // Mazars
      {"computed:2", "computed:1", "empty", "empty"},            // Timoshenko: bending + shear, bending
      {"computed:1", "computed:1", "computed:1", "empty"},       // Frame
      {"computed:1", "computed:1", "computed:1", "empty"},       // Frame3d
  };
  // The order must match the columns of the table above, just as the rows must match the order of
  // one_of_each_kind.
  const OperatorKind ops[] = {OperatorKind::Stiffness, OperatorKind::Mass, OperatorKind::Geometric,
                              OperatorKind::Tangent};
  for (std::size_t i = 0; i < k.size(); ++i)
    for (std::size_t o = 0; o < 4; ++o)
      EXPECT_EQ(recipes_of(k[i], ops[o]), expected[i][o]) << store::read(k[i])->kind().name() << " op " << o;
}

TEST(ModelKind, LayoutsCarryTheSupportAndTheKindsNames) {
  const SpaceHandle bending = bars(1);
  const Timoshenko t = Timoshenko::create(bending);
  const BlockLayout l = *t.stiffness_layout();
  // Asserted because the next lines index both subspaces: the bending space first, the shear space
  // second.
  ASSERT_EQ(l.fespaces.size(), 2u);
  EXPECT_TRUE(l.fespaces[0] == bending);
  EXPECT_TRUE(l.fespaces[1] == t.shear());
  // The layout hands out the beam's own support handle rather than a freshly built support, so
  // blocks made from it share one.
  EXPECT_TRUE(l.support == t.support());
  EXPECT_EQ(l.dual_vars, (Names{"f_w", "m_theta"}));
  EXPECT_EQ(l.primal_vars, (Names{"w", "theta"}));
  EXPECT_EQ(l.ordering, Ordering::NodesThenVars);
  EXPECT_TRUE(l.symmetric);
  // The shear subspace: same submesh, LAGRANGE1 and REDUCED whatever the bending rule.
  const SpaceHandle reduced_bending = space(store::read(bending)->submesh(), QuadratureRule::REDUCED);
  // Runs over a full and a reduced bending rule. The shear space must be REDUCED in both cases,
  // while the material stays on the bending space that was passed in.
  for (const SpaceHandle& b : {bending, reduced_bending}) {
    const Timoshenko beam = Timoshenko::create(b);
    store::ReadGuard<SubFiniteElementSpace> shear = store::read(beam.shear());
    EXPECT_TRUE(shear->submesh() == store::read(b)->submesh());
    EXPECT_EQ(shear->interpolation(), Interpolation::LAGRANGE1);
    EXPECT_EQ(shear->quadrature(), QuadratureRule::REDUCED);
    EXPECT_TRUE(beam.material_fespace() == b);
  }
  // Cells {0, 1} and {1, 2} touch three distinct nodes, and the shared node 1 counts once, which
  // gives three support cells.
  EXPECT_EQ(store::read(t.support())->cell_count(), 3u);
}

TEST(ModelKind, DefaultsFailWithTheirTexts) {
  const Frame frame = Frame::create(bars(2));
  // Null and empty arguments are enough for these calls because the refusal comes first: a kind
  // without the kernel says so before asking for a material, and a kind with the kernel then
  // reports the missing material.
  EXPECT_EQ(error_text([&] { frame.element_operator(OperatorKind::Tangent, {}, nullptr, nullptr, {}); }),
            "Frame: no tangent kernel \u2014 element_tangent is undefined");
  EXPECT_EQ(error_text([&] { frame.element_operator(OperatorKind::Mass, {}, nullptr, nullptr, {}); }),
            "Frame requires a material field");
  const std::vector<Handle<SubModel>> k = one_of_each_kind();
  const ModelKind& dirichlet = store::read(k[Dirichlet::kIndex])->kind();
  EXPECT_EQ(error_text([&] { dirichlet.element_operator(OperatorKind::Mass, {}, nullptr, nullptr, {}); }),
            "Dirichlet: no mass kernel \u2014 element_mass is undefined");
  // The same one-component zone serves several calls below. For Dirichlet it is never evaluated,
  // as the kind is refused for having no stiffness layout.
  const ZoneHandle stress = store::insert(SubElementField::create(triangles(), {"sigma_xx"}));
  EXPECT_EQ(error_text([&] { dirichlet.build_internal_forces(stress); }),
            "Dirichlet: build_internal_forces has no default without a stiffness_layout (e.g. a constraint such as "
            "Dirichlet)");
  EXPECT_EQ(error_text([&] { dirichlet.element_operator(OperatorKind::Geometric, {}, nullptr, nullptr, {}); }),
            "Dirichlet: no geometric-stiffness kernel \u2014 element_geometric is undefined");
  // The defaults run the kernels: a missing material zone is a broken precondition,
  // and the triangles of this test's collinear nodes are degenerate.
  const ModelKind& elasticity = store::read(k[Elasticity::kIndex])->kind();
  EXPECT_EQ(error_text([&] { elasticity.build_stiffness_blocks(std::nullopt); }),
            "Elasticity declares a material_fespace \u21d2 material is supplied");
  // The first triangle has nodes (0,0), (1,0) and (2,0), so its Jacobian has determinant zero and
  // the inversion fails at the first Gauss point of the first cell. Giving line_coords a real 2-D
  // shape would change this expected text.
  EXPECT_EQ(error_text([&] { elasticity.build_internal_forces(stress); }),
            "inverse_small: singular matrix — cell 0 of submesh 0 (TRI3), Gauss point 0");
  EXPECT_NE(error_text([&] { elasticity.behaviour()->integrate_behavior(stress, std::nullopt, std::nullopt, {}); }),
            "<no error>");
  // Two host bindings, two components: one relation per pair, component by component.
  EXPECT_EQ(store::read(k[Embedded::kIndex])->kind().constraint()->relations().size(), 4u);
}

TEST(ModelKind, BehaviourAnswers) {
  const std::vector<Handle<SubModel>> k = one_of_each_kind();
  // Valid only for kinds with a behaviour, since the pointer is dereferenced unchecked. The
  // constraint kinds return null, as the loop further down confirms.
  auto outputs = [&](std::uint32_t i) { return store::read(k[i])->kind().behaviour()->output_components(); };
  EXPECT_EQ(outputs(HeatConduction::kIndex), (Names{"flux_x", "flux_y"}));
  EXPECT_EQ(outputs(Elasticity::kIndex), (Names{"sigma_xx", "sigma_yy", "sigma_xy"}));
  EXPECT_EQ(outputs(Mazars::kIndex), (Names{"sigma_xx", "sigma_yy", "sigma_xy", "damage", "kappa"}));
  const Names plastic3 = outputs(Plasticity::kIndex);
  // The positions checked here fix the order of the list: six stresses fill 0 to 5, six plastic
  // strains 6 to 11, and "p" follows at 12. Code that reads the state by position depends on that
  // order.
  EXPECT_EQ(plastic3.size(), 40u);
  EXPECT_EQ(plastic3[6], "eps_p_xx");
  EXPECT_EQ(plastic3[12], "p");
  EXPECT_EQ(plastic3.back(), "ktan_5_5");
  const Plasticity plane = Plasticity::create(triangles(), ContinuumModel::PlaneStrain);
  const Names plastic2 = plane.output_components();
  // With "ktan_0_0" at 17, slots 17 to 22 remain, six in number, as one triangle of a symmetric 3
  // x 3 tangent needs (3 x 4 / 2 = 6).
  EXPECT_EQ(plastic2.size(), 23u);
  EXPECT_EQ(plastic2[16], "sigma_zz");
  EXPECT_EQ(plastic2[17], "ktan_0_0");
  EXPECT_EQ(Truss::create(bars(1)).primal_vars(), (Names{"u_x"}));
  for (std::uint32_t i : {Dirichlet::kIndex, Mpc::kIndex, Embedded::kIndex, Contact::kIndex})
    EXPECT_EQ(store::read(k[i])->kind().behaviour(), nullptr);
  // The unknowns of a constraint are its multipliers, one name per component. The constrained
  // names u_x and u_y are not among them.
  EXPECT_EQ(store::read(k[Embedded::kIndex])->kind().primal_vars(), (Names{"lambda_u_x", "lambda_u_y"}));
}

// Each call breaks a rule on element type, dimension or continuum model, and the full text is
// compared so that the user learns both what was given and what is accepted.
TEST(ModelKind, ConstructionRules) {
  EXPECT_EQ(error_text([] { Elasticity::create(tetrahedron(), ContinuumModel::PlaneStrain); }),
            "Elasticity: model PlaneStrain is incompatible with a 3-D space (2-D \u21d2 plane_stress|plane_strain, "
            "3-D \u21d2 solid)");
  EXPECT_EQ(error_text([] { Mazars::create(triangles(), ContinuumModel::Solid); }),
            "Mazars: model Solid is incompatible with a 2-D space (2-D \u21d2 plane_stress|plane_strain, 3-D \u21d2 "
            "solid)");
  EXPECT_EQ(error_text([] { Plasticity::create(bars(1), ContinuumModel::PlaneStress); }),
            "Plasticity: model PlaneStress is incompatible with a 1-D space (2-D \u21d2 plane_stress|plane_strain, "
            "3-D \u21d2 solid)");
  // This space is wrong twice, being TRI3 and 2-D. The message names the elements, so the element
  // type is checked before the dimension.
  EXPECT_EQ(error_text([] { Timoshenko::create(triangles()); }), "Timoshenko: expected SEG2 elements, got TRI3");
  EXPECT_EQ(error_text([] { Timoshenko::create(bars(2)); }),
            "Timoshenko: pure planar (w, \u03b8) beam requires a 1-D configuration, got 2-D");
  EXPECT_EQ(error_text([] { Frame::create(triangles()); }), "Frame: expected SEG2 elements, got TRI3");
  EXPECT_EQ(error_text([] { Frame::create(bars(3)); }), "Frame: planar frame requires a 2-D configuration, got 3-D");
  EXPECT_EQ(error_text([] { Frame3d::create(bars(2)); }),
            "Frame3d: space frame requires a 3-D configuration, got 2-D");
  EXPECT_EQ(error_text([] { Truss::create(triangles()); }), "Truss: expected SEG2 elements, got TRI3");
  EXPECT_EQ(error_text([] { Truss::create(bars(4)); }),
            "Truss: a bar needs a 1-D, 2-D or 3-D configuration, got 4-D");
  // A Timoshenko refused after its checks leaves no shear subspace behind.
  auto& spaces = store::Store<SubFiniteElementSpace>::instance();
  // The space is built before the count is taken, since bars() inserts a subspace of its own and
  // would otherwise look like a leftover.
  const SpaceHandle planar = bars(2);
  const std::size_t live = spaces.n_entries() - spaces.n_free();
  EXPECT_NE(error_text([&] { Timoshenko::create(planar); }), "<no error>");
  EXPECT_EQ(spaces.n_entries() - spaces.n_free(), live);
}

// ---------------------------------------------------------------------------
// The container

FiniteElementSpace space_of(std::vector<SpaceHandle> subs) { return FiniteElementSpace(std::move(subs)); }

TEST(Model, AFailedConstructionLeavesNoSubModel) {
  // The unsuitable subspace comes last on purpose: two valid frames precede it, and none of them
  // may stay in the store once the third is refused.
  const FiniteElementSpace fes = space_of({bars(2), bars(2), triangles()});
  const std::size_t before = live_sub_models();
  EXPECT_EQ(error_text([&] { Model::frame(fes); }), "Frame: expected SEG2 elements, got TRI3");
  EXPECT_EQ(live_sub_models(), before);
  {
    const Model ok = Model::frame(space_of({bars(2), bars(2)}));
    EXPECT_EQ(ok.size(), 2u);
    EXPECT_EQ(live_sub_models(), before + 2);
  }
  // The model in the inner scope held the only handles to its two sub-models, so its destruction
  // must bring the count back to the start.
  EXPECT_EQ(live_sub_models(), before);
  EXPECT_EQ(Model::heat_conduction(space_of({})).size(), 0u);
}

TEST(Model, QueriesReadEverySubModelInOrder) {
  const SpaceHandle s = triangles();
  // The sub-models are elasticity, heat conduction and, after the push, elasticity again. The
  // repeat matters: u_x and u_y occur twice but are listed once, in the order first met, giving
  // u_x, u_y, T.
  Model m = Model::union_(Model::elasticity(space_of({s}), ContinuumModel::PlaneStress),
                          Model::heat_conduction(space_of({s})));
  m.push_sub(store::insert(SubModel::of(Elasticity::create(s, ContinuumModel::PlaneStrain))));
  EXPECT_EQ(m.primal_vars(), (Names{"u_x", "u_y", "T"}));
  EXPECT_EQ(m.dual_vars(), (Names{"f_x", "f_y", "q"}));
  EXPECT_EQ(m.dual_of("T"), std::optional<std::string>("q"));
  // Names are matched with case, so "t" does not find "T", and an unknown name gives an empty
  // optional instead of an error.
  EXPECT_EQ(m.dual_of("t"), std::nullopt);
  const FiniteElementSpace f = m.fespace();
  ASSERT_EQ(f.size(), 3u);
  // Unlike the names, the spaces are not reduced to distinct ones: three sub-models on one space
  // give it three times, keeping position i of the space in step with sub-model i.
  for (const SpaceHandle& h : f.subs()) EXPECT_TRUE(h == s);
  EXPECT_EQ(m.filter(Physics::Thermal).size(), 1u);
  EXPECT_EQ(m.filter(Physics::Other).size(), 0u);
  EXPECT_EQ(m.multiplier_mesh().size(), 0u);
  EXPECT_EQ(quenlith::containers::model::dedup_names({"a", "A", "a", "b", "A"}), (Names{"a", "A", "b"}));

  const std::vector<Handle<SubModel>> k = one_of_each_kind();
  Model constraints;
  constraints.push_sub(k[Dirichlet::kIndex]);
  constraints.push_sub(k[Mpc::kIndex]);
  // Constraint kinds have no space to integrate on, so a model made only of them can't produce one
  // and throws instead of returning an empty space.
  EXPECT_EQ(error_text([&] { constraints.fespace(); }), "Model::fespace: model has no domain sub-model to integrate on");
  EXPECT_EQ(constraints.multiplier_mesh().size(), 2u);  // the shared submesh listed for each
  EXPECT_EQ(error_text([&] {
              quenlith::containers::model::sub_model_integrate_behavior(*store::read(k[Dirichlet::kIndex]),
                                                                         ZoneHandle(), std::nullopt, std::nullopt, {});
            }),
            "Dirichlet: no behaviour \u2014 integrate_behavior is undefined");
}

// A pattern object: never looked into by the model, so any address stands for one.
Model::Pattern fake_pattern(int& owner) {
  // The aliasing constructor of shared_ptr pairs a real control block with the address of `owner`,
  // which is never dereferenced. Equality of shared_ptr compares that address, so two patterns
  // made from the same token are equal; the build counter is what tells a kept pattern from a
  // rebuilt one.
  return Model::Pattern(std::make_shared<int>(owner), reinterpret_cast<const quenlith::ops::assemble::ScatterPattern*>(&owner));
}

TEST(Model, PatternCellsFillOnceAndEmptyOnEveryAppend) {
  int token = 0;
  const SpaceHandle s = triangles();
  Model m = Model::heat_conduction(space_of({s}));
  int builds = 0;
  auto build = [&] {
    ++builds;
    return fake_pattern(token);
  };
  const Model::Pattern first = m.scatter_pattern(OperatorKind::Stiffness, build);
  // The second request finds the cell filled and must not call `build`, so the counter stays at 1.
  EXPECT_EQ(m.scatter_pattern(OperatorKind::Stiffness, build), first);
  EXPECT_EQ(builds, 1);
  EXPECT_FALSE(m.has_pattern(OperatorKind::Mass));
  // A copy has the same sub-models but starts with empty cells, and so do a union and a slice. A
  // pattern belongs to the model object it was built for.
  EXPECT_TRUE(Model(m).subs().size() == 1 && !Model(m).has_pattern(OperatorKind::Stiffness));
  EXPECT_FALSE(Model::union_(m, m).has_pattern(OperatorKind::Stiffness));
  EXPECT_FALSE(m.slice(std::vector<std::uint64_t>{0}).has_pattern(OperatorKind::Stiffness));

  // A union that appends nothing keeps the cell; one that appends empties it.
  m.extend_unique(Model::heat_conduction(space_of({})).subs());
  EXPECT_TRUE(m.has_pattern(OperatorKind::Stiffness));
  // push_sub does not look for duplicates, so the same sub-model is appended again and the
  // pattern, built for one sub-model, no longer fits.
  m.push_sub(m.subs()[0]);
  EXPECT_FALSE(m.has_pattern(OperatorKind::Stiffness));
  m.scatter_pattern(OperatorKind::Stiffness, build);
  EXPECT_EQ(builds, 2);
  // The convection sub-model is new to this model, so this call really appends, unlike the empty
  // one above, and the refilled cell is emptied again.
  m.extend_unique(Model::convection(space_of({s})).subs());
  EXPECT_FALSE(m.has_pattern(OperatorKind::Stiffness));

  // A failed build leaves the cell empty; the next call tries again.
  EXPECT_EQ(error_text([&] { m.scatter_pattern(OperatorKind::Tangent, [&]() -> Model::Pattern {
              throw quenlith::Error::message("no pattern");
            }); }),
            "no pattern");
  EXPECT_FALSE(m.has_pattern(OperatorKind::Tangent));
  m.scatter_pattern(OperatorKind::Tangent, build);
  EXPECT_TRUE(m.has_pattern(OperatorKind::Tangent));
  // A pattern handed out outlives the cell it came from.
  EXPECT_TRUE(first != nullptr);
}

TEST(Model, SelectionAndUnionsCompareSlotAndGeneration) {
  const Model a = Model::frame(space_of({bars(2), bars(2), bars(2)}));
  EXPECT_EQ(error_text([&] { a.slice(std::vector<std::uint64_t>{5}); }), "index 5 out of bounds (len=3)");
  // A slice follows the index list literally, so an index given twice yields the same sub-model
  // twice.
  const Model twice = a.slice(std::vector<std::uint64_t>{1, 1});
  EXPECT_EQ(twice.size(), 2u);
  // A union removes duplicates inside its first operand too: the two equal handles of `twice`
  // shrink to one although the other model is empty.
  EXPECT_EQ(Model::union_(twice, Model()).size(), 1u);
  EXPECT_EQ(Model::union_(a, a).size(), 3u);
  // The third sub-model is already in the list, so the size stays at 3.
  const Model sub_union = a.union_sub(a.subs()[2]);
  EXPECT_EQ(sub_union.size(), 3u);
  EXPECT_EQ(Model::union_(a.subs()[0], a.subs()[0]).size(), 1u);
}

TEST(MpcKind, ConstructionChecksAndTexts) {
  // Six nodes leave room for separate sets: 0 and 1 for the multipliers, 2 and 3 for the terms,
  // and 4 for the term that is too short.
  const Handle<Coords> c = line_coords(2, 6);
  const Mesh mult(std::vector<MeshHandle>{submesh(c, ElementType::POI1, {{0}, {1}})});
  const Mesh term_mesh(std::vector<MeshHandle>{submesh(c, ElementType::POI1, {{2}, {3}})});
  std::vector<MpcTerm> terms{MpcTerm::create(term_mesh, "u_x", "f_x", 1.0),
                             MpcTerm::create(term_mesh, "u_y", "f_y", -0.25)};
  // With both names left out, create falls back to "lambda_mpc" and "mpc_rhs", as the next two
  // checks show.
  const Mpc mpc = Mpc::create(terms, mult, std::nullopt, std::nullopt, Sense::Equal);
  EXPECT_EQ(mpc.primal_vars(), (Names{"lambda_mpc"}));
  EXPECT_EQ(mpc.dual_vars(), (Names{"mpc_rhs"}));
  // Relations are counted per multiplier node, so two nodes give two relations, and each of them
  // combines both terms: 1 times u_x and -0.25 times u_y.
  EXPECT_EQ(mpc.label(), "SubModel<Mpc>: 2 relation(s), 2 term(s) each");
  EXPECT_EQ(mpc.describe({}),
            "SubModel<Mpc>\n  primal var(s): lambda_mpc (multiplier)\n  dual var(s):   mpc_rhs (imposed value / g)\n"
            "  sense: =\n  relations: 2\n  terms:\n    +1 \u00b7 u_x (dual f_x)\n    -0.25 \u00b7 u_y (dual f_y)");

  const Mesh seg(std::vector<MeshHandle>{submesh(c, ElementType::SEG2, {{0, 1}})});
  const Mesh short_term(std::vector<MeshHandle>{submesh(c, ElementType::POI1, {{4}})});
  // Same shape of mesh but on a Coords of its own, so only the identity of the Coords differs from
  // a valid term.
  const Mesh other(std::vector<MeshHandle>{submesh(line_coords(2, 2), ElementType::POI1, {{0}, {1}})});
  // Pushing onto a copy leaves `mult` as it was for the remaining cases.
  Mesh two = mult;
  two.push_sub(mult.subs()[0]);
  // Varies only the terms and the multiplier mesh; names and sense stay fixed. The terms come in
  // by value because they are moved into create.
  auto fails = [&](std::vector<MpcTerm> t, const Mesh& m) {
    return error_text([&] { Mpc::create(std::move(t), m, std::nullopt, std::nullopt, Sense::Equal); });
  };
  EXPECT_EQ(fails({}, mult), "Mpc: at least one term is required");
  EXPECT_EQ(fails(terms, Mesh()), "Mpc: multiplier_mesh must carry at least one node");
  EXPECT_EQ(fails(terms, seg), "Mpc: multiplier_mesh submesh 0 must be POI1, got SEG2");
  EXPECT_EQ(fails({MpcTerm::create(Mesh(), "u", "f", 1.0)}, mult), "coords: mesh has no submeshes");
  // The first term is valid, so the message has to name term 1, which shows that the terms are
  // checked one by one with their own index.
  EXPECT_EQ(fails({terms[0], MpcTerm::create(other, "u", "f", 1.0)}, mult),
            "Mpc: term 1 mesh and multiplier_mesh must share a Coords");
  EXPECT_EQ(fails(terms, two), "Mpc: multiplier_mesh has 2 submesh(es) but term 0 has 1");
  EXPECT_EQ(fails({MpcTerm::create(seg, "u", "f", 1.0)}, mult), "Mpc: term 0 submesh 0 must be POI1, got SEG2");
  EXPECT_EQ(fails({MpcTerm::create(short_term, "u", "f", 1.0)}, mult),
            "Mpc: term 0 submesh 0 has 1 node(s) but multiplier has 2");
}

}  // namespace
