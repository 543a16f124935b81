// Which colourings of "色付け" the data has: RGB needs colour in the records (formats 7
// and 8) that is not black in every loaded point, intensity colouring an intensity that
// is not zero everywhere. A colouring without its data falls back to height, and says so.
import { COLOUR_MODES } from './point_material.js';

const MISSING = {
  [COLOUR_MODES.rgb]: 'この点群には色（RGB）の情報がありません',
  [COLOUR_MODES.intensity]: 'この点群には反射強度の情報がありません',
};

// data: {pdrf, loaded (whether any node has arrived), rgbMax, intensityMax}.
function lacks(mode, { pdrf, loaded, rgbMax, intensityMax }) {
  if (mode === COLOUR_MODES.rgb) return pdrf === 6 || (loaded && rgbMax === 0);
  if (mode === COLOUR_MODES.intensity) return loaded && intensityMax === 0;
  return false;
}

// The colouring to draw for the one wanted: {mode, note}; note says why it differs.
export function usableMode(wanted, data) {
  if (!lacks(wanted, data)) return { mode: wanted, note: null };
  return { mode: COLOUR_MODES.height, note: `${MISSING[wanted]}。高さで色付けしています` };
}

// The colouring a project opens in: the one saved with its view when the data has it,
// else RGB when there is colour, else height.
export function startMode(saved, data) {
  if (Object.values(COLOUR_MODES).includes(saved) && !lacks(saved, data)) return saved;
  return lacks(COLOUR_MODES.rgb, data) ? COLOUR_MODES.height : COLOUR_MODES.rgb;
}
