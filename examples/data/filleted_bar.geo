// A bar 200 x 12 x 20 mm along x, its four long edges rounded to r = 2 mm, its section
// centred on the x axis: an OpenCASCADE solid, its surface meshed at the size the volume
// will be filled with. Written to filleted_bar.stl (binary) by:
//   gmsh -2 filleted_bar.geo -format stl -o filleted_bar.stl
SetFactory("OpenCASCADE");
DefineConstant[L = 200, b = 12, h = 20, r = 2, size = 4, arc = 3];
Box(1) = {0, -b/2, -h/2, L, b, h};
e = 1e-3;
edges() = {};
For sy In {-1:1:2}
  For sz In {-1:1:2}
    edges() += Curve In BoundingBox{-e, sy*b/2 - e, sz*h/2 - e, L + e, sy*b/2 + e, sz*h/2 + e};
  EndFor
EndFor
Fillet{1}{edges()}{r}
// Each fillet is meshed as a structured strip, `arc` segments round it at every station, so
// that every cross-section of the faceted bar is the same polygon as its end faces.
For sy In {-1:1:2}
  For sz In {-1:1:2}
    y0 = sy*(b/2 - r) - e; y1 = sy*b/2 + e;
    If (sy < 0)
      y0 = -b/2 - e; y1 = -(b/2 - r) + e;
    EndIf
    z0 = sz*(h/2 - r) - e; z1 = sz*h/2 + e;
    If (sz < 0)
      z0 = -h/2 - e; z1 = -(h/2 - r) + e;
    EndIf
    strip() = Surface In BoundingBox{-e, y0, z0, L + e, y1, z1};
    ends() = Curve In BoundingBox{-e, y0, z0, e, y1, z1};
    ends() += Curve In BoundingBox{L - e, y0, z0, L + e, y1, z1};
    sides() = Curve In BoundingBox{-e, y0, z0, L + e, y1, z1};
    sides() -= ends();
    Transfinite Curve{ends()} = arc + 1;
    Transfinite Curve{sides()} = Ceil(L/size) + 1;
    Transfinite Surface{strip()};
  EndFor
EndFor
Mesh.MeshSizeMin = size;
Mesh.MeshSizeMax = size;
Mesh.Binary = 1;
