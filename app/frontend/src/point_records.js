// Point records (LAS formats 6 to 8) split into the columns the viewer draws:
// positions as float32 relative to the project's origin (the origin is subtracted in
// float64 first, so the float32 keeps millimetres over kilometres), colour, intensity,
// and class; and the records' integer coordinates (`raw`), from which the editing tools
// compute coordinates exactly as the processing tools do. Runs in the decoder workers.

const HAS_RGB = { 6: false, 7: true, 8: true };

export function recordColumns(records, { pdrf, pointLength, count, scale, offset, origin }) {
  const view = new DataView(records.buffer, records.byteOffset, count * pointLength);
  const position = new Float32Array(count * 3);
  const raw = new Int32Array(count * 3);
  const rgb = new Uint16Array(count * 3);
  const intensity = new Uint16Array(count);
  const classification = new Uint8Array(count);
  const shift = [0, 1, 2].map((i) => offset[i] - origin[i]);
  const min = [Infinity, Infinity, Infinity];
  const max = [-Infinity, -Infinity, -Infinity];
  let rgbMax = 0;
  for (let i = 0, at = 0; i < count; ++i, at += pointLength) {
    for (let k = 0; k < 3; ++k) {
      const r = view.getInt32(at + 4 * k, true);
      raw[3 * i + k] = r;
      const v = r * scale[k] + shift[k];
      position[3 * i + k] = v;
      if (v < min[k]) min[k] = v;
      if (v > max[k]) max[k] = v;
    }
    intensity[i] = view.getUint16(at + 12, true);
    classification[i] = view.getUint8(at + 16);
    if (HAS_RGB[pdrf]) {
      for (let k = 0; k < 3; ++k) {
        const c = view.getUint16(at + 30 + 2 * k, true);
        rgb[3 * i + k] = c;
        if (c > rgbMax) rgbMax = c;
      }
    }
  }
  return { count, position, raw, rgb, intensity, classification, min, max, rgbMax };
}

export const columnTransfers = (c) => [c.position.buffer, c.raw.buffer, c.rgb.buffer, c.intensity.buffer, c.classification.buffer];
