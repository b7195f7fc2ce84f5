"""The display mapping of a camera with the default profile (no tone mapper, no vignette, no
noise), for benchmarks that put a peer's radiance beside the engine's 8-bit images."""

import math

import numpy as np


def exposure(compensation=0.0):
    """The default profile's exposure (ISO, shutter and aperture as the camera record's halves hold
    them) with the compensation in stops: ISO shutter 2^compensation / (120 N^2)."""
    iso, shutter = float(np.float16(32000.0)), float(np.float16(1.0 / 24.0))
    return iso * shutter * 2.0 ** compensation / (120.0 * 4.0 * 4.0)


def display_bytes(radiance, compensation=0.0):
    """Radiance as the engine displays it: exposure, clipped to [0, 1], sRGB bytes."""
    c = np.clip(radiance * exposure(compensation), 0.0, 1.0)
    s = np.where(c <= 0.0031308, 12.92 * c, 1.055 * np.power(c, 1 / 2.4) - 0.055)
    return np.round(s * 255.0).astype(np.uint8)


def linear(image):
    """The linear display values of sRGB bytes."""
    c = image.astype(np.float64) / 255.0
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def rmse(a, b):
    """The RMSE of the linear display values of two images of sRGB bytes."""
    return math.sqrt(np.mean((linear(a) - linear(b)) ** 2))
