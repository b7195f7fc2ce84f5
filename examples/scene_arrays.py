"""Appending to the arrays of a qel_py_sdk SceneAsset. Elements come out of a scene as copies, so
one is appended by growing the array, filling in a copy of the new default element and storing
it back; `primitive` makes the fill of a primitive instance. Shared by the examples, the Python
tests and the Python benchmarks."""

import qel_py_sdk as sdk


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
