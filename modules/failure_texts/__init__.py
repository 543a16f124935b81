"""What a tool says when it fails: one Japanese sentence naming the file and what is wrong.

Errors reach the tools' top level as the system, the stage layer and the codecs raise them:
errno texts, English stage texts, libE57 dumps, the tools' own Japanese. `describe` turns
each into a sentence the user can act on (a file by its name, `file_name`, but a device,
FIFO or socket by its whole path; a folder by its path, a parameter by its key, a setting by
its variable): the tools' own words come inside a sentence that names the file they concern,
which a reader marks with `concerning`, else the run's input. A working file the program
removes with a failed run is told by a folder that stays (`ToolFiles.place`); memory the
system refused (an allocation, a map, a thread, a library it could not load) in one sentence,
but a library on a mount that forbids running code (noexec) by its path. A process of the run
that ended by a signal (`ProcessEnded`) is told by its signal, as memory only where its end
shows it (`Ending`: the out-of-memory killer, an allocation failure it printed). `other_points` and
`cut_or_miscounted` are refusals that several modules make of a run's files, in one phrase
each; the submodule `copc_faults` holds what is wrong with a COPC file's hierarchy and nodes,
which heskin and tavrel say alike. `fault_phrase` says a failure of reading a file as a
phrase that follows the file's name, `os_error_phrase` a system error as one that follows a
tool's own words. `writing` wraps a library's writing so that a disk that filled up, or a
file-size limit it met (told with the limit, as the program tells it), is told as such even
where the library lost the system's error.

Re-exports only (and the word list `copc_faults`).
"""
from ._concerns import OVERLAY, POINTS, SEGMENT, concerning
from ._describe import describe
from ._disk import DiskFull, writing
from ._ended import Ending, ProcessEnded, signal_name
from ._files import ToolFiles, file_name
from ._phrase import fault_phrase
from ._refusals import OTHER_POINTS, cut_or_miscounted, other_points
from ._system import os_error_in, os_error_phrase

__all__ = ["OTHER_POINTS", "OVERLAY", "POINTS", "SEGMENT", "DiskFull", "Ending", "ProcessEnded", "ToolFiles",
           "concerning", "cut_or_miscounted", "describe", "fault_phrase", "file_name", "os_error_in", "os_error_phrase",
           "other_points", "signal_name", "writing"]
