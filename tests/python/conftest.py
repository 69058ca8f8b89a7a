import os
import sys

# The tests import the module built into build/python (or the directory QL_MODULE_DIR names).
_here = os.path.dirname(os.path.abspath(__file__))
_module_dir = os.environ.get("QL_MODULE_DIR") or os.path.join(_here, "..", "..", "build", "python")
sys.path.insert(0, os.path.abspath(_module_dir))
