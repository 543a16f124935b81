// The batch dialog's queue: one `run_batch_import` per point file (each to its own
// .pcproj) or one `run_batch_export` per project, into one output folder. Runs one file
// at a time; a failed file is marked with its reason and the queue goes on; "■ 中断"
// stops after the running file is cancelled.
import { EXPORT_EXTENSIONS, joinPath, stem } from './file_paths.js';
import { readCheck } from './import_check.js';
import { errorText, toolFailure } from './messages.js';

export const BATCH_MODES = ['import', 'export'];
export const MSG_BATCH_NO_FILES = 'ファイルが追加されていません';
export const MSG_BATCH_NO_FOLDER = '出力先のフォルダーを選んでください';
export const MSG_BATCH_FORMAT = '書き出しの形式が不明です';
export const MSG_BATCH_CANCELLED = '中断しました';

export class BatchQueue {
  constructor() {
    this.mode = 'import';
    this.format = 'copc';
    this.folder = '';
    // {path, state: 'waiting'|'checking'|'running'|'done'|'error', message, warnings}
    this.items = [];
    this.stopping = false;
  }

  add(paths) {
    const known = new Set(this.items.map((i) => i.path));
    for (const path of paths) {
      if (typeof path === 'string' && path && !known.has(path)) {
        this.items.push({ path, state: 'waiting', message: '', warnings: [] });
        known.add(path);
      }
    }
  }

  remove(path) { this.items = this.items.filter((i) => i.path !== path || i.state === 'running'); }
  clear() { this.items = this.items.filter((i) => i.state === 'running'); }

  get countText() { return `${this.items.length} 件`; }

  // Output paths made unique within the batch: two inputs of one name do not overwrite.
  outputs() {
    const used = new Map();
    return this.items.map((item) => {
      const ext = this.mode === 'import' ? '.pcproj' : EXPORT_EXTENSIONS[this.format];
      const name = stem(item.path);
      const n = used.get(name) ?? 0;
      used.set(name, n + 1);
      return joinPath(this.folder, `${n ? `${name}_${n + 1}` : name}${ext}`);
    });
  }

  // The command and arguments of each waiting file, checked before anything runs.
  jobs() {
    if (!this.items.length) throw new Error(MSG_BATCH_NO_FILES);
    if (!this.folder) throw new Error(MSG_BATCH_NO_FOLDER);
    if (this.mode === 'export' && !EXPORT_EXTENSIONS[this.format]) throw new Error(MSG_BATCH_FORMAT);
    const outputs = this.outputs();
    return this.items.map((item, i) => ({
      item,
      command: this.mode === 'import' ? 'run_batch_import' : 'run_batch_export',
      args: this.mode === 'import'
        ? { input: item.path, projectPath: outputs[i] }
        : { project: item.path, output: outputs[i], format: this.format },
    })).filter((job) => job.item.state !== 'done');
  }

  // Runs every job through call(command, args); onChange() after each state change. An
  // import checks every file first, as a single import does: a file the check refuses
  // fails with its reasons, and warnings are put to confirm(items) once, before anything
  // is imported. Gives {done, failed, declined}.
  async run(call, onChange = () => {}, confirm = async () => true) {
    let jobs = this.jobs();
    this.stopping = false;
    const counts = { done: 0, failed: 0, declined: false };
    const fail = (item, error) => {
      item.state = 'error';
      item.message = this.stopping ? MSG_BATCH_CANCELLED : errorText(error);
      counts.failed += 1;
    };
    if (this.mode === 'import') {
      jobs = await this.checked(jobs, call, onChange, fail);
      const warned = jobs.map((job) => job.item).filter((item) => item.warnings.length);
      if (!this.stopping && warned.length && !(await confirm(warned))) {
        counts.declined = true;
        jobs = [];
      }
    }
    for (const { item, command, args } of jobs) {
      if (this.stopping) break;
      item.state = 'running';
      item.message = '';
      onChange();
      try {
        const failure = toolFailure(await call(command, args));
        if (failure) throw new Error(failure);
        item.state = 'done';
        counts.done += 1;
      } catch (error) {
        fail(item, error);
      }
      onChange();
    }
    this.stopping = false;
    return counts;
  }

  // The import jobs whose files the check passes; each item keeps the check's warnings.
  async checked(jobs, call, onChange, fail) {
    const passed = [];
    for (const job of jobs) {
      if (this.stopping) break;
      const { item } = job;
      Object.assign(item, { state: 'checking', message: '', warnings: [] });
      onChange();
      try {
        const check = readCheck(await call('run_import_check', { inputs: [item.path] }));
        if (!check.ok) throw new Error(check.errors.join('\n'));
        item.warnings = check.warnings;
        item.state = 'waiting';
        passed.push(job);
      } catch (error) {
        fail(item, error);
      }
      onChange();
    }
    return passed;
  }

  stop() { this.stopping = true; }
}
