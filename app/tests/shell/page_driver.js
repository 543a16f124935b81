// What the page self-tests share: the test hook, waiting on the page, and pointer input as
// a user gives it (GTK events through the hook). Bundled into each self-test by esbuild.
export const hook = (message) => window.webkit.messageHandlers.lumivexTest.postMessage(message);
export const $ = (id) => document.getElementById(id);
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The page's view figures as plain data (the report goes through structured cloning).
export const view = () => JSON.parse(JSON.stringify(globalThis.__lumivexView?.() ?? { open: false }));
export const visible = (id) => !$(id).hidden && getComputedStyle($(id)).display !== 'none';
export const statusLine = () => ({ text: $('statusbar').textContent, ok: $('statusbar').className === 'ok', shown: visible('statusbar') });
// The shown count of the HUD ("表示 N 点 / 全 M 点 …") as numbers.
export const hudCounts = () => {
  const m = /表示 ([\d,]+) 点 \/ 全 ([\d,]+) 点/.exec($('hud').textContent);
  return m ? { shown: Number(m[1].replace(/,/g, '')), total: Number(m[2].replace(/,/g, '')) } : null;
};

export async function until(ready, ms = 30000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) if (ready()) return true;
  return false;
}

// A busy machine delivers input late, loads and counts slowly: a step waits for the state
// it reads, this long at most (a hang guard, never a figure the step depends on).
export const WAIT_MS = 120000;

// The page has started: its version shown (the guide, the empty state and the figures
// come in the same turn).
export const pageStarted = () => until(() => $('appver').textContent !== '', WAIT_MS);

// Sends input with `send()` and waits until the page has heard an event of `type` from it:
// the web process handles input after the hook returns, as late as a busy machine makes
// it, and the page's own handlers have run once the event is heard. Listens on the window,
// ahead of the page: a control replaced under the pointer still counts.
export async function heard(type, send) {
  let events = 0;
  const hear = () => { events += 1; };
  window.addEventListener(type, hear, true);
  try {
    await send();
    return await until(() => events > 0, WAIT_MS);
  } finally {
    window.removeEventListener(type, hear, true);
  }
}

// The native boxes the hook has cancelled, once there is one.
export async function dismissedWithin(ms = WAIT_MS) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
    const got = await hook({ type: 'dismissed' });
    if (got.length) return got;
  }
  return [];
}

// The page's edit state as plain data (see main.js).
export const edits = () => JSON.parse(JSON.stringify(globalThis.__lumivexEdits?.() ?? {}));
// The selection's operations as text: any change of the selection changes it.
export const selectionKey = () => JSON.stringify(edits().selection ?? null);
// The selection changed from `before` (a selectionKey) and its count is final.
export const selectionSettled = (before) => until(() => selectionKey() !== before && !edits().counting, WAIT_MS);

// The panels caught up with the drawing (they follow it at most twice a second): every
// node wanted loaded, the HUD showing the points the page draws now, the selection counted.
export async function panelsSettled() {
  await sleep(1200);
  return until(() => {
    const v = view();
    return !v.loading && v.selection?.loaded === v.selection?.wanted && hudCounts()?.shown === v.shownPoints && !edits().counting;
  }, WAIT_MS);
}

// Answers the file chooser a control just opened, letting unsaved work go when the page
// asks about it first (as late as a busy machine makes it): whether it was answered.
export async function answerLettingGo(choice, ms = WAIT_MS) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) {
    if (visible('confirmsave')) await click('cs-discard');
    if (await hook({ type: 'answer-dialog', ...choice })) return true;
  }
  return false;
}

export function centre(target) {
  const r = (typeof target === 'string' ? $(target) : target).getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
}

// A user clicks a control once it is shown (a fold or a tab opened just before may not be
// yet on a busy machine) and scrolls it into sight first (a panel's lower controls can lie
// below its scrolled view). Gives whether the page has handled the click.
export async function click(target) {
  const element = typeof target === 'string' ? $(target) : target;
  if (element instanceof Element) {
    await until(() => element.getClientRects().length > 0, WAIT_MS);
    element.scrollIntoView({ block: 'nearest' });
    await sleep(50);
  }
  const { x, y } = centre(target);
  return heard('click', () => hook({ type: 'pointer', steps: [{ kind: 'motion', x, y, held: false }, { kind: 'press', x, y }, { kind: 'release', x, y }] }));
}

// A tab of the side panel clicked, and its pane shown (the controls on it can be clicked
// only once it lies where they are found).
export async function showPane(id) {
  await click(document.querySelector(`[data-pane="${id}"]`));
  return until(() => visible(id), WAIT_MS);
}

// Draws a lasso through `polygon` ([[x, y], ...] in CSS pixels) with the left button, Alt
// held when asked, a move at a time as a hand would.
export async function lasso(polygon, { alt = false } = {}) {
  const [first, ...rest] = polygon;
  await hook({ type: 'pointer', steps: [{ kind: 'motion', x: first[0], y: first[1], held: false, alt }, { kind: 'press', x: first[0], y: first[1], alt }] });
  let [px, py] = first;
  for (const [x, y] of [...rest, first]) {
    for (let i = 1; i <= 4; ++i) {
      await hook({ type: 'pointer', steps: [{ kind: 'motion', x: px + ((x - px) * i) / 4, y: py + ((y - py) * i) / 4, alt }] });
      await sleep(30);
    }
    [px, py] = [x, y];
  }
  await hook({ type: 'pointer', steps: [{ kind: 'release', x: px, y: py, alt }] });
  await sleep(300);
}

// Answers the file chooser the page opens once it is up and shows the chosen files (it
// lists a folder in the background, which takes long on a busy machine).
export async function answer(choice, ms = WAIT_MS) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) {
    if (await hook({ type: 'answer-dialog', ...choice })) return true;
  }
  return false;
}

// The project at `path` is open, all its points drawn, and no flow is running.
export async function drawn(path, ms = WAIT_MS) {
  return until(() => {
    const v = view();
    return v.path === path && v.totalPoints > 0 && v.visiblePoints === v.totalPoints && !v.loading && !visible('busy');
  }, ms);
}

// The project at `path` is open with every node the point budget lets it draw (a project
// reads as open a moment before its nodes start loading).
export const budgetDrawn = (path, ms = WAIT_MS) => until(() => {
  const v = view();
  return v.path === path && v.visiblePoints > 0 && !v.loading && v.selection?.loaded === v.selection?.wanted && !visible('busy');
}, ms);

export async function frames() {
  for (let i = 0; i < 3; ++i) await new Promise((r) => requestAnimationFrame(r));
  await sleep(200);
}

// A step still waiting after this long waits on something that never comes (a reply the
// program never gives): it fails, and the run goes on to its report.
const STEP_LIMIT_MS = 480000;

// Runs named steps into `result`; a step that throws records its stack instead of ending the run.
// Each step's start and its seconds go to the program's log, which tells where a run that
// never ends stands.
export function stepper(result) {
  return async (name, body) => {
    const start = performance.now();
    console.log(`step ${name}: started`);
    let timer;
    const stuck = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the step did not end within ${STEP_LIMIT_MS / 1000} s`)), STEP_LIMIT_MS);
    });
    try {
      result[name] = await Promise.race([body(), stuck]);
    } catch (error) {
      result[name] = { failed: String(error?.stack ?? error) };
    } finally {
      clearTimeout(timer);
    }
    console.log(`step ${name}: ended after ${((performance.now() - start) / 1000).toFixed(1)} s`);
  };
}
