// A stepped shaft (radii 5 and 3, 30 and 20 long) with a cross hole: long
// side strips and caps tessellated with nodes only on their rims.
SetFactory("OpenCASCADE");
Cylinder(1) = {0, 0, 0, 0, 0, 30, 5};
Cylinder(2) = {0, 0, 30, 0, 0, 20, 3};
BooleanUnion(3) = { Volume{1}; Delete; }{ Volume{2}; Delete; };
Cylinder(4) = {-6, 0, 15, 12, 0, 0, 1.5};
BooleanDifference{ Volume{3}; Delete; }{ Volume{4}; Delete; }
Mesh.MeshSizeMin = 100;
Mesh.MeshSizeMax = 100;
Mesh.MeshSizeFromCurvature = 32;
