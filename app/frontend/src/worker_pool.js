// A fixed pool of decoder workers; each request goes to the least busy one.
import { WorkerClient } from './worker_protocol.js';

export const poolSize = (cores = globalThis.navigator?.hardwareConcurrency ?? 4) => Math.max(1, Math.min(4, cores - 1));

export class WorkerPool {
  constructor(makeWorker, size = poolSize()) {
    this.clients = Array.from({ length: size }, () => new WorkerClient(makeWorker()));
  }

  request(type, payload, transfer) {
    const client = this.clients.reduce((best, c) => (c.busy < best.busy ? c : best));
    return client.request(type, payload, transfer);
  }
}
