"""LightFieldAsset and ELightFieldType."""

import enum

import qel_py_sdk as sdk


def test_enumeration_lists_sparse_grid_first():
    E = sdk.ELightFieldType
    assert issubclass(E, enum.Enum) and not issubclass(E, (int, enum.Flag))
    assert [(m.name, m.value, m.__doc__) for m in E] == [
        ("SparseGrid", 1, "Volumetric sparse-grid radiance field."),
        ("GaussianField", 0, "Gaussian splat / 3DGS radiance field."),
    ]


def test_default_repr():
    assert repr(sdk.LightFieldAsset()).startswith("<qel_py_sdk.LightFieldAsset object at 0x")
