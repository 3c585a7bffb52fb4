"""``python -m tfidf_native``: the command line of `tfidf_native.commands.cli`."""

import sys

from tfidf_native.commands.cli import main

if __name__ == "__main__":
    sys.exit(main())
