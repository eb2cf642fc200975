"""Command-line report of nginx access logs, made by the accesslog module.

Run ``accesslog-report --help`` (or ``python -m accesslog_report --help``).
"""
