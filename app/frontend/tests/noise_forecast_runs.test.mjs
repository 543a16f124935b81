// The noise forecast against the share the real noise removal marks: each cloud imported
// and opened by the program's commands, its nodes decoded as the page decodes them, the
// forecast counted whole and in windows, and `run_process` run with the same radius and
// minimum. The clouds: real airborne data (the sample autzen_trim.laz, read in metres) and
// synthcloud's airborne scenes of scan lines, trees and buildings (noise_samples.py).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { call } from '../src/bridge.js';
import { decodeChunk } from '../src/chunk_decoder.js';
import { openCopc } from '../src/copc_project.js';
import { forecastShare } from '../src/noise_forecast.js';
import { overlayAt } from '../src/overlay_reader.js';
import { recordColumns } from '../src/point_records.js';
import { processArgs } from '../src/process_jobs.js';
import { CLI_MISSING, answerWithCommands } from './real_commands.mjs';
import { samplePath, samplesMissing } from './sample_data.mjs';

const require = createRequire(import.meta.url);
const { createLazPerf } = require('laz-perf/lib/node/index.js');
const AUTZEN = samplePath('las/autzen_trim.laz');
const AUTZEN_MISSING = samplesMissing('las/autzen_trim.laz');
const PYTHON = new URL('../../../.venv/bin/python3', import.meta.url).pathname;
const SAMPLES_SCRIPT = new URL('./noise_samples.py', import.meta.url).pathname;
const LINE = 0.25;

const missing = CLI_MISSING || (existsSync(PYTHON) ? false : `${PYTHON} is missing (scripts/setup.sh makes it)`);
// [cloud, why it is skipped or false]
const clouds = [
  ['airborne_42k.las', false],
  ['airborne_60k.las', false],
  ['airborne_230k.las', false],
  ['autzen_metres.las', AUTZEN_MISSING],
];
// [radius, minK]: the airborne kind at each strength, and the drone kind.
const settings = [[1.5, 2], [1.5, 4], [1.5, 8], [0.5, 4]];

describe('noise forecast against the real run', { skip: missing }, () => {
  let folder;
  let lazPerf;
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'lumivex-noise-'));
    answerWithCommands(folder);
    const made = spawnSync(PYTHON, [SAMPLES_SCRIPT, folder, ...(AUTZEN_MISSING ? [] : [AUTZEN])], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    lazPerf = await createLazPerf();
  });
  after(() => rmSync(folder, { recursive: true, force: true }));

  // The imported project: its nodes' columns by key, the COPC the tools read, the classes.
  async function imported(name) {
    const path = join(folder, `${name}.pcproj`);
    const reply = await call('run_import', { inputs: [join(folder, name)], projectPath: path });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const opened = await call('open_project', { path });
    const copc = await openCopc(opened, path);
    const columns = new Map();
    const classes = new Uint8Array(copc.tree.totalPoints);
    for (const node of copc.tree.nodes.values()) {
      if (node.pointCount === 0) continue;
      const chunk = await copc.readRange(node.offset, node.offset + node.byteSize);
      const records = decodeChunk(lazPerf, chunk, copc.header.pdrf, copc.header.pointLength, node.pointCount);
      const c = recordColumns(records, { ...copc.header, count: node.pointCount, origin: copc.origin });
      columns.set(node.key, c);
      classes.set(c.classification, node.start);
    }
    return { copc, columns, classes, input: await call('extract_project_copc', { path }) };
  }

  // The share of all points the run turns from unclassified into noise.
  async function runShare({ copc, classes, input }, radius, minK) {
    const args = processArgs({ input, op: 'denoise', params: { radius, min_k: minK }, origin: copc.origin, groups: [] });
    const result = await call('run_process', args);
    assert.equal(result.ok, true, JSON.stringify(result));
    const after = await (await overlayAt({ path: String(result.output), offset: 0, length: null })).read(0, classes.length);
    let marked = 0;
    for (let i = 0; i < classes.length; ++i) if (classes[i] <= 1 && after[i] === 7) marked += 1;
    return marked / classes.length;
  }

  for (const [name, skip] of clouds) {
    test(name, { skip }, async (t) => {
      const project = await imported(name);
      const { tree } = project.copc;
      const columnsOf = async (node) => project.columns.get(node.key);
      for (const [radius, minK] of settings) {
        const run = await runShare(project, radius, minK);
        const whole = await forecastShare({ tree, radius, minK, columnsOf, wholeLimit: Infinity });
        const windows = await forecastShare({ tree, radius, minK, columnsOf, wholeLimit: 0 });
        const figures = `${name} r ${radius} min ${minK}: run ${run.toFixed(4)}, `
          + `counted whole ${whole.toFixed(4)}, in windows ${windows.toFixed(4)}`;
        t.diagnostic(figures);
        // The page's float32 positions may put a neighbour at the very radius on the other side.
        assert.ok(Math.abs(whole - run) < 0.002, figures);
        assert.ok(Math.abs(windows - run) < 0.03, figures);
        if (Math.abs(run - LINE) > 0.05) assert.equal(windows >= LINE, run >= LINE, figures);
      }
    });
  }
});
