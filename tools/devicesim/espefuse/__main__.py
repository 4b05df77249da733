import sys

from espefuse import _main

sys.exit(_main())
