import sys

from espsecure import _main

sys.exit(_main())
