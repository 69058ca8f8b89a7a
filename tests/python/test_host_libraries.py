"""The module is a guest in the host's process: importing it, before or after other native
libraries, and running its heavy calls must leave their allocators alone. Each case runs in a
child process, since a fault here kills the process (a crash or an abort in `free`)."""
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

import quenlor_core as q

MODULE_DIR = os.path.dirname(q.__file__)

# (name, module that must be importable, import statement, code using the library)
LIBRARIES = [
    ("scipy", "scipy", "import numpy, scipy.signal, scipy.spatial, scipy.linalg", """
        a = numpy.random.default_rng(1).random((300, 300))
        out = scipy.signal.fftconvolve(a, a[:40, :40], mode="same")
        assert out.shape == a.shape
        tree = scipy.spatial.cKDTree(a[:, :3])
        d, i = tree.query(a[:50, :3], k=3)
        assert (i[:, 0] == numpy.arange(50)).all()
        assert abs(numpy.linalg.det(scipy.linalg.inv(numpy.eye(3) * 2)) - 0.125) < 1e-12
    """),
    ("gdal", "osgeo", "from osgeo import ogr, osr", """
        a = ogr.CreateGeometryFromWkt("POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))")
        b = ogr.CreateGeometryFromWkt("POLYGON ((5 5, 15 5, 15 15, 5 15, 5 5))")
        assert abs(a.Intersection(b).GetArea() - 25.0) < 1e-9
        assert a.Union(b).Buffer(1.0).GetArea() > 175.0
        src, dst = osr.SpatialReference(), osr.SpatialReference()
        src.ImportFromEPSG(4326)
        dst.ImportFromEPSG(32632)
        src.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        x, y, _ = osr.CoordinateTransformation(src, dst).TransformPoint(9.0, 48.0)
        assert abs(x - 500000.0) < 1e-3
        drv = ogr.GetDriverByName("Memory")
        ds = drv.CreateDataSource("m")  # kept: the layer dies with it
        layer = ds.CreateLayer("l", geom_type=ogr.wkbPolygon)
        f = ogr.Feature(layer.GetLayerDefn())
        f.SetGeometry(a)
        layer.CreateFeature(f)
        assert layer.GetFeatureCount() == 1
    """),
    ("pyproj", "pyproj", "import pyproj", """
        t = pyproj.Transformer.from_crs("EPSG:4326", "EPSG:32632", always_xy=True)
        x, y = t.transform(9.0, 48.0)
        assert abs(x - 500000.0) < 1e-3
        xs, ys = t.transform([9.0 + i * 1e-3 for i in range(1000)], [48.0] * 1000)
        assert len(xs) == 1000
        assert pyproj.Geod(ellps="WGS84").inv(9, 48, 10, 48)[2] > 70000
    """),
    ("shapely", "shapely", "import shapely.geometry, shapely.ops", """
        a = shapely.geometry.box(0, 0, 10, 10)
        b = shapely.geometry.Point(10, 10).buffer(5)
        assert abs(a.intersection(b).area - b.area / 4) < 1e-6
        u = shapely.ops.unary_union([shapely.geometry.Point(i, 0).buffer(0.7) for i in range(200)])
        assert u.is_valid and u.area > 200
    """),
    ("numpy", "numpy", "import numpy", """
        a = numpy.random.default_rng(2).random((200, 200))
        assert numpy.allclose(a @ numpy.linalg.inv(a), numpy.eye(200), atol=1e-6)
        assert numpy.fft.irfft(numpy.fft.rfft(a[0]), 200).shape == (200,)
        assert numpy.sort(a, axis=None).size == 40000
    """),
    ("pil", "PIL", "import io; from PIL import Image, ImageDraw", """
        im = Image.new("RGB", (400, 300), (10, 20, 30))
        ImageDraw.Draw(im).ellipse((20, 20, 380, 280), fill=(200, 100, 50))
        buf = io.BytesIO()
        im.resize((800, 600)).save(buf, format="PNG")
        assert Image.open(io.BytesIO(buf.getvalue())).size == (800, 600)
    """),
    ("lxml", "lxml", "from lxml import etree", """
        root = etree.fromstring(b"<a>" + b"".join(b"<b n='%d'>x</b>" % i for i in range(2000)) + b"</a>")
        assert len(root.xpath("//b[@n > 1000]")) == 999
        assert etree.tostring(root).count(b"<b ") == 2000
    """),
    ("matplotlib", "matplotlib", "import io, matplotlib; matplotlib.use('Agg'); import matplotlib.pyplot as plt", """
        fig, ax = plt.subplots()
        ax.plot(range(1000), [i * i for i in range(1000)])
        ax.set_title("guest")
        buf = io.BytesIO()
        fig.savefig(buf, format="png")
        assert buf.getvalue()[:4] == b"\\x89PNG"
    """),
]

# Calls that run the pool, the module's allocator and GEOS (a C++ library on the shared C++
# runtime), then give freed memory back. Defined without importing the module, so the order of
# the imports is the case's own.
HEAVY = """
import json as _json
def _box(x0, y0, z0, x1, y1, z1):
    c, idx = [], []
    def quad(*corners):
        base = len(c) // 3
        for p in corners:
            c.extend(p)
        idx.extend([base, base + 1, base + 2, base, base + 2, base + 3])
    quad((x0, y0, z0), (x0, y0, z1), (x0, y1, z1), (x0, y1, z0))
    quad((x1, y0, z0), (x1, y1, z0), (x1, y1, z1), (x1, y0, z1))
    quad((x0, y0, z0), (x1, y0, z0), (x1, y0, z1), (x0, y0, z1))
    quad((x0, y1, z0), (x0, y1, z1), (x1, y1, z1), (x1, y1, z0))
    quad((x0, y0, z0), (x0, y1, z0), (x1, y1, z0), (x1, y0, z0))
    quad((x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1))
    return {"coordinates": c, "indices": idx}
def _square(i, j, d=0.0002):
    x, y = 2.0 - 0.0008 + i * 0.0001, 48.0 - 0.0008 + j * 0.0001
    ring = [[x, y], [x + d, y], [x + d, y + d], [x, y + d], [x, y]]
    return {"type": "Feature", "properties": {}, "geometry": {"type": "Polygon", "coordinates": [ring]}}
def heavy():
    import quenlor_core as _q
    geoms = {"b%d" % i: _box(i * 20, 0, 0, i * 20 + 10, 8, 12) for i in range(40)}
    out = _q.synthesize_surfaces(_json.dumps(geoms), "all", 0.25, 0.1, 10000000)
    assert len(out) > 100000
    layers = {name: {"type": "FeatureCollection", "features": [_square(i, j) for i in range(15) for j in range(15)]}
              for name in ("soil", "asphalt", "water")}
    assert "features" in _q.ground_clean_v3(_json.dumps(layers), 48.0, 2.0, 100.0)
"""

ORDERS = {
    "module_first": "import quenlor_core\n{lib_import}\n{use}\nheavy()\n",
    "library_first": "{lib_import}\nimport quenlor_core\n{use}\nheavy()\n{use}\n",
    "after_heavy_call": "import quenlor_core\nheavy()\n{lib_import}\n{use}\nheavy()\n{use}\n",
}


def child(code):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("order", list(ORDERS))
@pytest.mark.parametrize("name, probe, lib_import, use", LIBRARIES, ids=[lib[0] for lib in LIBRARIES])
def test_host_libraries_keep_working_beside_the_module(name, probe, lib_import, use, order):
    if importlib.util.find_spec(probe) is None:
        pytest.skip("%s is not installed (scripts/bootstrap installs it)" % name)
    body = ORDERS[order].format(lib_import=lib_import, use=textwrap.dedent(use).strip())
    code = textwrap.dedent(HEAVY) + body + "print('ok')\n"
    out = child(code)
    assert out.returncode == 0 and out.stdout.strip().endswith("ok"), (out.returncode, out.stderr[-2000:])


def test_module_needs_no_allocator_library_and_exports_only_its_entry():
    try:
        dyn = subprocess.run(["readelf", "-dW", q.__file__], capture_output=True, text=True)
        syms = subprocess.run(["readelf", "--dyn-syms", "-W", q.__file__], capture_output=True, text=True)
    except FileNotFoundError:
        pytest.skip("readelf is not available")
    needed = [line for line in dyn.stdout.splitlines() if "(NEEDED)" in line]
    assert needed and not any("mimalloc" in line for line in needed), needed
    exported = [line.split()[-1] for line in syms.stdout.splitlines()
                if " GLOBAL " in line and " UND " not in line]
    assert exported == ["PyInit_quenlor_core"], exported


def test_no_library_binds_to_the_allocator_after_import():
    # The dynamic linker's own record of every symbol binding: nothing outside the allocator
    # itself may bind to it, whatever the host loads afterwards.
    env = dict(os.environ, PYTHONPATH=MODULE_DIR, LD_DEBUG="bindings")
    code = textwrap.dedent(HEAVY) + "import quenlor_core, ctypes, ctypes.util\n" \
        "ctypes.CDLL(ctypes.util.find_library('stdc++'))\nheavy()\n"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    foreign = [line for line in out.stderr.splitlines()
               if "binding file" in line and "libmimalloc" in line.split(" to ", 1)[-1]
               and "libmimalloc" not in line.split(" to ", 1)[0]]
    assert foreign == [], foreign[:5]
