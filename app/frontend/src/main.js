// The page's module script: lays out the document's behaviour, shows the program's
// version and the empty state, and takes the loading screen away.
import { shell } from './bridge.js';
import { wireDependentRows, wireDialogs, wireFolds, wireReadouts, wireTabs } from './page_layout.js';

const $ = (id) => document.getElementById(id);

async function start() {
  wireTabs();
  wireFolds();
  wireReadouts();
  wireDependentRows();
  wireDialogs();
  $('loadclose').addEventListener('click', () => { $('load').hidden = true; });

  const version = await shell('app.version');
  $('appver').textContent = `v${version}`;
  $('aboutver').textContent = `バージョン ${version}`;

  $('emptystate').hidden = false;
  $('hud').textContent = '点群が開かれていません';
  $('load').hidden = true;
}

start();
