// The narrow interface through which the USD importer reaches OpenUSD. OpenUSD is present here as
// its Python API only, so this is the one place of the engine that calls Python: each function
// takes the interpreter lock itself (PyGILState_Ensure, so it works whether or not the caller
// already holds it), runs the stage reader (usd_stage_reader.py) and copies the arrays it returns
// as blocks through the buffer protocol. OpenUSD's own error (its error type, or an Exception other
// than MemoryError raised by an OpenUSD call or the reader's own code: a malformed layer raises
// one) is cleared and reported as that call's failure. Any other exception (KeyboardInterrupt from
// Ctrl-C, or whatever a program's signal handler raises, which the interpreter raises inside the
// reader's code when the import runs on its main thread; SystemExit; MemoryError) is the caller's
// or the interpreter's request to stop: it is kept as the interruption, every later call here
// fails at once, and the importer stops; whoever started the import raises it again
// (restore_interruption). How the two are told apart: usd_stage.cpp, openusd_error.
//
// A process without an interpreter (C++ tests, benchmarks) starts an embedded one once with
// start_embedded_python; in the Python modules the hosting interpreter is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "importers/usd_materials.h"
#include "importers/usd_mesh_data.h"

namespace qel::usd_stage {

// Starts an embedded CPython with `sitePackages` (a site directory, may be null) on its path
// when the process has no interpreter yet; releases the lock afterwards. True when an interpreter
// runs. Call once, before any other function here.
bool start_embedded_python(const char* sitePackages);

// A counted reference to a Python object of the reader (a stage, a prim list, a material).
// Copying takes a reference; destruction drops it, each under the interpreter lock.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(void* object) : mObject(object) {}  // takes over one reference
    PyRef(const PyRef& other);
    PyRef& operator=(const PyRef& other);
    PyRef(PyRef&& other) noexcept : mObject(other.mObject) { other.mObject = nullptr; }
    PyRef& operator=(PyRef&& other) noexcept;
    ~PyRef();
    void* get() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }
    void reset();

private:
    void* mObject = nullptr;
};

// The names of the plugins that cannot be found; every name when the reader cannot be imported.
std::vector<std::string> missing_plugins(const char* const* names, uint32_t count);

// Opens a stage with all payloads loaded; empty on failure.
PyRef open_stage(const char* path);

struct StageInfo {
    std::string displayName;  // the root layer's display name
    bool zUp = false;         // upAxis is "Z"
    double metersPerUnit = 0.01;
};
bool stage_info(const PyRef& stage, StageInfo& out);

// A prim type the importer leaves out ("DistantLight", "Camera") and how many prims of it a stage has.
struct LeftOut {
    std::string type;
    uint32_t count = 0;
};

// The renderable mesh prims in traversal order (instance proxies included), and the prims of the
// types the importer does not read (anything but meshes, their face subsets, materials, shaders
// and the prims that only group others), by type name.
struct MeshList {
    PyRef prims;
    PyRef xformCache;
    uint32_t count = 0;
    std::vector<LeftOut> leftOut;
};
bool list_meshes(const PyRef& stage, MeshList& out);

// Reads mesh i into data (points, faces, normals, texcoords, world, winding; normalMatrix is
// the caller's). False with `path` set when the prim has no points, counts or indices.
bool read_mesh(const MeshList& meshes, uint32_t i, UsdMeshData& data, std::string& path);

// The materials of one mesh's faces: bound materialBind subsets in order, then the mesh's own.
struct FaceMaterial {
    PyRef material;  // empty when unbound
    std::string path;
    std::vector<int32_t> indices;
};
bool face_materials(const MeshList& meshes, uint32_t i, std::vector<FaceMaterial>& subsets, FaceMaterial& own);

// The plain record of a material (the PyRef a FaceMaterial holds).
bool read_material(void* material, UsdMaterialRecord& out);

// The bytes of a file inside a package (resolved package-relative path); empty on failure. The
// bytes stay valid while the returned reference lives.
PyRef read_package_file(const std::string& resolved, const uint8_t*& bytes, uint64_t& size);

// Seconds spent inside the reader since the process started (for the benchmark's split).
double access_seconds();

// Whether an interruption is kept: a call here met an exception that is not an ordinary error, or
// a signal handler raised one at check_signals. Read without the interpreter lock.
bool interrupted();
// Runs the pending signal handlers of the interpreter (only its main thread runs them; elsewhere
// nothing happens), for the points of an import where the reader runs no code: an exception a
// handler raises, of any kind, is kept as the interruption. Returns interrupted().
bool check_signals();
// Makes the kept interruption the calling thread's current Python exception again and forgets it;
// false when none is kept. Takes the lock itself (it may be held already).
bool restore_interruption();

}  // namespace qel::usd_stage
