// An 80 x 50 L-bracket 8 thick with a filleted inner corner and three
// through holes, tessellated with nodes only on the edges of each face.
SetFactory("OpenCASCADE");
Box(1) = {0, 0, 0, 80, 50, 8};
Box(2) = {0, 0, 0, 8, 50, 60};
BooleanUnion(3) = { Volume{1}; Delete; }{ Volume{2}; Delete; };
inner() = Curve In BoundingBox{7.9, -1, 7.9, 8.1, 51, 8.1};
Fillet{3}{inner()}{6}
Cylinder(10) = {30, 25, -1, 0, 0, 10, 5};
Cylinder(11) = {60, 25, -1, 0, 0, 10, 5};
Cylinder(12) = {-1, 25, 35, 10, 0, 0, 6};
BooleanDifference{ Volume{:}; Delete; }{ Volume{10:12}; Delete; }
Mesh.MeshSizeMin = 200;
Mesh.MeshSizeMax = 200;
Mesh.MeshSizeFromCurvature = 20;
