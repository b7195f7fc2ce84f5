# The stage reader: the only code that calls OpenUSD's Python API. The C++ bridge (usd_stage.cpp)
# runs it in an embedded or the hosting interpreter and copies the arrays it returns as blocks.
import os

import pxr
from pxr import Ar, Plug, Sdf, Tf, Usd, UsdGeom, UsdShade, Vt

# What the bridge tells OpenUSD's own errors by (a failed call, which leaves out what it read)
# from any other exception met while the reader runs (a signal handler's, which stops the load):
# the error type of OpenUSD's bindings, and the directory of its Python code. The reader itself
# catches no exception: one it caught could be a handler's.
OPENUSD_ERRORS = Tf.ErrorException
PXR_DIRECTORY = os.path.dirname(os.path.abspath(pxr.__file__)) + os.sep


def missing_plugins(names):
    registry = Plug.Registry()
    return [n for n in names if registry.GetPluginWithName(n) is None]


def open_stage(path):
    return Usd.Stage.Open(path, Usd.Stage.LoadAll)


def stage_info(stage):
    return (stage.GetRootLayer().GetDisplayName(), UsdGeom.GetStageUpAxis(stage) == UsdGeom.Tokens.z,
            float(UsdGeom.GetStageMetersPerUnit(stage)))


def _renderable(prim):
    imageable = UsdGeom.Imageable(prim)
    if imageable.ComputeVisibility() == UsdGeom.Tokens.invisible:
        return False
    return imageable.ComputePurpose() not in (UsdGeom.Tokens.guide, UsdGeom.Tokens.proxy)


# Prim types the importer reads (meshes, their face subsets and materials) or that only group and
# place other prims: none of them is said to be left out.
_READ_OR_GROUPING = frozenset(("", "Xform", "Scope", "SkelRoot", "Mesh", "GeomSubset", "Material", "Shader",
                               "NodeGraph"))


def mesh_prims(stage):
    """(the renderable mesh prims in traversal order, [(type name, count)] of the prims of the types
    the importer leaves out, by name); invisible meshes and guides are not content left out."""
    meshes, left_out = [], {}
    for p in stage.Traverse(Usd.TraverseInstanceProxies(Usd.PrimDefaultPredicate)):
        if p.IsA(UsdGeom.Mesh):
            if _renderable(p):
                meshes.append(p)
            continue
        kind = str(p.GetTypeName())
        if kind not in _READ_OR_GROUPING:
            left_out[kind] = left_out.get(kind, 0) + 1
    return meshes, sorted(left_out.items())


_INTERPOLATIONS = {"faceVarying": 1, "uniform": 2, "constant": 3}


def _interpolation(token):
    return _INTERPOLATIONS.get(token, 0)


def _texcoord_primvar(api):
    st = api.GetPrimvar("st")
    if st and UsdGeom.Primvar.IsPrimvar(st.GetAttr()) and st.GetAttr().HasValue():
        return st
    for primvar in api.GetPrimvarsWithValues():
        if primvar.GetTypeName().role == Sdf.ValueRoleNames.TextureCoordinate:
            return primvar
    return None


def read_mesh(prim, cache):
    """(path, points, counts, indices, normals, normals interpolation, texcoords, texcoords
    interpolation, world (a Gf.Matrix4d, read as 16 doubles), orientation is leftHanded); arrays are Vt arrays or None."""
    mesh = UsdGeom.Mesh(prim)
    normals, normals_interp = None, 0
    if mesh.GetSubdivisionSchemeAttr().Get() == UsdGeom.Tokens.none:
        values = mesh.GetNormalsAttr().Get()
        if values:
            normals, normals_interp = values, _interpolation(mesh.GetNormalsInterpolation())
        else:
            primvar = UsdGeom.PrimvarsAPI(prim).GetPrimvar("normals")
            if primvar and UsdGeom.Primvar.IsPrimvar(primvar.GetAttr()):
                values = primvar.ComputeFlattened()
                if values is not None:
                    normals, normals_interp = values, _interpolation(primvar.GetInterpolation())
    if normals is not None and not isinstance(normals, Vt.Vec3fArray):
        normals = None
    texcoords, texcoords_interp = None, 0
    primvar = _texcoord_primvar(UsdGeom.PrimvarsAPI(prim))
    if primvar is not None:
        values = primvar.ComputeFlattened()
        if isinstance(values, Vt.Vec2fArray):
            texcoords, texcoords_interp = values, _interpolation(primvar.GetInterpolation())
    world = cache.GetLocalToWorldTransform(prim)
    return (str(prim.GetPath()), mesh.GetPointsAttr().Get(), mesh.GetFaceVertexCountsAttr().Get(),
            mesh.GetFaceVertexIndicesAttr().Get(), normals, normals_interp, texcoords, texcoords_interp,
            world,
            mesh.GetOrientationAttr().Get() == UsdGeom.Tokens.leftHanded)


def _bound(prim):
    material = UsdShade.MaterialBindingAPI(prim).ComputeBoundMaterial(UsdShade.Tokens.allPurpose)[0]
    return (material, str(material.GetPath())) if material else (None, "")


def face_materials(prim):
    """([(material, path, indices)] of the materialBind face subsets with a bound material, in
    order), then (material, path) of the mesh itself ((None, "") when unbound)."""
    subsets = []
    for subset in UsdGeom.Subset.GetGeomSubsets(UsdGeom.Mesh(prim), UsdGeom.Tokens.face,
                                                 UsdShade.Tokens.materialBind):
        indices = subset.GetIndicesAttr().Get()
        if indices:
            material, path = _bound(subset.GetPrim())
            if material is not None:
                subsets.append((material, path, indices))
    return subsets, _bound(prim)


def _texture_ref(asset_path, shader_prim):
    if not isinstance(asset_path, Sdf.AssetPath):
        return None
    path = asset_path.evaluatedPath or asset_path.path
    resolved = asset_path.resolvedPath or ""
    outer, inner = "", ""
    if resolved and Ar.IsPackageRelativePath(resolved):
        outer, inner = Ar.SplitPackageRelativePathOuter(resolved)
    return (path, resolved, outer, inner, str(shader_prim.GetPath()))


def _typed(value, kind):
    # kind: 0 float, 1 float2, 2 float3, 3 bool, 4 asset (the C++ EUsdValueType order)
    if kind == 0:
        return (float(value),) if isinstance(value, float) else None
    if kind in (1, 2):
        if isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
            return None
        values = tuple(value)
        if len(values) != kind + 1 or not all(isinstance(v, (int, float)) for v in values):
            return None
        return tuple(float(v) for v in values)
    if kind == 3:
        return value if isinstance(value, bool) else None
    return value


def _preview_input(shader, name, kind):
    """(source, value, texture): source 0 absent, 1 value, 2 UsdUVTexture, 3 other node."""
    shader_input = shader.GetInput(name)
    if not shader_input:
        return (0, None, None)
    attributes = shader_input.GetValueProducingAttributes(False)
    if not attributes:
        return (0, None, None)
    attribute = attributes[0]
    if UsdShade.Utils.GetType(attribute.GetName()) == UsdShade.AttributeType.Output:
        source = UsdShade.Shader(attribute.GetPrim())
        if source and source.GetShaderId() == "UsdUVTexture":
            file_input = source.GetInput("file")
            ref = None
            if file_input:
                files = file_input.GetValueProducingAttributes(False)
                if files:
                    ref = _texture_ref(files[0].Get(), source.GetPrim())
            return (2, None, ref)
        return (3, None, None)
    return (1, _typed(attribute.Get(), kind), None)


def _omni_input(shader, name, kind):
    shader_input = shader.GetInput(name)
    if not shader_input:
        return None
    value = shader_input.Get()
    if kind == 4:
        return _texture_ref(value, shader.GetPrim())
    return _typed(value, kind)


def read_material(material, preview_inputs, omni_inputs):
    """(surface kind, material path, shader path, shader name, preview entries, omni entries);
    kind: 0 none, 1 UsdPreviewSurface, 2 OmniPBR, 3 other. Inputs are (name, value kind) pairs."""
    material_path = str(material.GetPath())
    surface = material.ComputeSurfaceSource(UsdShade.Tokens.universalRenderContext)[0]
    surface_id = (surface.GetShaderId() or "") if surface else ""
    if surface and surface_id == "UsdPreviewSurface":
        return (1, material_path, str(surface.GetPath()), surface_id,
                [_preview_input(surface, n, k) for n, k in preview_inputs], [])
    mdl = material.ComputeSurfaceSource("mdl")[0]
    sub = (mdl.GetSourceAssetSubIdentifier("mdl") or "") if mdl else ""
    if mdl and sub[:7] == "OmniPBR":
        return (2, material_path, str(mdl.GetPath()), sub, [], [_omni_input(mdl, n, k) for n, k in omni_inputs])
    if surface:
        return (3, material_path, str(surface.GetPath()), surface_id, [], [])
    if mdl:
        return (3, material_path, str(mdl.GetPath()), sub, [], [])
    return (0, material_path, "", "", [], [])


def read_package_file(resolved):
    asset = Ar.GetResolver().OpenAsset(Ar.ResolvedPath(resolved))
    return None if asset is None else asset.GetBuffer()
