"""just-above: slow-bodies with every body, each h2c stream too, at 71,680 bytes in 5 s, just
above a fixed slow line at 64 KiB in 5 s."""
from stress.attacks.slow_bodies import SlowBodies


class JustAbove(SlowBodies):
    name = "just-above"
    rate = 71680 / 5

    def h2_rate(self, a):
        return a.rate
