"""Entry point of ``accesslog-report`` and ``python -m accesslog_report``."""
import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
