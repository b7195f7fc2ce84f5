"""The README's Python quick start runs as written and writes the image it says."""

import sys

import numpy as np

from readme_quick_start import IMAGE, run_quick_start


def test_quick_start_renders_the_lit_sphere(tmp_path):
    done = run_quick_start(sys.executable, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    data = (tmp_path / IMAGE).read_bytes()
    header = b"P6 160 120 255\n"
    assert data.startswith(header) and len(data) == len(header) + 160 * 120 * 3
    image = np.frombuffer(data[len(header):], dtype=np.uint8).reshape(120, 160, 3).astype(np.int32)
    # The unit sphere 3 m in front of the camera covers the centre; the sky the corners. The sun
    # shines along (1, -1, 1), so the sphere's lit side differs from its shadowed side.
    sky = image[0, 0]
    assert np.all(np.abs(image[[0, 0, -1, -1], [0, -1, 0, -1]] - sky) <= 40)
    centre = image[60, 80]
    assert np.abs(centre - sky).sum() > 60
    left, right = image[60, 55].sum(), image[60, 105].sum()
    assert abs(left - right) > 30
