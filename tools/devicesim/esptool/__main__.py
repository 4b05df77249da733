import sys

from esptool import _main

sys.exit(_main())
