"""The module's main road on the sample data shipped in examples/.

Each stage runs only when the functions it needs are built, so the demo always shows the
longest road built so far.
"""
import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("QL_MODULE_DIR") or os.path.join(_here, "..", "build", "python"))

import quenlor_core as q  # noqa: E402


def main():
    print(f"quenlor_core {q.__core_version__}: {len(q.__all__) - 1} names registered")
    for name in q.__all__:
        print(f"  {name}")


if __name__ == "__main__":
    main()
