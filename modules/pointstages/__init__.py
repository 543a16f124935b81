"""Point stages: PDAL's stage names, options, dimensions and metadata on laspy, lazrs, pye57 and PROJ.

    from pointstages import Reader, Filter, Writer, Pipeline
    p = Reader.las(filename="in.laz") | Filter.assign(value=["Classification = 2"]) | Writer.las(filename="o.laz")
    n = p.execute()                  # points left
    p.arrays[0]["Classification"]    # numpy structured arrays with PDAL's dimension names
    p.metadata["metadata"]["readers.las"]["scale_x"]
    Reader("in.e57").pipeline().quickinfo      # header summary by reader name, no points read
    Writer.las(filename="o.las").pipeline(array).execute()

Every fault raises StageError (a RuntimeError), its message starting with the stage name.

Adding a stage (say filters.smrf):
1. Write `filters/smrf.py`: a subclass of `Reader`, `Filter` or `Writer` from `_stage` with
   `NAME = "filters.smrf"` and `OPTIONS`, a tuple of `Option(name, kind, PDAL's default, help)`
   (kinds: "str", "float", "int", "bool", "list", "scale", "any"); the base classes add the
   shared ones (`tag`, `user_data`; readers `filename`, `count`, `override_srs`, `default_srs`;
   filters `where`; writers `filename`). Check values in `prepare` (raise `self.error(...)`),
   then do the work in `read`/`quickinfo`, `filter(view, where)` (or `run(views)`), or
   `write(views)`; points travel as `View(array, srs, las)` from `_view`. End the file with `STAGE = <class>`.
   The docstring cites PDAL's page and states every difference.
2. Add `"filters.smrf": "filters.smrf"` to `STAGES` in `_registry.py` (modules load lazily).
3. Test it in `tests/` against an independent oracle.
"""
import openmp_wait

openmp_wait.sleep_when_idle()  # idle OpenMP threads would spin on cores lazrs's threads need

from ._errors import StageError
from ._factory import Filter, Reader, Writer
from ._pipeline import Pipeline
from ._registry import READER_BY_SUFFIX, STAGES, WRITER_BY_SUFFIX, make_stage, stage_class
from ._stage import Option, Stage
from ._view import View

__all__ = [
    "READER_BY_SUFFIX",
    "STAGES",
    "WRITER_BY_SUFFIX",
    "Filter",
    "Option",
    "Pipeline",
    "Reader",
    "Stage",
    "StageError",
    "View",
    "Writer",
    "make_stage",
    "stage_class",
]
