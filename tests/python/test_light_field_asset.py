"""LightFieldAsset and ELightFieldType."""

import enum

import qel_py_sdk as sdk


def test_enumeration_lists_sparse_grid_first():
    E = sdk.ELightFieldType
    assert E.__doc__ == "Representation used by a LightFieldAsset."
    assert issubclass(E, enum.Enum) and not issubclass(E, (int, enum.Flag))
    assert [(m.name, m.value, m.__doc__) for m in E] == [
        ("SparseGrid", 1, "Volumetric sparse-grid radiance field."),
        ("GaussianField", 0, "Gaussian splat / 3DGS radiance field."),
    ]


def test_class_constructor_and_default_repr():
    assert sdk.LightFieldAsset.__doc__ == "A captured radiance field placed in the scene."
    assert sdk.LightFieldAsset.__init__.__doc__ == (
        "__init__(self) -> None\n\nConstruct a default-initialized light field asset."
    )
    assert repr(sdk.LightFieldAsset()).startswith("<qel_py_sdk.LightFieldAsset object at 0x")
