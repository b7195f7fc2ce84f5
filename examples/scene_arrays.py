"""Appending to the arrays of a qel_py_sdk SceneAsset. Elements come out of a scene as copies, so
one is appended by growing the array, filling in a copy of the new default element and storing
it back. Shared by the examples, the Python tests and the Python benchmarks."""


def add(scene, kind, fill):
    """Appends one element to the scene's array `kind` ("instance", "light", "camera", "env_map",
    "animation" or "light_field"): `fill(element)` fills in the new default element, which is then
    stored back."""
    index = getattr(scene, f"{kind}_size")()
    getattr(scene, f"{kind}_resize")(index + 1)
    element = getattr(scene, f"get_{kind}")(index)
    fill(element)
    getattr(scene, f"set_{kind}")(index, element)
