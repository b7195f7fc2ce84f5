"""Writes the splat and voxel light-field test files into the directory given as argv[1].

Everything is encoded here with struct and gzip, independently of the engine's readers, so the
C++ tests compare the readers with a second implementation of the formats. The values follow
simple formulas that the tests recompute (see splat_fixture_values in the tests).
"""

import gzip
import math
import os
import struct
import sys

FORMATS = {"ascii": None, "binary_little_endian": "<", "binary_big_endian": ">"}
STRUCT_CODES = {"char": "b", "uchar": "B", "short": "h", "ushort": "H", "int": "i", "uint": "I",
                "float": "f", "double": "d"}


def ply(fmt, elements):
    """elements: list of (name, properties, rows); a property is (type, name) or
    ("list", count type, item type, name); a row holds one value (or list) per property."""
    head = ["ply", f"format {fmt} 1.0", "comment written by make_fixtures.py"]
    for name, props, rows in elements:
        head.append(f"element {name} {len(rows)}")
        for p in props:
            head.append(f"property list {p[1]} {p[2]} {p[3]}" if p[0] == "list" else f"property {p[0]} {p[1]}")
    head.append("end_header")
    out = bytearray(("\n".join(head) + "\n").encode())
    order = FORMATS[fmt]
    for _, props, rows in elements:
        for row in rows:
            if order is None:
                words = []
                for p, v in zip(props, row):
                    if p[0] == "list":
                        words += [str(len(v))] + [repr(x) for x in v]
                    else:
                        words.append(repr(float(v)) if p[0] in ("float", "double") else str(v))
                out += (" ".join(words) + "\n").encode()
            else:
                for p, v in zip(props, row):
                    if p[0] == "list":
                        out += struct.pack(order + STRUCT_CODES[p[1]], len(v))
                        for x in v:
                            out += struct.pack(order + STRUCT_CODES[p[2]], x)
                    else:
                        out += struct.pack(order + STRUCT_CODES[p[0]], v)
    return bytes(out)


def splat_values(i, rest_count):
    """Property values of splat vertex i (the tests recompute these)."""
    v = {
        "x": 1.0 + 10 * i, "y": 2.0 + 10 * i, "z": 3.0 + 10 * i,
        "rot_0": [2.0, 0.0, 1.0][i % 3], "rot_1": [0.0, 0.0, 2.0][i % 3],
        "rot_2": [0.0, 0.0, 3.0][i % 3], "rot_3": [0.0, 0.0, 4.0][i % 3],
        "scale_0": 0.0, "scale_1": math.log(2.0), "scale_2": math.log(3.0),
        "f_dc_0": 0.125 * (i + 1), "f_dc_1": 0.25 * (i + 1), "f_dc_2": 0.5 * (i + 1),
        "opacity": float(i),
    }
    for k in range(rest_count):
        v[f"f_rest_{k}"] = k * 0.0625 + i
    return v


def splat_ply(fmt, rest_names, count=3, drop=(), x_type="float", extra_elements=True):
    # File order differs from the importer's request order, with properties it ignores, a list
    # inside "vertex", and elements before and after it.
    names = (["opacity", "nx", "f_dc_2", "f_dc_1", "f_dc_0", "z", "y", "x"] + rest_names +
             ["scale_2", "scale_0", "scale_1", "rot_3", "rot_1", "rot_0", "rot_2"])
    names = [n for n in names if n not in drop]
    props = [(x_type if n == "x" else "float", n) for n in names]
    props.insert(2, ("list", "uchar", "int", "vertex_indices"))
    rows = []
    for i in range(count):
        v = splat_values(i, 45)
        v["nx"] = -7.0
        row = [v.get(n, -1.0) for n in names]
        row.insert(2, [i, i + 1, i + 2][: i % 3])
        rows.append(row)
    elements = [("vertex", props, rows)]
    if extra_elements:
        elements.insert(0, ("camera", [("uchar", "id"), ("float", "fov")], [[1, 0.5], [2, 0.75]]))
        elements.append(("face", [("list", "uchar", "int", "vertex_indices")], [[[0, 1, 2]]]))
    return ply(fmt, elements)


def rest(n):
    return [f"f_rest_{k}" for k in range(n)]


def spz(version, degree, fbits, points, magic=0x5053474E, trailing=b"", n=None):
    """points: dicts with pos (9 bytes), alpha, color (3), scale (3), rot (3 bytes or a u32), sh (bytes)."""
    count = len(points) if n is None else n
    out = bytearray(struct.pack("<IIIBBBB", magic, version, count, degree, fbits, 0, 0))
    for p in points:
        out += bytes(p["pos"])
    for p in points:
        out += bytes([p["alpha"]])
    for p in points:
        out += bytes(p["color"])
    for p in points:
        out += bytes(p["scale"])
    for p in points:
        out += bytes(p["rot"]) if version == 2 else struct.pack("<I", p["rot"])
    for p in points:
        out += bytes(p["sh"][: [0, 9, 24, 45][degree]])
    return bytes(out) + trailing


V3_WORDS = [0x04AA50DE, 0x4523D6A4, 0xA9C138E9, 0xC4A250DE]


def spz_points(version):
    positions = [[0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F],
                 [0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01],
                 [0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0xF0, 0xFF, 0xFF],
                 [0x34, 0x12, 0x00, 0xCC, 0xED, 0xFF, 0x00, 0x00, 0x00]]
    pts = []
    for i in range(4):
        pts.append({
            "pos": positions[i],
            "alpha": [255, 0, 128, 51][i],
            "color": [[128, 0, 255], [0, 0, 0], [255, 255, 255], [51, 102, 153]][i],
            "scale": [[160, 160, 160], [0, 255, 176], [144, 160, 168], [10, 20, 30]][i],
            "rot": [[128, 128, 128], [255, 127, 0], [0, 0, 0], [200, 50, 100]][i] if version == 2 else V3_WORDS[i],
            "sh": bytes([(128, 0, 255)[k % 3] if i == 0 else (i * 37 + k * 11) % 256 for k in range(45)]),
        })
    return pts


def vlf(degree, origin, param, grid, keys, depths, densities, sh, counts=None):
    n, m, k, s = counts or (len(keys), len(depths), len(densities), len(sh))
    out = bytearray(struct.pack("<I3fIf", degree, *origin, param, grid))
    out += struct.pack("<I", n) + b"".join(struct.pack("<Q", x) for x in keys)
    out += struct.pack("<I", m) + bytes(depths)
    out += struct.pack("<I", k) + b"".join(struct.pack("<f", x) for x in densities)
    out += struct.pack("<I", s) + b"".join(struct.pack("<3f", *t) for t in sh)
    return bytes(out)


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    files = {}

    # PLY: every format, F = 0, 9, 24, 45 leading rest properties, and the failure cases.
    for fmt in FORMATS:
        for f in (0, 9, 24, 45):
            files[f"splat_{fmt}_f{f}.ply"] = splat_ply(fmt, rest(f))
        files[f"rest30_{fmt}.ply"] = splat_ply(fmt, rest(30))
        files[f"rest_gap_{fmt}.ply"] = splat_ply(fmt, [n for n in rest(45) if n != "f_rest_6"])
        files[f"no_opacity_{fmt}.ply"] = splat_ply(fmt, rest(9), drop=("opacity",))
        files[f"no_rot2_{fmt}.ply"] = splat_ply(fmt, rest(0), drop=("rot_2",))
        files[f"double_x_{fmt}.ply"] = splat_ply(fmt, rest(0), x_type="double")
        files[f"empty_{fmt}.ply"] = splat_ply(fmt, rest(45), count=0, extra_elements=False)
        # A count far beyond the body.
        files[f"huge_count_{fmt}.ply"] = splat_ply(fmt, rest(45), count=2).replace(
            b"element vertex 2\n", b"element vertex 4000000000\n")
    files["no_vertex.ply"] = ply("ascii", [("face", [("list", "uchar", "int", "vertex_indices")], [[[0, 1, 2]]])])
    files["no_element.ply"] = b"ply\nformat ascii 1.0\nend_header\n"
    files["not_ply.ply"] = b"plx\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n"

    # SPZ: versions 2 and 3, degrees 0 to 3, and every header failure.
    for version in (2, 3):
        for degree in range(4):
            files[f"v{version}_d{degree}.spz"] = gzip.compress(spz(version, degree, 0, spz_points(version)))
        files[f"v{version}_f12.spz"] = gzip.compress(spz(version, 3, 12, spz_points(version)))
    files["n0.spz"] = gzip.compress(spz(3, 3, 8, []))
    files["trailing.spz"] = gzip.compress(spz(2, 1, 4, spz_points(2), trailing=b"\x01" * 100))
    # One point declared, 64 MiB behind it, in well under 1 MiB: inflation stops at the point.
    files["one_point_bomb.spz"] = gzip.compress(spz(3, 0, 0, spz_points(3)[:1], n=1) + bytes(64 << 20), compresslevel=9)
    # More than a few MiB decompressed, so inflation takes several steps.
    long_points = []
    for i in range(60000):
        long_points.append({"pos": [(i * 7 + a * 13) % 256 for a in range(9)], "alpha": i % 256,
                            "color": [(i + c) % 256 for c in range(3)], "scale": [(i * 3 + c) % 256 for c in range(3)],
                            "rot": (i * 2654435761) % (1 << 32),
                            "sh": bytes((i + k * 5) % 256 for k in range(45))})
    files["long.spz"] = gzip.compress(spz(3, 3, 10, long_points), compresslevel=6)
    files["truncated.spz"] = files["v3_d3.spz"][:-12]
    files["header_small.spz"] = gzip.compress(b"NGSP" + b"\x00" * 11)
    files["bad_magic.spz"] = gzip.compress(spz(2, 0, 0, spz_points(2), magic=0x5053474F))
    files["v4_d5.spz"] = gzip.compress(spz(4, 5, 30, []))
    files["v1.spz"] = gzip.compress(spz(1, 0, 0, []))
    files["d4.spz"] = gzip.compress(spz(3, 4, 0, []))
    files["f24.spz"] = gzip.compress(spz(3, 0, 24, []))
    files["short_body.spz"] = gzip.compress(spz(3, 3, 0, spz_points(3), n=5))
    files["huge_n.spz"] = gzip.compress(spz(3, 3, 0, [], n=0xFFFFFFFF))
    files["not_gzip.spz"] = spz(2, 0, 0, spz_points(2))
    # 64 MiB of zeros in well under 1 MiB.
    files["bomb.gz"] = gzip.compress(bytes(64 << 20), compresslevel=9)

    # Voxel light fields: the two-voxel example (degree 1) and the inconsistent files.
    key_x1 = 0b100 << 45
    two = dict(degree=1, origin=(1.0, 2.0, 3.0), param=7, grid=2.0, keys=[0, key_x1], depths=[1, 1],
               densities=[float(i) * 0.5 for i in range(12)],
               sh=[(0.1 * t, 0.2 * t, 0.3 * t) for t in range(8)])
    files["two_voxels.vlf"] = vlf(**two)
    files["truncated.vlf"] = files["two_voxels.vlf"][:-5]
    files["degree4.vlf"] = vlf(**{**two, "degree": 4})
    files["depth17.vlf"] = vlf(**{**two, "depths": [1, 17]})
    files["depths_short.vlf"] = vlf(**{**two, "depths": [1]})
    files["sh_short.vlf"] = vlf(**{**two, "sh": two["sh"][:7]})
    files["densities_short.vlf"] = vlf(**{**two, "densities": two["densities"][:11]})
    files["count_lies.vlf"] = vlf(**two, counts=(2, 2, 12, 100000))
    files["empty.vlf"] = vlf(0, (0.0, 0.0, 0.0), 0, 1.0, [], [], [], [])

    for name, data in files.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
