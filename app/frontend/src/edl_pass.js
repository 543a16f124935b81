// Eye-dome lighting: the scene is drawn into a target with a depth texture, then one
// full-screen pass darkens each pixel by how far its neighbours lie in front of it
// (in log depth), which outlines shapes without normals.
import * as THREE from 'three';

const vertexShader = /* glsl */ `
  varying vec2 vUv;
  void main() { vUv = uv; gl_Position = vec4(position.xy, 0.0, 1.0); }
`;

const fragmentShader = /* glsl */ `
  uniform sampler2D colour;
  uniform sampler2D depth;
  uniform vec2 texel;
  uniform float strength;
  uniform float near;
  uniform float far;
  uniform bool perspective;
  uniform vec3 background;
  varying vec2 vUv;

  float logDepth(vec2 uv) {
    float d = texture2D(depth, uv).x;
    if (d >= 1.0) return 0.0;
    float linear = perspective
      ? (2.0 * near * far) / (far + near - (d * 2.0 - 1.0) * (far - near))
      : near + d * (far - near);
    return log2(max(linear, 1e-6));
  }

  void main() {
    float d = texture2D(depth, vUv).x;
    if (d >= 1.0) { gl_FragColor = vec4(background, 1.0); return; }
    float here = logDepth(vUv);
    float sum = 0.0;
    for (int i = 0; i < 8; ++i) {
      float a = float(i) * 0.7853982;
      vec2 uv = vUv + vec2(cos(a), sin(a)) * texel * 1.4;
      float there = logDepth(uv);
      // Background neighbours say nothing about the shape: a lone point stays lit.
      if (there != 0.0) sum += max(0.0, here - there);
    }
    float shade = exp(-sum / 8.0 * strength * 3.0);
    gl_FragColor = vec4(texture2D(colour, vUv).rgb * shade, 1.0);
  }
`;

export class EdlPass {
  constructor() {
    this.target = new THREE.WebGLRenderTarget(1, 1, { depthTexture: new THREE.DepthTexture(1, 1), samples: 0 });
    this.target.depthTexture.type = THREE.UnsignedIntType;
    this.material = new THREE.ShaderMaterial({
      uniforms: {
        colour: { value: this.target.texture },
        depth: { value: this.target.depthTexture },
        texel: { value: new THREE.Vector2(1, 1) },
        strength: { value: 1 },
        near: { value: 0.1 },
        far: { value: 1000 },
        perspective: { value: true },
        background: { value: new THREE.Color() },
      },
      vertexShader,
      fragmentShader,
      depthTest: false,
      depthWrite: false,
    });
    this.quad = new THREE.Mesh(new THREE.PlaneGeometry(2, 2), this.material);
    this.quad.frustumCulled = false;
    this.scene = new THREE.Scene();
    this.scene.add(this.quad);
    this.camera = new THREE.OrthographicCamera(-1, 1, 1, -1, 0, 1);
  }

  setSize(width, height) {
    this.target.setSize(width, height);
    this.material.uniforms.texel.value.set(1 / width, 1 / height);
  }

  render(renderer, scene, camera, strength, background) {
    const u = this.material.uniforms;
    u.strength.value = strength;
    u.near.value = camera.near;
    u.far.value = camera.far;
    u.perspective.value = camera.isPerspectiveCamera === true;
    u.background.value.copy(background);
    renderer.setRenderTarget(this.target);
    renderer.clear();
    renderer.render(scene, camera);
    renderer.setRenderTarget(null);
    renderer.render(this.scene, this.camera);
  }
}
