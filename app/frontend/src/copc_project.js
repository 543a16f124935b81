// Opens the point data of an open_project reply: the COPC header and the whole
// hierarchy by byte range, the project's origin, the overlay when there is one, and how
// closely the points lie (point_density.js).
import { HEADER_READ_BYTES, parseCopcHeader } from './copc_header.js';
import { loadHierarchy } from './hierarchy.js';
import { overlayAt } from './overlay_reader.js';
import { densityPatches } from './point_density.js';
import { call } from './bridge.js';
import { readRange, sourceFromReply } from './range_reader.js';

const isOrigin = (v) => Array.isArray(v) && v.length === 3 && v.every(Number.isFinite);

// The origin of a project without one: the data's centre in whole metres, so that
// float32 positions relative to it keep millimetres.
export const originFor = (header) => header.min.map((lo, i) => Math.round((lo + header.max[i]) / 2));

// projectPath: the bundle `reply` came from. A compressed overlay, or one beside a COPC
// that had to be extracted (a compressed member), is extracted as well: its member range
// points at compressed bytes. The overlay keeps where it is read from (overlay_reader.js).
export async function openCopc(reply, projectPath, transport = call) {
  const source = sourceFromReply(reply.source);
  const read = (begin, end) => readRange(source, begin, end, transport);
  const header = parseCopcHeader(await read(0, HEADER_READ_BYTES), source.length);
  const project = reply.project && typeof reply.project === 'object' ? reply.project : {};
  const origin = isOrigin(project.origin) ? project.origin : originFor(header);
  const tree = await loadHierarchy(header, read, source.length, origin);
  let overlay = null;
  let warning = null;
  const member = reply.overlay;
  if (member && Number.isSafeInteger(member.offset) && Number.isSafeInteger(member.length)) {
    const overlaySource = reply.source.kind === 'range' && !member.compressed
      ? { path: reply.source.path, offset: member.offset, length: member.length }
      : { path: await transport('extract_project_overlay', { path: projectPath }), offset: 0, length: member.length };
    overlay = await overlayAt(overlaySource, transport);
    if (overlay.points !== tree.totalPoints) {
      overlay = null;
      warning = '保存された分類データの点数が点群と合わないため、点群ファイルの分類を表示しています';
    }
  }
  const box = { min: header.min.map((v, i) => v - origin[i]), max: header.max.map((v, i) => v - origin[i]) };
  return {
    source, header, tree, origin, originIsNew: !isOrigin(project.origin), overlay, warning, box, readRange: read,
    density: densityPatches(header, tree),
  };
}
