// USD import against a plain pxr traversal, in one run, on a generated stage of 1000 meshes of
// 1000 quads (normals, st, a translate) bound to 10 UsdPreviewSurface materials:
//   UsdImport: the asset stages' two calls (load + import); counters split the time into pxr
//     access (inside the stage reader, lock included) and C++ processing (the rest);
//   PlainPxrTraversal: the same stage opened and traversed in Python, reading the same arrays
//     (copied out through the buffer protocol), world transforms and bound materials. Goal: the
//     import's access part within 1.2x of it.
//   Triangulate: triangulate_polygon on 1M quads and on 100k concave octagons.
// The interpreter is an embedded CPython with the project's virtual environment on its path.
#include <benchmark/benchmark.h>

#include <Python.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "asset_system/db/asset_system.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "importers/import_support.h"
#include "importers/stages/mesh_asset_stages.h"
#include "importers/usd/usd_importer.h"
#include "importers/usd_mesh_data.h"
#include "support/asset_bench.h"

using namespace qel;

namespace {

// Times the importer, a Python traversal of the same stage, and polygon triangulation on its own.
// The Python source below is compiled once into a module by bench_module(), and call_python() runs
// its functions by name while holding the interpreter lock. stage_file() ties the parts together:
// its first call starts the asset system and the interpreter, generates the stage if needed and
// does one untimed import. The benchmarks go through it before their timed loops, so that set-up
// stays out of the results. Each mesh is a grid of 25 x 40 quads over 26 x 41 = 1066 points.
const char* const kPython = R"(
from pxr import Sdf, Usd, UsdGeom, UsdShade, Vt

def generate(path, meshes=1000, nx=25, nz=40, materials=10):
    stage = Usd.Stage.CreateNew(path)
    UsdGeom.SetStageMetersPerUnit(stage, 1.0)
    looks = []
    for k in range(materials):
        material = UsdShade.Material.Define(stage, "/Looks/M%d" % k)
        shader = UsdShade.Shader.Define(stage, "/Looks/M%d/Surface" % k)
        shader.CreateIdAttr("UsdPreviewSurface")
        shader.CreateInput("diffuseColor", Sdf.ValueTypeNames.Color3f).Set((k / 10.0, 0.5, 0.5))
        material.CreateSurfaceOutput().ConnectToSource(shader.ConnectableAPI(), "surface")
        looks.append(material)
    points = Vt.Vec3fArray([(x, 0, z) for z in range(nz + 1) for x in range(nx + 1)])
    st = Vt.Vec2fArray([(x / nx, z / nz) for z in range(nz + 1) for x in range(nx + 1)])
    normals = Vt.Vec3fArray([(0, 1, 0)] * len(points))
    counts = Vt.IntArray([4] * (nx * nz))
    row = nx + 1
    indices = Vt.IntArray([i for z in range(nz) for x in range(nx)
                           for i in (z * row + x, (z + 1) * row + x, (z + 1) * row + x + 1, z * row + x + 1)])
    for i in range(meshes):
        mesh = UsdGeom.Mesh.Define(stage, "/World/M%d" % i)
        mesh.CreatePointsAttr(points)
        mesh.CreateFaceVertexCountsAttr(counts)
        mesh.CreateFaceVertexIndicesAttr(indices)
        mesh.CreateNormalsAttr(normals)
        mesh.CreateSubdivisionSchemeAttr("none")
        UsdGeom.PrimvarsAPI(mesh).CreatePrimvar("st", Sdf.ValueTypeNames.TexCoord2fArray, "vertex").Set(st)
        mesh.AddTranslateOp().Set((30.0 * (i % 32), 0.0, 45.0 * (i // 32)))
        UsdShade.MaterialBindingAPI.Apply(mesh.GetPrim()).Bind(looks[i % materials])
    stage.Save()

def plain_traversal(path):
    stage = Usd.Stage.Open(path, Usd.Stage.LoadAll)
    cache = UsdGeom.XformCache()
    total = 0
    for prim in stage.Traverse(Usd.TraverseInstanceProxies(Usd.PrimDefaultPredicate)):
        if not prim.IsA(UsdGeom.Mesh):
            continue
        imageable = UsdGeom.Imageable(prim)
        imageable.ComputeVisibility()
        imageable.ComputePurpose()
        mesh = UsdGeom.Mesh(prim)
        for array in (mesh.GetPointsAttr().Get(), mesh.GetFaceVertexCountsAttr().Get(),
                      mesh.GetFaceVertexIndicesAttr().Get(), mesh.GetNormalsAttr().Get(),
                      UsdGeom.PrimvarsAPI(prim).GetPrimvar("st").ComputeFlattened()):
            total += len(memoryview(array).tobytes())
        cache.GetLocalToWorldTransform(prim)
        UsdShade.MaterialBindingAPI(prim).ComputeBoundMaterial(UsdShade.Tokens.allPurpose)
    return total
)";

// Compiles and runs the source on the first call and keeps the module for the life of the process.
// The caller must hold the interpreter lock, as call_python() does. A failure is remembered as
// null too, so later calls do not try again.
PyObject* bench_module() {
    static PyObject* module = [] {
        // The file name is only a label for tracebacks; no such file is read.
        PyObject* code = Py_CompileString(kPython, "usd_bench.py", Py_file_input);
        PyObject* m = code != nullptr ? PyImport_ExecCodeModule("qel_usd_bench", code) : nullptr;
        Py_XDECREF(code);
        if (m == nullptr) PyErr_Print();
        return m;
    }();
    return module;
}

// Calls a module function with the path as its one string argument and reports whether it returned
// without raising. The returned value itself is dropped: generate returns None, which is still a
// non-null object and so counts as success.
bool call_python(const char* function, const std::string& path) {
    PyGILState_STATE state = PyGILState_Ensure();
    PyObject* result = bench_module() != nullptr
                           ? PyObject_CallMethod(bench_module(), function, "s", path.c_str())
                           : nullptr;
    if (result == nullptr) PyErr_Print();
    Py_XDECREF(result);
    PyGILState_Release(state);
    // Only the pointer is compared here. The reference has already been given up, so the object
    // must not be touched.
    return result != nullptr;
}

// The work happens once, in the initializer of the static, and later calls just return the path.
// The order inside is fixed: the interpreter has to be running before call_python() can be used,
// and the file has to exist before the import.
const std::string& stage_file() {
    static const std::string path = [] {
        bench::ensure_asset_system();
        usd_stage::start_embedded_python(QEL_USD_SITE_PACKAGES);
        const std::string dir = (std::filesystem::temp_directory_path() / "qel-bench-usd").string();
        std::filesystem::create_directories(dir);
        const std::string p = dir + "/meshes.usdc";
        // A stage left by an earlier run is used again, so a change to generate shows only after
        // the file in the temporary directory is deleted.
        if (!std::filesystem::exists(p) && !call_python("generate", p)) std::fprintf(stderr, "generation failed\n");
        // One import before any timing: OpenUSD loads its plugins and schemas at first use.
        DataBuffer payload{};
        // After a successful import the payload's data is a MeshAsset that the caller has to free.
        if (usd_importer::load(p.c_str(), dir.c_str(), &payload) && usd_importer::import(dir.c_str(), false, &payload)) {
            free_import_mesh(static_cast<MeshAsset*>(payload.data));
        }
        return p;
    }();
    return path;
}

// Measures load plus import with its own clock next to the library's. The benchmark's reported
// time also includes freeing the mesh, while total stops before that, so the two counters add up
// to slightly less than the reported time.
void BM_UsdImport(benchmark::State& state) {
    const std::string& path = stage_file();
    const std::string dir = std::filesystem::path(path).parent_path().string();
    double access = 0.0, total = 0.0;
    uint64_t triangles = 0;
    for (auto _ : state) {
        const double accessStart = usd_stage::access_seconds();
        const auto start = std::chrono::steady_clock::now();
        DataBuffer payload{};
        bool ok = usd_importer::load(path.c_str(), dir.c_str(), &payload) &&
                  usd_importer::import(dir.c_str(), false, &payload);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The reader's counter is read before and after and only the difference is added, so time
        // spent by earlier imports does not count.
        access += usd_stage::access_seconds() - accessStart;
        if (!ok) {
            state.SkipWithError("import failed");
            // SkipWithError does not leave the loop by itself, so the break is needed; it also
            // keeps the code from reading a payload that was never filled.
            break;
        }
        MeshAsset* mesh = static_cast<MeshAsset*>(payload.data);
        triangles = mesh->mIndices.size() / 3;
        free_import_mesh(mesh);
    }
    // Sums become milliseconds per import: 0.6 s of access over 3 iterations is reported as 200.
    const double n = double(state.iterations());
    state.counters["pxr_access_ms"] = 1e3 * access / n;
    state.counters["cpp_processing_ms"] = 1e3 * (total - access) / n;
    state.counters["triangles"] = double(triangles);
}
BENCHMARK(BM_UsdImport)->Unit(benchmark::kMillisecond)->Iterations(3);

// Each iteration opens the stage again in Python, as each import loads it again, so both sides pay
// for opening the file.
void BM_PlainPxrTraversal(benchmark::State& state) {
    const std::string& path = stage_file();
    for (auto _ : state) {
        if (!call_python("plain_traversal", path)) {
            state.SkipWithError("traversal failed");
            break;
        }
    }
}
BENCHMARK(BM_PlainPxrTraversal)->Unit(benchmark::kMillisecond)->Iterations(3);

// n-corner polygons, `count` of them, each its own points.
void triangulate_many(benchmark::State& state, const std::vector<float3>& shape, uint32_t count) {
    // Called for its set-up rather than for the path: the asset system is started before the
    // allocator is used below.
    stage_file();
    UsdMeshData data(*memory_globals::default_allocator());
    for (const float3& p : shape) data.points.push_back(p);
    const uint32_t n = uint32_t(shape.size());
    data.faceVertexIndices.resize(n * count);
    // The polygons all refer to the same n points, because the index wraps: for quads the list
    // runs 0, 1, 2, 3, 0, 1, 2, 3. Only the corner list grows with count.
    for (uint32_t i = 0; i < n * count; ++i) data.faceVertexIndices[i] = int32_t(i % n);
    Vector<uint32_t> out(*memory_globals::default_allocator());
    // A polygon of n corners splits into n - 2 triangles, so a quad needs 6 indices and an octagon
    // 18. A million quads thus reserve 6,000,000 entries, and the timed loop does not have to grow
    // the vector.
    out.reserve(3 * (n - 2) * count);
    for (auto _ : state) {
        out.clear();
        // Polygon f starts at corner f * n. Results are appended to out, which is why it is
        // cleared at the start of each iteration.
        for (uint32_t f = 0; f < count; ++f) usd_importer::triangulate_polygon(data, f * n, n, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["polygons_per_s"] = benchmark::Counter(double(count) * double(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}

// A unit square, the simple convex case.
void BM_TriangulateQuads(benchmark::State& state) {
    triangulate_many(state, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, 1000000);
}
BENCHMARK(BM_TriangulateQuads)->Unit(benchmark::kMillisecond);

// A U shape: a 3 x 3 square with a slot one unit wide cut from the top down to y = 1. The corners
// (2, 1) and (1, 1) turn inward, so a plain fan from the first corner would cover part of the
// slot.
void BM_TriangulateConcaveOctagons(benchmark::State& state) {
    triangulate_many(state, {{0, 0, 0}, {3, 0, 0}, {3, 3, 0}, {2, 3, 0}, {2, 1, 0}, {1, 1, 0}, {1, 3, 0}, {0, 3, 0}},
                     100000);
}
BENCHMARK(BM_TriangulateConcaveOctagons)->Unit(benchmark::kMillisecond);

}  // namespace
