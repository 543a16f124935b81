// The program's own commands for the page's modules under node: the bridge's `fetch`
// answered by `lumivex-cmd` as the window's scheme answers it (JSON, raw bytes for
// `read_range`, or 400 with the error text), in a cache folder of the test's own.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';

export const CLI = new URL('../../../build/app/src/cli/lumivex-cmd', import.meta.url).pathname;
export const CLI_MISSING = existsSync(CLI) ? false : `${CLI} is not built (scripts/setup.sh builds it)`;

export function answerWithCommands(folder) {
  const env = { ...process.env, XDG_CACHE_HOME: join(folder, 'cache'), XDG_DATA_HOME: join(folder, 'data') };
  globalThis.fetch = async (url, init) => {
    const name = decodeURIComponent(url.slice(url.lastIndexOf('/') + 1));
    const done = spawnSync(CLI, [name, init.body], { env, maxBuffer: 1 << 30 });
    if (done.status !== 0) {
      return new Response(JSON.stringify(done.stderr.toString().trim()), { status: 400, headers: { 'Content-Type': 'application/json' } });
    }
    const type = name === 'read_range' ? 'application/octet-stream' : 'application/json';
    return new Response(done.stdout, { status: 200, headers: { 'Content-Type': type } });
  };
}
