"""The flight plan: where and when each laser pulse is fired.

Strips run north-south with some side overlap, alternating direction; inside a strip the
scanner sweeps zigzag lines across the track. A pulse is named by its global index, so any
block of pulses is computed on its own. Pulses past the planned count fly the plan again
(a repeat pass with new point source ids) so a size estimate that fell short never runs dry.
"""

from dataclasses import dataclass

import numpy as np

STRIP_WIDTH = 300.0          # metres across track
SIDE_OVERLAP = 0.2
ALTITUDE = 800.0             # metres above ground, for the scan angle
PULSE_PERIOD = 5e-6          # seconds between pulses (200 kHz)
TURN_TIME = 90.0             # seconds between strips
GPS_TIME_START = 3.6e8       # adjusted standard GPS time (GPS seconds - 1e9), late 2021


@dataclass(frozen=True)
class FlightPlan:
    side: float
    pulses: int           # pulses of one pass over the scene
    strips: int
    width: float
    centres: np.ndarray   # (strips,) across-track centre of each strip, local u
    per_strip: int        # pulses per strip (the last strip takes the remainder)
    per_line: int         # pulses per scan line


@dataclass(frozen=True)
class Pulses:
    u: np.ndarray
    v: np.ndarray
    gps_time: np.ndarray
    scan_angle: np.ndarray     # degrees, positive east of the track
    source: np.ndarray         # point source id: one per strip and pass
    scan_direction: np.ndarray
    edge: np.ndarray


def plan_flight(side: float, pulses: int) -> FlightPlan:
    pulses = max(int(pulses), 1)
    width = min(STRIP_WIDTH, side)
    step = width * (1.0 - SIDE_OVERLAP)
    strips = 1 if side <= width else int(np.ceil((side - width) / step)) + 1
    if strips == 1:
        centres = np.array([side / 2])
    else:
        centres = width / 2 + np.arange(strips) * (side - width) / (strips - 1)
    per_strip = max(pulses // strips, 1)
    per_line = max(int(round(np.sqrt(width * per_strip / side))), 1)
    return FlightPlan(side, pulses, strips, width, centres, per_strip, per_line)


def fly(plan: FlightPlan, index: np.ndarray, rng: np.random.Generator) -> Pulses:
    """Position, time and scanner state of the pulses with global numbers `index` (int64)."""
    repeat, in_pass = np.divmod(index, plan.pulses)
    strip = np.minimum(in_pass // plan.per_strip, plan.strips - 1)
    in_strip = in_pass - strip * plan.per_strip
    strip_pulses = np.where(strip == plan.strips - 1, plan.pulses - (plan.strips - 1) * plan.per_strip,
                            plan.per_strip)
    lines = -(-strip_pulses // plan.per_line)
    line, k = np.divmod(in_strip, plan.per_line)
    forward = (line % 2) == 0
    across = np.where(forward, k + 0.5, plan.per_line - k - 0.5) / plan.per_line
    n = len(index)
    spacing_across = plan.width / plan.per_line
    u = plan.centres[strip] - plan.width / 2 + across * plan.width + rng.uniform(-0.3, 0.3, n) * spacing_across
    along = (line + 0.5 + rng.uniform(-0.3, 0.3, n)) * (plan.side / lines)
    v = np.where(strip % 2 == 0, along, plan.side - along)
    top = np.nextafter(plan.side, 0.0)
    u = np.clip(u, 0.0, top)
    v = np.clip(v, 0.0, top)
    flown_strips = strip + repeat * plan.strips
    return Pulses(
        u=u, v=v,
        gps_time=GPS_TIME_START + index * PULSE_PERIOD + flown_strips * TURN_TIME,
        scan_angle=np.degrees(np.arctan((u - plan.centres[strip]) / ALTITUDE)),
        source=(1 + flown_strips).astype(np.uint16),
        scan_direction=forward.astype(np.uint8),
        edge=(k == plan.per_line - 1).astype(np.uint8),
    )
