"""The attacks of bench/large_body_stress.py and the harness they share with bench/large_calls.py
and bench/memory_back.py.

  wire        the calls sent (small, large, nested, unfinished heads) and HTTP/1.1 clients
  h2          a minimal h2c client: frames written by hand, small calls, refused streams
  serve       the upstream and the enforcement point for a run, its warm-up and its samples
  innocents   the small and innocent large clients beside a flood, their lines and shares
  verdicts    the `check passed` and `FAIL` lines
  flood       the run every flood shares: clients, probe, figures and verdicts after it
  held        attacking HTTP/1.1 connections held open, trickled or pushed as they take bytes
  paced       bodies sent at a steady pace over HTTP/1.1 and h2c
  cli         the command line
  attacks/    one module an attack
"""
