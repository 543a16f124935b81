// Whether the open project differs from what its bundle holds: what the unsaved-state line
// shows and closing asks about. The origin and the edit log as last saved are compared
// with what they are now, so an undo back to the saved log leaves nothing unsaved and an
// edit away from it marks the project again; a processing result or prepared pieces the
// bundle does not hold yet are unsaved until a save. A read-only project is never saved
// in place, so it has nothing unsaved.
import { editLogOf } from './edit_session.js';

// What of a project document the comparison takes, as text.
export const savedPart = (project) => JSON.stringify({ origin: project?.origin ?? null, editLog: editLogOf(project) });

// session: the file flows' session (project_flows.js), whose `saved` is the savedPart of
// the document last saved or opened.
export function unsaved(session) {
  if (!session || session.readOnly) return false;
  if (session.overlayFile || session.segFile) return true;
  return savedPart(session.project) !== session.saved;
}
