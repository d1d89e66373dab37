// A 60 x 40 x 12 block with two counterbored holes, tessellated as CAD
// programs export it: nodes only on the edges of each face (the sizes are far
// above the block), arcs cut by curvature into 24 segments a turn.
SetFactory("OpenCASCADE");
Box(1) = {0, 0, 0, 60, 40, 12};
Cylinder(2) = {15, 20, -1, 0, 0, 14, 4};
Cylinder(3) = {15, 20, 7, 0, 0, 6, 7};
Cylinder(4) = {45, 20, -1, 0, 0, 14, 4};
Cylinder(5) = {45, 20, 7, 0, 0, 6, 7};
BooleanDifference{ Volume{1}; Delete; }{ Volume{2:5}; Delete; }
Mesh.MeshSizeMin = 100;
Mesh.MeshSizeMax = 100;
Mesh.MeshSizeFromCurvature = 24;
