"""Appending to the arrays of a qel_py_sdk SceneAsset. Elements come out of a scene as copies, so
one is appended by growing the array, filling in a copy of the new default element and storing
it back; `primitive` makes the fill of a primitive instance, `env_map` that of a lat-long
environment map, whose image `write_hdr` writes; `write_png` writes 8-bit images (material
textures, images for a look) with Pillow. Shared by the examples, the Python tests and the Python
benchmarks."""

import numpy as np
import qel_py_sdk as sdk
from PIL import Image


def add(scene, kind, fill):
    """Appends one element to the scene's array `kind` ("instance", "light", "camera", "env_map",
    "animation" or "light_field"): `fill(element)` fills in the new default element, which is then
    stored back."""
    index = getattr(scene, f"{kind}_size")()
    getattr(scene, f"{kind}_resize")(index + 1)
    element = getattr(scene, f"get_{kind}")(index)
    fill(element)
    getattr(scene, f"set_{kind}")(index, element)


def primitive(name, shape, position, scale, uuid=None, albedo=None):
    """A fill for add(scene, "instance", ...): a primitive instance of `shape` named `name` at
    `position` with `scale`, its uuid `uuid` (a new one when None) and, when `albedo` is given, a
    material override of that albedo colour."""
    def fill(instance):
        instance.uuid = uuid if uuid is not None else sdk.generate_uuid()
        instance.name = name
        instance.type = sdk.EInstanceType.Primitive
        instance.primitive_type = shape
        instance.position, instance.scale = position, scale
        if albedo is not None:
            material = instance.matOverride
            material.albedoColor = albedo
            material.set_properties(sdk.EMaterialProperty.AlbedoColor)
            instance.matOverride = material
    return fill


def env_map(texture, rotation=0.0):
    """A fill for add(scene, "env_map", ...): a lat-long environment map of the image file
    `texture`, turned by `rotation` degrees about the vertical axis, with a new uuid."""
    def fill(element):
        element.uuid, element.texture, element.rotation = sdk.generate_uuid(), str(texture), float(rotation)
        element.layout = sdk.EEnvMapLayout.LongLat
    return fill


def write_png(path, image):
    """Writes an (h, w, 3) or (h, w, 4) uint8 array or CPU tensor as an 8-bit RGB or RGBA PNG, row 0
    first, making its folder."""
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray(np.ascontiguousarray(image, dtype=np.uint8)).save(path, optimize=True)


def write_hdr(path, rgb):
    """Writes an (h, w, 3) float image as a Radiance RGBE file, row 0 first, scanlines uncompressed."""
    h, w, _ = rgb.shape
    peak = rgb.max(axis=2)
    mantissa, exponent = np.frexp(peak)
    scale = np.where(peak > 1e-32, mantissa * 256.0 / np.maximum(peak, 1e-32), 0.0)
    rgbe = np.zeros((h, w, 4), dtype=np.uint8)
    rgbe[..., :3] = np.clip(rgb * scale[..., None], 0, 255).astype(np.uint8)
    rgbe[..., 3] = np.where(peak > 1e-32, exponent + 128, 0)
    path.write_bytes(f"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y {h} +X {w}\n".encode() + rgbe.tobytes())
