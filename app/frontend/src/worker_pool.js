// A fixed pool of decoder workers; each request goes to the least busy one. `reset`
// replaces every worker by a fresh one, giving back all the memory the old ones grew
// (a decoder's WASM heap never shrinks); `generation` counts the resets, so that state
// sent to the workers (the edits) is sent again to the new ones.
import { RELEASE, WorkerClient } from './worker_protocol.js';

export const poolSize = (cores = globalThis.navigator?.hardwareConcurrency ?? 4) => Math.max(1, Math.min(4, cores - 1));

export class WorkerPool {
  constructor(makeWorker, size = poolSize()) {
    this.makeWorker = makeWorker;
    this.size = size;
    this.generation = 0;
    this.clients = Array.from({ length: size }, () => new WorkerClient(makeWorker()));
  }

  request(type, payload, transfer) {
    const client = this.clients.reduce((best, c) => (c.busy < best.busy ? c : best));
    return client.request(type, payload, transfer);
  }

  // The same message to every worker, ahead of any request sent after it.
  broadcast(type, payload) {
    return Promise.all(this.clients.map((c) => c.request(type, payload)));
  }

  // Open requests fail ("worker stopped"); later ones go to the new workers. buffers: ones
  // the page is done with, moved into a stopping worker so that they go with it.
  reset(buffers = []) {
    try {
      this.clients[0]?.worker.postMessage({ type: RELEASE }, buffers);
    } catch {
      // A buffer that cannot move (one the program handed over) is left to the collector.
    }
    for (const client of this.clients) client.terminate();
    this.clients = Array.from({ length: this.size }, () => new WorkerClient(this.makeWorker()));
    this.generation += 1;
  }
}
