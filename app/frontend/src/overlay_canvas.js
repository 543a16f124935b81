// The 2D overlay above the view: the axis guide (centred 84 px above the bottom edge,
// radius 30 px) and whatever the tools draw.
import * as THREE from 'three';

const AXES = [['X', new THREE.Vector3(1, 0, 0), '#e05050'], ['Y', new THREE.Vector3(0, 1, 0), '#50c050'], ['Z', new THREE.Vector3(0, 0, 1), '#5080f0']];

export function drawOverlay(canvas, camera, { axisGuide, layers }) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  for (const layer of layers) layer(ctx);
  if (!axisGuide) return;
  const cx = width / 2;
  const cy = height - 84;
  const r = 30;
  const rotation = new THREE.Matrix4().extractRotation(camera.matrixWorldInverse);
  const ends = AXES.map(([name, axis, colour]) => {
    const v = axis.clone().applyMatrix4(rotation);
    return { name, colour, x: cx + v.x * r, y: cy - v.y * r, depth: v.z };
  }).sort((a, b) => a.depth - b.depth);
  ctx.save();
  ctx.fillStyle = 'rgba(0,0,0,.35)';
  ctx.beginPath();
  ctx.arc(cx, cy, r + 10, 0, Math.PI * 2);
  ctx.fill();
  ctx.lineWidth = 2;
  ctx.font = 'bold 10px system-ui, sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  for (const end of ends) {
    ctx.strokeStyle = end.colour;
    ctx.fillStyle = end.colour;
    ctx.beginPath();
    ctx.moveTo(cx, cy);
    ctx.lineTo(end.x, end.y);
    ctx.stroke();
    // An axis seen end-on keeps no label: it would sit on the others' centre.
    if (Math.hypot(end.x - cx, end.y - cy) >= 0.3 * r) ctx.fillText(end.name, cx + (end.x - cx) * 1.3, cy + (end.y - cy) * 1.3);
  }
  ctx.restore();
}
