"""Files opened and written safely: inputs refused unless they are regular files (a FIFO, a
device or a folder is never waited on), outputs written to a temporary created exclusively
beside the target and renamed over it only once complete and on disk (a working file that
its reader copies into a file it syncs, only once complete; a folder, FIFO or device at the
target is refused, never replaced; once renamed it stands: a folder that will not be synced
after is not raised but told in the tool's result line, `with_unsynced`; a file with a
companion describing it, `replace_with_companion`, is never left beside another file's), and
a job's staging entry made new or refused, never taken over from whoever left it. A temporary is locked by the process that
made it while it is written: a second writer of the same name is refused (TemporaryInUse),
and no process removes a temporary another one holds.

Re-exports only. Callers map `NotRegularFile` and `OSError` to their own messages.
"""
from ._inputs import NotRegularFile, open_regular, require_regular
from ._outputs import (remove_quietly, replace_durably, replace_unsynced, replace_with_companion, replacing,
                       replacing_by_name, require_replaceable, with_unsynced)
from ._staging import create_new, staging_folder
from ._temporaries import TemporaryInUse, claim, create_exclusive, release

__all__ = [
    "NotRegularFile",
    "TemporaryInUse",
    "claim",
    "create_exclusive",
    "create_new",
    "open_regular",
    "release",
    "remove_quietly",
    "replace_durably",
    "replace_unsynced",
    "replace_with_companion",
    "replacing",
    "replacing_by_name",
    "require_regular",
    "require_replaceable",
    "staging_folder",
    "with_unsynced",
]
