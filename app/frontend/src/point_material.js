// Our point shader: every colour mode of "色付け", class colours and visibility from a
// 256-entry table (alpha 0 hides a class), the selection mask drawn over any mode,
// fixed or adaptive size and square or round points.
import * as THREE from 'three';

export const COLOUR_MODES = { rgb: 0, height: 1, intensity: 2, mono: 3, classification: 4 };

const vertexShader = /* glsl */ `
  attribute vec3 rgb;
  attribute float intensity;
  attribute float classification;
  attribute float selected;
  uniform int mode;
  uniform float rgbGain;
  uniform float gamma;
  uniform vec2 range;
  uniform sampler2D ramp;
  uniform sampler2D classTable;
  uniform float pointSize;
  uniform bool adaptive;
  uniform float spacing;      // point spacing of this node's level, world units
  uniform float projScale;    // pixels per world unit at distance 1 (perspective)
  uniform bool perspective;
  uniform float orthoScale;   // pixels per world unit (orthographic)
  uniform float pixelRatio;
  uniform bool clipOn;        // the editing tools' clip box: only the points inside are drawn
  uniform mat4 clipMatrix;
  varying vec3 vColour;

  vec3 rampAt(float v) {
    float t = clamp((v - range.x) / max(range.y - range.x, 1e-9), 0.0, 1.0);
    return texture2D(ramp, vec2(t * (255.0 / 256.0) + 0.5 / 256.0, 0.5)).rgb;
  }

  void main() {
    vec4 cls = texture2D(classTable, vec2((classification + 0.5) / 256.0, 0.5));
    if (cls.a < 0.5) { gl_Position = vec4(2.0, 2.0, 2.0, 1.0); gl_PointSize = 0.0; return; }
    if (clipOn) {
      vec3 unit = (clipMatrix * vec4(position, 1.0)).xyz;
      if (any(greaterThan(abs(unit), vec3(0.5)))) { gl_Position = vec4(2.0, 2.0, 2.0, 1.0); gl_PointSize = 0.0; return; }
    }
    vec4 view = modelViewMatrix * vec4(position, 1.0);
    gl_Position = projectionMatrix * view;
    if (mode == 0) vColour = pow(clamp(rgb * rgbGain, 0.0, 1.0), vec3(gamma));
    else if (mode == 1) vColour = rampAt(position.z);
    else if (mode == 2) vColour = rampAt(intensity);
    else if (mode == 3) vColour = vec3(0.88);
    else vColour = cls.rgb;
    if (selected > 0.5) vColour = mix(vColour, vec3(1.0, 0.85, 0.1), 0.75);
    float size = pointSize;
    if (adaptive) {
      float world = spacing * 0.75 * pointSize;
      size = perspective ? world * projScale / max(-view.z, 1e-6) : world * orthoScale;
      size = clamp(size, pointSize * 0.5, 64.0);
    }
    gl_PointSize = size * pixelRatio;
  }
`;

const fragmentShader = /* glsl */ `
  uniform bool round;
  varying vec3 vColour;
  void main() {
    if (round) {
      vec2 d = gl_PointCoord - 0.5;
      if (dot(d, d) > 0.25) discard;
    }
    gl_FragColor = vec4(vColour, 1.0);
  }
`;

function table(pixels) {
  const texture = new THREE.DataTexture(pixels, 256, 1, THREE.RGBAFormat);
  texture.magFilter = THREE.NearestFilter;
  texture.minFilter = THREE.NearestFilter;
  texture.needsUpdate = true;
  return texture;
}

// The uniforms all nodes share; each node's material adds its own `spacing`.
export function sharedUniforms(rampPixels, classPixels) {
  return {
    mode: { value: COLOUR_MODES.rgb },
    rgbGain: { value: 1 },
    gamma: { value: 1 },
    range: { value: new THREE.Vector2(0, 1) },
    ramp: { value: table(rampPixels) },
    classTable: { value: table(classPixels) },
    pointSize: { value: 2 },
    adaptive: { value: false },
    projScale: { value: 1 },
    perspective: { value: true },
    orthoScale: { value: 1 },
    pixelRatio: { value: 1 },
    round: { value: false },
    clipOn: { value: false },
    clipMatrix: { value: new THREE.Matrix4() },
  };
}

export function nodeMaterial(shared, spacing) {
  return new THREE.ShaderMaterial({ uniforms: { ...shared, spacing: { value: spacing } }, vertexShader, fragmentShader });
}
